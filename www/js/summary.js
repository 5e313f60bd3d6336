// The line at the top of every page, for operators of several stations:
// the station (its host name, also in the tab's title and the header), its
// accounts up and failing, the files waiting, the free space on the content
// folders' disks and the next pass; from the status (xstatus_svc).
import { el, fill } from './dom.js';
import { bytesText, clockText, relativeText } from './format.js';

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// "3 accounts: 2 up, 1 failing" (accounts not checked yet are named apart).
function accountsText(accounts) {
  if (!accounts.length) return 'no account yet';
  const failing = accounts.filter((a) => a.state === 'failing').length;
  const waiting = accounts.filter((a) => a.state === 'never_run').length;
  const up = accounts.length - failing - waiting;
  const parts = [`${up} up`];
  if (failing) parts.push(`${failing} failing`);
  if (waiting) parts.push(`${waiting} not checked yet`);
  return `${plural(accounts.length, 'account')}: ${parts.join(', ')}`;
}

// The least free space over the content folders' disks, and how it stands.
function spaceText(storage) {
  const folders = ((storage && storage.folders) || []).filter((f) => f.free_bytes !== null && f.free_bytes !== undefined);
  if (!folders.length) return { text: 'free space not known', level: 'unknown' };
  const least = folders.reduce((a, b) => (b.free_bytes < a.free_bytes ? b : a));
  const level = folders.some((f) => f.level === 'full') ? 'full' : folders.some((f) => f.level === 'low') ? 'low' : 'ok';
  const where = folders.length > 1 ? ` on the fullest of ${folders.length} disks` : '';
  const floor = storage.floor_bytes ? bytesText(storage.floor_bytes) : '';
  const words = level === 'full' ? (floor ? `: full, ${floor} must stay free` : ': full') : level === 'low' ? ' (low)' : '';
  return { text: `${bytesText(least.free_bytes)} free${where}${words}`, level };
}

function nextPassText(status) {
  const inbox = status.inbox || {};
  if (inbox.state === 'passing') return 'checking for content now';
  if (inbox.state === 'stopped') return 'the inbox is not running';
  if (!inbox.next_pass) return '';
  const hint = relativeText(inbox.next_pass, status.now);
  return `next pass ${clockText(inbox.next_pass)}${hint ? ` (${hint})` : ''}`;
}

// Files the accounts' inboxes listed that are not held yet: for an account
// whose cycle runs, the files its fetch has not settled (the queue, the one
// downloading included); for the others, what their last inbox left.
export function filesWaiting(status) {
  const accounts = (status && status.accounts) || [];
  const queue = (status && status.queue) || [];
  return accounts.reduce((sum, a) => {
    const running = a.state === 'checking' || a.state === 'downloading';
    return sum + (running ? queue.filter((q) => q.account === a.serial).length : (a.files_pending || 0));
  }, 0);
}

// The summary's pieces, in order, with a class each: for the page and tests.
export function summaryParts(status) {
  const accounts = status.accounts || [];
  const failing = accounts.some((a) => a.state === 'failing');
  const waiting = filesWaiting(status);
  const space = spaceText(status.storage);
  return [
    { key: 'accounts', text: accountsText(accounts), level: failing ? 'bad' : 'ok' },
    { key: 'waiting', text: waiting ? `${plural(waiting, 'file')} waiting` : 'no file waiting', level: waiting ? 'warn' : 'ok' },
    { key: 'space', text: space.text, level: space.level === 'full' ? 'bad' : space.level === 'low' ? 'warn' : 'ok' },
    { key: 'next', text: nextPassText(status), level: 'ok' },
  ].filter((p) => p.text);
}

// The station's name: the host name the service runs on.
export function stationName(status) {
  return (status && typeof status.host === 'string' && status.host.trim()) || '';
}

export function renderSummary(status) {
  const line = document.getElementById('summary');
  if (line) {
    const parts = summaryParts(status);
    fill(line, parts.map((p, i) => [i ? el('span', { class: 'sep', 'aria-hidden': 'true' }, ' · ') : null,
      el('span', { class: `part ${p.key} ${p.level}` }, p.text)]));
    line.hidden = false;
  }
  const station = document.getElementById('station');
  if (station) station.textContent = stationName(status);
}
