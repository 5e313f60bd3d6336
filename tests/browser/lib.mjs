// Shared by the browser tests: the system's Chromium, a fresh profile per
// run, a record of page errors, and bounded waiting.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import net from 'node:net';

export const CHROMIUM = process.env.DOZ_CHROMIUM || '/usr/bin/chromium';

// Starts Chromium headless on a new profile directory, removed by close().
export async function launchBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), 'doz-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--no-default-browser-check',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 800 },
    timeout: 60000,
  });
  context.setDefaultTimeout(15000);
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Collects uncaught page errors and console errors of every page of the
// context; `check()` throws when there were any.
export function watchErrors(context) {
  const errors = [];
  const watch = (page) => {
    page.on('pageerror', (e) => errors.push(`page error on ${page.url()}: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push(`console error on ${page.url()}: ${m.text()}`);
    });
  };
  context.pages().forEach(watch);
  context.on('page', watch);
  return {
    errors,
    check() {
      if (errors.length) throw new Error(`the pages reported errors:\n${errors.join('\n')}`);
    },
  };
}

// Calls `probe` until it returns a truthy value or `timeoutMs` passes.
export async function waitFor(what, probe, { timeoutMs = 30000, intervalMs = 250 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() >= deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function artifactDir(buildDir, name) {
  const dir = path.join(buildDir, 'browser-artifacts', name);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  return dir;
}

// The rows of the table `selector` as arrays of cell texts.
export async function tableTexts(page, selector) {
  return page.$$eval(`${selector} tbody tr`, (rows) =>
    rows.map((r) => [...r.cells].map((c) => c.textContent.trim())));
}
