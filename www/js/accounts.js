// The accounts page: the station's accounts with their health, what the
// client is doing (the forced download, transfers, the queue, the next
// pass) and the space left, adding an account (with the network look-up by
// activation code), deleting one, changing an account's content folder, and
// starting a download at once, for every account ("Download now") or for
// one ("Check now"). A new account and a changed folder are checked at once
// by the service; the row says when a check asked for starts. The health and activity parts follow the
// status (status.js) without reloading the page: a failing account says
// what is wrong at server level, when it is tried again and what to do; a
// transfer that gets no byte for 10 s is "Stalled" (the service decides, on
// its activity board); a folder whose account last failed on a full disk
// shows as full.
import { el, fill, textOf, childTexts, getXml, getJson, query, resultBlock, errorBlock } from './dom.js';
import { latestStatus, onStatus, refreshStatus, whileBusy } from './status.js';
import { bytesText, clockText, dateText, dateWithHint, durationText, serviceDateText, speedText } from './format.js';
import { adviceText, nextTryText, troubleText } from './health.js';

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

// `keep`: the add form's values to show again (after a failed add).
export function renderAccounts(root, doc, reload, notice, keep = null) {
  const accounts = doc.getElementsByTagName('accounts')[0];
  const list = accounts ? [...accounts.getElementsByTagName('account')].map((a) => childTexts(a)) : [];
  const defaultPath = accounts ? textOf(accounts, 'defaultpath', '') : '';
  const status = el('div', { id: 'account-status' }, notice || answerBlock(doc));
  const busy = (text) => fill(status, el('p', { class: 'loading' }, text));

  // `keep`: the form's values, shown again unless the answer is a success.
  const run = async (url, text, timeout, keep = null) => {
    busy(text);
    try {
      const answer = await whileBusy(getXml(url, timeout));
      const succeeded = answer.getElementsByTagName('success').length > 0;
      renderAccounts(root, answer, reload, null, succeeded ? null : keep);
      // An account added or removed: its health at once, not at the next beat.
      if (succeeded) refreshStatus();
    } catch (error) {
      fill(status, errorBlock(error));
    }
  };

  const rows = list.map((a, index) => {
    const row = index + 1;
    const pathInput = el('input', { type: 'text', class: 'path', value: a.contentpath || '',
      'aria-label': `Content folder of ${a.serial}` });
    // `create`: the operator chose "Create it" for a folder that does not exist.
    const changePath = async (wanted, create = false) => {
      busy(create ? 'Creating the folder…' : 'Changing the content folder…');
      try {
        const pairs = [['path', wanted], ['sn', a.serial]];
        if (create) pairs.push(['create', '1']);
        const result = await getJson(`xsetaccountpath_svc?${query(pairs)}`);
        if (result.valid === '1') {
          const answer = await getXml('xaccount_cgi');
          const now = result.path || (wanted.endsWith('/') ? wanted : `${wanted}/`);
          const old = a.contentpath || '';
          // The service checks the account at once; what it held stays in
          // the old folder, no longer looked after.
          const moved = old && old !== now
            ? ` Its content is fetched into it now. The copies in the old folder ${old} stay there as they are: `
              + 'the client no longer adds to them, revokes or expires them, so remove them once nothing plays from there.'
            : '';
          renderAccounts(root, answer, reload,
            resultBlock('success', `${result.msg || `The content folder of ${a.serial} is now ${now}.`}${moved}`));
          // The check the change started, at once.
          refreshStatus();
          return;
        }
        // The field shows the folder in use again; the refusal says why.
        pathInput.value = a.contentpath || '';
        const shownPath = result.path || wanted;
        const offer = result.problem === 'missing'
          ? el('button', { type: 'button', class: 'create-folder', onclick: () => changePath(wanted, true) }, 'Create it')
          : null;
        fill(status, resultBlock('error', result.msg
          ? { ...result, operation: `Change the content folder of ${a.serial} to ${shownPath}` }
          : 'The content folder could not be changed.', '', offer));
      } catch (error) {
        pathInput.value = a.contentpath || '';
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
    const checkNow = () => run(`xaccount_cgi?${query([['cmd=check', undefined], ['serial', a.serial]])}`,
      `Asking for a check of ${a.serial}…`);
    const servers = [a.server1, a.server2].filter(Boolean).join(', ');
    return el('tr', { class: 'account', dataset: { serial: serialNumber(a.serial || '') } },
      el('td', { class: 'serial', 'data-label': 'Serial number' }, a.serial || ''),
      el('td', { class: 'network', 'data-label': 'Network' }, el('span', { class: 'name' }, a.network || ''),
        servers ? el('span', { class: 'sub' }, `Servers: ${servers}`) : null,
        a.registrationdate ? el('span', { class: 'sub' }, `Registered ${serviceDateText(a.registrationdate)}`) : null),
      el('td', { class: 'code', 'data-label': 'Activation code' }, a.code || ''),
      el('td', { class: 'health live', 'data-label': 'State' }, el('span', { class: 'state' }, '…')),
      el('td', { class: 'success live', 'data-label': 'Last success' }, a.lastdownload || ''),
      el('td', { class: 'files live', 'data-label': 'Files' }, a.lastfilecount ? `${a.lastfilecount} last time` : ''),
      el('td', { class: 'folder', 'data-label': 'Content folder' }, pathInput,
        el('button', { type: 'button', class: 'set-path', onclick: () => changePath(pathInput.value) }, 'Change')),
      el('td', { class: 'actions' },
        el('button', { type: 'button', class: 'check-now', onclick: checkNow,
          title: `Ask ${a.serial}'s servers for new content now` }, 'Check now'),
        el('button', { type: 'button', class: 'delete danger', onclick: remove }, 'Delete')));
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
    field('primaryserverAdd', 'Primary server', { required: true, placeholder: 'host or host:port' }),
    field('secondaryserverAdd', 'Backup server', { placeholder: 'host or host:port' }),
    el('p', { class: 'hint', id: 'servers-hint' },
      'The primary and backup server addresses come with the content network\'s welcome letter for this station; ',
      'the network\'s affiliate relations can give them again. "Look up network" fills them in only for a network ',
      'this station\'s network list holds (networks.xml, empty on a new installation).'),
    el('button', { type: 'submit', id: 'add' }, 'Add account'));
  const value = (name) => form.elements[name].value.trim();
  const ADD_FIELDS = ['serialAdd', 'codeAdd', 'networkAdd', 'primaryserverAdd', 'secondaryserverAdd'];
  if (keep) for (const name of ADD_FIELDS) form.elements[name].value = keep[name] || '';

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
        note.textContent = `This station does not know the network of activation code ${code} yet: enter the `
          + 'primary and backup server addresses from the network\'s welcome letter (see below).';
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
    const typed = Object.fromEntries(ADD_FIELDS.map((name) => [name, form.elements[name].value]));
    run(`xaccount_cgi?${query([['cmd=make', undefined], ['serialAdd', withPrefix(value('serialAdd'))],
      ['primaryserverAdd', value('primaryserverAdd')], ['secondaryserverAdd', value('secondaryserverAdd')],
      ['codeAdd', value('codeAdd')], ['networkAdd', value('networkAdd')]])}`,
    'Registering the account…', REGISTRATION_TIMEOUT_MS, typed);
  });

  const forceLoad = el('button', { type: 'button', id: 'forceload',
    disabled: list.length === 0,
    onclick: async () => {
      // Until the status has seen this request, an older result is no answer.
      const last = latestStatus();
      forceAsked = { requests: last && last.forced ? last.forced.requests : 0, started: last ? last.started : null };
      fill(forceProgress, el('span', { class: 'forced queued' }, 'Download asked for…'));
      await run('xaccount_cgi?cmd=forceload', 'Starting the download…');
      refreshStatus();
    } }, 'Download now');
  const forceProgress = el('span', { id: 'force-progress', class: 'live', role: 'status', 'aria-live': 'polite' });
  const activity = el('section', { id: 'activity', class: 'live' });

  fill(root, 
    el('h2', {}, 'Accounts'),
    status,
    el('div', { class: 'toolbar' }, forceLoad,
      el('button', { type: 'button', onclick: reload }, 'Refresh'), forceProgress),
    list.length
      ? el('table', { class: 'listing cards', id: 'accounts' },
        el('thead', {}, el('tr', {}, ['Serial number', 'Network', 'Activation code', 'State',
          'Last success', 'Files', 'Content folder', ''].map((h) => el('th', {}, h)))),
        el('tbody', {}, rows))
      : el('p', { class: 'empty' }, 'This station has no account yet. Add one with its serial number and activation code.'),
    activity,
    defaultPath ? el('p', { class: 'hint' }, 'New accounts receive their content in ', el('code', {}, defaultPath), '.') : null,
    form);

  const table = root.querySelector('#accounts');
  const stop = onStatus((st) => {
    if (!root.isConnected || !forceProgress.isConnected) {
      stop();
      return;
    }
    if (table) showHealth(table, st);
    fill(forceProgress, forcedText(st));
    fill(activity, activityBlocks(st));
  });
}

// "QRVP-100200300" as the status names it: "100200300".
function serialNumber(text) {
  return text.toUpperCase().startsWith(SERIAL_PREFIX) ? text.slice(SERIAL_PREFIX.length) : text;
}

const STATE_WORDS = {
  up_to_date: 'Up to date',
  behind: 'Files to come',
  checking: 'Checking the inbox',
  downloading: 'Downloading',
  failing: 'Failing',
  never_run: 'Not run yet',
};

function showHealth(table, st) {
  const bySerial = new Map((st.accounts || []).map((a) => [a.serial, a]));
  for (const row of table.querySelectorAll('tbody tr.account')) {
    const a = bySerial.get(row.dataset.serial);
    if (!a) continue;
    const failing = a.state === 'failing';
    row.classList.toggle('failing', failing);
    let words = STATE_WORDS[a.state] || a.state;
    if (failing && a.failing_since) words += ` since ${dateWithHint(a.failing_since, st.now)}`;
    // A retry is planned after a failure; a cycle running now is that try.
    const running = a.state === 'downloading' || a.state === 'checking';
    const next = failing || (a.next_try && !running) ? nextTryText(a, st) : '';
    fill(row.querySelector('td.health'),
      el('span', { class: `state ${a.state}` }, words),
      failing ? el('span', { class: 'trouble' }, troubleText(a)) : null,
      next ? el('span', { class: 'next-try', title: a.next_try ? dateWithHint(a.next_try, st.now) : null }, next) : null,
      a.failed_files
        ? el('span', { class: 'sub' }, `${a.failed_files} file${a.failed_files === 1 ? '' : 's'} could not be fetched last time`) : null,
      failing && a.consecutive_failures
        ? el('span', { class: 'sub' }, `${a.consecutive_failures} failed attempt${a.consecutive_failures === 1 ? '' : 's'} in a row`) : null,
      a.last_error && failing ? el('span', { class: 'error-text' }, a.last_error) : null,
      failing ? el('span', { class: 'advice' }, adviceText(a)) : null,
      a.last_attempt ? el('span', { class: 'sub' }, `Last attempt ${dateWithHint(a.last_attempt, st.now)}`) : null,
      a.restored ? el('span', { class: 'sub restored' }, 'As it stood before the service restarted; it is checked again soon.') : null,
      checkText(a, st));
    fill(row.querySelector('td.success'),
      a.last_success ? dateWithHint(a.last_success, st.now) : 'never');
    const files = [];
    if (a.files_pending) files.push(`${a.files_pending} pending`);
    if (a.files_downloaded) files.push(`${a.files_downloaded} downloaded since start`);
    if (a.payload_bytes !== null && a.payload_bytes !== undefined) files.push(`${bytesText(a.payload_bytes)} held`);
    fill(row.querySelector('td.files'), files.join(' · ') || 'none pending');
  }
}

// A check of this account alone that waits ("Check now", a new folder, a
// new account): when it starts.
function checkText(a, st) {
  if (!a.check || a.state === 'checking' || a.state === 'downloading') return null;
  const at = a.check.not_before;
  if (at && at > st.now) {
    return el('span', { class: 'check-queued' },
      `Check asked for: QRVP-${a.serial} was checked less than a minute ago, so it starts at `
      + `${dateText(at, true).slice(11)} (in ${at - st.now} s).`);
  }
  return el('span', { class: 'check-queued' }, 'Check asked for: it starts in a moment.');
}

// The request count the status had when "Download now" was last pressed,
// and the start of the service that counted them (a restart counts anew).
let forceAsked = null;

function forcedText(st) {
  const f = st.forced || {};
  if (forceAsked && st.started === forceAsked.started && f.requests <= forceAsked.requests) {
    return el('span', { class: 'forced queued' }, 'Download asked for…');
  }
  const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
  switch (f.state) {
    case 'queued': {
      if (!f.not_before) return el('span', { class: 'forced queued' }, 'Download queued: it starts when the running work allows.');
      // The accounts were checked less than a minute ago: not before then.
      const wait = Math.max(0, f.not_before - st.now);
      return el('span', { class: 'forced queued' },
        `Download queued: the accounts were checked less than a minute ago, so it starts at ${dateText(f.not_before, true).slice(11)}`
        + `${wait > 0 ? ` (in ${wait} s)` : ' (now)'}.`);
    }
    case 'running':
      return el('span', { class: 'forced running' }, `Download running: ${plural(f.accounts, 'account')} done, ${plural(f.new_files, 'new file')} so far…`);
    case 'done':
      return el('span', { class: 'forced done' }, `Download done: ${plural(f.accounts, 'account')} checked, ${plural(f.new_files, 'new file')}.`);
    case 'failed':
      return el('span', { class: 'forced failed' }, `Download failed for ${f.failed_accounts} of ${plural(f.accounts, 'account')}; ${plural(f.new_files, 'new file')}. See the account's error.`);
    default:
      return null;
  }
}

function activityBlocks(st) {
  const inbox = st.inbox || {};
  const pass = inbox.state === 'passing'
    ? `An inbox pass is running since ${dateWithHint(inbox.pass_started, st.now)}.`
    : inbox.next_pass ? `Next inbox pass ${dateWithHint(inbox.next_pass, st.now)}.` : 'The inbox thread has not started yet.';
  const transfers = st.transfers || [];
  // The file in transfer is no longer waiting.
  const queue = (st.queue || []).filter((q) => !transfers.some((t) => t.account === q.account && t.file === q.file));
  const folders = ((st.storage || {}).folders) || [];
  const MAX_QUEUE_SHOWN = 20;
  const logins = st.console || {};
  return [
    el('h3', {}, 'Activity'),
    el('p', { id: 'next-pass' }, pass),
    logins.refused_logins
      ? el('p', { id: 'refused-logins', class: 'warning' },
        `${logins.refused_logins} refused console login${logins.refused_logins === 1 ? '' : 's'} since start`,
        logins.last_refused_from ? `, last from ${logins.last_refused_from} at ${clockText(logins.last_refused_at)}` : '',
        '. ', el('a', { href: '#log?levels=2' }, 'The warnings in the log'), ' name each.')
      : null,
    transfers.length
      ? el('table', { class: 'listing cards', id: 'transfers' },
        el('thead', {}, el('tr', {}, ['File', 'Account', 'Progress', 'Speed', 'Time left'].map((h) => el('th', {}, h)))),
        el('tbody', {}, transfers.map((t) => el('tr', { class: `transfer${t.stalled ? ' stalled' : ''}` },
          el('td', { class: 'file', 'data-label': 'File' }, t.file),
          el('td', { 'data-label': 'Account' }, `QRVP-${t.account}`),
          el('td', { class: 'progress', 'data-label': 'Progress' },
            t.total ? el('progress', { max: t.total, value: Math.min(t.bytes, t.total) }) : null,
            ` ${bytesText(t.bytes)}${t.total ? ` of ${bytesText(t.total)} (${Math.floor((100 * t.bytes) / t.total)} %)` : ''}`,
            t.stalled ? el('span', { class: 'stalled-note' }, `Stalled: no data from ${t.server} for ${t.idle_seconds} s`) : null),
          el('td', { class: 'speed', 'data-label': 'Speed' }, t.stalled ? '0 bytes/s' : speedText(t.bytes_per_second)),
          el('td', { class: 'left', 'data-label': 'Time left' },
            t.stalled ? 'Stalled' : t.seconds_left === null || t.seconds_left === undefined ? '' : durationText(t.seconds_left))))))
      : el('p', { class: 'empty', id: 'no-transfers' }, 'No download is running.'),
    queue.length
      ? el('div', { id: 'queue' }, el('p', {}, `${queue.length} file${queue.length === 1 ? '' : 's'} waiting in this pass:`),
        el('ul', {}, queue.slice(0, MAX_QUEUE_SHOWN).map((q) => el('li', {}, q.file, q.size ? ` (${bytesText(q.size)})` : '', ` for QRVP-${q.account}`)),
          queue.length > MAX_QUEUE_SHOWN ? el('li', {}, `and ${queue.length - MAX_QUEUE_SHOWN} more`) : null))
      : null,
    el('h3', {}, 'Storage'),
    el('table', { class: 'listing cards', id: 'storage' },
      el('thead', {}, el('tr', {}, ['Folder', 'Used for', 'Free', 'State'].map((h) => el('th', {}, h)))),
      el('tbody', {}, folders.map((f) => el('tr', { class: `folder ${f.level}` },
        el('td', { class: 'path', 'data-label': 'Folder' }, f.path),
        el('td', { 'data-label': 'Used for' }, `Content of ${f.accounts.map((s) => `QRVP-${s}`).join(', ')}; partial downloads in its TEMP/`),
        el('td', { 'data-label': 'Free' }, f.free_bytes === null ? 'unknown' : `${bytesText(f.free_bytes)}${f.size_bytes ? ` of ${bytesText(f.size_bytes)}` : ''}`),
        el('td', { class: 'level', 'data-label': 'State' }, LEVEL_WORDS[f.level] || f.level,
          f.disk_full
            ? el('span', { class: 'sub' }, `QRVP-${f.disk_full.account}'s last download failed${f.disk_full.time ? ` ${dateWithHint(f.disk_full.time, st.now)}` : ''}: ${f.disk_full.error}`)
            : null))))),
    (st.storage || {}).floor_bytes
      ? el('p', { class: 'hint' }, `Downloads keep ${Math.round(st.storage.floor_bytes / 1048576)} MiB free (min_free_mb); a file that would take more waits for a later pass.`)
      : null,
  ];
}

const LEVEL_WORDS = {
  ok: 'Enough space',
  low: 'Space is low',
  full: 'Full: downloads wait',
  unknown: 'Cannot be measured',
};

export async function showAccounts(root) {
  const reload = () => showAccounts(root);
  fill(root, el('h2', {}, 'Accounts'), el('p', { class: 'loading' }, 'Loading…'));
  try {
    renderAccounts(root, await getXml('xaccount_cgi'), reload);
  } catch (error) {
    fill(root, el('h2', {}, 'Accounts'), errorBlock(error));
  }
}
