// The service's status (xstatus_svc, described in docs/status.md), read
// every few seconds while the tab is visible and never while it is hidden.
// Pages subscribe to it; the banner on every page shows the accounts that
// fail.
import { el, fill, getJson } from './dom.js';
import { dateWithHint } from './format.js';

const POLL_MS = 4000;
const TIMEOUT_MS = 8000;

let latest = null;
let timer = null;
let stopped = false;
const listeners = new Set();

export function latestStatus() {
  return latest;
}

// Calls `fn(status)` with every new status (and at once with the last one);
// returns the function that ends the subscription.
export function onStatus(fn) {
  listeners.add(fn);
  if (latest) fn(latest);
  return () => listeners.delete(fn);
}

export function stopStatus() {
  stopped = true;
  clearTimeout(timer);
}

// Reads the status now (a page that just asked for something wants to see
// it at once) and then on the usual beat.
export async function refreshStatus() {
  clearTimeout(timer);
  if (stopped) return;
  try {
    latest = await getJson('xstatus_svc', TIMEOUT_MS);
    renderBanner(latest);
    for (const fn of [...listeners]) {
      try {
        fn(latest);
      } catch (error) {
        console.warn(error);
      }
    }
  } catch {
    // The connection indicator says the service cannot be reached.
  }
  schedule();
}

function schedule() {
  clearTimeout(timer);
  if (stopped || document.visibilityState === 'hidden') return;
  timer = setTimeout(refreshStatus, POLL_MS);
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') clearTimeout(timer);
  else refreshStatus();
});

function renderBanner(status) {
  const banner = document.getElementById('banner');
  if (!banner) return;
  const failing = (status.accounts || []).filter((a) => a.state === 'failing');
  if (!failing.length) {
    banner.hidden = true;
    fill(banner);
    return;
  }
  banner.hidden = false;
  fill(banner,
    el('strong', {}, failing.length === 1 ? 'An account is failing: ' : `${failing.length} accounts are failing: `),
    failing.map((a, i) => [i ? '; ' : '',
      `QRVP-${a.serial}${a.network ? ` (${a.network})` : ''}`,
      a.last_error ? ` — ${a.last_error}` : '',
      a.failing_since ? `, since ${dateWithHint(a.failing_since, status.now)}` : '']),
    ' ', el('a', { href: '#accounts' }, 'Accounts'));
}
