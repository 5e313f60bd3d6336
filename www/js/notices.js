// Notices every page shows above its content, from the status
// (xstatus_svc): console logins the service refused since it started (until
// the operator dismisses them; more refusals bring the notice back) and a
// settings file the service cannot read (nothing set on the console is kept
// then). Failing accounts have the banner of status.js.
import { el, fill } from './dom.js';
import { onStatus } from './status.js';
import { clockText } from './format.js';

const SEEN_KEY = 'doz-refused-logins-seen';

// "<start>:<count>": the refusals the operator has dismissed, of the
// service's run that began at <start>.
function seenCount(started) {
  try {
    const [start, count] = (window.localStorage.getItem(SEEN_KEY) || '').split(':');
    return start === String(started) ? Number(count) || 0 : 0;
  } catch {
    return 0;
  }
}

function dismiss(started, count) {
  try {
    window.localStorage.setItem(SEEN_KEY, `${started}:${count}`);
  } catch { /* a browser without storage shows the notice again */ }
}

function loginsNotice(status, redraw) {
  const logins = status.console || {};
  const count = logins.refused_logins || 0;
  if (!count || count <= seenCount(status.started)) return null;
  return el('p', { id: 'refused-logins-notice', class: 'warning', role: 'status' },
    el('strong', {}, `${count} console login${count === 1 ? ' was' : 's were'} refused since the service started`),
    logins.last_refused_from ? `, the last from ${logins.last_refused_from} at ${clockText(logins.last_refused_at)}` : '',
    '. ', el('a', { href: '#log?levels=2' }, 'The warnings in the log'), ' name each; a wrong password from '
      + 'one address is slowed down, and only the console password lets other machines in.',
    el('button', { type: 'button', class: 'dismiss', onclick: () => { dismiss(status.started, count); redraw(); } }, 'Dismiss'));
}

function settingsNotice(status) {
  const file = status.settings_file || {};
  if (!file.problem) return null;
  return el('p', { id: 'settings-file-notice', class: 'warning', role: 'alert' },
    el('strong', {}, file.problem), ' ',
    file.savable ? '' : 'Nothing set on the console is kept until it is fixed (or VELK_INI names a file that can be read).');
}

const notices = document.getElementById('notices');
if (notices) {
  let last = null;
  const draw = () => {
    if (!last) return;
    const shown = [settingsNotice(last), loginsNotice(last, draw)].filter(Boolean);
    fill(notices, shown);
    notices.hidden = shown.length === 0;
  };
  onStatus((status) => {
    last = status;
    draw();
  });
}
