// DOM building and answer reading shared by the pages. Text from the
// service is only ever put into the page as text nodes or attribute values,
// never parsed as markup.

// el('td', {class: 'num'}, 'text', otherNode): an element with attributes
// (on* keys become listeners) and children (strings become text nodes;
// null, undefined and false are skipped).
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      node.addEventListener(key.slice(2), value);
    } else if (key === 'dataset') {
      Object.assign(node.dataset, value);
    } else if (value === true) {
      node.setAttribute(key, '');
    } else {
      node.setAttribute(key, String(value));
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// Replaces the children of `node` (children as for el()).
export function fill(node, ...children) {
  clear(node);
  append(node, children);
  return node;
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

// The text of the first descendant element `name` of `parent`, or `fallback`
// when there is none.
export function textOf(parent, name, fallback = '') {
  const found = parent.getElementsByTagName(name)[0];
  return found ? found.textContent : fallback;
}

// The text of each direct child element of `parent`, by element name.
export function childTexts(parent) {
  const out = {};
  for (const child of parent.children) out[child.localName] = child.textContent;
  return out;
}

// `kind`: 'timeout' (no answer in time), 'unreachable' (no connection) or
// 'answer' (an answer that is not what was asked for).
export class ServiceError extends Error {
  constructor(message, kind = 'answer') {
    super(message);
    this.kind = kind;
  }
}

const DEFAULT_TIMEOUT_MS = 20000;

// GET `url` from the service; resolves to {text, type}. Fails with a
// ServiceError after `timeoutMs` or when the service cannot be reached.
export async function getText(url, timeoutMs = DEFAULT_TIMEOUT_MS) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    const response = await fetch(url, { cache: 'no-store', signal: abort.signal });
    const text = await response.text();
    return { text, type: response.headers.get('Content-Type') || '' };
  } catch (error) {
    throw error.name === 'AbortError'
      ? new ServiceError('The service did not answer in time.', 'timeout')
      : new ServiceError('The service could not be reached.', 'unreachable');
  } finally {
    clearTimeout(timer);
  }
}

// Reads an answer text as an XML document with the root element "xml".
export function parseXml(text) {
  if (!text.trim()) throw new ServiceError('The service sent an empty answer.');
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length > 0 || !doc.documentElement ||
      doc.documentElement.localName !== 'xml') {
    throw new ServiceError('The service answered something that is not a console document.');
  }
  return doc;
}

export async function getXml(url, timeoutMs) {
  const { text } = await getText(url, timeoutMs);
  return parseXml(text);
}

// Reads a JSON object text. A text holding raw control characters inside
// its strings (a tab in a date, say) is read with them escaped.
export function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (first) {
    try {
      return JSON.parse(text.replace(/[\u0000-\u001f]/g,
        (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')));
    } catch (second) {
      throw new ServiceError('The service answered something that is not a JSON object.');
    }
  }
}

export async function getJson(url, timeoutMs) {
  const { text } = await getText(url, timeoutMs);
  return parseJson(text);
}

// A query string from [name, value] pairs, values encoded.
export function query(pairs) {
  return pairs.map(([name, value]) =>
    value === undefined ? name : `${name}=${encodeURIComponent(value)}`).join('&');
}

// A result object (valid, msg, operation, resolution, and the cause when a
// server could not be reached) or a plain message as a notice block. `kind`
// is "success" or "error"; `actions` (nodes) follow the advice. The error
// code is shown only for an answer a server gave: one that could not be
// reached at all says why instead (its cause).
export function resultBlock(kind, result, code, actions = null) {
  if (typeof result === 'string') {
    return el('div', { class: `notice ${kind}`, role: kind === 'error' ? 'alert' : 'status' },
      el('p', { class: 'msg' }, result), actions ? el('p', { class: 'actions' }, actions) : null);
  }
  const resolution = Array.isArray(result.resolution) ? result.resolution : [];
  return el('div', { class: `notice ${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    kind === 'error' && result.operation
      ? el('p', { class: 'operation' }, code && !result.cause ? `${result.operation} (error ${code})` : result.operation)
      : null,
    el('p', { class: 'msg' }, result.msg || (kind === 'error' ? 'The operation failed.' : 'Done.')),
    result.cause ? el('p', { class: 'cause' }, `Why: ${result.cause}.`) : null,
    resolution.length
      ? [el('p', { class: 'advice' }, 'What you can do:'),
        el('ul', { class: 'resolution' }, resolution.map((line) => el('li', {}, String(line))))]
      : null,
    actions ? el('p', { class: 'actions' }, actions) : null);
}

export function errorBlock(error) {
  return resultBlock('error', error instanceof Error ? error.message : String(error));
}
