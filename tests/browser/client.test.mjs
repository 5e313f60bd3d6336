// The console of the real client in Chromium, as a new station would use it:
// the content network simulator and the client run on loopback ports, and
// the test meets an unknown network code and a registration server that
// cannot be reached, adds the demo account through the form, has content
// folders refused (relative, a file, a read-only mount, a mistyped one made
// only after "Create it"), downloads, lists, sorts, searches and loads
// content, stops the network's server and watches the account fail with its
// cause and next try and recover, follows a slow delivery and a stalled one,
// reads /metrics, changes settings (a refused inbox frequency, refused
// ports, the port), filters the log, stops the client under an open page
// and checks both layouts for sideways scrolling. A screenshot of every
// page at 1280 and 390 px is left under <build>/browser-artifacts/client/.
//   node --test client.test.mjs --build <build dir>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, copyFileSync, cpSync, writeFileSync, existsSync, rmSync, readdirSync,
  readFileSync, chmodSync, statSync } from 'node:fs';
import { hostname, tmpdir } from 'node:os';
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
// File name, play length, the network's title and ISCI code (the name
// holds another title, and one file's ISCI only in the delivery).
const SAMPLES = [
  ['weather_bed_(DEMO0003).mp3', 60, 'Weather Bed', 'DEMO0003'],
  ['morning_promo_(DEMO0001).mp3', 30, 'Morning Show Promo', 'DEMO0001'],
  ['station_id.mp3', 15, 'Station ID', 'DEMO0002'],
];
// Delivered later, at a rate that keeps it running for several seconds.
const LARGE = ['long_feature_(DEMO0009).mp3', 240, 'Long Feature', 'DEMO0009'];
const SLOW_RATE = 250000;
// A delivered page whose script would use the console if it ran as one.
const NOTES = 'station_notes.html';
const NOTES_PAGE = '<!doctype html><html><head><title>Station notes</title></head><body>' +
  '<script>document.title = "script ran"; fetch("/xlogs_cgi?purge=true");' +
  'fetch("/xconfig_cgi?cmd=set&inbox_freq=999");</script>Notes</body></html>\n';
const DOWNLOAD_TIMEOUT_MS = 90000;

const children = [];
const mounts = [];  // read-only bind mounts to undo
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
    filter: (src) => !/(accounts|networks)(\.bu)?\.xml$|_dump_|^removed\.txt/.test(path.basename(src)) });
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
let contentDir;
let simPort;
let sim;
let client;
let clientIni;

// The description of the deliveries: every file due now, the samples with
// their network's title, ISCI code and play length.
function writeDescription(content, samples) {
  writeFileSync(path.join(content, 'deliveries.txt'),
    '[*]\ncreate = -1h\ndue = now\nkill = +30d\nrevision = 1\n' +
    samples.map(([name, secs, title, isci]) => `[${name}]\ntitle = ${title}\nisci = ${isci}\nsecs = ${secs}\n`).join(''));
}

// The simulator on its fixed port (so the account's servers stay right
// across restarts), with `extra` arguments.
async function startSimulator(extra) {
  const started = start(SIMULATOR, ['--port', String(simPort), '--content', contentDir, ...extra,
    '--network', NETWORK, '--network-id', '01'], {}, `contentsim-${children.length}.log`);
  await waitFor('the simulator', () => /listening on http:\/\/127\.0\.0\.1:\d+\//.test(started.output()), { timeoutMs: 15000 });
  return started;
}

// The client, on the settings of the tree makeClientTree made.
function startClient() {
  return start(path.join(root, 'BIN', 'dozurav'), ['-debug'], { env: { ...process.env, VELK_INI: clientIni }, cwd: root },
    `client-${children.length}.log`);
}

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
  writeDescription(content, SAMPLES);
  contentDir = content;

  simPort = await freePort();
  sim = await startSimulator(['--unregistered', SERIAL]);

  const port = await freePort();
  clientIni = makeClientTree(`127.0.0.1:${simPort}`, port);
  client = startClient();
  consoleUrl = `http://127.0.0.1:${port}`;
  await waitFor('the console', () => accepts(port), { timeoutMs: 20000 });

  shots = artifactDir(BUILD, 'client');
  browser = await launchBrowser();
  errors = watchErrors(browser.context);
  failed = false;
});

after(async () => {
  for (const mount of mounts.reverse()) {
    try { execFileSync('umount', [mount]); } catch { /* reported by the step that made it */ }
  }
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
const column = async (n) => (await tableTexts(page, '#files')).map((r) => r[n]);
// No page may scroll sideways.
async function noSidewaysScroll(where) {
  const sizes = await page.evaluate(() => ({ scroll: document.scrollingElement.scrollWidth, client: document.scrollingElement.clientWidth }));
  assert.ok(sizes.scroll <= sizes.client, `${where}: ${sizes.scroll} px wide in a ${sizes.client} px window`);
}
// The README's tour: these screenshots are copied into the directory
// DOZ_TOUR_IMAGES names (scripts/tour-images).
const TOUR = { '09 accounts, slow delivery 1280px': 'console-accounts.png', '04 content 1280px': 'console-content.png' };
// A screenshot of the page at both widths, each checked for sideways scroll.
async function shotBothWidths(name) {
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: width === 390 ? 844 : 800 });
    await new Promise((resolve) => setTimeout(resolve, 300));
    await noSidewaysScroll(`${name} at ${width} px`);
    const file = path.join(shots, `${name} ${width}px.png`);
    await page.screenshot({ path: file, fullPage: width === 390 || !TOUR[`${name} ${width}px`] });
    const tour = TOUR[`${name} ${width}px`];
    if (tour && process.env.DOZ_TOUR_IMAGES) copyFileSync(file, path.join(process.env.DOZ_TOUR_IMAGES, tour));
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}
const forcedText = () => page.textContent('#force-progress');
// The browser's own lines for connections refused while the client is
// stopped on purpose are no fault of the pages.
function forgiveRefusedConnections() {
  const kept = errors.errors.filter((e) => !/net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|CONNECTION_CLOSED|SOCKET_NOT_CONNECTED|EMPTY_RESPONSE)/.test(e));
  errors.errors.splice(0, errors.errors.length, ...kept);
}
// The time of day of `seconds` in the browser's local time, as the pages write it.
const clock = (seconds, withSeconds = false) => page.evaluate(([at, sec]) => {
  const d = new Date(at * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}${sec ? `:${p(d.getSeconds())}` : ''}`;
}, [seconds, withSeconds]);
const statusNow = () => page.evaluate(async () => (await fetch('xstatus_svc', { cache: 'no-store' })).json());
// Download now, then wait for the forced download to end (a second one
// within a minute of the last waits for the minute to pass).
async function downloadNow(expect) {
  await page.goto(`${consoleUrl}/#accounts`);
  await page.waitForSelector('#forceload');
  await page.click('#forceload');
  await waitFor('the download to be queued or to run', async () => /Download (queued|running|done|failed)/.test(await forcedText()), { timeoutMs: 15000 });
  return waitFor(`the download to end ${expect}`, async () => {
    const text = await forcedText();
    return expect.test(text) ? text : false;
  }, { timeoutMs: DOWNLOAD_TIMEOUT_MS, intervalMs: 500 });
}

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

  await step(t, 'day one: an unknown code says where server addresses come from; a server that cannot be reached is named, and the form keeps what was typed', async () => {
    await page.fill('#serialAdd', SERIAL);
    await page.fill('#codeAdd', 'ZZ01');
    await page.click('#lookup');
    await waitFor('the look-up note', async () =>
      /does not know the network of activation code ZZ01 yet/.test(await page.textContent('#lookup-status')));
    assert.equal(await page.isVisible('#servers-hint'), true);
    assert.match(await page.textContent('#servers-hint'), /come with the content network's welcome letter/);
    const nobody = `127.0.0.1:${await freePort()}`;
    await page.fill('#primaryserverAdd', nobody);
    await page.click('#add');
    await page.waitForSelector('#account-status .notice.error', { timeout: 60000 });
    assert.equal(await page.textContent('#account-status .msg'), 'Registration site not found.');
    assert.equal(await page.textContent('#account-status .cause'), `Why: cannot connect to ${nobody}.`);
    assert.deepEqual([await page.inputValue('#serialAdd'), await page.inputValue('#codeAdd'), await page.inputValue('#primaryserverAdd')],
      [SERIAL, 'ZZ01', nobody]);
    await shotBothWidths('01b accounts, registration server not reachable');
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
    assert.deepEqual(rows.map((r) => [r[0], r[2]]), [[`QRVP-${SERIAL}`, CODE]]);
    assert.equal(await page.textContent('#accounts td.network .name'), NETWORK);
    await shot('02 accounts, demo account added');
  });

  await step(t, 'content folders are checked when set: relative, a file, read-only, mistyped (made only after "Create it")', async () => {
    const inUse = `${path.join(root, 'DATA')}/`;
    const readOnly = path.join(root, 'read-only');
    mkdirSync(readOnly);
    // Root writes through permission bits; a read-only mount stops it.
    execFileSync('mount', ['--bind', '-o', 'ro', readOnly, readOnly]);
    mounts.push(readOnly);
    const change = async (folder) => {
      await page.fill('#accounts .path', folder);
      await page.click('#accounts .set-path');
      await page.waitForSelector('#account-status .notice');
      return page.textContent('#account-status .notice');
    };
    await page.goto(`${consoleUrl}/#accounts`);
    await page.waitForSelector('#accounts .path');
    assert.equal(await page.inputValue('#accounts .path'), inUse);
    for (const [folder, reason] of [
      ['spots/', 'spots/ is not a full path: a content folder is named from the root, such as /srv/audio/.'],
      [clientIni, `${clientIni}/ is a file, not a folder.`],
      [readOnly, `${readOnly}/ cannot be written by the service (Read-only file system).`],
      [path.join(root, 'audoi', 'spots'), `${path.join(root, 'audoi', 'spots')}/ does not exist.`]]) {
      await change(folder);
      assert.equal(await page.textContent('#account-status .msg'), reason);
      assert.equal(await page.inputValue('#accounts .path'), inUse, 'the folder in use is shown again');
    }
    assert.equal(existsSync(path.join(root, 'audoi')), false, 'a mistyped folder was made');
    await shotBothWidths('02b accounts, folder refused');
    // "Create it" makes the folder, and the answer says so.
    await page.click('#account-status button.create-folder');
    await page.waitForSelector('#account-status .notice.success');
    // The account is checked at once; what the old folder holds stays there, as the notice says.
    assert.equal(await page.textContent('#account-status .notice.success'),
      `${path.join(root, 'audoi', 'spots')}/ was created and is now the content folder of QRVP-${SERIAL}. `
      + `Its content is fetched into it now. The copies in the old folder ${inUse} stay there as they are: the client `
      + 'no longer adds to them, revokes or expires them, so remove them once nothing plays from there.');
    assert.ok(statSync(path.join(root, 'audoi', 'spots', 'META')).isDirectory());
    await change(inUse);
    await page.waitForSelector('#account-status .notice.success');
    assert.equal(await page.inputValue('#accounts .path'), inUse);

    // The default folder on the Settings page: the same check.
    await page.goto(`${consoleUrl}/#settings`);
    await page.waitForSelector('#settings-form');
    await page.fill('#final_file_path', readOnly);
    await page.click('#save');
    await page.waitForSelector('#settings-status .notice.error');
    assert.equal(await page.textContent('#settings-status li[data-key="final_file_path"]'),
      `The default content folder was not changed: ${readOnly}/ cannot be written by the service (Read-only file system).`);
    assert.equal(await page.inputValue('#final_file_path'), inUse);
    assert.match(readFileSync(clientIni, 'utf8'), new RegExp(`final_file_path=${inUse}\r?\n`));
    await page.goto(`${consoleUrl}/#accounts`);
    await page.waitForSelector('#forceload');
  });

  await step(t, 'Download now shows its progress; the files are listed with the network\'s titles, ISCI codes and lengths', async () => {
    const seen = new Set();
    await page.click('#forceload');
    const done = await waitFor('the forced download to end', async () => {
      const text = await forcedText();
      const state = (text.match(/Download (asked for|queued|running|done|failed)/) || [])[1];
      if (state) seen.add(state);
      return state === 'done' || state === 'failed' ? text : false;
    }, { timeoutMs: DOWNLOAD_TIMEOUT_MS, intervalMs: 100 });
    // The new account was checked as it was added: its files may be there already.
    assert.match(done, /^Download done: 1 account checked, \d+ new files?\.$/);
    for (const name of [...SAMPLES.map((x) => x[0]), NOTES]) {
      assert.ok(existsSync(path.join(root, 'DATA', name)), `${name} in DATA/`);
    }
    assert.ok(seen.has('asked for') || seen.has('queued') || seen.has('running'), `states seen: ${[...seen]}`);
    // Asked again at once: the one-minute rule holds it, and the page says until when.
    await page.click('#forceload');
    const queued = await waitFor('the deferred download', async () => {
      const m = /^Download queued: the accounts were checked less than a minute ago, so it starts at (\d\d:\d\d:\d\d) \(in (\d+) s\)\.$/.exec(await forcedText());
      return m || false;
    }, { timeoutMs: 15000, intervalMs: 100 });
    const st = await statusNow();
    assert.equal(queued[1], await clock(st.forced.not_before, true));
    assert.ok(Number(queued[2]) <= 60, queued[0]);
    await waitFor('the deferred download done', async () => /^Download done: 1 account checked, 0 new files\.$/.test(await forcedText()),
      { timeoutMs: DOWNLOAD_TIMEOUT_MS, intervalMs: 500 });
    await waitFor('the account up to date', async () => /Up to date/.test(await page.textContent('#accounts td.health')));
    assert.equal(await page.isHidden('#banner'), true);
    await shotBothWidths('03 accounts, downloaded');

    await page.goto(`${consoleUrl}/#content`);
    await page.waitForSelector('#files');
    const now = Date.now() / 1000;
    const rows = (await tableTexts(page, '#files')).map((r) => ({ title: r[1], isci: r[2], length: r[4], status: r[5],
      due: r[6], expire: r[7], network: r[8] }));
    assert.equal(rows.length, SAMPLES.length);
    for (const [, secs, title, isci] of SAMPLES) {
      const row = rows.find((r) => r.title === title);
      assert.ok(row, `${title} listed: ${JSON.stringify(rows)}`);
      // The delivery's own play length, exactly.
      assert.equal(row.length, `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, '0')}`);
      assert.equal(row.isci, isci);
      assert.equal(row.network, NETWORK);
      assert.equal(row.status, 'On air');
      assert.match(row.expire, /^\d{4}-\d\d-\d\d \d\d:\d\d(in 29 days|in 30 days)$/);
      assert.match(row.due, /^\d{4}-\d\d-\d\d \d\d:\d\d(just now|\d+ minutes? ago)$/);
    }
    // The dates are the browser's local time of the service's seconds.
    const expireTitle = await page.getAttribute('#files tbody tr:first-child td.expire time', 'datetime');
    assert.ok(Math.abs(Date.parse(expireTitle) / 1000 - (now + 30 * 86400)) < 3 * 3600, expireTitle);
    await waitFor('the icons', () => page.$$eval('table.listing img', (imgs) => imgs.every((i) => i.naturalWidth === 16)));
    await shotBothWidths('04 content');
  });

  await step(t, 'the arrows match the order: title and size, both ways', async () => {
    const byTitle = SAMPLES.map((s) => s[2]).sort((a, b) => a.localeCompare(b));
    await page.goto(`${consoleUrl}/#content?sort=title&order=up`);
    await waitFor('titles A to Z', async () => JSON.stringify(await column(1)) === JSON.stringify(byTitle));
    assert.match(await page.textContent('button.sort[data-sort="title"]'), /▲$/);
    assert.equal(await page.getAttribute('th:has(button.sort[data-sort="title"])', 'aria-sort'), 'ascending');
    await page.click('button.sort[data-sort="title"]');
    await waitFor('titles Z to A', async () => JSON.stringify(await column(1)) === JSON.stringify([...byTitle].reverse()));
    assert.match(await page.textContent('button.sort[data-sort="title"]'), /▼$/);

    // Size ▲: the smallest first (the 15-second spot), as "Ascending" says.
    const bySize = [...SAMPLES].sort((a, b) => a[1] - b[1]).map((s) => s[2]);
    await page.click('button.sort[data-sort="size"]');
    await waitFor('sizes', async () => (await page.textContent('button.sort[data-sort="size"]')).includes('▲'));
    assert.deepEqual(await column(1), bySize);
    assert.equal(await page.textContent('#order'), 'Ascending');
    await page.click('button.sort[data-sort="size"]');
    await waitFor('sizes, largest first', async () => JSON.stringify(await column(1)) === JSON.stringify([...bySize].reverse()));
    assert.equal(await page.textContent('#order'), 'Descending');
    await shot('05 content by size, largest first');
  });

  await step(t, 'search covers the ISCI code; no match is not "no content"', async () => {
    await page.goto(`${consoleUrl}/#content`);
    await page.waitForSelector('#files');
    await page.fill('#search', 'DEMO0002');
    await page.press('#search', 'Enter');
    await waitFor('the spot found by its ISCI code', async () => JSON.stringify(await column(1).catch(() => [])) === '["Station ID"]');
    await page.fill('#search', 'no such thing');
    await page.press('#search', 'Enter');
    await page.waitForSelector('#content-files p.no-match');
    const text = await page.textContent('#content-files p.no-match');
    assert.match(text, /^No file matches “no such thing” among all audio files; 4 files are held\. Show all files$/);
    await shotBothWidths('06 content, no match');
    await page.click('#content-files p.no-match a');
    await waitFor('every file', async () => (await column(1).catch(() => [])).length === SAMPLES.length + 1);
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
    await shot('06b content, delivered page');
  });

  await step(t, 'a stopped server turns the account red with the plain error and the banner; a slow delivery shows its progress; back to green', async () => {
    await stop(sim.child);
    const failed = await downloadNow(/Download (done|failed)/);
    assert.match(failed, /^Download failed for 1 of 1 account; 0 new files\./);
    const health = await page.textContent('#accounts td.health');
    assert.match(health, new RegExp(`Failing since .*cannot connect to 127\\.0\\.0\\.1:${simPort}`));
    assert.equal(await page.getAttribute('#accounts tbody tr.account', 'class'), 'account failing');
    await page.waitForSelector('#banner:not([hidden])');
    // The cause at server level, the files waiting, the next try and what to do.
    const st = await statusNow();
    const account = st.accounts[0];
    assert.deepEqual(account.cause, { kind: 'unreachable', server: `127.0.0.1:${simPort}` });
    const next = account.next_try || st.inbox.next_pass;
    assert.ok(next > st.now, JSON.stringify(account));
    const banner = await page.textContent('#banner li');
    assert.match(banner, new RegExp(`^QRVP-${SERIAL} \\(${NETWORK}\\): content server 127\\.0\\.0\\.1:${simPort} not reachable(: \\d+ files? waiting)?, since `));
    assert.ok(banner.includes(`; next try ${await clock(next)} (in `), banner);
    assert.ok(banner.includes(`Check this station's connection to 127.0.0.1:${simPort}`), banner);
    assert.match(health, new RegExp(`content server 127\\.0\\.0\\.1:${simPort} not reachable`));
    // The station's name first: the host name the client runs on.
    assert.equal(await page.title(), `(1) ${hostname()} · dozurav console`);
    assert.equal(await page.textContent('header h1 #station'), hostname());
    await shotBothWidths('07 accounts, server stopped');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shotBothWidths('07 accounts, server stopped, dark');
    await page.emulateMedia({ colorScheme: 'light' });
    // The banner is on every page.
    await page.goto(`${consoleUrl}/#content`);
    await page.waitForSelector('#banner:not([hidden])');
    await shot('08 content with the banner');

    // The server comes back with a large file it sends slowly.
    execFileSync(SAMPLE_AUDIO, ['--seconds', String(LARGE[1]), path.join(contentDir, LARGE[0])]);
    writeDescription(contentDir, [...SAMPLES, LARGE]);
    sim = await startSimulator(['--account', SERIAL, '--fault', `getfile:rate=${SLOW_RATE}`]);
    await page.goto(`${consoleUrl}/#accounts`);
    await page.click('#forceload');
    const transfer = await waitFor('the transfer on the board with bytes and speed', async () => {
      const rows = await tableTexts(page, '#transfers').catch(() => []);
      const row = rows.find((r) => r[0] === LARGE[0]);
      return row && /\d+ %/.test(row[2]) && /\/s$/.test(row[3]) && /^\d+:\d\d$/.test(row[4]) ? row : false;
    }, { timeoutMs: DOWNLOAD_TIMEOUT_MS, intervalMs: 250 });
    assert.equal(transfer[1], `QRVP-${SERIAL}`);
    assert.match(transfer[2], /^[\d.]+ (KB|MB) of [\d.]+ MB \(\d+ %\)$/);
    await shotBothWidths('09 accounts, slow delivery');
    await waitFor('the download done', async () => /^Download done: 1 account checked, 1 new file\.$/.test(await forcedText()),
      { timeoutMs: DOWNLOAD_TIMEOUT_MS, intervalMs: 500 });
    await waitFor('the account green again', async () => /Up to date/.test(await page.textContent('#accounts td.health')));
    assert.equal(await page.isHidden('#banner'), true);
    assert.equal(await page.$('#transfers'), null);
  });

  await step(t, '/metrics says what the passes did', async () => {
    const answer = await page.evaluate(async () => {
      const r = await fetch('/metrics', { cache: 'no-store' });
      return { type: r.headers.get('Content-Type'), text: await r.text() };
    });
    assert.match(answer.type, /^text\/plain; version=0\.0\.4/);
    const value = (name) => {
      const m = answer.text.match(new RegExp(`^${name}\\{account="QRVP-${SERIAL}",network="${NETWORK}"\\} (\\S+)$`, 'm'));
      assert.ok(m, `${name} in ${answer.text}`);
      return Number(m[1]);
    };
    const held = [...SAMPLES.map((x) => x[0]), NOTES, LARGE[0]];
    const bytes = held.reduce((sum, name) => sum + statSync(path.join(contentDir, name)).size, 0);
    assert.equal(value('dozurav_account_files_downloaded_total'), held.length);
    assert.equal(value('dozurav_account_downloaded_bytes_total'), bytes);
    assert.equal(value('dozurav_account_consecutive_failures'), 0);
    assert.equal(value('dozurav_account_failed_cycles_total'), 1);
    assert.equal(value('dozurav_account_payload_bytes'), bytes);
    const lastSuccess = value('dozurav_account_last_success_timestamp_seconds');
    assert.ok(Math.abs(lastSuccess - Date.now() / 1000) < 120, `last success ${lastSuccess}`);
    assert.ok(value('dozurav_account_last_pass_duration_seconds') > 0);
    assert.match(answer.text, /^dozurav_build_info\{version="[^"]+"\} 1$/m);
    assert.match(answer.text, /^dozurav_uptime_seconds \d+$/m);
    assert.match(answer.text, /^# TYPE dozurav_account_files_downloaded_total counter$/m);
  });

  await step(t, 'an inbox frequency of 5 minutes is refused with the allowed range', async () => {
    await page.goto(`${consoleUrl}/#settings`);
    await page.waitForSelector('#settings-form');
    assert.equal(await page.inputValue('#inbox_freq'), '30');
    assert.match(await page.textContent('#inbox_freq-hint'), /From 30 to 10080 minutes\./);
    await page.fill('#inbox_freq', '5');
    await page.click('#save');
    await page.waitForSelector('#settings-status .notice.error');
    assert.equal(await page.textContent('#settings-status li[data-key="inbox_freq"]'),
      'Inbox frequency must be a whole number from 30 to 10080 minutes; 5 is too small.');
    assert.equal(await page.inputValue('#inbox_freq'), '30');
    await shotBothWidths('10 settings, refused');
    await page.fill('#inbox_freq', '45');
    await page.click('#save');
    await page.waitForSelector('#settings-status .notice.success');
    await page.reload();
    await page.waitForSelector('#settings-form');
    assert.equal(await page.inputValue('#inbox_freq'), '45');
  });

  await step(t, 'port 0 and a port browsers refuse leave the page where it is, with the refusal shown', async () => {
    const port = new URL(consoleUrl).port;
    for (const [sent, reason] of [
      ['0', 'Console port must be a whole number from 1 to 65535; 0 is too small.'],
      ['6000', 'Console port 6000 is one that browsers refuse to open (they keep it for other services); choose another, such as 5000 or 8080.']]) {
      await page.goto(`${consoleUrl}/#settings`);
      await page.waitForSelector('#settings-form');
      await page.fill('#baseport', sent);
      await page.click('#save');
      await page.waitForSelector('#settings-status .notice.error');
      assert.equal(await page.textContent('#settings-status li[data-key="baseport"]'), reason);
      assert.equal(await page.inputValue('#baseport'), port);
      // Still here two seconds later, when a move would have happened.
      await new Promise((resolve) => setTimeout(resolve, 2500));
      assert.equal(page.url(), `${consoleUrl}/#settings`);
      assert.equal(await page.$('.port-change'), null);
      assert.equal(await page.inputValue('#baseport'), port);
    }
    await shotBothWidths('10c settings, refused port');
  });

  await step(t, 'the log: these actions newest first, continuation lines under their line, a level filter', async () => {
    await page.goto(`${consoleUrl}/#log`);
    await page.waitForSelector('#log tbody tr');
    const messages = (await tableTexts(page, '#log')).map((r) => r[2]);
    const expected = [
      /^Configuration changed: inbox download interval changed from 30 minutes to 45 minutes\.$/,
      /^Setting inbox_freq not changed: Inbox frequency must be a whole number from 30 to 10080 minutes; 5 is too small\.$/,
      // The line as it always was, and why on a line of its own under it.
      new RegExp(`^Forced inbox download from ${NETWORK} for QRVP-${SERIAL} failed\\.\\s*cannot connect to 127\\.0\\.0\\.1:${simPort}\\.$`),
      /^Registered new account QRVP-100200300 for server 127\.0\.0\.1:\d+\.$/,
    ];
    const at = expected.map((pattern) => messages.findIndex((m) => pattern.test(m)));
    assert.ok(at.every((i) => i >= 0), `log lines present: ${JSON.stringify(messages.slice(0, 40))}`);
    assert.deepEqual([...at].sort((a, b) => a - b), at, 'newest first');
    assert.equal(messages.filter((m) => /^Forced inbox download started for 1 account\.$/.test(m)).length, 4);
    // No blank rows: every row has a time, a level and a message.
    const rows = await tableTexts(page, '#log');
    assert.ok(rows.every((r) => r[0] && r[1] && r[2]), 'no blank rows');
    await shotBothWidths('11 log');

    // Errors only.
    for (const box of await page.$$('#log-filter input[name="level"]')) {
      if ((await box.getAttribute('value')) === '3') await box.check();
      else await box.uncheck();
    }
    await page.click('#apply-filter');
    await waitFor('errors only', async () => {
      const levels = (await tableTexts(page, '#log').catch(() => [])).map((r) => r[1]);
      return levels.length > 0 && levels.every((l) => l === 'Error');
    });
    assert.ok((await tableTexts(page, '#log')).some((r) => /^HttpSendRequest error to 127\.0\.0\.1:\d+\/pub\/inbox\.aspx/.test(r[2])));
    // Text and level together: nothing.
    await page.fill('#log-text', 'no such words');
    await page.click('#apply-filter');
    await waitFor('no match', async () => (await page.textContent('#page')).includes('No entry matches this filter.'));
    await page.click('#clear-filter');
    await page.waitForSelector('#log tbody tr');
  });

  await step(t, 'a transfer that gets no byte for 10 s shows "Stalled" and a speed of 0', async () => {
    const STALLED = ['stalled_spot_(DEMO0010).mp3', 60, 'Stalled Spot', 'DEMO0010'];
    execFileSync(SAMPLE_AUDIO, ['--seconds', String(STALLED[1]), path.join(contentDir, STALLED[0])]);
    writeDescription(contentDir, [...SAMPLES, LARGE, STALLED]);
    await stop(sim.child);
    // The server sends the headers and 20,000 bytes of the file, then nothing.
    sim = await startSimulator(['--account', SERIAL, '--fault', 'getfile:cut=20000,stall,times=1']);
    await page.goto(`${consoleUrl}/#accounts`);
    await page.waitForSelector('#forceload');
    await page.click('#forceload');
    const row = await waitFor('the stalled transfer', async () => {
      const rows = await tableTexts(page, '#transfers').catch(() => []);
      const found = rows.find((r) => r[0] === STALLED[0]);
      return found && found[4] === 'Stalled' ? found : false;
    }, { timeoutMs: DOWNLOAD_TIMEOUT_MS + 60000, intervalMs: 250 });
    assert.match(row[2], new RegExp(`Stalled: no data from 127\\.0\\.0\\.1:${simPort} for \\d+ s$`));
    assert.equal(row[3], '0 bytes/s');
    const transfer = (await statusNow()).transfers.find((x) => x.file === STALLED[0]);
    assert.equal(transfer.stalled, true);
    assert.ok(transfer.idle_seconds >= 10, JSON.stringify(transfer));
    assert.equal(transfer.bytes_per_second, 0);
    await shotBothWidths('10d accounts, stalled transfer');
    // The server goes away: the transfer ends; the file waits for a later pass.
    await stop(sim.child);
    sim = await startSimulator(['--account', SERIAL]);
    await waitFor('the transfer gone', async () => (await page.$('#transfers')) === null, { timeoutMs: 30000 });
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
    // The style sheet shows the titles the file names carry.
    assert.deepEqual(out.content.map((r) => r[1]), ['Long Feature', 'Morning Promo', 'Station Id', 'Weather Bed']);
    assert.equal(out.accounts[0][0], `QRVP-${SERIAL}`);
  });

  await step(t, 'a new port moves the console there', async () => {
    const newPort = await freePort();
    await page.goto(`${consoleUrl}/#settings`);
    await page.waitForSelector('#settings-form');
    await page.fill('#baseport', String(newPort));
    await page.click('#save');
    await page.waitForSelector('.port-change');
    assert.match(await page.textContent('.port-change'), /^Server is changing ports\.\.\.The console moves to http:\/\/127\.0\.0\.1:\d+ in a moment\.$/);
    await shot('12 port change');
    await page.waitForURL(`http://127.0.0.1:${newPort}/#settings`, { timeout: 20000 });
    await waitFor('the settings on the new port', async () =>
      (await page.inputValue('#baseport').catch(() => '')) === String(newPort));
    consoleUrl = `http://127.0.0.1:${newPort}`;
    await shot('13 settings on the new port');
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
    await shot('14 log emptied');
  });

  await step(t, 'a revoked and an expired file are "Recently removed", in the status and /metrics, and after a restart', async () => {
    const status = async () => page.evaluate(async () => (await fetch('xstatus_svc', { cache: 'no-store' })).json());
    const metrics = async () => page.evaluate(async () => (await fetch('/metrics', { cache: 'no-store' })).text());
    await page.goto(`${consoleUrl}/#content`);
    await page.waitForSelector('#removed p.no-removed');
    const folder = (await status()).accounts[0].content_path;
    // A held file past its kill date and the day of grace, as a record
    // written long ago would say.
    const killed = Math.floor(Date.now() / 1000) - 3 * 86400;
    writeFileSync(path.join(folder, 'old_spot.mp3'), 'old audio');
    writeFileSync(path.join(folder, 'META', 'old_spot.mp3.meta'), [`filename=old_spot.mp3`, 'isci=',
      `duedate=${killed - 86400}`, `killdate=${killed}`, 'revision=1', 'status=1', `downloaded=${killed - 86400}`,
      `network=${NETWORK}`, 'secs=', 'title=', ''].join('\r\n'));
    // The network withdraws the station ID and delivers a new jingle, while
    // the content page stays open in this tab; "Download now" from another.
    const revoked = SAMPLES[2][0];
    const JINGLE = ['new_jingle_(DEMO0010).mp3', 5, 'New Jingle', 'DEMO0010'];
    await stop(sim.child);
    rmSync(path.join(contentDir, revoked));
    execFileSync(SAMPLE_AUDIO, ['--seconds', String(JINGLE[1]), path.join(contentDir, JINGLE[0])]);
    writeDescription(contentDir, [SAMPLES[0], SAMPLES[1], LARGE, JINGLE]);
    sim = await startSimulator(['--account', SERIAL, '--revoke', revoked]);
    await page.goto(`${consoleUrl}/#content?filterIndex=5`);
    await page.waitForSelector('table.listing tbody tr');
    assert.ok((await titles()).includes(SAMPLES[2][2]), 'the station ID is listed before');
    await page.evaluate(() => { window.sameDocument = true; });
    const other = await browser.context.newPage();
    try {
      await other.goto(`${consoleUrl}/#accounts`);
      await other.waitForSelector('#forceload');
      await other.click('#forceload');
      await waitFor('the download to end', async () => /Download done/.test(await other.textContent('#force-progress')),
        { timeoutMs: DOWNLOAD_TIMEOUT_MS, intervalMs: 500 });
    } finally {
      await other.close();
    }
    const ended = Date.now();
    await waitFor('the revoked spot gone and the jingle listed, without a reload', async () => {
      const t = await titles().catch(() => []);
      return !t.includes(SAMPLES[2][2]) && t.includes(JINGLE[2]);
    }, { timeoutMs: 8000, intervalMs: 200 });
    const took = Date.now() - ended;
    assert.ok(took <= 8000, `${took} ms`);
    assert.equal(await page.evaluate(() => window.sameDocument), true, 'the page was not reloaded');
    assert.ok(!(await page.textContent('table.listing')).includes('Station ID'));
    await shot('15a content, followed without a reload');
    assert.ok(!existsSync(path.join(folder, revoked)) && !existsSync(path.join(folder, 'old_spot.mp3')), 'both files left');

    const expected = [[`QRVP-${SERIAL}`, NETWORK, 'old_spot.mp3', 'Expired'], [`QRVP-${SERIAL}`, NETWORK, revoked, 'Revoked']];
    const shown = async () => {
      await page.goto(`${consoleUrl}/#content`);
      await page.waitForSelector('#removed-files tbody tr');
      const rows = await tableTexts(page, '#removed-files');
      assert.deepEqual(rows.map((r) => r.slice(1)), expected);
      assert.ok(rows.every((r) => /^\d{4}-\d\d-\d\d \d\d:\d\d(just now|\d+ minutes? ago)$/.test(r[0])), JSON.stringify(rows));
      const st = await status();
      assert.deepEqual(st.removed.map((r) => [r.account, r.network, r.file, r.why]),
        [[SERIAL, NETWORK, 'old_spot.mp3', 'expired'], [SERIAL, NETWORK, revoked, 'revoked']]);
      assert.deepEqual(st.removed_totals, { revoked: 1, expired: 1, replaced: 0 });
      const text = await metrics();
      assert.match(text, /^# TYPE dozurav_files_removed_total counter$/m);
      for (const [reason, n] of [['revoked', 1], ['expired', 1], ['replaced', 0]]) {
        assert.match(text, new RegExp(`^dozurav_files_removed_total\\{reason="${reason}"\\} ${n}$`, 'm'));
      }
    };
    await shown();
    await shotBothWidths('15 content, recently removed');

    // The same after the client starts again.
    await stop(client.child);
    client = startClient();
    const port = Number(new URL(consoleUrl).port);
    await waitFor('the console after the restart', () => accepts(port), { timeoutMs: 20000 });
    await shown();
    forgiveRefusedConnections();
  });

  await step(t, 'the client stopped under an open page: a notice within 5 s and the figures greyed, gone once it runs again', async () => {
    await page.goto(`${consoleUrl}/#accounts`);
    await waitFor('the account up to date', async () => /Up to date|Files to come/.test(await page.textContent('#accounts td.health')));
    await page.waitForSelector('#service-lost', { state: 'hidden' });
    await stop(client.child);
    const stopped = Date.now();
    await page.waitForSelector('#service-lost:not([hidden])', { timeout: 5000 });
    const took = Date.now() - stopped;
    assert.ok(took <= 5000, `${took} ms`);
    assert.match(await page.textContent('#service-lost'), /^The service cannot be reached/);
    assert.match(await page.$eval('#accounts td.health', (e) => getComputedStyle(e).filter), /grayscale/);
    await shotBothWidths('16 accounts, service stopped');
    client = startClient();
    await waitFor('the console after the restart', () => accepts(Number(new URL(consoleUrl).port)), { timeoutMs: 20000 });
    await page.waitForSelector('#service-lost', { state: 'hidden', timeout: 15000 });
    assert.equal(await page.$eval('#accounts td.health', (e) => getComputedStyle(e).filter), 'none');
    forgiveRefusedConnections();
  });
});
