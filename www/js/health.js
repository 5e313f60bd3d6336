// A failing account in words, from the status (xstatus_svc): what is wrong
// at server level ("content server 127.0.0.1:47011 not reachable: 3 files
// waiting"), when it is tried again, and what the station can do. The
// banner on every page and the account's row say the same.
import { bytesText, clockText, relativeText } from './format.js';

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// What the latest problem is about.
export function causeText(account) {
  const cause = account.cause || {};
  const server = cause.server ? ` ${cause.server}` : '';
  switch (cause.kind) {
    case 'unreachable': return `content server${server} not reachable`;
    case 'server_fault': return `content server${server} answers with an error`;
    case 'refused': return `content server${server} refuses the account`;
    case 'disk_full': return 'the content folder\'s disk is full';
    case 'disk': return 'the content folder cannot be written';
    case 'local': return 'this machine ran short of file descriptors or memory';
    default: return account.last_error || 'its last attempt failed';
  }
}

// "content server 127.0.0.1:47011 not reachable: 3 files waiting".
export function troubleText(account) {
  const waiting = account.files_pending || account.failed_files || 0;
  return waiting ? `${causeText(account)}: ${plural(waiting, 'file')} waiting` : causeText(account);
}

// "next try 14:05 (in 4 minutes)": a check asked for, else the planned
// retry, else the next pass; '' while a pass runs.
export function nextTryText(account, status) {
  const check = account.check ? Math.max(account.check.not_before || 0, status.now || 0) : 0;
  const when = check || account.next_try || (status.inbox && status.inbox.next_pass) || 0;
  if (!when) return '';
  const hint = relativeText(when, status.now);
  return `next try ${clockText(when)}${hint ? ` (${hint})` : ''}`;
}

// What the station can do about it.
export function adviceText(account) {
  const cause = account.cause || {};
  const folder = account.content_path || 'the content folder';
  switch (cause.kind) {
    case 'unreachable':
      return `Check this station's connection to ${cause.server || 'the server'} (network, firewall, proxy_server). ` +
        'If it works, the server is down: it is tried again by itself; tell the network\'s affiliate relations if it lasts.';
    case 'server_fault':
      return 'The server has a fault: it is tried again by itself. Tell the network\'s affiliate relations if it lasts.';
    case 'refused':
      return 'Check the account\'s serial number and activation code with the network; if they changed, delete the account and add it again.';
    case 'disk_full': {
      // What did not fit, what is free and what min_free_mb keeps, as far
      // as the service knows them; lowering the floor is offered only when
      // there is one.
      const disk = account.disk || {};
      const figures = [];
      if (disk.needed_bytes) figures.push(`${bytesText(disk.needed_bytes)} needed`);
      if (disk.free_bytes !== null && disk.free_bytes !== undefined) figures.push(`${bytesText(disk.free_bytes)} free`);
      if (disk.floor_bytes) figures.push(`${bytesText(disk.floor_bytes)} kept free ("Free space kept")`);
      const shown = figures.length ? ` (${figures.join(', ')})` : '';
      return disk.floor_bytes
        ? `Free space on the disk of ${folder}${shown}, lower "Free space kept" on the Settings page, or give the account a folder on another disk.`
        : `Free space on the disk of ${folder}${shown}, or give the account a folder on another disk.`;
    }
    case 'disk':
      return `Make ${folder} writable for the service (a read-only mount, its permissions), or give the account another folder.`;
    case 'local':
      return 'Close console tabs that are not needed; restart the service if it lasts.';
    default:
      return 'The Log page has the details.';
  }
}
