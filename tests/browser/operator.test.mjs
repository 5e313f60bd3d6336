// The operator's second week, in Chromium against the real client and the
// content network simulator on loopback: a new account's first files
// arrive without a press of "Download now"; a changed content folder fills
// without waiting for the next pass, and the page says what becomes of the
// copies in the old one; "Check now" checks one account; a console port
// another program holds is refused with its cause and the page stays; an
// account whose downloads fail stays failing across a restart of the client,
// on the Accounts and Content pages and in /healthz, before the new run has
// checked it.
// Screenshots go to <build>/browser-artifacts/operator/.
//   node --test operator.test.mjs --build <build dir>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, copyFileSync, cpSync, writeFileSync, existsSync, rmSync, readFileSync,
  chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { fileURLToPath } from 'node:url';
import { launchBrowser, watchErrors, waitFor, freePort, artifactDir } from './lib.mjs';

const buildArg = process.argv.indexOf('--build');
const BUILD = path.resolve(buildArg > 0 ? process.argv[buildArg + 1] : path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'build'));
const CLIENT = path.join(BUILD, 'BIN', 'dozurav');
const SIMULATOR = path.join(BUILD, 'BIN', 'contentsim');
const SAMPLE_AUDIO = path.join(BUILD, 'tools', 'make_sample_audio');

const SERIAL = '100200300';
const CODE = '01DEMO';
const NETWORK = 'Demo Network';
const SAMPLES = [['promo.mp3', 20], ['station_id.mp3', 10]];
// Checks wait for the one-minute rule at most a minute.
const CHECK_TIMEOUT_MS = 100000;

const children = [];
let root;
let browser;
let errors;
let shots;
let page;
let failed = false;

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

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
    socket.setTimeout(2000, () => { socket.destroy(); resolve(false); });
  });
}

let simPort;
let contentDir;
let sim;
let client;
let clientIni;
let consolePort;
let consoleUrl;

function writeDescription(samples) {
  writeFileSync(path.join(contentDir, 'deliveries.txt'), '[*]\ncreate = -1h\ndue = now\nkill = +30d\nrevision = 1\n'
    + samples.map(([name, secs]) => `[${name}]\ntitle = ${name}\nsecs = ${secs}\n`).join(''));
}

async function startSimulator(extra) {
  const started = start(SIMULATOR, ['--port', String(simPort), '--content', contentDir, ...extra,
    '--network', NETWORK, '--network-id', '01'], {}, `contentsim-${children.length}.log`);
  await waitFor('the simulator', () => /listening on http:\/\/127\.0\.0\.1:\d+\//.test(started.output()), { timeoutMs: 15000 });
  return started;
}

function startClient() {
  return start(path.join(root, 'BIN', 'dozurav'), ['-debug'], { env: { ...process.env, VELK_INI: clientIni }, cwd: root },
    `client-${children.length}.log`);
}

const statusNow = () => page.evaluate(async () => (await fetch('xstatus_svc', { cache: 'no-store' })).json());
const logText = () => readFileSync(path.join(root, 'BIN', 'qrvsf_log.txt'), 'utf8');
const inboxRequests = () => (readFileSync(path.join(root, `contentsim-${children.indexOf(sim.child)}.log`), 'utf8')
  .match(/\/pub\/inbox\.aspx/g) || []).length;

before(async () => {
  failed = true;
  for (const file of [CLIENT, SIMULATOR, SAMPLE_AUDIO]) assert.ok(existsSync(file), `${file} is built`);
  root = mkdtempSync(path.join(tmpdir(), 'doz-operator-'));
  contentDir = path.join(root, 'network-content');
  mkdirSync(contentDir);
  for (const [name, seconds] of SAMPLES) execFileSync(SAMPLE_AUDIO, ['--seconds', String(seconds), path.join(contentDir, name)]);
  writeDescription(SAMPLES);
  simPort = await freePort();
  sim = await startSimulator(['--unregistered', SERIAL]);

  // The client's own tree; networks.xml names the simulator, no account yet.
  mkdirSync(path.join(root, 'BIN'));
  copyFileSync(CLIENT, path.join(root, 'BIN', 'dozurav'));
  chmodSync(path.join(root, 'BIN', 'dozurav'), 0o755);
  const www = path.join(root, 'WWW');
  cpSync(path.join(BUILD, 'WWW'), www, { recursive: true,
    filter: (src) => !/(accounts|networks)(\.bu)?\.xml$|_dump_|^removed\.txt|^account_health\.txt/.test(path.basename(src)) });
  mkdirSync(path.join(root, 'DATA'));
  writeFileSync(path.join(www, 'networks.xml'),
    '<?xml version="1.0" encoding="utf-8"?>\r\n<xml>\r\n    <networks>\r\n'
    + `        <network id="01">\r\n            <id>01</id>\r\n            <name>${NETWORK}</name>\r\n`
    + `            <site>127.0.0.1:${simPort}</site>\r\n            <backupSite>127.0.0.1:${simPort}</backupSite>\r\n`
    + '        </network>\r\n    </networks>\r\n</xml>\r\n');
  consolePort = await freePort();
  consoleUrl = `http://127.0.0.1:${consolePort}`;
  clientIni = path.join(root, 'VELK.INI');
  // A pass every 30 minutes: nothing below may wait for one.
  writeFileSync(clientIni, ['[velk]', `baseport=${consolePort}`, 'inbox_freq=30',
    `log_path=${path.join(root, 'BIN', 'qrvsf_log.txt')}`, `final_file_path=${path.join(root, 'DATA')}/`,
    'nulligate_encryption=true', 'min_free_mb=0', ''].join('\r\n'));
  client = startClient();
  await waitFor('the console', () => accepts(consolePort), { timeoutMs: 20000 });

  shots = artifactDir(BUILD, 'operator');
  browser = await launchBrowser();
  errors = watchErrors(browser.context);
  page = await browser.context.newPage();
  page.on('dialog', (dialog) => dialog.accept());
  failed = false;
});

after(async () => {
  await browser?.close();
  for (const child of children.reverse()) await stop(child);
  if (root && !failed) rmSync(root, { recursive: true, force: true });
  else if (root) console.log(`kept the client's files for inspection: ${root}`);
});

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
const health = () => page.textContent('#accounts td.health');
function forgiveRefusedConnections() {
  const kept = errors.errors.filter((e) => !/net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|CONNECTION_CLOSED|SOCKET_NOT_CONNECTED|EMPTY_RESPONSE)/.test(e));
  errors.errors.splice(0, errors.errors.length, ...kept);
}
const held = (dir) => SAMPLES.every(([name]) => existsSync(path.join(dir, name)));

test("the operator's second week", async (t) => {
  await step(t, "a new account's first files arrive without a press of \"Download now\"", async () => {
    await page.goto(`${consoleUrl}/#accounts`);
    await page.waitForSelector('#add-account');
    await page.fill('#serialAdd', SERIAL);
    await page.fill('#codeAdd', CODE);
    await page.click('#lookup');
    await waitFor('the network name', async () => (await page.inputValue('#networkAdd')) === NETWORK);
    await page.click('#add');
    await page.waitForSelector('#account-status .notice.success', { timeout: 60000 });
    assert.match(await page.textContent('#account-status .notice.success'),
      /You will now automatically receive content intended for this account\. Its first download starts now: its progress shows below\.$/);
    await waitFor('the files in DATA/', () => held(path.join(root, 'DATA')), { timeoutMs: 30000 });
    await waitFor('the account up to date', async () => /Up to date/.test(await health()), { timeoutMs: 15000 });
    assert.doesNotMatch(logText(), /Forced inbox download/, 'nobody pressed "Download now"');
    assert.match(logText(), new RegExp(`Checking account QRVP-${SERIAL} now, as the console asked\\.`));
    await shot('01 accounts, new account up to date');
  });

  await step(t, 'a folder change fills the new folder without waiting for the pass, and says what stays in the old one', async () => {
    const old = `${path.join(root, 'DATA')}/`;
    const moved = path.join(root, 'studio-b');
    mkdirSync(moved);
    await page.fill('#accounts .path', moved);
    await page.click('#accounts .set-path');
    await page.waitForSelector('#account-status .notice.success');
    assert.equal(await page.textContent('#account-status .notice.success'),
      `The content folder of QRVP-${SERIAL} is now ${moved}/. Its content is fetched into it now. The copies in the old `
      + `folder ${old} stay there as they are: the client no longer adds to them, revokes or expires them, so remove `
      + 'them once nothing plays from there.');
    // Checked under a minute ago: the row says when the check starts.
    await waitFor('the check announced or under way', async () => /Check asked for|Checking|Downloading|Up to date/.test(await health()));
    await shot('02 accounts, folder changed');
    await waitFor('the files in the new folder', () => held(moved), { timeoutMs: CHECK_TIMEOUT_MS, intervalMs: 500 });
    assert.ok(held(path.join(root, 'DATA')), 'the old copies stay');
    await waitFor('the account up to date', async () => /Up to date/.test(await health()), { timeoutMs: 15000 });
  });

  await step(t, '"Check now" checks one account', async () => {
    const before = inboxRequests();
    await page.click('#accounts .check-now');
    await page.waitForSelector('#account-status .notice.success');
    assert.match(await page.textContent('#account-status .notice.success'), new RegExp(`^QRVP-${SERIAL} is checked now`));
    await waitFor('a new inbox request', () => inboxRequests() > before, { timeoutMs: CHECK_TIMEOUT_MS, intervalMs: 500 });
  });

  await step(t, 'a port another program holds is refused with its cause, and the page stays', async () => {
    const holder = net.createServer();
    await new Promise((resolve, reject) => { holder.on('error', reject); holder.listen(0, '0.0.0.0', resolve); });
    const busy = holder.address().port;
    try {
      await page.goto(`${consoleUrl}/#settings`);
      await page.waitForSelector('#settings-form');
      await page.fill('#baseport', String(busy));
      await page.click('#save');
      await page.waitForSelector('#settings-status .notice.error');
      assert.equal(await page.textContent('#settings-status li[data-key="baseport"]'),
        `Console port ${busy} is used by another program: the console stays on port ${consolePort}. Choose another port.`);
      assert.equal(await page.inputValue('#baseport'), String(consolePort));
      await new Promise((resolve) => setTimeout(resolve, 2500));
      assert.equal(page.url(), `${consoleUrl}/#settings`);
      assert.equal(await page.$('.port-change'), null);
      assert.ok(await accepts(consolePort), 'the console still listens on its port');
      assert.match(readFileSync(clientIni, 'utf8'), new RegExp(`baseport=${consolePort}\r?\n`));
      await shot('03 settings, busy port refused');
      // The page shows the settings the station lacked words for.
      const rows = Object.fromEntries(await page.$$eval('#settings-values tr', (trs) => trs.map((r) => [r.cells[0].textContent, r.cells[1].textContent])));
      assert.equal(rows['Downloads at once (parallel_downloads)'], '1');
      assert.match(rows['Console password'], /^not set: other machines are refused/);
    } finally {
      holder.close();
    }
  });

  await step(t, 'an account whose downloads fail stays failing across a restart, on the Accounts and Content pages and in /healthz', async () => {
    // A new file the server cannot send (500): the inbox is read, the download fails.
    execFileSync(SAMPLE_AUDIO, ['--seconds', '5', path.join(contentDir, 'late.mp3')]);
    writeDescription([...SAMPLES, ['late.mp3', 5]]);
    await stop(sim.child);
    sim = await startSimulator(['--account', SERIAL, '--fault', 'getfile:status=500']);
    await page.goto(`${consoleUrl}/#accounts`);
    await page.waitForSelector('#accounts .check-now');
    await page.click('#accounts .check-now');
    await waitFor('the account failing', async () => /Failing since/.test(await health()), { timeoutMs: CHECK_TIMEOUT_MS, intervalMs: 500 });
    const failingBefore = (await statusNow()).accounts[0];
    assert.equal(failingBefore.cause.kind, 'server_fault');
    // Restarted at once: the new run's first pass leaves the account (checked
    // under a minute ago) for its check a little later; until then the page
    // must not call it up to date.
    await stop(client.child);
    forgiveRefusedConnections();
    client = startClient();
    await waitFor('the console again', () => accepts(consolePort), { timeoutMs: 20000 });
    // A fresh page: nothing it shows comes from the run before.
    await page.reload();
    await page.waitForSelector('#accounts td.health');
    await waitFor('the state kept from before the restart', async () => /As it stood before the service restarted/.test(await health()));
    const text = await health();
    assert.match(text, /^Failing since /, text);
    assert.match(text, /Check asked for: QRVP-100200300 was checked less than a minute ago, so it starts at \d\d:\d\d:\d\d/);
    const st = await statusNow();
    assert.equal(st.accounts[0].restored, true);
    assert.equal(st.accounts[0].failing_since, failingBefore.failing_since);
    assert.equal(await page.isVisible('#banner'), true);
    const probe = await page.evaluate(async () => {
      const r = await fetch('/healthz', { cache: 'no-store' });
      return { status: r.status, body: await r.text() };
    });
    assert.equal(probe.status, 503, probe.body);
    assert.match(probe.body, /failing/);
    // The browser reports the probe's 503 as a failed load; it is the answer asked for.
    errors.errors.splice(0, errors.errors.length, ...errors.errors.filter((e) => !/status of 503/.test(e)));
    await shot('04 accounts, failing after a restart');
    // The Content page too: the line at the top and the banner say it fails.
    await page.goto(`${consoleUrl}/#content`);
    await waitFor('the summary counting the failing account', async () =>
      /1 failing/.test(await page.textContent('#summary .part.accounts').catch(() => '')));
    assert.equal(await page.isVisible('#banner'), true);
    await shot('05 content, failing after a restart');
    forgiveRefusedConnections();
  });
});
