// The service's status (xstatus_svc, described in docs/status.md), read
// every few seconds while the tab is visible and never while it is hidden.
// Pages subscribe to it; the banner on every page shows a store file that
// could not be read at start and the accounts that fail, the tab's title
// counts the failing accounts, and a notice across the page says when
// the service cannot be reached: the figures it showed are greyed until it
// answers again.
import { el, fill, getJson } from './dom.js';
import { dateWithHint, clockText } from './format.js';
import { adviceText, nextTryText, troubleText } from './health.js';
import { renderSummary, stationName } from './summary.js';

const POLL_MS = 3000;
// A poll that waits this long is the service not answering: with the beat
// above, a stopped service is noticed within 5 seconds.
const TIMEOUT_MS = 3500;
// While the service is lost, it is asked this often.
const LOST_POLL_MS = 2000;
const PAGE_TITLE = document.title;
// "radio-one · dozurav console": the station's name first, for a browser
// with the consoles of several stations open.
let station = '';
const baseTitle = () => (station ? `${station} · ${PAGE_TITLE}` : PAGE_TITLE);

let latest = null;
let latestAt = 0;  // when `latest` arrived (browser time, ms)
let timer = null;
let stopped = false;
let lost = false;
let busy = 0;  // the page's own long requests running (the service serves one at a time)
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

// Runs `promise` (a request the service may take long to answer, such as a
// registration, during which it answers nothing else) without taking the
// wait for a lost service; a refused connection still counts.
export async function whileBusy(promise) {
  busy += 1;
  try {
    return await promise;
  } finally {
    busy -= 1;
  }
}

// What a poll of the service (the status, or the connection indicator's)
// found: `error` null when it answered.
export function noteService(error) {
  if (!error) {
    if (lost) serviceBack();
    return;
  }
  if (busy > 0 && error.kind === 'timeout') return;
  serviceLost(error);
}

const LOST_WORDS = {
  timeout: 'The service is not answering.',
  unreachable: 'The service cannot be reached: it is not running, or this machine cannot connect to it.',
  answer: 'The service answers, but not with its status.',
};

function serviceLost(error) {
  lost = true;
  document.body.classList.add('stale');
  const indicator = document.getElementById('connection');
  if (indicator) {
    indicator.className = 'offline';
    indicator.textContent = 'No connection to the service';
  }
  const notice = document.getElementById('service-lost');
  if (!notice) return;
  const since = latestAt ? clockText(Math.floor(latestAt / 1000)) : '';
  fill(notice,
    el('strong', {}, LOST_WORDS[error && error.kind] || LOST_WORDS.unreachable),
    ' ',
    since ? `The figures below are from ${since} and may be out of date. ` : 'Nothing below is up to date. ',
    'This page reconnects by itself once the service answers again; on the station, ',
    el('code', {}, 'systemctl status qrv-vedad-eza-zazizud'), ' says whether it runs.');
  notice.hidden = false;
  document.title = `(no service) ${baseTitle()}`;
}

function serviceBack() {
  lost = false;
  document.body.classList.remove('stale');
  const notice = document.getElementById('service-lost');
  if (notice) {
    notice.hidden = true;
    fill(notice);
  }
  if (latest) showTitle(latest);
  window.dispatchEvent(new Event('service-back'));
}

// Reads the status now (a page that just asked for something wants to see
// it at once) and then on the usual beat.
export async function refreshStatus() {
  clearTimeout(timer);
  if (stopped) return;
  try {
    latest = await getJson('xstatus_svc', TIMEOUT_MS);
    latestAt = Date.now();
    noteService(null);
    station = stationName(latest);
    renderBanner(latest);
    renderSummary(latest);
    showTitle(latest);
    for (const fn of [...listeners]) {
      try {
        fn(latest);
      } catch (error) {
        console.warn(error);
      }
    }
  } catch (error) {
    if (!stopped) noteService(error);
  }
  schedule();
}

function schedule() {
  clearTimeout(timer);
  if (stopped || document.visibilityState === 'hidden') return;
  timer = setTimeout(refreshStatus, lost ? LOST_POLL_MS : POLL_MS);
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') clearTimeout(timer);
  else refreshStatus();
});

function failingAccounts(status) {
  return (status.accounts || []).filter((a) => a.state === 'failing');
}

// "(2) radio-one · dozurav console" while two accounts fail.
function showTitle(status) {
  if (lost) return;
  const failing = failingAccounts(status).length;
  document.title = failing ? `(${failing}) ${baseTitle()}` : baseTitle();
}

// A store that could not be read at start: what happened and what to do.
function heldStoreItem(store) {
  return el('li', { class: 'held-store', dataset: { file: store.file } },
    el('span', { class: 'who' }, store.file), ' could not be read at start: ',
    el('span', { class: 'trouble' }, store.cause), '. ',
    store.copy ? `A copy is kept as ${store.copy}. ` : 'No copy of it could be made. ',
    el('span', { class: 'advice' }, store.advice));
}

function renderBanner(status) {
  const banner = document.getElementById('banner');
  if (!banner) return;
  const failing = failingAccounts(status);
  const stores = status.unreadable_stores || [];
  if (!failing.length && !stores.length) {
    banner.hidden = true;
    fill(banner);
    return;
  }
  banner.hidden = false;
  fill(banner,
    stores.length ? [
      el('strong', {}, stores.length === 1 ? 'A store file could not be read:' : 'Store files could not be read:'),
      el('ul', {}, stores.map(heldStoreItem)),
    ] : null,
    failing.length ? [
      el('strong', {}, failing.length === 1 ? 'An account is failing:' : `${failing.length} accounts are failing:`),
      el('ul', {}, failing.map((a) => {
        const next = nextTryText(a, status);
        return el('li', { class: 'failing-account', dataset: { serial: a.serial } },
          el('span', { class: 'who' }, `QRVP-${a.serial}${a.network ? ` (${a.network})` : ''}`), ': ',
          el('span', { class: 'trouble' }, troubleText(a)),
          a.failing_since ? `, since ${dateWithHint(a.failing_since, status.now)}` : '',
          next ? ['; ', el('span', { class: 'next' }, next)] : '', '. ',
          el('span', { class: 'advice' }, adviceText(a)));
      })),
      el('a', { href: '#accounts' }, 'Accounts'),
    ] : null);
}
