// The accounts page: the station's accounts, adding one (with the network
// look-up by activation code), deleting one, changing an account's content
// folder, and starting a download at once.
import { el, fill, textOf, childTexts, getXml, getJson, query, resultBlock, errorBlock } from './dom.js';

export const SERIAL_PREFIX = 'QRVP-';

// Registration may wait for two servers in turn.
const REGISTRATION_TIMEOUT_MS = 120000;

function withPrefix(serial) {
  const s = serial.trim();
  return s.toUpperCase().startsWith(SERIAL_PREFIX) ? SERIAL_PREFIX + s.slice(SERIAL_PREFIX.length) : SERIAL_PREFIX + s;
}

// The success or error block an account answer carries, or null.
export function answerBlock(doc) {
  for (const kind of ['success', 'error']) {
    const node = doc.getElementsByTagName(kind)[0];
    if (!node) continue;
    const type = textOf(node, 'type', '');
    const json = textOf(node, 'json', '');
    let result;
    try {
      result = JSON.parse(json);
    } catch {
      result = json || (kind === 'success' ? 'Done.' : 'The operation failed.');
    }
    return resultBlock(kind, result, kind === 'error' ? type : '');
  }
  return null;
}

export function renderAccounts(root, doc, reload, notice) {
  const accounts = doc.getElementsByTagName('accounts')[0];
  const list = accounts ? [...accounts.getElementsByTagName('account')].map((a) => childTexts(a)) : [];
  const defaultPath = accounts ? textOf(accounts, 'defaultpath', '') : '';
  const status = el('div', { id: 'account-status' }, notice || answerBlock(doc));
  const busy = (text) => fill(status, el('p', { class: 'loading' }, text));

  const run = async (url, text, timeout) => {
    busy(text);
    try {
      const answer = await getXml(url, timeout);
      renderAccounts(root, answer, reload);
    } catch (error) {
      fill(status, errorBlock(error));
    }
  };

  const rows = list.map((a, index) => {
    const row = index + 1;
    const pathInput = el('input', { type: 'text', class: 'path', value: a.contentpath || '',
      'aria-label': `Content folder of ${a.serial}` });
    const changePath = async () => {
      busy('Changing the content folder…');
      try {
        const result = await getJson(`xsetaccountpath_svc?${query([['path', pathInput.value], ['sn', a.serial]])}`);
        if (result.valid === '1') {
          const answer = await getXml('xaccount_cgi');
          renderAccounts(root, answer, reload,
            resultBlock('success', `The content folder of ${a.serial} is now ${pathInput.value}.`));
        } else {
          fill(status, resultBlock('error', result.msg ? result : 'The content folder could not be changed.'));
        }
      } catch (error) {
        fill(status, errorBlock(error));
      }
    };
    const remove = () => {
      if (!window.confirm(`Delete the account ${a.serial} from this station?`)) return;
      run(`xaccount_cgi?${query([[`cmd=delete${row}`, undefined], [`serial${row}`, a.serial],
        [`primaryserver${row}`, a.server1 || ''], [`secondaryserver${row}`, a.server2 || ''],
        [`code${row}`, a.code || ''], [`network${row}`, a.network || '']])}`,
      'Unregistering the account…', REGISTRATION_TIMEOUT_MS);
    };
    return el('tr', { class: 'account' },
      el('td', { class: 'serial' }, a.serial || ''),
      el('td', {}, a.network || ''),
      el('td', {}, a.code || ''),
      el('td', {}, a.server1 || '', a.server2 ? el('br') : null, a.server2 || ''),
      el('td', {}, pathInput, ' ', el('button', { type: 'button', class: 'set-path', onclick: changePath }, 'Change')),
      el('td', { class: 'date' }, a.registrationdate || ''),
      el('td', { class: 'date' }, a.lastdownload || ''),
      el('td', { class: 'num' }, a.lastfilecount || ''),
      el('td', { class: 'date' }, a.nextdownload || ''),
      el('td', {}, el('button', { type: 'button', class: 'delete danger', onclick: remove }, 'Delete')));
  });

  const field = (name, label, attrs = {}) => el('label', { class: 'field' }, label,
    el('input', { type: 'text', name, id: name, autocomplete: 'off', ...attrs }));
  const form = el('form', { id: 'add-account', autocomplete: 'off' },
    el('h3', {}, 'Add an account'),
    field('serialAdd', 'Serial number', { placeholder: `${SERIAL_PREFIX}123456789`, required: true }),
    field('codeAdd', 'Activation code', { required: true }),
    el('button', { type: 'button', id: 'lookup' }, 'Look up network'),
    el('span', { id: 'lookup-status', role: 'status' }),
    field('networkAdd', 'Network'),
    field('primaryserverAdd', 'Primary server', { required: true }),
    field('secondaryserverAdd', 'Backup server'),
    el('button', { type: 'submit', id: 'add' }, 'Add account'));
  const value = (name) => form.elements[name].value.trim();

  // The first two characters of an activation code name its network.
  let pending = null;
  const lookup = async () => {
    const code = value('codeAdd');
    const key = `${code}\n${value('serialAdd')}`;
    if (pending === key) return;
    const note = form.querySelector('#lookup-status');
    if (code.length < 2) {
      note.textContent = 'Enter the activation code first.';
      return;
    }
    note.textContent = 'Looking up the network…';
    pending = key;
    try {
      const net = await getJson(`xgetnetowrk_svc?${query([['netCode', code.slice(0, 2)], ['sn', value('serialAdd')]])}`);
      if (net.valid === '1') {
        form.elements.networkAdd.value = net.networkName || '';
        form.elements.primaryserverAdd.value = net.primaryServer || '';
        form.elements.secondaryserverAdd.value = net.backupServer || '';
        note.textContent = `Network found: ${net.networkName || ''}`;
      } else {
        note.textContent = 'No network is known for this activation code; enter its servers by hand.';
      }
    } catch (error) {
      note.textContent = error.message;
    } finally {
      pending = null;
    }
  };
  form.querySelector('#lookup').addEventListener('click', lookup);
  form.elements.codeAdd.addEventListener('change', lookup);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    run(`xaccount_cgi?${query([['cmd=make', undefined], ['serialAdd', withPrefix(value('serialAdd'))],
      ['primaryserverAdd', value('primaryserverAdd')], ['secondaryserverAdd', value('secondaryserverAdd')],
      ['codeAdd', value('codeAdd')], ['networkAdd', value('networkAdd')]])}`,
    'Registering the account…', REGISTRATION_TIMEOUT_MS);
  });

  const forceLoad = el('button', { type: 'button', id: 'forceload',
    disabled: list.length === 0,
    onclick: () => run('xaccount_cgi?cmd=forceload', 'Starting the download…') }, 'Download now');

  fill(root, 
    el('h2', {}, 'Accounts'),
    status,
    el('div', { class: 'toolbar' }, forceLoad,
      el('button', { type: 'button', onclick: reload }, 'Refresh')),
    list.length
      ? el('table', { class: 'listing', id: 'accounts' },
        el('thead', {}, el('tr', {}, ['Serial number', 'Network', 'Activation code', 'Servers',
          'Content folder', 'Registered', 'Last download', 'Files', 'Next download', ''].map((h) => el('th', {}, h)))),
        el('tbody', {}, rows))
      : el('p', { class: 'empty' }, 'This station has no account yet. Add one with its serial number and activation code.'),
    defaultPath ? el('p', { class: 'hint' }, 'New accounts receive their content in ', el('code', {}, defaultPath), '.') : null,
    form);
}

export async function showAccounts(root) {
  const reload = () => showAccounts(root);
  fill(root, el('h2', {}, 'Accounts'), el('p', { class: 'loading' }, 'Loading…'));
  try {
    renderAccounts(root, await getXml('xaccount_cgi'), reload);
  } catch (error) {
    fill(root, el('h2', {}, 'Accounts'), errorBlock(error));
  }
}
