// The log view: newest entry first, coloured by level, with the trace
// switch and the purge.
import { el, fill, childTexts, getXml, errorBlock, resultBlock } from './dom.js';
import { loadSettings, saveSettings } from './settings.js';

const LEVELS = { 0: 'Trace', 1: 'Information', 2: 'Warning', 3: 'Error', 9: 'Configuration' };

// A colour as the log sends it ("salmon", "#ADD8AD;") as a CSS colour.
function cssColour(text) {
  const colour = (text || '').trim().replace(/;+$/, '');
  return /^(#[0-9a-fA-F]{3,8}|[a-zA-Z]+)$/.test(colour) ? colour : '';
}

function renderLog(root, doc, settings, notice) {
  const log = doc.getElementsByTagName('log')[0];
  const entries = log ? [...log.getElementsByTagName('entry')].map((e) => childTexts(e)) : [];
  const status = el('div', { id: 'log-status' }, notice);

  const trace = el('input', { type: 'checkbox', id: 'show-trace', checked: settings && settings.show_trace === 'true',
    disabled: !settings });
  trace.addEventListener('change', async () => {
    try {
      const saved = await saveSettings(settings, { show_trace: trace.checked ? 'true' : 'false' });
      renderLog(root, await getXml('xlogs_cgi'), saved.settings || settings);
    } catch (error) {
      fill(status, errorBlock(error));
    }
  });
  const purge = async () => {
    if (!window.confirm('Empty the log? Its entries cannot be brought back.')) return;
    try {
      renderLog(root, await getXml('xlogs_cgi?purge=true'), settings,
        resultBlock('success', 'The log has been emptied.'));
    } catch (error) {
      fill(status, errorBlock(error));
    }
  };

  fill(root, el('h2', {}, 'Log'), status,
    el('div', { class: 'toolbar' },
      el('label', {}, trace, ' Show trace messages'),
      el('button', { type: 'button', id: 'refresh-log', onclick: () => showLog(root) }, 'Refresh'),
      el('button', { type: 'button', id: 'purge', class: 'danger', onclick: purge }, 'Empty the log')),
    log === undefined
      ? errorBlock('The log could not be read.')
      : entries.length === 0
        ? el('p', { class: 'empty' }, 'The log is empty.')
        : el('table', { class: 'listing', id: 'log' },
          el('thead', {}, el('tr', {}, el('th', {}, 'Time'), el('th', {}, 'Level'), el('th', {}, 'Message'))),
          el('tbody', {}, entries.map((e) => {
            const row = el('tr', { class: `entry level-${(e.level || '').trim()}` },
              el('td', { class: 'date' }, (e.date || '').trim()),
              el('td', {}, LEVELS[(e.level || '').trim()] || e.level || ''),
              el('td', { class: 'msg' }, (e.msg || '').trim()));
            row.style.backgroundColor = cssColour(e.color);
            return row;
          }))));
}

export async function showLog(root) {
  fill(root, el('h2', {}, 'Log'), el('p', { class: 'loading' }, 'Loading…'));
  let settings = null;
  try {
    settings = await loadSettings();
  } catch { /* the trace switch stays off */ }
  try {
    renderLog(root, await getXml('xlogs_cgi'), settings);
  } catch (error) {
    // An unreadable log answers nothing at all.
    fill(root, el('h2', {}, 'Log'), errorBlock(error));
  }
}
