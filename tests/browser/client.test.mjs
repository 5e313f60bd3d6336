// The console of the real client in Chromium, as a new station would use it:
// the content network simulator and the client run on loopback ports, and
// the test adds the demo account through the form, downloads, lists, sorts
// and loads content, changes settings (the inbox frequency and the port)
// and reads the log. A screenshot of every page is left under
// <build>/browser-artifacts/client/.
//   node --test client.test.mjs --build <build dir>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, copyFileSync, cpSync, writeFileSync, existsSync, rmSync, readdirSync,
  readFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { fileURLToPath } from 'node:url';
import { launchBrowser, watchErrors, waitFor, freePort, artifactDir, tableTexts } from './lib.mjs';

const buildArg = process.argv.indexOf('--build');
const BUILD = path.resolve(buildArg > 0 ? process.argv[buildArg + 1] : path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'build'));
const CLIENT = path.join(BUILD, 'BIN', 'dozurav');
const SIMULATOR = path.join(BUILD, 'BIN', 'contentsim');
const SAMPLE_AUDIO = path.join(BUILD, 'tools', 'make_sample_audio');

const SERIAL = '100200300';
const CODE = '01DEMO';
const NETWORK = 'Demo Network';
// File name, play length; the listing takes title and ISCI from the name.
const SAMPLES = [
  ['weather_bed_(DEMO0003).mp3', 60, 'Weather Bed', 'DEMO0003'],
  ['morning_promo_(DEMO0001).mp3', 30, 'Morning Promo', 'DEMO0001'],
  ['station_id_(DEMO0002).mp3', 15, 'Station Id', 'DEMO0002'],
];
// A delivered page whose script would use the console if it ran as one.
const NOTES = 'station_notes.html';
const NOTES_PAGE = '<!doctype html><html><head><title>Station notes</title></head><body>' +
  '<script>document.title = "script ran"; fetch("/xlogs_cgi?purge=true");' +
  'fetch("/xconfig_cgi?cmd=set&inbox_freq=999");</script>Notes</body></html>\n';
const DOWNLOAD_TIMEOUT_MS = 90000;

const children = [];
let root;
let browser;
let errors;
let shots;

function start(command, args, options, logName) {
  const log = path.join(root, logName);
  const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const keep = (chunk) => { output += chunk; writeFileSync(log, output); };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  children.push(child);
  return { child, output: () => output };
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGINT');
  const late = setTimeout(() => child.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(late);
}

// The client's own tree: BIN/ with the program, WWW/ with the console files
// (no store files), DATA/ for content; networks.xml names the simulator.
function makeClientTree(simHost, consolePort) {
  mkdirSync(path.join(root, 'BIN'));
  copyFileSync(CLIENT, path.join(root, 'BIN', 'dozurav'));
  chmodSync(path.join(root, 'BIN', 'dozurav'), 0o755);
  const www = path.join(root, 'WWW');
  cpSync(path.join(BUILD, 'WWW'), www, { recursive: true,
    filter: (src) => !/(accounts|networks)(\.bu)?\.xml$|_dump_/.test(path.basename(src)) });
  mkdirSync(path.join(root, 'DATA'));
  writeFileSync(path.join(www, 'networks.xml'),
    '<?xml version="1.0" encoding="utf-8"?>\r\n<xml>\r\n    <networks>\r\n' +
    `        <network id="01">\r\n            <id>01</id>\r\n            <name>${NETWORK}</name>\r\n` +
    `            <site>${simHost}</site>\r\n            <backupSite>${simHost}</backupSite>\r\n` +
    '        </network>\r\n    </networks>\r\n</xml>\r\n');
  const ini = path.join(root, 'VELK.INI');
  writeFileSync(ini, ['[velk]', `baseport=${consolePort}`, 'inbox_freq=30',
    `log_path=${path.join(root, 'BIN', 'qrvsf_log.txt')}`, `final_file_path=${path.join(root, 'DATA')}/`,
    'nulligate_encryption=true', ''].join('\r\n'));
  return ini;
}

let consoleUrl;

// Whether something accepts connections on the loopback port.
function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
    socket.setTimeout(2000, () => { socket.destroy(); resolve(false); });
  });
}
let failed = false;

before(async () => {
  failed = true;  // until the set-up is complete
  for (const file of [CLIENT, SIMULATOR, SAMPLE_AUDIO]) {
    assert.ok(existsSync(file), `${file} is built`);
  }
  root = mkdtempSync(path.join(tmpdir(), 'doz-browser-'));
  const content = path.join(root, 'network-content');
  mkdirSync(content);
  for (const [name, seconds] of SAMPLES) {
    execFileSync(SAMPLE_AUDIO, ['--seconds', String(seconds), path.join(content, name)]);
  }
  writeFileSync(path.join(content, NOTES), NOTES_PAGE);
  writeFileSync(path.join(content, 'deliveries.txt'),
    '[*]\ncreate = -1h\ndue = now\nkill = +30d\nrevision = 1\n');

  const sim = start(SIMULATOR, ['--port', '0', '--content', content, '--unregistered', SERIAL,
    '--network', NETWORK, '--network-id', '01'], {}, 'contentsim.log');
  const simPort = await waitFor('the simulator', () =>
    (sim.output().match(/listening on http:\/\/127\.0\.0\.1:(\d+)\//) || [])[1], { timeoutMs: 15000 });

  const port = await freePort();
  const ini = makeClientTree(`127.0.0.1:${simPort}`, port);
  start(path.join(root, 'BIN', 'dozurav'), ['-debug'], { env: { ...process.env, VELK_INI: ini }, cwd: root },
    'client.log');
  consoleUrl = `http://127.0.0.1:${port}`;
  await waitFor('the console', () => accepts(port), { timeoutMs: 20000 });

  shots = artifactDir(BUILD, 'client');
  browser = await launchBrowser();
  errors = watchErrors(browser.context);
  failed = false;
});

after(async () => {
  await browser?.close();
  for (const child of children.reverse()) await stop(child);
  if (root && !failed) rmSync(root, { recursive: true, force: true });
  else if (root) console.log(`kept the client's files for inspection: ${root}`);
});

let page;
async function step(t, name, body) {
  await t.test(name, async (s) => {
    if (failed) {
      s.skip('an earlier step failed');
      return;
    }
    try {
      await body();
      errors.check();
    } catch (error) {
      failed = true;
      await page?.screenshot({ path: path.join(shots, `failed - ${name}.png`), fullPage: true }).catch(() => {});
      throw error;
    }
  });
}
const shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
// "m:ss" as seconds.
const seconds = (text) => { const [m, s] = text.split(':').map(Number); return m * 60 + s; };
const titles = async () => (await tableTexts(page, 'table.listing')).map((r) => r[1]);

test('a new station uses the console of the real client', async (t) => {
  page = await browser.context.newPage();
  page.on('dialog', (dialog) => dialog.accept());

  await step(t, 'the first visit without accounts opens the accounts page', async () => {
    await page.goto(`${consoleUrl}/`);
    await page.waitForSelector('#add-account');
    assert.equal(new URL(page.url()).hash, '#accounts');
    await waitFor('the connection indicator', async () => (await page.getAttribute('#connection', 'class')) === 'online');
    await shot('01 accounts, first visit');
  });

  await step(t, 'the network look-up fills the form and the demo account is added', async () => {
    await page.fill('#serialAdd', SERIAL);
    await page.fill('#codeAdd', CODE);
    await page.click('#lookup');
    await waitFor('the network name', async () => (await page.inputValue('#networkAdd')) === NETWORK);
    assert.match(await page.inputValue('#primaryserverAdd'), /^127\.0\.0\.1:\d+$/);
    await page.click('#add');
    await page.waitForSelector('#account-status .notice', { timeout: 60000 });
    assert.match(await page.textContent('#account-status .notice'),
      /You have successfully added a new account \(QRVP-100200300\) on the Demo Network Network/);
    const rows = await tableTexts(page, '#accounts');
    assert.deepEqual(rows.map((r) => [r[0], r[1], r[2]]), [[`QRVP-${SERIAL}`, NETWORK, CODE]]);
    await shot('02 accounts, demo account added');
  });

  await step(t, 'a forced download delivers the files, listed with titles, ISCI codes and lengths', async () => {
    await page.click('#forceload');
    await page.waitForSelector('#account-status .loading', { state: 'detached' });
    await page.goto(`${consoleUrl}/#content`);
    await waitFor('the delivered files', async () => {
      await page.click('#refresh-content');
      await page.waitForSelector('#content-files table, #content-files p.empty, #content-files .notice');
      return (await page.$$('table.listing tbody tr')).length === SAMPLES.length;
    }, { timeoutMs: DOWNLOAD_TIMEOUT_MS, intervalMs: 2000 });
    const rows = (await tableTexts(page, 'table.listing')).map((r) => [r[1], r[2], seconds(r[4]), r[7]]);
    const expected = SAMPLES.map(([, seconds, title, isci]) => [title, isci, seconds, NETWORK]);
    // The play length is estimated from the MPEG frames: within a second.
    for (const row of rows) {
      const want = expected.find((e) => e[0] === row[0]);
      assert.ok(want, `unexpected row ${JSON.stringify(row)}`);
      assert.ok(Math.abs(row[2] - want[2]) <= 1, `${row[0]}: ${row[2]} s listed, ${want[2]} s long`);
      assert.deepEqual([row[0], row[1], row[3]], [want[0], want[1], want[3]]);
    }
    assert.equal(rows.length, expected.length);
    await waitFor('the icons', () => page.$$eval('table.listing img', (imgs) => imgs.every((i) => i.naturalWidth === 16)));
    await shot('03 content');
  });

  await step(t, 'sorting by title both ways', async () => {
    const byTitle = SAMPLES.map((s) => s[2]).sort();
    await page.click('button.sort[data-sort="title"]');
    await waitFor('titles in one order', async () => {
      const now = await titles();
      return JSON.stringify(now) === JSON.stringify(byTitle) || JSON.stringify(now) === JSON.stringify([...byTitle].reverse());
    });
    const first = await titles();
    await page.click('button.sort[data-sort="title"]');
    await waitFor('titles in the other order', async () => JSON.stringify(await titles()) === JSON.stringify([...first].reverse()));
    await shot(`04 content by title, ${(await titles())[0] === byTitle[0] ? 'A to Z' : 'Z to A'}`);
  });

  await step(t, "the player's source is the file, answered with status 200", async () => {
    await page.click('table.listing tbody tr:first-child button.play');
    await page.evaluate(() => document.getElementById('player').pause());
    const src = await page.$eval('#player', (a) => a.src);
    assert.match(src, new RegExp(`^${consoleUrl}/content/${SERIAL}s?/`));
    const answer = await page.evaluate(async (url) => {
      const r = await fetch(url, { cache: 'no-store' });
      return { status: r.status, type: r.headers.get('Content-Type'), size: (await r.arrayBuffer()).byteLength };
    }, src);
    assert.equal(answer.status, 200);
    assert.equal(answer.type, 'audio/mpeg');
    assert.ok(answer.size > 1000, `size ${answer.size}`);
  });

  await step(t, 'a delivered page opened from the listing runs no script', async () => {
    await page.goto(`${consoleUrl}/#content?filterIndex=5`);
    const row = `table.listing tbody tr:has(img[title="${NOTES}"])`;
    await waitFor('the delivered page in the listing', async () => {
      await page.click('#refresh-content');
      await page.waitForSelector('#content-files table, #content-files p.empty');
      return (await page.$$(row)).length === 1;
    }, { timeoutMs: 30000, intervalMs: 1000 });
    const logBefore = readFileSync(path.join(root, 'BIN', 'qrvsf_log.txt'), 'utf8');
    // Opened from the listing (in a new tab): the browser saves it instead
    // of showing it.
    // (Chromium reports a download begun in a new tab on the tab that opened it.)
    const downloads = [];
    const keep = (d) => downloads.push(d);
    page.on('download', keep);
    await page.click(`${row} a.open`);
    await waitFor('the download', () => downloads.length > 0, { timeoutMs: 10000 }).catch(() => {});
    page.off('download', keep);
    // Even a tab sent straight to it gets a download, never the page.
    const direct = await browser.context.newPage();
    const url = new URL(await page.getAttribute(`${row} a.open`, 'href'), `${consoleUrl}/`).href;
    const shown = await direct.goto(url).then(() => true, (error) => {
      assert.match(error.message, /Download is starting|net::ERR_ABORTED/);
      return false;
    });
    await new Promise((resolve) => setTimeout(resolve, 500));  // time for a script that ran to act
    const titles = await Promise.all(browser.context.pages().map((p) => p.title().catch(() => '')));
    await direct.close();
    for (const p of browser.context.pages()) if (p !== page) await p.close();
    // Nothing the script asked for happened, and the page was never shown.
    assert.ok(!titles.includes('script ran'), `page titles: ${JSON.stringify(titles)}`);
    const log = readFileSync(path.join(root, 'BIN', 'qrvsf_log.txt'), 'utf8');
    assert.ok(log.startsWith(logBefore.slice(0, 200)) && !/Log file purged/.test(log), 'the log was not purged');
    assert.ok(!/inbox_freq=999/.test(readFileSync(path.join(root, 'VELK.INI'), 'utf8')), 'the settings did not change');
    assert.equal(shown, false, 'the page was shown');
    assert.equal(downloads.length, 1, 'opening it from the listing downloads it');
    assert.equal(downloads[0].suggestedFilename(), NOTES);
    assert.equal(await downloads[0].failure(), null);
    await shot('04b content, delivered page');
  });

  await step(t, 'an inbox frequency of 5 minutes is stored as the minimum of 20', async () => {
    await page.goto(`${consoleUrl}/#settings`);
    await page.waitForSelector('#settings-form');
    assert.equal(await page.inputValue('#inbox_freq'), '30');
    await page.fill('#inbox_freq', '5');
    await page.click('#save');
    await page.waitForSelector('#settings-status .notice.success');
    assert.equal(await page.inputValue('#inbox_freq'), '20');
    await page.reload();
    await page.waitForSelector('#settings-form');
    assert.equal(await page.inputValue('#inbox_freq'), '20');
    await shot('05 settings');
  });

  await step(t, 'the log shows the lines of these actions, newest first', async () => {
    await page.goto(`${consoleUrl}/#log`);
    await page.waitForSelector('#log tbody tr');
    const messages = (await tableTexts(page, '#log')).map((r) => r[2]);
    const expected = [
      /^Configuration changed: inbox download interval changed from 30 minutes to 20 minutes\.$/,
      /^Twenty minutes is the minimum inbox frequency\.$/,
      /^Forced inbox download started for 1 account\.$/,
      /^Registered new account QRVP-100200300 for server 127\.0\.0\.1:\d+\.$/,
    ];
    const at = expected.map((pattern) => messages.findIndex((m) => pattern.test(m)));
    assert.ok(at.every((i) => i >= 0), `log lines present: ${JSON.stringify(messages.slice(0, 30))}`);
    assert.deepEqual([...at].sort((a, b) => a - b), at, 'newest first');
    await shot('06 log');
  });

  await step(t, 'content.xsl renders the handlers\' own documents', async () => {
    const out = await page.evaluate(async () => {
      if (typeof XSLTProcessor !== 'function') return null;
      const sheet = new DOMParser().parseFromString(await (await fetch('content.xsl')).text(), 'application/xml');
      const render = async (url) => {
        const proc = new XSLTProcessor();
        proc.importStylesheet(sheet);
        const doc = new DOMParser().parseFromString(await (await fetch(url)).text(), 'application/xml');
        const html = proc.transformToDocument(doc);
        return [...html.querySelectorAll('#page tbody tr')].map((r) => [...r.cells].map((c) => c.textContent.trim()));
      };
      return { content: await render('xmlout_cgi?filter=*.mp3&sort=title&order=up'), accounts: await render('xaccount_cgi') };
    });
    if (out === null) return;  // a browser without XSLT has only the script pages
    assert.deepEqual(out.content.map((r) => r[1]), SAMPLES.map((s) => s[2]).sort());
    assert.equal(out.accounts[0][0], `QRVP-${SERIAL}`);
  });

  await step(t, 'a new port moves the console there', async () => {
    const newPort = await freePort();
    await page.goto(`${consoleUrl}/#settings`);
    await page.waitForSelector('#settings-form');
    await page.fill('#baseport', String(newPort));
    await page.click('#save');
    await page.waitForSelector('.port-change');
    await shot('07 port change');
    await page.waitForURL(`http://127.0.0.1:${newPort}/#settings`, { timeout: 20000 });
    await waitFor('the settings on the new port', async () =>
      (await page.inputValue('#baseport').catch(() => '')) === String(newPort));
    consoleUrl = `http://127.0.0.1:${newPort}`;
    await shot('08 settings on the new port');
  });

  await step(t, 'the log on the new port; emptying it', async () => {
    await page.goto(`${consoleUrl}/#log`);
    await page.waitForSelector('#log tbody tr');
    const messages = (await tableTexts(page, '#log')).map((r) => r[2]);
    assert.ok(messages.some((m) => /^Configuration changed: local client port changed from \d+ to \d+\. Restarting server\.$/.test(m)),
      JSON.stringify(messages.slice(0, 10)));
    await page.click('#purge');
    await page.waitForSelector('#log-status .notice.success');
    assert.deepEqual((await tableTexts(page, '#log')).map((r) => r[2]), ['Log file purged.']);
    await shot('09 log emptied');
  });
});
