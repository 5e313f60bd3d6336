// The log view: pages of the event log, newest entry first, filtered by
// level, by text and by account (xlogview_svc, docs/status.md); lines that
// continue an entry are shown under it. The trace switch and the purge stay
// here too.
import { el, fill, getJson, getXml, query, errorBlock, resultBlock } from './dom.js';
import { loadSettings, saveSettings } from './settings.js';
import { dateText } from './format.js';

const LEVELS = [
  ['3', 'Error'], ['2', 'Warning'], ['1', 'Information'], ['9', 'Configuration'], ['0', 'Trace'],
];
const LEVEL_NAMES = Object.fromEntries(LEVELS);
const PAGE_ENTRIES = 200;

// Filter state from the hash's query: levels (digits), text, account, offset.
function stateFromQuery(text) {
  const params = new URLSearchParams(text || '');
  const levels = params.get('levels');
  return {
    levels: levels === null ? null : levels.replace(/[^0-9x]/g, ''),
    text: params.get('text') || '',
    account: params.get('account') || '',
    offset: Math.max(0, parseInt(params.get('offset') || '0', 10) || 0),
  };
}

function queryFromState(st) {
  const pairs = [];
  if (st.levels !== null) pairs.push(['levels', st.levels]);
  if (st.text) pairs.push(['text', st.text]);
  if (st.account) pairs.push(['account', st.account]);
  if (st.offset) pairs.push(['offset', st.offset]);
  return query(pairs);
}

function renderLog(root, answer, st, settings, go, notice) {
  const status = el('div', { id: 'log-status' }, notice);
  const shownLevels = st.levels !== null ? st.levels
    : (settings && settings.show_trace === 'true' ? '01239' : '1239');

  const trace = el('input', { type: 'checkbox', id: 'show-trace', checked: settings && settings.show_trace === 'true',
    disabled: !settings });
  trace.addEventListener('change', async () => {
    try {
      const saved = await saveSettings(settings, { show_trace: trace.checked ? 'true' : 'false' });
      showLog(root, queryFromState({ ...st, levels: null, offset: 0 }), go, saved.settings || settings);
    } catch (error) {
      fill(status, errorBlock(error));
    }
  });
  const purge = async () => {
    if (!window.confirm('Empty the log? Its entries cannot be brought back.')) return;
    try {
      await getXml('xlogs_cgi?purge=true');
      showLog(root, '', go, settings, resultBlock('success', 'The log has been emptied.'));
    } catch (error) {
      fill(status, errorBlock(error));
    }
  };

  const boxes = LEVELS.map(([digit, name]) => el('label', { class: 'level-choice' },
    el('input', { type: 'checkbox', name: 'level', value: digit, checked: shownLevels.includes(digit) }), ` ${name}`));
  const textInput = el('input', { type: 'search', id: 'log-text', value: st.text, placeholder: 'Words in the message',
    'aria-label': 'Text to find' });
  const accountInput = el('input', { type: 'search', id: 'log-account', value: st.account,
    placeholder: 'QRVP-… or network', 'aria-label': 'Account' });
  const filterForm = el('form', { id: 'log-filter', class: 'toolbar', role: 'search',
    onsubmit: (e) => {
      e.preventDefault();
      const levels = boxes.map((b) => b.querySelector('input')).filter((i) => i.checked).map((i) => i.value).join('');
      go({ levels: `${levels}x`, text: textInput.value.trim(), account: accountInput.value.trim(), offset: 0 });
    } },
  el('fieldset', { class: 'levels' }, el('legend', {}, 'Levels'), boxes),
  el('label', {}, 'Text ', textInput),
  el('label', {}, 'Account ', accountInput),
  el('button', { type: 'submit', id: 'apply-filter' }, 'Filter'),
  (st.text || st.account || st.levels !== null)
    ? el('button', { type: 'button', id: 'clear-filter', onclick: () => go({ levels: null, text: '', account: '', offset: 0 }) }, 'Show all')
    : null);

  const entries = answer && Array.isArray(answer.entries) ? answer.entries : [];
  const matched = answer ? answer.matched : 0;
  const first = st.offset + 1;
  const last = st.offset + entries.length;
  const pager = () => el('div', { class: 'pager' },
    el('button', { type: 'button', class: 'newer', disabled: st.offset === 0,
      onclick: () => go({ ...st, offset: Math.max(0, st.offset - PAGE_ENTRIES) }) }, '← Newer'),
    el('span', { class: 'summary' }, matched ? `Entries ${first}–${last} of ${matched}` : ''),
    el('button', { type: 'button', class: 'older', disabled: last >= matched,
      onclick: () => go({ ...st, offset: st.offset + PAGE_ENTRIES }) }, 'Older →'));

  let table;
  if (!answer || answer.readable === false) {
    table = errorBlock('The log could not be read.');
  } else if (!entries.length) {
    table = el('p', { class: 'empty' }, answer.entries_in_log ? 'No entry matches this filter.' : 'The log is empty.');
  } else {
    table = el('table', { class: 'listing cards', id: 'log' },
      el('thead', {}, el('tr', {}, el('th', {}, 'Time'), el('th', {}, 'Level'), el('th', {}, 'Message'))),
      el('tbody', {}, entries.map((e) => el('tr', { class: `entry level-${e.level === null ? 'x' : e.level}` },
        el('td', { class: 'date', 'data-label': 'Time' }, e.time ? dateText(e.time, true) : e.date || ''),
        el('td', { class: 'level', 'data-label': 'Level' }, e.level === null ? '' : LEVEL_NAMES[String(e.level)] || String(e.level)),
        el('td', { class: 'msg', 'data-label': 'Message' }, e.message,
          (e.more || []).map((line) => el('span', { class: 'more' }, line)))))));
  }

  fill(root, el('h2', {}, 'Log'), status,
    el('div', { class: 'toolbar' },
      el('label', {}, trace, ' Show trace messages'),
      el('button', { type: 'button', id: 'refresh-log', onclick: () => showLog(root, queryFromState(st), go, settings) }, 'Refresh'),
      el('button', { type: 'button', id: 'purge', class: 'danger', onclick: purge }, 'Empty the log')),
    filterForm,
    entries.length ? pager() : null,
    table,
    entries.length > 20 ? pager() : null);
}

// `hashQuery`: the filter in the address; `go(change)` moves to a changed one.
export async function showLog(root, hashQuery = '', go = null, knownSettings = null, notice = null) {
  const st = stateFromQuery(hashQuery);
  const move = go || ((change) => {
    const next = { ...st, ...change };
    window.location.hash = `#log${queryFromState(next) ? `?${queryFromState(next)}` : ''}`;
  });
  if (!root.firstChild) fill(root, el('h2', {}, 'Log'), el('p', { class: 'loading' }, 'Loading…'));
  let settings = knownSettings;
  if (!settings) {
    try {
      settings = await loadSettings();
    } catch { /* the trace switch stays off */ }
  }
  const pairs = [['count', PAGE_ENTRIES], ['offset', st.offset]];
  if (st.levels !== null) pairs.push(['levels', st.levels]);
  if (st.text) pairs.push(['text', st.text]);
  if (st.account) pairs.push(['account', st.account]);
  try {
    renderLog(root, await getJson(`xlogview_svc?${query(pairs)}`), st, settings, move, notice);
  } catch (error) {
    fill(root, el('h2', {}, 'Log'), errorBlock(error));
  }
}
