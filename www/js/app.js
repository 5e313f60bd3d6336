// The console: page switching by the address's hash (#content, #accounts,
// #settings, #log, each with an optional "?query"), the first-visit choice
// between the accounts page and the content listing, and the connection
// indicator; the status every page shows (status.js).
import { el, fill, getXml, getJson, errorBlock } from './dom.js';
import { showContent } from './content.js';
import { renderAccounts, showAccounts } from './accounts.js';
import { showSettings } from './settings.js';
import { showLog } from './log.js';
import { noteService, refreshStatus, stopStatus } from './status.js';
import './notices.js';
import { serviceDateText } from './format.js';

const PAGES = {
  content: (root, q) => showContent(root, q, navigate),
  accounts: (root) => showAccounts(root),
  settings: (root) => showSettings(root),
  log: (root, q) => showLog(root, q),
};

const CONNECTION_POLL_MS = 5000;
const CONNECTION_TIMEOUT_MS = 4000;

function currentRoute() {
  const hash = window.location.hash.replace(/^#/, '');
  const q = hash.indexOf('?');
  return q < 0 ? { page: hash, query: '' } : { page: hash.slice(0, q), query: hash.slice(q + 1) };
}

export function navigate(page, q) {
  const hash = `#${page}${q ? `?${q}` : ''}`;
  if (window.location.hash === hash) route();
  else window.location.hash = hash;
}

async function firstVisit(root) {
  // With accounts present the service sends the listing's address; without,
  // the account list to start from.
  let doc;
  try {
    doc = await getXml('xaccount_cgi?first=true');
  } catch (error) {
    fill(root, errorBlock(error));
    return;
  }
  const location = doc.getElementsByTagName('location')[0];
  const target = location ? location.textContent.trim() : '';
  if (target.startsWith('xmlout_cgi')) {
    const q = target.indexOf('?');
    window.location.replace(`#content${q < 0 ? '' : `?${target.slice(q + 1)}`}`);
    return;
  }
  window.history.replaceState(null, '', '#accounts');
  markNav('accounts');
  renderAccounts(root, doc, () => showAccounts(root));
}

function markNav(page) {
  for (const link of document.querySelectorAll('nav a')) {
    if (link.dataset.page === page) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
}

// Every page is drawn into a new container, so an answer that arrives after
// the user has moved on draws into a detached one and changes nothing.
function newRoot() {
  const root = document.createElement('div');
  document.getElementById('page').replaceChildren(root);
  return root;
}

function route() {
  const root = newRoot();
  const { page, query } = currentRoute();
  if (!PAGES[page]) {
    firstVisit(root);
    return;
  }
  markNav(page);
  PAGES[page](root, query);
}

let polling = true;
window.addEventListener('console-moving', () => { polling = false; stopStatus(); });

let connectionTimer = null;

async function pollConnection() {
  clearTimeout(connectionTimer);
  if (!polling) return;
  const indicator = document.getElementById('connection');
  try {
    const answer = await getJson('xconnection_svc', CONNECTION_TIMEOUT_MS);
    indicator.className = 'online';
    indicator.textContent = `Connected · service time ${serviceDateText(answer.date)}`;
    noteService(null);
  } catch (error) {
    if (!polling) return;
    indicator.className = 'offline';
    indicator.textContent = 'No connection to the service';
    noteService(error);
  }
  clearTimeout(connectionTimer);
  if (polling) connectionTimer = setTimeout(pollConnection, CONNECTION_POLL_MS);
}

// The status found the service again: the indicator says so at once.
window.addEventListener('service-back', () => pollConnection());

window.addEventListener('hashchange', route);
route();
pollConnection();
refreshStatus();
