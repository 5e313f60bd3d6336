// The content listing: every delivered file of every account, with search,
// file-type filters, sorting by every key and an audio player.
import { el, fill, textOf, childTexts, getXml, query, errorBlock } from './dom.js';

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
  return { filterIndex, sort, order, contains: params.get('contains') || '' };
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

function formatLength(secs) {
  if (!secs) return '';
  const s = parseInt(secs, 10);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// A file's address under /content/: the directory key, then the name.
export function contentUrl(file) {
  return `content/${encodeURIComponent(file.key)}/${encodeURIComponent(file.fname)}`;
}

export async function showContent(root, hashQuery, navigate) {
  const state = stateFromQuery(hashQuery);
  const go = (change) => navigate('content', queryFromState({ ...state, ...change }));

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
  fill(root, el('h2', {}, 'Content'), toolbar,
    el('div', { class: 'player' }, player, nowPlaying), body);

  let doc;
  try {
    doc = await getXml(`xmlout_cgi?${queryFromState(state)}`);
  } catch (error) {
    fill(body, errorBlock(error));
    return;
  }
  const content = doc.getElementsByTagName('content')[0];
  if (!content) {
    fill(body, errorBlock('The content listing could not be read.'));
    return;
  }
  const files = [...content.getElementsByTagName('file')].map((f) => ({ ...childTexts(f) }));
  const echoedSort = textOf(content, 'sort', '');
  const activeSort = (SORT_KEYS.find((s) => s.echo === echoedSort) || {}).key || state.sort;
  const activeOrder = textOf(content, 'order', state.order);

  const header = el('tr', {}, el('th', {}, ''),
    ['title', 'isci', 'size', 'length', 'due', 'expire', 'network', 'downloadtime'].map((key) => {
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
    return el('tr', { class: 'file' },
      el('td', {}, el('img', { src: `images/${encodeURIComponent(icon)}`, alt: '', width: 16, height: 16,
        title: file.fname })),
      el('td', { class: 'title' }, file.title || file.fname),
      el('td', { class: 'isci' }, file.isci || ''),
      el('td', { class: 'num size' }, file.size ? `${file.size} KB` : ''),
      el('td', { class: 'num length' }, formatLength(file.secs)),
      el('td', { class: 'date' }, file.due || ''),
      el('td', { class: 'date' }, file.expire || ''),
      el('td', { class: 'network' }, file.network || ''),
      el('td', { class: 'date' }, file.downloadtime || ''),
      el('td', { class: 'key' }, file.key ? `QRVP-${file.key.replace(/s$/, '')}` : ''),
      el('td', {}, el('button', { type: 'button', class: 'play', dataset: { src: url },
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
  fill(body, 
    el('p', { class: 'summary' }, `${files.length} file${files.length === 1 ? '' : 's'}`,
      phrase ? ` matching “${phrase}”` : ''),
    files.length
      ? el('table', { class: 'listing' }, el('thead', {}, header), el('tbody', {}, rows))
      : el('p', { class: 'empty' }, 'No content has been delivered yet.'));
}
