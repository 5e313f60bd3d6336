// A stand-in for the client's console server: serves the www/ files and
// answers the handler addresses with documents in the handlers' layouts,
// changed per test. Every handler request is recorded.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';

const TYPES = { html: 'text/html', js: 'application/javascript', css: 'text/css', xsl: 'text/xml',
  gif: 'image/gif', xml: 'text/xml' };

export const XML_HEAD = '<?xml version="1.0" encoding="utf-8"?>\r\n' +
  '<?xml-stylesheet type="text/xsl" href="content.xsl"?>\r\n<xml>\r\n';

export function xmlEscape(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

export function elements(fields, indent = '            ') {
  return Object.entries(fields).map(([k, v]) => `${indent}<${k}>${xmlEscape(v)}</${k}>\r\n`).join('');
}

export class FixtureConsole {
  constructor(wwwDir) {
    this.wwwDir = wwwDir;
    this.requests = [];
    this.handlers = {};  // name -> (query) => {type, body}
  }

  async start(port = 0) {
    this.server = http.createServer((req, res) => this.answer(req, res));
    await new Promise((resolve) => this.server.listen(port, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    this.origin = `http://127.0.0.1:${this.port}`;
    return this;
  }

  async stop() {
    if (!this.server) return;
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  queries(name) {
    return this.requests.filter((r) => r.name === name).map((r) => r.query);
  }

  async answer(req, res) {
    const url = new URL(req.url, 'http://x');
    const query = req.url.includes('?') ? req.url.slice(req.url.indexOf('?') + 1) : '';
    const name = Object.keys(this.handlers).find((n) => url.pathname.includes(n));
    if (name) {
      this.requests.push({ name, query });
      const { type, body } = this.handlers[name](query);
      res.writeHead(200, { 'Content-Type': type, Connection: 'close' });
      res.end(body);
      return;
    }
    if (url.pathname.startsWith('/content/')) {
      this.requests.push({ name: 'content', query: url.pathname });
      res.writeHead(200, { 'Content-Type': 'audio/mpeg' });
      res.end(Buffer.alloc(64));
      return;
    }
    if (url.pathname === '/favicon.ico') { res.writeHead(204); res.end(); return; }
    const file = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    if (file.split('/').includes('..')) { res.writeHead(404); res.end(); return; }
    try {
      const data = await readFile(path.join(this.wwwDir, file));
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file).slice(1)] || '*/*' });
      res.end(data);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/html' });
      res.end('<html><body>missing</body></html>');
    }
  }
}

export const xml = (body) => ({ type: 'text/xml', body: XML_HEAD + body + '</xml>\r\n' });
export const json = (value) => ({ type: 'application/json',
  body: typeof value === 'string' ? value : JSON.stringify(value) });
