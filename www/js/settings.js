// The settings page: shows the client's settings and saves the ones that
// can be changed here. A new port moves the console to it, but only when
// the service answers with the page that follows it there; a refused port
// comes back as the settings document and is shown like any refusal, and
// the page stays (the service refuses a port it cannot open, such as one
// another program holds, before it saves it). A new default content folder
// that does not exist is offered to be created ("Create it"). A settings
// file the service cannot read is named at the top, and a save then says
// that nothing was saved.
import { el, fill, childTexts, getText, getXml, parseXml, query, resultBlock, errorBlock, ServiceError } from './dom.js';

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);
// The service reopens its listener a second after answering; the console
// follows after two, as the service's own page does.
const FOLLOW_AFTER_MS = 2000;

export function readSettings(doc) {
  const node = doc.getElementsByTagName('settings')[0];
  if (!node) throw new Error('The settings could not be read.');
  return childTexts(node);
}

// The allowed ranges ({key: {min, max, unit}}) and the values the service
// refused ([{key, reason}]) of a settings answer.
export function readRanges(doc) {
  const ranges = {};
  for (const r of doc.getElementsByTagName('range')) {
    ranges[r.getAttribute('key')] = { min: Number(r.getAttribute('min')), max: Number(r.getAttribute('max')),
      unit: r.getAttribute('unit') || '' };
  }
  return ranges;
}

// Why the settings file cannot be used, or ''.
function readSettingsProblem(doc) {
  const problem = doc.getElementsByTagName('settings_problem')[0];
  return problem ? problem.textContent : '';
}

export function readRefusals(doc) {
  return [...doc.getElementsByTagName('refused')].map((r) => ({ key: r.getAttribute('key'), reason: r.textContent,
    problem: r.getAttribute('problem') || '' }));
}

// The folder a save made ("Create it"), or ''.
function readCreated(doc) {
  const created = doc.getElementsByTagName('created')[0];
  return created ? created.textContent : '';
}

// The sent form of the editable settings; everything else is sent as it is.
// `create`: a new default content folder that does not exist is made.
export function settingsQuery(current, changes, create = false) {
  const s = { ...current, ...changes };
  const pairs = [['cmd', 'set']];
  if (s.show_trace === 'true') pairs.push(['showTrace', 'on']);
  pairs.push(['inbox_freq', s.inbox_freq], ['final_file_path', s.final_file_path], ['port', s.baseport]);
  // Only where the service shows it (and so reads it back).
  if (s.min_free_mb !== undefined) pairs.push(['min_free_mb', s.min_free_mb]);
  if (String(s.baseport) !== String(current.baseport)) pairs.push(['basePortChanged', 'true']);
  if (create) pairs.push(['create', '1']);
  return query(pairs);
}

// The address of the console on `port` (the host the browser uses now).
function consoleOnPort(port) {
  const url = new URL(window.location.href);
  url.port = String(port);
  url.pathname = '/';
  url.search = '';
  url.hash = '';
  return url.origin;
}

// Saves and returns {settings, ranges, refused, created} or, after a port
// change, {moveTo} with the console's address on the new port and the text
// the service sent. Only the service's port-change page that names this
// machine and the port asked for moves the console; any other answer that
// is not a settings document is an error, and the page stays.
export async function saveSettings(current, changes, create = false) {
  const { text, type } = await getText(`xconfig_cgi?${settingsQuery(current, changes, create)}`);
  if (!/html/i.test(type) || text.trimStart().startsWith('<?xml')) {
    const doc = parseXml(text);
    return { settings: readSettings(doc), ranges: readRanges(doc), refused: readRefusals(doc), created: readCreated(doc),
      problem: readSettingsProblem(doc) };
  }
  // The port-change page: read inertly, never run or shown as markup.
  const page = new DOMParser().parseFromString(text, 'text/html');
  const scripts = [...page.querySelectorAll('script')].map((s) => s.textContent).join('\n');
  const found = scripts.match(/https?:\/\/[^'"\s]+/);
  const asked = String(changes.baseport ?? current.baseport).trim();
  // The page names this machine's loopback, or the address the console
  // listens on (console_address), which is then where the console moves.
  let port = null;
  let host = null;
  if (found) {
    try {
      const url = new URL(found[0]);
      const named = Number(url.port);
      const listening = String(current.console_address || '').trim();
      const own = LOOPBACK_HOSTS.has(url.hostname) || url.hostname === window.location.hostname
        || (listening && (url.hostname === listening || url.hostname === `[${listening}]`));
      if (url.protocol === 'http:' && own && named === Number(asked) &&
          Number.isInteger(named) && named >= 1 && named <= 65535) {
        port = named;
        host = LOOPBACK_HOSTS.has(url.hostname) ? null : url.hostname;
      }
    } catch { /* not an address */ }
  }
  if (port === null) {
    throw new ServiceError(`The service did not confirm the move to port ${asked}: the console stays here. `
      + 'Reload the settings to see the port in use.');
  }
  const target = host ? `http://${host}:${port}` : consoleOnPort(port);
  // Its words only: the text of its scripts is no message.
  for (const node of page.querySelectorAll('script, style')) node.remove();
  const message = (page.body ? page.body.textContent : '').replace(/\s+/g, ' ').trim();
  return { moveTo: `${target}/#settings`, origin: target, message };
}

export function renderSettings(root, settings, ranges = {}, notice = null, problem = '') {
  const field = (name, label, input, hint) => el('div', { class: 'field' },
    el('label', { for: name }, label), input, hint ? el('span', { class: 'hint', id: `${name}-hint` }, hint) : null);
  const range = (key) => ranges[key] || {};
  const rangeHint = (key, text) => {
    const r = ranges[key];
    return r ? `${text}${text ? ' ' : ''}From ${r.min} to ${r.max}${r.unit ? ` ${r.unit}` : ''}.` : text;
  };
  const readOnly = (label, value) => el('tr', {}, el('th', {}, label), el('td', {}, value ?? ''));

  // The browser's own range check would stop the form with a bubble that
  // names no reason; the service refuses with one.
  const form = el('form', { id: 'settings-form', novalidate: true },
    field('showTrace', 'Show trace messages in the log',
      el('input', { type: 'checkbox', id: 'showTrace', name: 'showTrace', checked: settings.show_trace === 'true' })),
    field('inbox_freq', 'Inbox frequency (minutes)',
      el('input', { type: 'number', id: 'inbox_freq', name: 'inbox_freq', min: range('inbox_freq').min, max: range('inbox_freq').max,
        step: 1, value: settings.inbox_freq }),
      rangeHint('inbox_freq', 'The client asks for new content this often.')),
    settings.min_free_mb === undefined ? null : field('min_free_mb', 'Free space kept (MiB)',
      el('input', { type: 'number', id: 'min_free_mb', name: 'min_free_mb', min: range('min_free_mb').min, max: range('min_free_mb').max,
        step: 1, value: settings.min_free_mb ?? '' }),
      rangeHint('min_free_mb', 'A download that would leave less free waits for a later pass; 0 checks nothing.')),
    field('final_file_path', 'Default content folder',
      el('input', { type: 'text', id: 'final_file_path', name: 'final_file_path', value: settings.final_file_path, size: 50 }),
      'Accounts added later receive their content here.'),
    field('baseport', 'Console port',
      el('input', { type: 'number', id: 'baseport', name: 'baseport', min: range('baseport').min, max: range('baseport').max,
        step: 1, value: settings.baseport }), rangeHint('baseport', '')),
    el('button', { type: 'submit', id: 'save' }, 'Save'));

  const status = el('div', { id: 'settings-status' }, notice);
  // Loaded now: once the port changes, the old port serves nothing more.
  const corner = el('img', { src: 'images/mozilla_blu.gif', alt: '', class: 'corner' });
  // `create`: the operator chose "Create it" for the folder in `changes`.
  const save = async (changes, create = false) => {
    fill(status, el('p', { class: 'loading' }, create ? 'Creating the folder and saving…' : 'Saving…'));
    try {
      const saved = await saveSettings(settings, changes, create);
      if (saved.settings) {
        const refused = saved.refused || [];
        const made = saved.created ? ` The folder ${saved.created} was created.` : '';
        // The settings file took nothing: said once, not key by key.
        const whole = refused.find((r) => r.key === 'settings_file');
        if (whole) {
          renderSettings(root, saved.settings, saved.ranges || ranges,
            el('div', { class: 'notice error', role: 'alert' }, el('p', { class: 'msg' }, whole.reason)), saved.problem);
          return;
        }
        // The refused folder is offered to be made when it is only missing.
        const offer = (r) => (r.key === 'final_file_path' && r.problem === 'missing'
          ? [' ', el('button', { type: 'button', class: 'create-folder',
            onclick: () => saveAgain({ final_file_path: changes.final_file_path }, true) }, 'Create it')]
          : null);
        renderSettings(root, saved.settings, saved.ranges || ranges, refused.length
          ? el('div', { class: 'notice error', role: 'alert' },
            el('p', { class: 'operation' }, refused.length === 1 ? 'One value was not saved:' : 'Some values were not saved:'),
            el('ul', { class: 'refused' }, refused.map((r) => el('li', { dataset: { key: r.key } },
              el('span', { class: 'reason' }, r.reason), offer(r)))),
            el('p', {}, `The other settings have been saved.${made}`))
          : resultBlock('success', `The settings have been saved.${made}`), saved.problem);
        return;
      }
      fill(root, el('div', { class: 'port-change', role: 'status' },
        corner,
        el('p', {}, saved.message || 'Server is changing ports...'),
        el('p', {}, 'The console moves to ', el('code', {}, saved.origin), ' in a moment.')));
      // Nothing more is asked of the old port while the service moves.
      window.dispatchEvent(new Event('console-moving'));
      setTimeout(() => window.location.assign(saved.moveTo), FOLLOW_AFTER_MS);
    } catch (error) {
      fill(status, errorBlock(error));
    }
  };
  // "Create it" runs on the page drawn anew with the answer.
  const saveAgain = (changes, create) => {
    const current = root.querySelector('#settings-form');
    if (current && current.saveWith) current.saveWith(changes, create);
  };
  form.saveWith = save;
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    save({
      show_trace: form.elements.showTrace.checked ? 'true' : 'false',
      inbox_freq: form.elements.inbox_freq.value.trim(),
      final_file_path: form.elements.final_file_path.value,
      baseport: form.elements.baseport.value.trim(),
      min_free_mb: form.elements.min_free_mb ? form.elements.min_free_mb.value.trim() : undefined,
    });
  });

  const password = settings.console_password_set === undefined ? null
    : settings.console_password_set === 'true'
      ? 'set: other machines log in with it'
      : 'not set: other machines are refused (sudo dozurav -password sets one)';
  fill(root, el('h2', {}, 'Settings'),
    problem ? el('p', { class: 'warning', id: 'settings-problem' }, problem,
      ' The values below are the defaults the service runs on.') : null,
    status, form,
    el('h3', {}, 'Other settings'),
    el('table', { class: 'settings', id: 'settings-values' }, el('tbody', {},
      readOnly('Version', settings.version),
      settings.parallel_downloads === undefined ? null
        : readOnly('Downloads at once (parallel_downloads)', settings.parallel_downloads),
      readOnly('Delete files after they are received (delete_files; shown only)', settings.delete_files),
      readOnly('Overwrite a file when another is sent (overwrite_files; shown only)', settings.overwrite_files),
      readOnly('Confirm receipt (confirm_files; shown only: receipts are always sent)', settings.confirm_files),
      readOnly('numtasks (kept for older tools; not used)', settings.numtasks),
      readOnly('max_sim_files (kept for older tools; not used)', settings.max_sim_files),
      readOnly('Temporary folder', settings.temp_file_path),
      readOnly('Log file', settings.log_path),
      readOnly('Interface', interfaceText(settings.if)),
      readOnly('Console address', settings.console_address || 'every interface (default)'),
      readOnly('Other host names allowed', settings.console_hosts || 'none (default)'),
      readOnly('Group that may change settings', settings.console_group || 'none (default): root, or the password'),
      password === null ? null : readOnly('Console password', password))),
    el('p', { class: 'hint' }, 'The console\'s access settings are changed in the settings file, not from the console.'));
}

// The address the console listens on, as people read it.
function interfaceText(address) {
  if (address === '0.0.0.0' || address === '::') return `every interface (${address})`;
  return address;
}

export async function loadSettings() {
  return readSettings(await getXml('xconfig_cgi?cmd=get'));
}

export async function showSettings(root) {
  fill(root, el('h2', {}, 'Settings'), el('p', { class: 'loading' }, 'Loading…'));
  try {
    const doc = await getXml('xconfig_cgi?cmd=get');
    renderSettings(root, readSettings(doc), readRanges(doc), null, readSettingsProblem(doc));
  } catch (error) {
    fill(root, el('h2', {}, 'Settings'), errorBlock(error));
  }
}
