// The content listing: every delivered file of every account, with search,
// file-type filters, sorting by every key and an audio player. The title and
// ISCI code are the network's when its .meta record has them, else the ones
// the file name carries; each file shows where it stands on air. The page
// puts the rows in the order its arrows show (ascending: A to Z, smallest,
// shortest, earliest first) and writes dates in the browser's local time.
// Below the listing, "Recently removed": the files that left the air
// (revoked, expired, replaced by a newer revision), newest first, from the
// service's status (xstatus_svc).
//
// The listing comes in pages of PAGE_FILES: the service filters, searches,
// sorts and counts, and sends the page asked for with the total. An answer
// without a total (a service that sends every file) is sorted here.
//
// The page follows the content by itself: the status the console reads
// every few seconds carries the listing's version (content_version), and
// the page asks for its page of the listing again whenever that differs
// from the version its listing came with (a file arrived, was replaced,
// revoked, expired or removed by hand). Above the listing, a pass in
// progress: what is being checked, downloaded and still to come.
import { el, fill, textOf, childTexts, getXml, query, errorBlock } from './dom.js';
import { bytesText, dateText, dateWithHint, durationText, relativeText, speedText } from './format.js';
import { latestStatus, onStatus } from './status.js';
import { filesWaiting } from './summary.js';

export const PAGE_FILES = 100;

export const AUDIO_PATTERNS = ['*.mp2', '*.mp3', '*.wav', '*.wma', '*.aiff', '*.m4a', '*.mp4',
  '*.m4p', '*.aac', '*.mid'];

// The filter selector; an entry's position is the filterIndex the listing
// echoes back. Entry 0 is what the first visit opens.
export const FILTERS = [
  { label: 'All audio files', patterns: AUDIO_PATTERNS },
  { label: 'MP3', patterns: ['*.mp3'] },
  { label: 'MP2', patterns: ['*.mp2'] },
  { label: 'WAV', patterns: ['*.wav'] },
  { label: 'AAC, M4A, MP4', patterns: ['*.aac', '*.m4a', '*.mp4', '*.m4p'] },
  { label: 'All files', patterns: [] },
];

// Sort keys: the name sent, the name the listing echoes, the label, and the
// order to use when a column is first chosen.
const SORT_KEYS = [
  { key: 'title', echo: 'title', label: 'Title', first: 'up' },
  { key: 'isci', echo: 'isci', label: 'ISCI', first: 'up' },
  { key: 'size', echo: 'size', label: 'Size', first: 'up' },
  { key: 'length', echo: 'length', label: 'Length', first: 'up' },
  { key: 'icon', echo: 'type', label: 'Type', first: 'up' },
  { key: 'due', echo: 'due', label: 'Due', first: 'down' },
  { key: 'expire', echo: 'expire', label: 'Expires', first: 'down' },
  { key: 'network', echo: 'network', label: 'Network', first: 'up' },
  { key: 'downloadtime', echo: 'downloadtime', label: 'Downloaded', first: 'up' },
  { key: 'id', echo: 'id', label: 'Folder order', first: 'up' },
];

// Page state from the hash's query (the listing's own query form).
export function stateFromQuery(text) {
  const params = new URLSearchParams(text || '');
  const filters = params.getAll('filter');
  let filterIndex = parseInt(params.get('filterIndex') ?? '', 10);
  if (!(filterIndex >= 0 && filterIndex < FILTERS.length)) {
    filterIndex = filters.length ? FILTERS.findIndex((f) => sameList(f.patterns, filters)) : 0;
    if (filterIndex < 0) filterIndex = 0;
  }
  const sort = SORT_KEYS.some((s) => s.key === params.get('sort')) ? params.get('sort') : 'title';
  const order = params.get('order') === 'down' ? 'down' : 'up';
  const offset = Math.max(0, parseInt(params.get('offset') ?? '', 10) || 0);
  return { filterIndex, sort, order, contains: params.get('contains') || '', offset };
}

function sameList(a, b) {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

export function queryFromState(state) {
  const pairs = [['filterIndex', state.filterIndex]];
  for (const pattern of FILTERS[state.filterIndex].patterns) pairs.push(['filter', pattern]);
  pairs.push(['sort', state.sort], ['order', state.order]);
  if (state.contains) pairs.push(['contains', state.contains]);
  return query(pairs);
}

// The page's address: the listing's query, and the page when not the first.
export function hashFromState(state) {
  const q = queryFromState(state);
  return state.offset > 0 ? `offset=${state.offset}&${q}` : q;
}

// What is asked of the service: one page of the listing.
export function requestFromState(state) {
  return `${query([['count', PAGE_FILES], ['offset', state.offset]])}&${queryFromState(state)}`;
}

// A listed file with the values the page shows and sorts by.
function readFile(fields) {
  const num = (v) => (v === undefined || v === '' ? 0 : Number(v));
  return {
    ...fields,
    shownTitle: fields.networktitle || fields.title || fields.fname,
    shownIsci: fields.networkisci || fields.isci || '',
    bytesValue: fields.bytes !== undefined ? num(fields.bytes) : num(fields.size) * 1024,
    secsValue: num(fields.secs),
    dueValue: num(fields.duetime),
    expireValue: num(fields.expiretime),
    downloadedValue: num(fields.downloadedtime),
  };
}

const text = (a, b) => a.localeCompare(b, undefined, { sensitivity: 'base', numeric: true });
const number = (a, b) => a - b;
// Ascending comparisons per sort key; folder order keeps the service's.
const COMPARE = {
  title: (a, b) => text(a.shownTitle, b.shownTitle),
  isci: (a, b) => text(a.shownIsci, b.shownIsci),
  size: (a, b) => number(a.bytesValue, b.bytesValue),
  length: (a, b) => number(a.secsValue, b.secsValue),
  icon: (a, b) => text(a.icon || '', b.icon || ''),
  due: (a, b) => number(a.dueValue, b.dueValue),
  expire: (a, b) => number(a.expireValue, b.expireValue),
  network: (a, b) => text(a.network || '', b.network || ''),
  downloadtime: (a, b) => number(a.downloadedValue, b.downloadedValue),
};

export function sortFiles(files, key, order) {
  const compare = COMPARE[key];
  if (!compare) return files;
  // Stable: ties keep the service's order, then the title decides.
  const sorted = [...files].sort((a, b) => compare(a, b) || text(a.shownTitle, b.shownTitle));
  return order === 'down' ? sorted.reverse() : sorted;
}

const STATES = {
  pending: ['Not yet due', 'pending'],
  active: ['On air', 'active'],
  expiring: ['Expires within 24 h', 'expiring'],
  expired: ['Expired', 'expired'],
  unknown: ['No record', 'unknown'],
};

// A file's address under /content/: the directory key, then the name.
export function contentUrl(file) {
  return `content/${encodeURIComponent(file.key)}/${encodeURIComponent(file.fname)}`;
}

const REMOVAL_WORDS = {
  revoked: 'Revoked',
  expired: 'Expired',
  replaced: 'Replaced by a newer revision',
};

// The files that left the air, newest first, as the status lists them.
export function removedBlock(status) {
  const removed = (status && status.removed) || [];
  if (!removed.length) return el('p', { class: 'empty no-removed' }, 'No file has left the air yet.');
  const now = status.now;
  const rows = removed.map((r) => el('tr', { class: `removed ${r.why}` },
    el('td', { class: 'date when', 'data-label': 'When' },
      r.time ? el('time', { datetime: new Date(r.time * 1000).toISOString(), title: dateWithHint(r.time, now) },
        dateText(r.time)) : '',
      r.time ? el('span', { class: 'sub' }, relativeText(r.time, now)) : null),
    el('td', { class: 'account', 'data-label': 'Account' }, r.account ? `QRVP-${r.account}` : ''),
    el('td', { class: 'network', 'data-label': 'Network' }, r.network || ''),
    el('td', { class: 'file', 'data-label': 'File' }, r.file || ''),
    el('td', { class: 'why', 'data-label': 'Why' }, REMOVAL_WORDS[r.why] || r.why || '')));
  return el('div', { class: 'removed-scroll' },
    el('table', { class: 'removed-list cards', id: 'removed-files' },
      el('thead', {}, el('tr', {}, ['When', 'Account', 'Network', 'File', 'Why'].map((h) => el('th', {}, h)))),
      el('tbody', {}, rows)));
}

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// Files the accounts' inboxes listed that have not arrived yet.
function filesToCome(status) {
  return filesWaiting(status);
}

// A pass in progress: the accounts being checked, each download with its
// progress, and how many files are still to come; nothing between passes.
export function passBlock(status) {
  if (!status || !status.inbox || status.inbox.state !== 'passing') return null;
  const checking = (status.accounts || []).filter((a) => a.state === 'checking' || a.state === 'downloading');
  const transfers = status.transfers || [];
  // The queue keeps a file until it is settled: one downloading is not "more".
  const queued = (status.queue || []).filter((q) =>
    !transfers.some((t) => t.account === q.account && t.file === q.file)).length;
  const lines = transfers.map((t) => {
    const share = t.total ? ` ${Math.min(100, Math.floor((100 * t.bytes) / t.total))} %` : ` ${bytesText(t.bytes)}`;
    const speed = t.stalled ? ', stalled' : (speedText(t.bytes_per_second) ? `, ${speedText(t.bytes_per_second)}` : '');
    return el('li', { class: 'transfer' }, `Downloading ${t.file} for QRVP-${t.account}:${share}${speed}`);
  });
  return el('div', { class: 'pass-running' },
    el('strong', {}, checking.length
      ? `Checking for new content: ${checking.map((a) => `QRVP-${a.serial}`).join(', ')}`
      : 'Checking for new content'),
    queued ? ` · ${plural(queued, 'more file')} to come` : '',
    lines.length ? el('ul', {}, lines) : null);
}

// When no file is listed and the folders hold none: whether content is on
// its way, or none has been delivered.
export function nothingHeldText(status) {
  const coming = filesToCome(status);
  const passing = status && status.inbox && status.inbox.state === 'passing';
  if (coming > 0) {
    const full = (status.accounts || []).some((a) => a.cause && a.cause.kind === 'disk_full' && a.state === 'failing');
    return full
      ? `No file has arrived yet: ${plural(coming, 'file')} wait for free space on the content folder's disk.`
      : `No file has arrived yet: ${plural(coming, 'file')} ${coming === 1 ? 'is' : 'are'} on the way.`;
  }
  if (passing) return 'No file has arrived yet; a check for new content is running.';
  return 'No content has been delivered yet.';
}

export async function showContent(root, hashQuery, navigate) {
  const state = stateFromQuery(hashQuery);
  // A new filter, search or order starts at the first page.
  const go = (change) => navigate('content', hashFromState({ ...state, offset: 0, ...change }));

  const player = el('audio', { id: 'player', controls: true, preload: 'metadata' });
  const nowPlaying = el('span', { id: 'now-playing' });
  const search = el('input', { type: 'search', id: 'search', name: 'contains', value: state.contains,
    placeholder: 'Title or ISCI code', 'aria-label': 'Search titles and ISCI codes' });
  const filter = el('select', { id: 'filter', 'aria-label': 'File types',
    onchange: () => go({ filterIndex: Number(filter.value) }) },
  FILTERS.map((f, i) => el('option', { value: i, selected: i === state.filterIndex }, f.label)));
  const sortSelect = el('select', { id: 'sort', 'aria-label': 'Sort by',
    onchange: () => {
      const k = SORT_KEYS.find((s) => s.key === sortSelect.value);
      go({ sort: k.key, order: k.first });
    } },
  SORT_KEYS.map((s) => el('option', { value: s.key, selected: s.key === state.sort }, s.label)));
  const orderButton = el('button', { type: 'button', id: 'order',
    title: 'Reverse the order',
    onclick: () => go({ order: state.order === 'up' ? 'down' : 'up' }) },
  state.order === 'up' ? 'Ascending' : 'Descending');

  const toolbar = el('form', { class: 'toolbar', role: 'search',
    onsubmit: (e) => { e.preventDefault(); go({ contains: search.value.trim() }); } },
  el('label', {}, 'Show ', filter),
  el('label', {}, 'Search ', search),
  el('button', { type: 'submit' }, 'Search'),
  el('label', {}, 'Sort by ', sortSelect), orderButton,
  el('button', { type: 'button', id: 'refresh-content', onclick: () => showContent(root, hashQuery, navigate) }, 'Refresh'));

  const body = el('div', { id: 'content-files' }, el('p', { class: 'loading' }, 'Loading…'));
  const removed = el('div', { id: 'removed', class: 'live' }, el('p', { class: 'loading' }, 'Loading…'));
  const pass = el('div', { id: 'pass-status', role: 'status', 'aria-live': 'polite', hidden: true });
  fill(root, el('h2', {}, 'Content'), toolbar,
    el('div', { class: 'player' }, player, nowPlaying), pass, body,
    el('section', { 'aria-labelledby': 'removed-title' }, el('h3', { id: 'removed-title' }, 'Recently removed'), removed));

  // The listing shown, its version, and whether a newer one is being read.
  let shown = null;
  let loading = null;
  const load = async () => {
    if (loading) return loading;
    loading = (async () => {
      try {
        const doc = await getXml(`xmlout_cgi?${requestFromState(state)}`);
        if (!body.isConnected) return;
        shown = renderListing(body, doc, state, go, player, nowPlaying);
      } catch (error) {
        // A refresh that fails keeps the rows shown; the status says why.
        if (shown === null && body.isConnected) fill(body, errorBlock(error));
      } finally {
        loading = null;
      }
    })();
    return loading;
  };
  const stop = onStatus((status) => {
    if (!removed.isConnected) {
      stop();
      return;
    }
    fill(removed, removedBlock(status));
    const block = passBlock(status);
    pass.hidden = !block;
    fill(pass, block);
    // The content changed since the listing was read: read it again (a
    // change while it is read shows as another version at the next status).
    if (shown && status.content_version && shown.version && status.content_version !== shown.version) {
      load();
    } else if (shown && shown.empty) {
      // "No content yet" says what is on the way: with the latest status.
      shown.empty.textContent = nothingHeldText(status);
    }
  });
  await load();
}

// Draws one answer of the listing into `body`; returns what was drawn: the
// listing's version and, when it shows no file at all, the paragraph that
// says so.
function renderListing(body, doc, state, go, player, nowPlaying) {
  const drawn = { version: '', empty: null };
  const content = doc.getElementsByTagName('content')[0];
  if (!content) {
    fill(body, errorBlock('The content listing could not be read.'));
    return drawn;
  }
  const refused = content.getElementsByTagName('refused')[0];
  if (refused) {
    fill(body, errorBlock(refused.textContent));
    return drawn;
  }
  drawn.version = textOf(content, 'version', '');
  const echoedSort = textOf(content, 'sort', '');
  const activeSort = (SORT_KEYS.find((s) => s.echo === echoedSort) || {}).key || state.sort;
  const activeOrder = textOf(content, 'order', state.order);
  const listed = [...content.getElementsByTagName('file')].map((f) => readFile(childTexts(f)));
  const paged = content.getElementsByTagName('total').length > 0;
  const files = paged ? listed : sortFiles(listed, activeSort, activeOrder);
  const total = paged ? Number(textOf(content, 'total', '0')) || 0 : files.length;
  const now = Number(textOf(content, 'now', '')) || Math.floor(Date.now() / 1000);

  const header = el('tr', {}, el('th', {}, ''),
    ['title', 'isci', 'size', 'length', 'status', 'due', 'expire', 'network', 'downloadtime'].map((key) => {
      if (key === 'status') return el('th', {}, 'Status');
      const k = SORT_KEYS.find((s) => s.key === key);
      const active = activeSort === key;
      const next = active ? (activeOrder === 'up' ? 'down' : 'up') : k.first;
      return el('th', { 'aria-sort': active ? (activeOrder === 'up' ? 'ascending' : 'descending') : null },
        el('button', { type: 'button', class: 'sort', dataset: { sort: key },
          title: `Sort by ${k.label.toLowerCase()}`, onclick: () => go({ sort: key, order: next }) },
        k.label, active ? (activeOrder === 'up' ? ' ▲' : ' ▼') : ''));
    }),
    el('th', {}, 'Account'), el('th', {}, ''));

  const rows = files.map((file) => {
    const url = contentUrl(file);
    const icon = file.icon || 'bin.gif';
    const [stateWords, stateClass] = STATES[file.state] || STATES.unknown;
    const date = (value, cls, label) => el('td', { class: `date ${cls}`, 'data-label': label },
      value ? el('time', { datetime: new Date(value * 1000).toISOString(), title: dateWithHint(value, now) },
        dateText(value)) : '',
      value ? el('span', { class: 'sub' }, relativeText(value, now)) : null);
    return el('tr', { class: `file ${stateClass}` },
      el('td', { class: 'icon' }, el('img', { src: `images/${encodeURIComponent(icon)}`, alt: '', width: 16, height: 16,
        title: file.fname })),
      el('td', { class: 'title', 'data-label': 'Title', title: file.fname }, file.shownTitle),
      el('td', { class: 'isci', 'data-label': 'ISCI' }, file.shownIsci),
      el('td', { class: 'num size', 'data-label': 'Size' }, bytesText(file.bytesValue)),
      el('td', { class: 'num length', 'data-label': 'Length' }, file.secsValue ? durationText(file.secsValue) : ''),
      el('td', { class: 'status', 'data-label': 'Status' }, el('span', { class: `badge ${stateClass}` }, stateWords)),
      date(file.dueValue, 'due', 'Due'),
      date(file.expireValue, 'expire', 'Expires'),
      el('td', { class: 'network', 'data-label': 'Network' }, file.network || ''),
      date(file.downloadedValue, 'downloaded', 'Downloaded'),
      el('td', { class: 'key', 'data-label': 'Account' }, file.key ? `QRVP-${file.key.replace(/s$/, '')}` : ''),
      el('td', { class: 'actions' }, el('button', { type: 'button', class: 'play', dataset: { src: url },
        onclick: () => {
          player.src = url;
          nowPlaying.textContent = file.title || file.fname;
          player.play().catch(() => { nowPlaying.textContent = `${file.title || file.fname} (cannot be played here)`; });
        } }, 'Play'),
      ' ',
      // The file itself, in a new tab: audio plays there, anything else is
      // downloaded (the server never lets a delivered file act as a page).
      el('a', { class: 'open', href: url, target: '_blank', rel: 'noopener', title: `Open ${file.fname}` },
        'Open')));
  });

  const phrase = textOf(content, 'phrase', '');
  const held = Number(textOf(content, 'held', '0')) || 0;
  // No match is not the same as no content: say which, and how to see all.
  let empty = null;
  if (!files.length && total > 0) {
    // A page past the end (files went away since the last one).
    const last = Math.floor((total - 1) / PAGE_FILES) * PAGE_FILES;
    empty = el('p', { class: 'empty past-end' }, 'This page is past the end of the listing. ',
      el('a', { href: `#content?${hashFromState({ ...state, offset: last })}` }, 'Last page'));
  } else if (!files.length) {
    empty = held > 0
      ? el('p', { class: 'empty no-match' },
        `No file matches ${phrase ? `“${phrase}”` : 'this filter'}${phrase && state.filterIndex !== FILTERS.length - 1 ? ` among ${FILTERS[state.filterIndex].label.toLowerCase()}` : ''}; `,
        `${held} file${held === 1 ? ' is' : 's are'} held. `,
        el('a', { href: `#content?${queryFromState({ filterIndex: FILTERS.length - 1, sort: state.sort, order: state.order, contains: '' })}` }, 'Show all files'))
      : el('p', { class: 'empty no-content' }, nothingHeldText(latestStatus()));
    if (held === 0) drawn.empty = empty;
  }
  // Pages: first, previous, where this one is, next, last.
  const pages = paged && (total > PAGE_FILES || state.offset > 0);
  const lastOffset = Math.max(0, Math.floor((total - 1) / PAGE_FILES) * PAGE_FILES);
  const pager = () => el('div', { class: 'pager content-pager' },
    el('button', { type: 'button', class: 'first-page', disabled: state.offset === 0,
      title: 'First page', 'aria-label': 'First page', onclick: () => go({ offset: 0 }) }, '⇤'),
    el('button', { type: 'button', class: 'previous-page', disabled: state.offset === 0,
      onclick: () => go({ offset: Math.max(0, state.offset - PAGE_FILES) }) }, '← Previous'),
    el('span', { class: 'range' }, files.length
      ? `Files ${state.offset + 1}–${state.offset + files.length} of ${total} · page ${Math.floor(state.offset / PAGE_FILES) + 1} of ${lastOffset / PAGE_FILES + 1}`
      : ''),
    el('button', { type: 'button', class: 'next-page', disabled: state.offset + PAGE_FILES >= total,
      onclick: () => go({ offset: state.offset + PAGE_FILES }) }, 'Next →'),
    el('button', { type: 'button', class: 'last-page', disabled: state.offset >= lastOffset,
      title: 'Last page', 'aria-label': 'Last page', onclick: () => go({ offset: lastOffset }) }, '⇥'));
  fill(body,
    el('p', { class: 'summary' }, `${total} file${total === 1 ? '' : 's'}`,
      phrase ? ` matching “${phrase}”` : ''),
    pages ? pager() : null,
    files.length
      ? el('table', { class: 'listing cards', id: 'files' }, el('thead', {}, header), el('tbody', {}, rows))
      : empty,
    pages && files.length > 20 ? pager() : null);
  return drawn;
}
