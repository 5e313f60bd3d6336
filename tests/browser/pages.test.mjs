// The console pages in Chromium against a stand-in server that answers in
// the handlers' layouts: what each page sends, and how it shows answers the
// real client rarely gives (error blocks with advice, hostile names,
// failures, a port change, a refused port, a lost service, every state in
// the light and the dark theme). Screenshots of the themes at 1280 and
// 390 px are left under <build>/browser-artifacts/pages/.
//   node pages.test.mjs [--www DIR]
import { test, describe, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, watchErrors, waitFor, tableTexts, artifactDir } from './lib.mjs';
import { FixtureConsole, xml, json, elements, xmlEscape } from './fixture-console.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const wwwArg = process.argv.indexOf('--www');
const WWW = wwwArg > 0 ? process.argv[wwwArg + 1] : path.join(HERE, '..', '..', 'www');
// Beside the build's WWW/ when the test runs from a build, else in /tmp.
const SHOTS_BUILD = existsSync(path.join(WWW, '..', 'CMakeCache.txt')) ? path.join(WWW, '..') : tmpdir();

const AUDIO = ['*.mp2', '*.mp3', '*.wav', '*.wma', '*.aiff', '*.m4a', '*.mp4', '*.m4p', '*.aac', '*.mid'];
const HOSTILE = '<img src=x onerror="window.injected=1">_(<b>X</b>).mp3';

const ACCOUNT = { network: 'Demo Network', serial: 'QRVP-100200300', server1: '127.0.0.1:9001',
  server2: '127.0.0.1:9002', code: '01DEMO', contentpath: '/srv/audio/', registrationdate: '12-06-2026 09:05:07\t',
  lastdownload: 'never', lastfilecount: 'n/a', nextdownload: 'n/a' };

function accountList(accounts, block) {
  return xml('    <accounts>\r\n    <defaultpath>/srv/audio/</defaultpath>' +
    accounts.map((a) => `        <account>\r\n${elements(a)}        </account>\r\n`).join('') +
    '    </accounts>\r\n' +
    (block ? `    <${block.kind}>\r\n\t\t<type>${block.type}</type>\r\n\t\t<json>${xmlEscape(block.json)}</json>\r\n\t  </${block.kind}>\r\n` : ''));
}

const REDIRECT = xml('<redirect><location>xmlout_cgi?filterIndex=0&amp;' +
  AUDIO.map((f) => `filter=${f}`).join('&amp;') + '&amp;sort=title&amp;order=up</location></redirect>');

const FILES = [
  { title: 'Morning Promo', fname: 'morning_promo_(DEMO0001).mp3', isci: 'DEMO0001', size: '117',
    secs: '30', icon: 'audio.gif', due: '12-06-2026 09:00:00', expire: '01-05-2027 09:00:00',
    network: 'Demo Network', downloadtime: '12-06-2026 09:05:07', key: '100200300',
    networktitle: 'Morning Show Promo', bytes: '119808', state: 'active' },
  { title: 'Spot & Jingle', fname: 'spot & jingle #2.mp3', size: '50', icon: 'audio.gif',
    due: '12-06-2026 09:00:00', expire: '01-05-2027 09:00:00', network: 'No Network',
    downloadtime: '01-01-1970 00:00:00', key: '100200300s', networkisci: 'SPOT0002', bytes: '51200', state: 'expiring' },
  { title: HOSTILE, fname: HOSTILE, isci: '<b>X</b>', size: '1', icon: 'audio.gif', due: '', expire: '',
    network: 'No Network', downloadtime: '', key: '100200300', bytes: '1024', state: 'unknown' },
  { title: 'Later', fname: 'later.mp3', size: '2', icon: 'audio.gif', due: '', expire: '', network: 'Demo Network',
    downloadtime: '', key: '100200300', bytes: '2048', state: 'pending' },
  { title: 'Gone', fname: 'gone.mp3', size: '3', icon: 'audio.gif', due: '', expire: '', network: 'Demo Network',
    downloadtime: '', key: '100200300', bytes: '3072', state: 'expired' },
];

// A status as xstatus_svc answers it: one account, healthy unless changed.
const STATUS = { now: 1797000000, version: '1.1.8', started: 1796990000,
  inbox: { state: 'waiting', pass_started: 1796999000, next_pass: 1797001800, interval_seconds: 1800 },
  forced: { state: 'none', requests: 0, requested: null, started: null, finished: null, not_before: null,
    accounts: 0, failed_accounts: 0, new_files: 0 },
  failing: 0,
  accounts: [{ serial: '100200300', network: 'Demo Network', content_path: '/srv/audio/', state: 'up_to_date',
    last_attempt: 1796999000, last_success: 1796999010, failing_since: null, consecutive_failures: 0,
    last_error: '', last_error_time: null, files_pending: 0, files_downloaded: 2, bytes_downloaded: 4000,
    last_pass_seconds: 1.5, payload_bytes: 4000, failed_files: 0, next_try: null }],
  transfers: [], queue: [],
  storage: { floor_bytes: 268435456, folders: [{ path: '/srv/audio/', role: 'content', accounts: ['100200300'],
    free_bytes: 50000000000, size_bytes: 100000000000, level: 'ok' }] } };

function listing(query, files = FILES) {
  const params = new URLSearchParams(query);
  return xml('    <content>\r\n        <options>\r\n' +
    elements({ sort: params.get('sort') === 'icon' ? 'type' : params.get('sort') || 'due',
      order: params.get('order') || 'down', filterIndex: params.get('filterIndex') || '-1' }) +
    '        </options>\r\n        <files>\r\n' +
    files.map((f) => `        <file id="0">\r\n${elements(f)}        </file>\r\n`).join('') +
    '        </files>\r\n    </content>\r\n');
}

const SETTINGS = { version: '1.1.8', delete_files: 'true', overwrite_files: 'true', confirm_files: 'false',
  show_trace: 'false', inbox_freq: '30', numtasks: '4', baseport: '5000', max_sim_files: '32',
  final_file_path: '/srv/audio/', temp_file_path: '/srv/audio/temp/', log_path: '/var/log/qrvsf_log.txt',
  if: '127.0.0.1' };
const RANGES = '    <range key="baseport" min="1" max="65535" unit=""/>\r\n' +
  '    <range key="inbox_freq" min="30" max="10080" unit="minutes"/>\r\n' +
  '    <range key="min_free_mb" min="0" max="1048576" unit="MiB"/>\r\n';
const settingsDoc = (s) => xml(`    <settings>\r\n${elements(s, '        ')}    </settings>\r\n${RANGES}`);

// Missing values must not show up as words.
async function noStrayText() {
  assert.doesNotMatch(await page.textContent('#page'), /null|undefined|NaN/);
}

let browser;
let errors;
let fixture;
let page;

before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
beforeEach(async () => {
  fixture = await new FixtureConsole(WWW).start();
  fixture.handlers.xconnection = () => json('{ "date" : "12-06-2026 09:05:07\t" }');
  fixture.handlers.xstatus = () => json(STATUS);
  errors = watchErrors(browser.context);
  page = await browser.context.newPage();
  page.on('dialog', (dialog) => dialog.accept());
});
afterEach(async () => {
  await page?.close();
  await fixture?.stop();
  errors.check();
});

describe('accounts page', () => {
  test('first visit without accounts opens the accounts page; add, delete, change folder', async () => {
    let accounts = [];
    let makeCount = 0;
    fixture.handlers.xgetnetowrk = (q) => (new URLSearchParams(q).get('netCode') === '01'
      ? json({ valid: '1', networkName: 'Demo Network', passedSerial: '100200300',
        primaryServer: '127.0.0.1:9001', backupServer: '127.0.0.1:9002' })
      : json({ valid: '0' }));
    fixture.handlers.xsetaccountpath = (q) => (new URLSearchParams(q).get('create') === '1'
      ? json({ valid: '1', created: '1', path: '/nowhere/x/',
        msg: '/nowhere/x/ was created and is now the content folder of QRVP-100200300.' })
      : json({ valid: '0', operation: "Change QRVP-100200300's content directory to '$nowhere$x$'.",
        msg: '/nowhere/x/ does not exist.',
        resolution: ['Check the path for a typing mistake.', 'To use a new folder there, choose "Create it".'],
        path: '/nowhere/x/', problem: 'missing' }));
    fixture.handlers.xaccount = (q) => {
      if (q.startsWith('cmd=make')) {
        makeCount += 1;
        if (makeCount === 1) {
          return accountList(accounts, { kind: 'error', type: 404, json: JSON.stringify({ valid: '0',
            operation: "Register a new account with activation code '01DEMO'.",
            msg: 'Registration site not found.',
            resolution: ['Test that your workstation is properly connected to the Internet.',
              "If properly connected, contact Affiliate Relations regarding the registration server '<b>x</b>'."],
            cause: 'cannot connect to 127.0.0.1:9001' }) });
        }
        accounts = [ACCOUNT];
        return accountList(accounts, { kind: 'success', type: 200, json: JSON.stringify({ valid: '1',
          msg: 'You have successfully added a new account (QRVP-100200300) on the Demo Network Network.' }) });
      }
      if (q.startsWith('cmd=delete')) accounts = [];
      return q.startsWith('first=true') && accounts.length ? REDIRECT : accountList(accounts);
    };

    await page.goto(`${fixture.origin}/`);
    await page.waitForSelector('#add-account');
    assert.equal(new URL(page.url()).hash, '#accounts');
    assert.equal(await page.isDisabled('#forceload'), true, 'no download without accounts');
    await noStrayText();

    // The network look-up fills the form from the activation code.
    await page.fill('#serialAdd', '100200300');
    await page.fill('#codeAdd', '01DEMO');
    await page.click('#lookup');
    await waitFor('the network fields', async () => (await page.inputValue('#networkAdd')) === 'Demo Network');
    assert.equal(await page.inputValue('#primaryserverAdd'), '127.0.0.1:9001');
    assert.equal(await page.inputValue('#secondaryserverAdd'), '127.0.0.1:9002');
    assert.match(fixture.queries('xgetnetowrk').at(-1), /^netCode=01&sn=100200300$/);

    // A refused registration: the error block with its advice, as text.
    await page.click('#add');
    await page.waitForSelector('.notice.error .resolution li');
    const sent = new URLSearchParams(fixture.queries('xaccount').at(-1));
    assert.equal(fixture.queries('xaccount').at(-1).split('&')[0], 'cmd=make');
    assert.deepEqual(Object.fromEntries([...sent].slice(1)), { serialAdd: 'QRVP-100200300',
      primaryserverAdd: '127.0.0.1:9001', secondaryserverAdd: '127.0.0.1:9002', codeAdd: '01DEMO',
      networkAdd: 'Demo Network' });
    // No server answered: the cause is said, not an error code no server gave.
    assert.equal(await page.textContent('.notice.error .operation'), "Register a new account with activation code '01DEMO'.");
    assert.equal(await page.textContent('.notice.error .cause'), 'Why: cannot connect to 127.0.0.1:9001.');
    assert.equal(await page.textContent('.notice.error .msg'), 'Registration site not found.');
    assert.deepEqual(await page.$$eval('.notice.error .resolution li', (l) => l.map((x) => x.textContent)), [
      'Test that your workstation is properly connected to the Internet.',
      "If properly connected, contact Affiliate Relations regarding the registration server '<b>x</b>'."]);
    assert.equal(await page.textContent('.notice.error .cause'), 'Why: cannot connect to 127.0.0.1:9001.');
    assert.equal(await page.$('.notice b'), null);
    // What was typed stays for another try.
    assert.deepEqual(await Promise.all(['#serialAdd', '#codeAdd', '#networkAdd', '#primaryserverAdd', '#secondaryserverAdd']
      .map((id) => page.inputValue(id))), ['100200300', '01DEMO', 'Demo Network', '127.0.0.1:9001', '127.0.0.1:9002']);

    // Accepted: the success block and the new row.
    await page.fill('#serialAdd', 'QRVP-100200300');
    await page.fill('#codeAdd', '01DEMO');
    await page.fill('#primaryserverAdd', '127.0.0.1:9001');
    await page.click('#add');
    await page.waitForSelector('.notice.success');
    assert.match(await page.textContent('.notice.success'), /successfully added a new account \(QRVP-100200300\)/);
    assert.equal(new URLSearchParams(fixture.queries('xaccount').at(-1)).get('serialAdd'), 'QRVP-100200300');
    await noStrayText();
    const rows = await tableTexts(page, '#accounts');
    assert.equal(rows.length, 1);
    assert.equal(rows[0][0], 'QRVP-100200300');

    // A folder that does not exist: the reason, the field back on the folder
    // in use, and "Create it", which asks for the folder to be made.
    await page.fill('#accounts .path', '/nowhere/x');
    await page.click('#accounts .set-path');
    await page.waitForSelector('#account-status .notice.error');
    assert.equal(fixture.queries('xsetaccountpath').at(-1), 'path=%2Fnowhere%2Fx&sn=QRVP-100200300');
    assert.equal(await page.textContent('#account-status .msg'), '/nowhere/x/ does not exist.');
    assert.equal(await page.textContent('#account-status .operation'),
      'Change the content folder of QRVP-100200300 to /nowhere/x/');
    assert.equal(await page.inputValue('#accounts .path'), '/srv/audio/');
    await page.click('#account-status button.create-folder');
    await page.waitForSelector('#account-status .notice.success');
    assert.equal(fixture.queries('xsetaccountpath').at(-1), 'path=%2Fnowhere%2Fx&sn=QRVP-100200300&create=1');
    // What becomes of the copies in the old folder is said with it.
    assert.equal(await page.textContent('#account-status .notice.success'),
      '/nowhere/x/ was created and is now the content folder of QRVP-100200300. Its content is fetched into it now. '
      + 'The copies in the old folder /srv/audio/ stay there as they are: the client no longer adds to them, revokes '
      + 'or expires them, so remove them once nothing plays from there.');

    // Delete: the row's values under the row's suffix, command first.
    await page.click('#accounts .delete');
    await page.waitForSelector('#add-account p.empty, p.empty');
    assert.equal(fixture.queries('xaccount').at(-1), 'cmd=delete1&serial1=QRVP-100200300&' +
      'primaryserver1=127.0.0.1%3A9001&secondaryserver1=127.0.0.1%3A9002&code1=01DEMO&network1=Demo%20Network');
  });

  test('an unknown network code leaves the form for the servers by hand', async () => {
    fixture.handlers.xaccount = () => xml('    <accounts>\r\n    </accounts>\r\n');
    fixture.handlers.xgetnetowrk = () => json('{ "valid" : "0" }');
    await page.goto(`${fixture.origin}/#accounts`);
    await page.waitForSelector('#add-account');
    await noStrayText();
    await page.fill('#codeAdd', 'ZZ1');
    await page.click('#lookup');
    await waitFor('the look-up note', async () => /does not know the network of activation code ZZ1/.test(await page.textContent('#lookup-status')));
    assert.equal(await page.inputValue('#primaryserverAdd'), '');
    // Where the addresses come from, in plain words.
    assert.match(await page.textContent('#servers-hint'), /come with the content network's welcome letter/);
    assert.equal(await page.isVisible('#servers-hint'), true);
  });
});

describe('content listing', () => {
  beforeEach(() => {
    fixture.handlers.xaccount = (q) => (q.startsWith('first=true') ? REDIRECT : accountList([ACCOUNT]));
    fixture.handlers.xmlout = (q) => listing(q);
  });

  test('the first visit with accounts opens the audio listing by title; names stay text', async () => {
    await page.goto(`${fixture.origin}/`);
    await page.waitForSelector('table.listing tbody tr');
    const sent = new URLSearchParams(fixture.queries('xmlout').at(-1));
    assert.deepEqual(sent.getAll('filter'), AUDIO);
    assert.equal(sent.get('filterIndex'), '0');
    assert.equal(sent.get('sort'), 'title');
    assert.equal(sent.get('order'), 'up');
    // By title, A to Z as the arrow shows, whatever order the service sent;
    // the network's title and ISCI code where its record has them; a status
    // per file.
    const rows = await tableTexts(page, 'table.listing');
    assert.deepEqual(rows.map((r) => r.slice(1, 6)), [
      [HOSTILE, '<b>X</b>', '1.0 KB', '', 'No record'],
      ['Gone', '', '3.1 KB', '', 'Expired'],
      ['Later', '', '2.0 KB', '', 'Not yet due'],
      ['Morning Show Promo', 'DEMO0001', '120 KB', '0:30', 'On air'],
      ['Spot & Jingle', 'SPOT0002', '51 KB', '', 'Expires within 24 h']]);
    assert.match(await page.textContent('button.sort[data-sort="title"]'), /▲$/);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    await noStrayText();
    assert.equal(await page.$('table.listing b'), null);
    await waitFor('the icons', () => page.$$eval('table.listing img', (imgs) => imgs.every((i) => i.naturalWidth === 16)));
  });

  test('every sort key in both directions, the filters and the search reach the listing', async () => {
    await page.goto(`${fixture.origin}/#content`);
    await page.waitForSelector('table.listing tbody tr');
    const keys = ['title', 'isci', 'size', 'length', 'icon', 'due', 'expire', 'network', 'downloadtime', 'id'];
    for (const key of keys) {
      const before = fixture.queries('xmlout').length;
      await page.selectOption('#sort', key);
      await waitFor(`sort by ${key}`, () => fixture.queries('xmlout').length > before);
      await page.waitForSelector('#order');
      const first = new URLSearchParams(fixture.queries('xmlout').at(-1));
      await page.click('#order');
      await waitFor(`reversed ${key}`, () => fixture.queries('xmlout').length > before + 1);
      const second = new URLSearchParams(fixture.queries('xmlout').at(-1));
      assert.equal(first.get('sort'), key);
      assert.equal(second.get('sort'), key);
      assert.deepEqual(new Set([first.get('order'), second.get('order')]), new Set(['up', 'down']), key);
    }
    // A column heading sorts by its key, a second click reverses it.
    await page.click('button.sort[data-sort="title"]');
    await waitFor('sorted by title', () => /sort=title&order=(up|down)$/.test(fixture.queries('xmlout').at(-1)));
    const order = new URLSearchParams(fixture.queries('xmlout').at(-1)).get('order');
    await page.click('button.sort[data-sort="title"]');
    await waitFor('title reversed', () => new URLSearchParams(fixture.queries('xmlout').at(-1)).get('order') !== order);

    await page.selectOption('#filter', { label: 'MP3' });
    await waitFor('the MP3 filter', () => /filterIndex=1&filter=\*\.mp3&sort/.test(fixture.queries('xmlout').at(-1)));
    await page.selectOption('#filter', { label: 'All files' });
    await waitFor('no filter', () => !/filter=/.test(fixture.queries('xmlout').at(-1)));
    await page.fill('#search', 'promo');
    await page.press('#search', 'Enter');
    await waitFor('the search', () => /contains=promo$/.test(fixture.queries('xmlout').at(-1)));
  });

  test('play loads the file from the account content address', async () => {
    await page.goto(`${fixture.origin}/#content`);
    await page.waitForSelector('table.listing tbody tr');
    await page.click('table.listing tbody tr:has-text("Spot & Jingle") button.play');
    const src = await page.getAttribute('#player', 'src');
    assert.equal(src, 'content/100200300s/spot%20%26%20jingle%20%232.mp3');
    await waitFor('the audio request', () => fixture.queries('content').length > 0);
    assert.equal(fixture.queries('content')[0], '/content/100200300s/spot%20%26%20jingle%20%232.mp3');
  });

  test('recently removed: newest first as the status lists them, names as text; then the empty state', async () => {
    const removed = [
      { time: STATUS.now - 60, account: '100200300', network: 'Demo Network', file: HOSTILE, why: 'revoked' },
      { time: STATUS.now - 3600, account: '100200300', network: '<i>Net</i> B', file: 'Net B/spot.mp3', why: 'expired' },
      { time: STATUS.now - 2 * 86400, account: '400500600', network: 'Demo Network', file: 'promo.mp3', why: 'replaced' },
    ];
    fixture.handlers.xstatus = () => json({ ...STATUS, removed });
    await page.goto(`${fixture.origin}/#content`);
    await page.waitForSelector('#removed-files tbody tr');
    const rows = await tableTexts(page, '#removed-files');
    assert.deepEqual(rows.map((r) => r.slice(1)), [
      ['QRVP-100200300', 'Demo Network', HOSTILE, 'Revoked'],
      ['QRVP-100200300', '<i>Net</i> B', 'Net B/spot.mp3', 'Expired'],
      ['QRVP-400500600', 'Demo Network', 'promo.mp3', 'Replaced by a newer revision']]);
    assert.deepEqual(rows.map((r) => r[0].replace(/^\d{4}-\d\d-\d\d \d\d:\d\d/, '')),
      ['1 minute ago', '1 hour ago', '2 days ago']);
    assert.equal(await page.$('#removed-files b, #removed-files i, #removed-files img'), null);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    // The listing above is the files', not these.
    assert.equal((await tableTexts(page, 'table.listing')).length, FILES.length);
    await noStrayText();

    // The section follows the status as it is read again.
    fixture.handlers.xstatus = () => json({ ...STATUS, removed: [] });
    await waitFor('the empty state', async () =>
      (await page.textContent('#removed').catch(() => '')) === 'No file has left the air yet.', { timeoutMs: 15000 });
    assert.equal(await page.$('#removed-files'), null);
  });

  test('pages: the page asks for one page at a time, moves between them, sends the search, shows the total', async () => {
    // 250 files in the service's order; the stand-in searches titles and
    // cuts the page as the service does.
    const all = Array.from({ length: 250 }, (_, i) => ({ ...FILES[3], title: `Spot ${i + 1}`,
      fname: `spot_${i + 1}.mp3`, networktitle: `Spot ${i + 1}` }));
    fixture.handlers.xmlout = (q) => {
      const p = new URLSearchParams(q);
      const phrase = (p.get('contains') || '').toLowerCase();
      const hits = all.filter((f) => f.title.toLowerCase().includes(phrase));
      const offset = Number(p.get('offset'));
      const body = listing(q, hits.slice(offset, offset + Number(p.get('count'))));
      return { ...body, body: body.body.replace('    </content>', `        <total>${hits.length}</total>\r\n    </content>`) };
    };
    const titles = async () => (await tableTexts(page, 'table.listing')).map((r) => r[1]);
    const sent = () => new URLSearchParams(fixture.queries('xmlout').at(-1));
    await page.goto(`${fixture.origin}/#content`);
    await page.waitForSelector('table.listing tbody tr');
    assert.equal(sent().get('count'), '100');
    assert.equal(sent().get('offset'), '0');
    assert.equal((await titles()).length, 100);
    // The service's order stays: the page does not sort a page again.
    assert.deepEqual((await titles()).slice(0, 3), ['Spot 1', 'Spot 2', 'Spot 3']);
    assert.equal(await page.textContent('#content-files p.summary'), '250 files');
    assert.equal(await page.textContent('.content-pager .range'), 'Files 1–100 of 250 · page 1 of 3');
    assert.equal(await page.isDisabled('.content-pager .previous-page'), true);

    await page.click('.content-pager .next-page');
    await waitFor('the second page', async () => (await titles().catch(() => []))[0] === 'Spot 101');
    assert.equal(sent().get('offset'), '100');
    assert.match(await page.evaluate(() => window.location.hash), /offset=100/);
    await page.click('.content-pager .last-page');
    await waitFor('the last page', async () => (await titles().catch(() => [])).length === 50);
    assert.equal(sent().get('offset'), '200');
    assert.equal(await page.textContent('.content-pager .range'), 'Files 201–250 of 250 · page 3 of 3');
    assert.equal(await page.isDisabled('.content-pager .next-page'), true);
    await page.click('.content-pager .previous-page');
    await waitFor('back one page', async () => (await titles().catch(() => []))[0] === 'Spot 101');

    // The search goes to the service and starts at the first page.
    await page.fill('#search', 'SPOT 12');
    await page.press('#search', 'Enter');
    await waitFor('the search', async () => (await titles().catch(() => [])).length === 11);
    assert.equal(sent().get('contains'), 'SPOT 12');
    assert.equal(sent().get('offset'), '0');
    assert.equal(await page.$('.content-pager'), null);
    assert.equal(await page.textContent('#content-files p.summary'), '11 files');

    // A page past the end (files went away): a way back, not an empty table.
    await page.goto(`${fixture.origin}/#content?offset=300&sort=title&order=up`);
    await page.waitForSelector('#content-files p.past-end');
    await page.click('#content-files p.past-end a');
    await waitFor('the last page', async () => (await titles().catch(() => [])).length === 50);
    await noStrayText();
  });

  test('the listing follows the content without a reload: read again when the status shows another version; a pass in progress; what is on the way', async () => {
    // The stand-in's listing and its version, changed as a pass would change them.
    let files = FILES.slice(0, 2);
    let version = '7-aaaa';
    let status = { ...STATUS, content_version: version };
    fixture.handlers.xstatus = () => json(status);
    fixture.handlers.xmlout = (q) => {
      const body = listing(q, files);
      return { ...body, body: body.body.replace('    </content>',
        `        <total>${files.length}</total>\r\n        <version>${version}</version>\r\n${files.length ? '' : '        <held>0</held>\r\n'}    </content>`) };
    };
    const titles = async () => (await tableTexts(page, 'table.listing').catch(() => [])).map((r) => r[1]);
    await page.goto(`${fixture.origin}/#content?filterIndex=5`);
    await page.waitForSelector('table.listing tbody tr');
    await page.evaluate(() => { window.notReloaded = true; });
    const asked = fixture.queries('xmlout').length;
    // Statuses with the same version ask for nothing.
    await waitFor('two more statuses', () => fixture.queries('xstatus').length >= 3, { timeoutMs: 10000 });
    assert.equal(fixture.queries('xmlout').length, asked);
    assert.equal(await page.isHidden('#pass-status'), true);

    // A pass: downloading one file, another queued behind it.
    status = { ...status, inbox: { ...STATUS.inbox, state: 'passing', next_pass: null },
      accounts: [{ ...STATUS.accounts[0], state: 'downloading' }],
      transfers: [{ account: '100200300', file: 'long_feature.mp3', server: '127.0.0.1:9001', started: STATUS.now,
        bytes: 450000, total: 1000000, bytes_per_second: 250000, seconds_left: 2, stalled: false, idle_seconds: 0 }],
      queue: [{ account: '100200300', file: 'long_feature.mp3', size: 1000000 }, { account: '100200300', file: 'next.mp3', size: 5000 }] };
    await waitFor('the pass shown', async () => !(await page.isHidden('#pass-status')), { timeoutMs: 10000 });
    assert.equal(await page.textContent('#pass-status'),
      'Checking for new content: QRVP-100200300 · 1 more file to comeDownloading long_feature.mp3 for QRVP-100200300: 45 %, 250 KB/s');
    assert.match(await page.textContent('#summary'), /2 files waiting · .* · checking for content now$/);

    // The pass ends: a spot revoked, one delivered; the version moves.
    files = [FILES[1], FILES[3]];
    version = '9-bbbb';
    status = { ...STATUS, content_version: version };
    await waitFor('the revoked spot gone and the new one listed', async () =>
      JSON.stringify(await titles()) === JSON.stringify(['Spot & Jingle', 'Later']), { timeoutMs: 10000 });
    assert.equal(await page.isHidden('#pass-status'), true);
    assert.equal(await page.evaluate(() => window.notReloaded), true);

    // Nothing held, three files on the way for want of space: said so.
    files = [];
    version = '10-cccc';
    status = { ...STATUS, content_version: version,
      accounts: [{ ...STATUS.accounts[0], state: 'failing', files_pending: 3, last_error: 'spot.mp3: not enough free disk space',
        cause: { kind: 'disk_full', server: null } }] };
    await waitFor('the empty state', async () => (await page.textContent('#content-files').catch(() => '')).includes('No file has arrived yet'), { timeoutMs: 10000 });
    assert.equal(await page.textContent('#content-files p.empty'),
      "No file has arrived yet: 3 files wait for free space on the content folder's disk.");
    status = { ...status, accounts: [{ ...STATUS.accounts[0] }] };
    await waitFor('no content', async () => (await page.textContent('#content-files p.empty')) === 'No content has been delivered yet.', { timeoutMs: 10000 });
    assert.equal(await page.evaluate(() => window.notReloaded), true);
  });

  test('an answer that is not a document shows an error, not a broken page', async () => {
    fixture.handlers.xmlout = () => ({ type: 'text/html', body: '<HTML>\n<BODY>\n<H1>Invalid Request</H1>' });
    await page.goto(`${fixture.origin}/#content`);
    await page.waitForSelector('#content-files .notice.error');
  });
});

describe('settings page', () => {
  test('saving sends the editable values and shows the stored ones', async () => {
    let stored = { ...SETTINGS };
    fixture.handlers.xconfig = (q) => {
      const p = new URLSearchParams(q);
      if (p.get('cmd') === 'set') {
        const freq = Number(p.get('inbox_freq'));
        stored = { ...stored, show_trace: p.get('showTrace') === 'on' ? 'true' : 'false',
          inbox_freq: freq >= 30 ? String(freq) : stored.inbox_freq, final_file_path: p.get('final_file_path') };
        if (freq < 30) {
          return xml(`    <settings>\r\n${elements(stored, '        ')}        </settings>\r\n${RANGES}` +
            `    <refused key="inbox_freq">Inbox frequency must be a whole number from 30 to 10080 minutes; ${freq} is too small.</refused>\r\n`);
        }
      }
      return settingsDoc(stored);
    };
    await page.goto(`${fixture.origin}/#settings`);
    await page.waitForSelector('#settings-form');
    assert.equal(await page.inputValue('#inbox_freq'), '30');
    assert.deepEqual((await tableTexts(page, '#settings-values'))[0], ['Version', '1.1.8']);
    await page.fill('#inbox_freq', '5');
    await page.check('#showTrace');
    await page.fill('#final_file_path', '/srv/audio & more/');
    await page.click('#save');
    // Refused with the reason, never shown as saved; the rest is saved.
    await page.waitForSelector('#settings-status .notice.error');
    assert.equal(fixture.queries('xconfig').at(-1),
      'cmd=set&showTrace=on&inbox_freq=5&final_file_path=%2Fsrv%2Faudio%20%26%20more%2F&port=5000');
    assert.equal(await page.textContent('#settings-status li[data-key="inbox_freq"]'),
      'Inbox frequency must be a whole number from 30 to 10080 minutes; 5 is too small.');
    assert.equal(await page.inputValue('#inbox_freq'), '30');
    assert.equal(await page.isChecked('#showTrace'), true);
    assert.equal(await page.getAttribute('#inbox_freq', 'min'), '30');
    assert.match(await page.textContent('#inbox_freq-hint'), /From 30 to 10080 minutes\.$/);
    await page.fill('#inbox_freq', '60');
    await page.click('#save');
    await page.waitForSelector('#settings-status .notice.success');
    assert.equal(await page.inputValue('#inbox_freq'), '60');
  });

  test('a new port follows the port-change page to the console on that port', async () => {
    const moved = await new FixtureConsole(WWW).start();
    try {
      moved.handlers.xconnection = fixture.handlers.xconnection;
      moved.handlers.xstatus = fixture.handlers.xstatus;
      moved.handlers.xconfig = () => settingsDoc({ ...SETTINGS, baseport: String(moved.port) });
      fixture.handlers.xconfig = (q) => (q.includes('basePortChanged=true')
        ? { type: 'text/html', body: `<html><head><script>function redir(){ window.location = "http://127.0.0.1:${moved.port}/xconfig_cgi?cmd=get"; }</script></head>` +
            '<body style="background-color:#003366; color:white;"><script>setTimeout( \'redir()\', 2000);</script>' +
            'Server is changing ports...<div style="position: absolute; right: 0; top: 0;"><img src="images/mozilla_blu.gif" alt=""></div></body></html>' }
        : settingsDoc(SETTINGS));
      await page.goto(`${fixture.origin}/#settings`);
      await page.waitForSelector('#settings-form');
      await page.fill('#baseport', String(moved.port));
      await page.click('#save');
      await page.waitForSelector('.port-change');
      // The page's words, not its script.
      assert.match(await page.textContent('.port-change'), /^Server is changing ports\.\.\.The console moves to /);
      assert.doesNotMatch(await page.textContent('.port-change'), /setTimeout|redir/);
      await waitFor('the corner image', () => page.$eval('.port-change img', (i) => i.naturalWidth === 48));
      assert.match(fixture.queries('xconfig').at(-1), new RegExp(`port=${moved.port}&basePortChanged=true$`));
      await page.waitForURL(`${moved.origin}/#settings`, { timeout: 10000 });
      await waitFor('the settings on the new port', async () =>
        (await page.inputValue('#baseport').catch(() => '')) === String(moved.port));
    } finally {
      // The page keeps polling the console it is on: closed first, it cannot
      // meet that console gone.
      await page.close();
      page = undefined;
      await moved.stop();
    }
  });
});

describe('log page', () => {
  test('pages of entries, continuation lines under their line, messages as text, filters sent; purge', async () => {
    let purged = false;
    const entry = (line, level, message, more = []) => ({ line, time: 1796999000 + line, date: '12-06-2026 09:05:07',
      level, message, more });
    fixture.handlers.xconfig = () => settingsDoc(SETTINGS);
    fixture.handlers.xlogs = () => xml('    <log>\r\n    </log>\r\n');
    fixture.handlers.xlogview = (q) => {
      const p = new URLSearchParams(q);
      const offset = Number(p.get('offset') || 0);
      if (purged) return json({ readable: true, entries_in_log: 1, matched: 1, offset: 0, count: 200,
        entries: [entry(1, 1, 'Log file purged.')] });
      if (p.get('text') === 'nothing') return json({ readable: true, entries_in_log: 450, matched: 0, offset, count: 200, entries: [] });
      return json({ readable: true, entries_in_log: 450, matched: 450, offset, count: 200,
        entries: offset === 0
          ? [entry(450, 9, 'Registered new account <QRVP-1>.'), entry(449, 3, 'Failed & gone'),
            entry(448, 1, 'VELK Client Version 1.1.8 started.', ['Binary directory: /opt/BIN/', 'WWW directory: /opt/WWW/'])]
          : [entry(250, 2, 'Careful')] });
    };
    await page.goto(`${fixture.origin}/#log`);
    await page.waitForSelector('#log tbody tr');
    const rows = await page.$$eval('#log tbody tr', (trs) => trs.map((tr) =>
      [tr.cells[1].textContent, tr.cells[2].textContent, [...tr.cells[2].querySelectorAll('.more')].length, getComputedStyle(tr).backgroundColor]));
    assert.deepEqual(rows, [
      ['Configuration', 'Registered new account <QRVP-1>.', 0, 'rgb(227, 241, 227)'],
      ['Error', 'Failed & gone', 0, 'rgb(253, 227, 220)'],
      ['Information', 'VELK Client Version 1.1.8 started.Binary directory: /opt/BIN/WWW directory: /opt/WWW/', 2, 'rgba(0, 0, 0, 0)']]);
    assert.match(await page.textContent('#log tbody tr:first-child td.date'), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.equal(fixture.queries('xlogview').at(-1), 'count=200&offset=0');
    assert.match(await page.textContent('.pager .summary'), /^Entries 1–3 of 450$/);

    // Older: the next page.
    await page.click('.pager .older');
    await waitFor('the older page', async () => (await tableTexts(page, '#log').catch(() => [])).some((r) => r[2] === 'Careful'));
    assert.equal(fixture.queries('xlogview').at(-1), 'count=200&offset=200');

    // Errors and warnings with a text and an account.
    await page.goto(`${fixture.origin}/#log`);
    await page.waitForSelector('#log tbody tr');
    for (const box of await page.$$('#log-filter input[name="level"]')) {
      if (['2', '3'].includes(await box.getAttribute('value'))) await box.check();
      else await box.uncheck();
    }
    await page.fill('#log-text', 'nothing');
    await page.fill('#log-account', 'QRVP-100200300');
    await page.click('#apply-filter');
    await page.waitForSelector('text=No entry matches this filter.');
    assert.equal(fixture.queries('xlogview').at(-1), 'count=200&offset=0&levels=32x&text=nothing&account=QRVP-100200300');
    await noStrayText();

    await page.click('#clear-filter');
    await page.waitForSelector('#log tbody tr');
    purged = true;
    await page.click('#purge');
    await waitFor('the purge', () => fixture.queries('xlogs').includes('purge=true'));
    await page.waitForSelector('#log-status .notice.success');
    assert.deepEqual((await tableTexts(page, '#log')).map((r) => r[2]), ['Log file purged.']);
  });
});

describe('status', () => {
  test('the banner names a store that could not be read, its copy and what to do, as text', async () => {
    const held = { ...STATUS, unreadable_stores: [{ file: 'accounts.xml', path: '/opt/QRV/WWW/accounts.xml',
      cause: 'it holds no <b>accounts</b> list', copy: '/opt/QRV/WWW/accounts.xml.unreadable-20261206090507',
      since: 1796999000, advice: 'Restore it and restart the service.' }] };
    fixture.handlers.xstatus = () => json(held);
    fixture.handlers.xaccount = () => accountList([ACCOUNT]);
    await page.goto(`${fixture.origin}/#accounts`);
    await page.waitForSelector('#banner:not([hidden])');
    assert.equal(await page.textContent('#banner'),
      'A store file could not be read:accounts.xml could not be read at start: it holds no <b>accounts</b> list. ' +
      'A copy is kept as /opt/QRV/WWW/accounts.xml.unreadable-20261206090507. Restore it and restart the service.');
    assert.equal(await page.$('#banner b'), null);
    fixture.handlers.xstatus = () => json(STATUS);
    await page.waitForSelector('#banner[hidden]', { state: 'attached' });
  });

  test('the banner names a failing account and its error as text; nothing is polled while the tab is hidden', async () => {
    const failing = { ...STATUS, failing: 1, accounts: [{ ...STATUS.accounts[0], state: 'failing',
      failing_since: 1796990000, consecutive_failures: 3, last_error: 'server <b>x</b> answered 500',
      failed_files: 2, next_try: 1797000300 }],
    storage: { floor_bytes: 268435456, folders: [{ path: '/srv/audio/', role: 'content', accounts: ['100200300'],
      free_bytes: 400000000, size_bytes: 100000000000, level: 'low' }] } };
    fixture.handlers.xstatus = () => json(failing);
    fixture.handlers.xaccount = () => accountList([ACCOUNT]);
    await page.goto(`${fixture.origin}/#accounts`);
    await page.waitForSelector('#banner:not([hidden])');
    assert.match(await page.textContent('#banner'),
      /^An account is failing:QRVP-100200300 \(Demo Network\): server <b>x<\/b> answered 500: 2 files waiting, since \d{4}-\d\d-\d\d \d\d:\d\d \(2 hours ago\); next try \d\d:\d\d \(in 5 minutes\)\. The Log page has the details\.Accounts$/);
    assert.equal(await page.$('#banner b'), null);
    await waitFor('the account red', async () => /Failing since/.test(await page.textContent('#accounts td.health')));
    assert.match(await page.textContent('#accounts td.health'), /3 failed attempts in a row/);
    // When it is tried again, in the browser's local time, beside the state.
    const nextTry = await page.evaluate(() => {
      const d = new Date(1797000300 * 1000);
      return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
    });
    assert.equal(await page.textContent('#accounts td.health .next-try'), `next try ${nextTry} (in 5 minutes)`);
    assert.match(await page.textContent('#accounts td.health'),
      new RegExp(`^Failing since .*server <b>x</b> answered 500: 2 files waitingnext try ${nextTry} \\(in 5 minutes\\)2 files could not be fetched last time`));
    assert.deepEqual(await page.$$eval('#storage tbody td', (cells) => cells.map((c) => c.textContent)),
      ['/srv/audio/', 'Content of QRVP-100200300; partial downloads in its TEMP/', '400 MB of 100 GB', 'Space is low']);
    await noStrayText();

    // Hidden: no request for 9 s (the beat is 4 s); shown again: at once.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    const before = fixture.queries('xstatus').length;
    await new Promise((resolve) => setTimeout(resolve, 9000));
    assert.equal(fixture.queries('xstatus').length, before);
    fixture.handlers.xstatus = () => json(STATUS);
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.waitForSelector('#banner[hidden]', { state: 'attached' });
    assert.ok(fixture.queries('xstatus').length > before);
    await waitFor('the account well again', async () => !/Failing/.test(await page.textContent('#accounts td.health')));
    assert.equal(await page.$('#accounts td.health .next-try'), null);
  });
});

describe('summary line', () => {
  test('every page names the station and sums up its accounts, waiting files, free space and next pass', async () => {
    let status = { ...STATUS, host: 'radio-one', accounts: [
      STATUS.accounts[0],
      { ...STATUS.accounts[0], serial: '400500600', state: 'failing', files_pending: 2, last_error: 'cannot connect to 127.0.0.1:9001',
        cause: { kind: 'unreachable', server: '127.0.0.1:9001' } },
      { ...STATUS.accounts[0], serial: '700800900', state: 'never_run' }] };
    fixture.handlers.xstatus = () => json(status);
    fixture.handlers.xaccount = () => accountList([ACCOUNT]);
    fixture.handlers.xconfig = () => settingsDoc(SETTINGS);
    fixture.handlers.xlogview = () => json({ readable: true, entries_in_log: 0, matched: 0, offset: 0, count: 200, entries: [] });
    for (const where of ['#accounts', '#log', '#settings']) {
      await page.goto(`${fixture.origin}/${where}`);
      await waitFor('the summary', async () => !(await page.isHidden('#summary')), { timeoutMs: 10000 });
      const next = await page.evaluate((t) => {
        const d = new Date(t * 1000);
        return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
      }, STATUS.inbox.next_pass);
      assert.equal(await page.textContent('#summary'),
        `3 accounts: 1 up, 1 failing, 1 not checked yet · 2 files waiting · 50 GB free · next pass ${next} (in 30 minutes)`);
      assert.equal(await page.textContent('header h1 #station'), 'radio-one');
      assert.equal(await page.title(), '(1) radio-one · dozurav console');
    }
    // A full disk says what must stay free; two disks, the fullest.
    status = { ...status, storage: { floor_bytes: 268435456, folders: [
      { ...STATUS.storage.folders[0] }, { path: '/srv/b/', role: 'content', accounts: ['400500600'], free_bytes: 100000000, size_bytes: 1e11, level: 'full' }] } };
    await waitFor('the full disk', async () => /100 MB free on the fullest of 2 disks: full, 268 MB must stay free/.test(await page.textContent('#summary')), { timeoutMs: 10000 });
    assert.match(await page.$eval('#summary .space', (e) => e.className), /bad/);
  });
});

describe('connection indicator', () => {
  test('shows the service clock, and the loss of the service', async () => {
    fixture.handlers.xaccount = () => accountList([]);
    await page.goto(`${fixture.origin}/#accounts`);
    await waitFor('connected', async () => (await page.getAttribute('#connection', 'class')) === 'online');
    assert.match(await page.textContent('#connection'), /service time 2026-12-06 09:05:07$/);
    fixture.handlers.xconnection = () => ({ type: 'text/html', body: 'gone' });
    await waitFor('disconnected', async () => (await page.getAttribute('#connection', 'class')) === 'offline',
      { timeoutMs: 15000 });
  });
});

describe('content.xsl', () => {
  test('renders the listing, the accounts with their advice and the log from the handlers\' documents', async (t) => {
    await page.goto(`${fixture.origin}/css/console.css`);
    if (!(await page.evaluate(() => typeof XSLTProcessor === 'function'))) {
      t.skip('this browser has no XSLTProcessor');
      return;
    }
    const docs = {
      listing: listing('sort=title&order=up').body,
      accounts: accountList([ACCOUNT], { kind: 'error', type: 403, json: JSON.stringify({ valid: '0',
        operation: 'Create account.', msg: 'Account already exists.', resolution: ['Remove <it> first.'] }) }).body,
      log: xml('    <log>\r\n        <entry>\r\n\t\t\t<date>d</date>\r\n\t\t\t<level>3</level>\r\n\t\t\t<color>salmon</color>\r\n\t\t\t<msg>Boom &lt;b&gt;</msg>\r\n        </entry>\r\n    </log>\r\n').body,
      settings: xml(`    <settings>\r\n${elements(SETTINGS, '        ')}        </settings>\r\n${RANGES}` +
        '    <refused key="baseport">Console port must be a whole number from 1 to 65535; 0 is too small.</refused>\r\n').body,
    };
    const out = await page.evaluate(async (texts) => {
      const sheet = new DOMParser().parseFromString(await (await fetch('/content.xsl')).text(), 'application/xml');
      const result = {};
      for (const [name, text] of Object.entries(texts)) {
        const proc = new XSLTProcessor();
        proc.importStylesheet(sheet);
        const doc = proc.transformToDocument(new DOMParser().parseFromString(text, 'application/xml'));
        result[name] = {
          rows: [...doc.querySelectorAll('#page tbody tr')].map((r) => [...r.cells].map((c) => c.textContent.trim())),
          json: doc.querySelector('pre.json')?.textContent || '',
          bold: doc.querySelectorAll('#page b').length,
          inbox: doc.querySelector('#inbox_freq')?.getAttribute('value') || '',
          refused: [...doc.querySelectorAll('#page .notice.error')].map((n) => n.textContent),
          text: doc.querySelector('#page')?.textContent || '',
          sortLink: doc.querySelector('thead a')?.getAttribute('href') || '',
        };
      }
      return result;
    }, docs);
    // The style sheet shows the handler's own elements (the name's title).
    assert.deepEqual(out.listing.rows[0].slice(1, 5), ['Morning Promo', 'DEMO0001', '117 KB', '0:30']);
    assert.equal(out.listing.rows[2][1], HOSTILE);
    assert.equal(out.listing.bold, 0);
    assert.match(out.listing.sortLink, /sort=title&order=down$/);
    assert.equal(out.accounts.rows[0][0], 'QRVP-100200300');
    assert.match(out.accounts.json, /Account already exists\./);
    assert.deepEqual(out.log.rows, [['d', '3', 'Boom <b>']]);
    assert.equal(out.settings.inbox, '30');
    // A refusal is shown as one, above the form, not as loose text after it.
    assert.deepEqual(out.settings.refused, ['Console port must be a whole number from 1 to 65535; 0 is too small.']);
    assert.ok(out.settings.text.indexOf('0 is too small') < out.settings.text.indexOf('Show trace messages'));
  });
});

describe('settings refusals', () => {
  test('a refused port leaves the page where it is with the refusal shown; so does an answer that names no new console', async () => {
    const refusal = (reason) => xml(`    <settings>\r\n${elements(SETTINGS, '        ')}        </settings>\r\n${RANGES}` +
      `    <refused key="baseport">${xmlEscape(reason)}</refused>\r\n`);
    const answers = [
      ['0', () => refusal('Console port must be a whole number from 1 to 65535; 0 is too small.'),
        'Console port must be a whole number from 1 to 65535; 0 is too small.'],
      ['6000', () => refusal('Console port 6000 is one that browsers refuse to open (they keep it for other services); choose another, such as 5000 or 8080.'),
        'Console port 6000 is one that browsers refuse to open (they keep it for other services); choose another, such as 5000 or 8080.'],
      // An older service labelled its refusal as HTML: still read as the document it is.
      ['70000', () => ({ type: 'text/html', body: refusal('Console port must be a whole number from 1 to 65535; 70000 is too large.').body }),
        'Console port must be a whole number from 1 to 65535; 70000 is too large.'],
      // Any other page is no move.
      ['5001', () => ({ type: 'text/html', body: '<HTML><BODY><H1>Invalid Request</H1></BODY></HTML>' }), null],
      ['5002', () => ({ type: 'text/html', body: '<html><script>window.location = "http://127.0.0.1:0/xconfig_cgi?cmd=get"</script></html>' }), null],
    ];
    let answer = null;
    fixture.handlers.xconfig = (q) => (new URLSearchParams(q).get('cmd') === 'set' ? answer() : settingsDoc(SETTINGS));
    await page.goto(`${fixture.origin}/#settings`);
    await page.waitForSelector('#settings-form');
    const before = page.url();
    for (const [port, make, reason] of answers) {
      answer = make;
      await page.fill('#baseport', port);
      await page.click('#save');
      await page.waitForSelector('#settings-status .notice.error');
      assert.match(fixture.queries('xconfig').at(-1), new RegExp(`port=${port}&basePortChanged=true$`));
      if (reason) {
        assert.equal(await page.textContent('#settings-status li[data-key="baseport"]'), reason);
        assert.equal(await page.inputValue('#baseport'), '5000', 'the stored port');
      } else {
        assert.match(await page.textContent('#settings-status'), new RegExp(`did not confirm the move to port ${port}: the console stays here`));
      }
      // The page stays: no move now, nor two seconds later.
      await new Promise((resolve) => setTimeout(resolve, reason ? 300 : 2500));
      assert.equal(page.url(), before, port);
      assert.equal(await page.$('.port-change'), null, port);
      await page.goto(`${fixture.origin}/#settings`);
      await page.waitForSelector('#settings-form');
    }
  });

  test('a new default folder that does not exist is made only after "Create it"; the field keeps the folder in use', async () => {
    let stored = { ...SETTINGS };
    fixture.handlers.xconfig = (q) => {
      const p = new URLSearchParams(q);
      if (p.get('cmd') !== 'set' || p.get('final_file_path') === stored.final_file_path) return settingsDoc(stored);
      const wanted = p.get('final_file_path').replace(/\/?$/, '/');
      if (p.get('create') !== '1') {
        return xml(`    <settings>\r\n${elements(stored, '        ')}        </settings>\r\n${RANGES}` +
          `    <refused key="final_file_path" problem="missing">The default content folder was not changed: ${xmlEscape(wanted)} does not exist.</refused>\r\n`);
      }
      stored = { ...stored, final_file_path: wanted, temp_file_path: `${wanted}temp/` };
      return xml(`    <settings>\r\n${elements(stored, '        ')}        </settings>\r\n${RANGES}` +
        `    <created key="final_file_path">${xmlEscape(wanted)}</created>\r\n`);
    };
    await page.goto(`${fixture.origin}/#settings`);
    await page.waitForSelector('#settings-form');
    await page.fill('#final_file_path', '/srv/new audio');
    await page.click('#save');
    await page.waitForSelector('#settings-status .notice.error');
    assert.equal(await page.textContent('#settings-status li[data-key="final_file_path"] .reason'),
      'The default content folder was not changed: /srv/new audio/ does not exist.');
    assert.equal(await page.inputValue('#final_file_path'), '/srv/audio/', 'the folder in use');
    assert.doesNotMatch(fixture.queries('xconfig').at(-1), /create=/);
    await page.click('#settings-status button.create-folder');
    await page.waitForSelector('#settings-status .notice.success');
    assert.match(fixture.queries('xconfig').at(-1), /final_file_path=%2Fsrv%2Fnew%20audio&port=5000&create=1$/);
    assert.equal(await page.textContent('#settings-status .notice.success'),
      'The settings have been saved. The folder /srv/new audio/ was created.');
    assert.equal(await page.inputValue('#final_file_path'), '/srv/new audio/');
  });
});

describe('failure states', () => {
  test('the service stopped under an open page: a notice within 5 s, the figures greyed; gone when it answers again', async () => {
    fixture.handlers.xaccount = () => accountList([ACCOUNT]);
    await page.goto(`${fixture.origin}/#accounts`);
    await waitFor('the account up to date', async () => /Up to date/.test(await page.textContent('#accounts td.health')));
    assert.equal(await page.isHidden('#service-lost'), true);
    const port = fixture.port;
    await fixture.stop();
    const stopped = Date.now();
    await page.waitForSelector('#service-lost:not([hidden])', { timeout: 5000 });
    assert.ok(Date.now() - stopped <= 5000, `${Date.now() - stopped} ms`);
    assert.match(await page.textContent('#service-lost'),
      /^The service cannot be reached: it is not running, or this machine cannot connect to it\. The figures below are from \d\d:\d\d and may be out of date\./);
    // It spans the page, above the rest.
    const box = await page.$eval('#service-lost', (e) => ({ width: e.getBoundingClientRect().width, page: document.documentElement.clientWidth }));
    assert.equal(box.width, box.page);
    // The figures it can no longer vouch for are greyed.
    for (const selector of ['#accounts td.health', '#activity', '#force-progress']) {
      assert.match(await page.$eval(selector, (e) => getComputedStyle(e).filter), /grayscale/, selector);
    }
    assert.match(await page.title(), /^\(no service\) /);

    await fixture.start(port);
    await page.waitForSelector('#service-lost', { state: 'hidden', timeout: 10000 });
    assert.equal(await page.$eval('#accounts td.health', (e) => getComputedStyle(e).filter), 'none');
    assert.equal(await page.title(), 'dozurav console');
    // The browser's own lines for the refused connections are expected here.
    const refused = errors.errors.filter((e) => /ERR_CONNECTION_REFUSED/.test(e));
    assert.ok(refused.length > 0);
    errors.errors.splice(0, errors.errors.length, ...errors.errors.filter((e) => !refused.includes(e)));
  });

  test('failing accounts say the cause, the next try and what to do; a stalled transfer, a full disk, refused logins, a queued download; light and dark', async () => {
    const now = STATUS.now;
    const base = STATUS.accounts[0];
    const states = [
      ['100200300', 'failing', { cause: { kind: 'unreachable', server: '127.0.0.1:47011' }, files_pending: 3,
        next_try: now + 240, failing_since: now - 7200, consecutive_failures: 4, last_error: 'cannot connect to 127.0.0.1:47011' }],
      ['100200301', 'failing', { cause: { kind: 'disk_full', server: null }, files_pending: 1, failed_files: 1,
        next_try: now + 600, failing_since: now - 300, consecutive_failures: 1, last_error: 'big.mp3: disk full',
        content_path: '/srv/full/', disk: { needed_bytes: 5000000, free_bytes: 2000000000, floor_bytes: 268435456 } }],
      ['100200302', 'downloading', {}], ['100200303', 'checking', {}], ['100200304', 'behind', { files_pending: 2 }],
      ['100200305', 'never_run', { last_success: null, last_attempt: null }],
      ['100200306', 'up_to_date', { check: { asked: now - 2, not_before: now + 30 } }],
    ];
    const accounts = states.map(([serial, state, more]) => ({ ...base, serial, state, ...more }));
    const status = { ...STATUS, failing: 2, accounts,
      forced: { ...STATUS.forced, state: 'queued', requests: 1, requested: now - 5, not_before: now + 40 },
      transfers: [
        { account: '100200302', file: 'long_feature.mp3', server: '127.0.0.1:47012', started: now - 60, bytes: 902000,
          total: 3831396, bytes_per_second: 0, seconds_left: null, stalled: true, idle_seconds: 12 },
        { account: '100200302', file: 'station_id.mp3', server: '127.0.0.1:47012', started: now - 5, bytes: 100000,
          total: 239775, bytes_per_second: 50000, seconds_left: 3, stalled: false, idle_seconds: 0 }],
      storage: { floor_bytes: 268435456, folders: [
        { path: '/srv/audio/', role: 'content', accounts: ['100200300'], free_bytes: 50000000000, size_bytes: 100000000000, level: 'ok', disk_full: null },
        { path: '/srv/full/', role: 'content', accounts: ['100200301'], free_bytes: 2000000000, size_bytes: 100000000000, level: 'full',
          disk_full: { account: '100200301', error: 'big.mp3: disk full', time: now - 300 } },
        { path: '/srv/low/', role: 'content', accounts: ['100200304'], free_bytes: 400000000, size_bytes: 100000000000, level: 'low', disk_full: null }] },
      console: { refused_logins: 3, last_refused_from: '10.0.0.5', last_refused_at: now - 600 },
      settings_file: { path: '/etc/VELK.INI', problem: 'Settings file /etc/VELK.INI cannot be read (Is a directory): running on defaults.',
        savable: false } };
    fixture.handlers.xstatus = () => json(status);
    fixture.handlers.xaccount = () => accountList(states.map(([serial, , more]) => ({ ...ACCOUNT, serial: `QRVP-${serial}`,
      contentpath: more.content_path || '/srv/audio/' })));
    fixture.handlers.xmlout = (q) => listing(q);
    fixture.handlers.xconfig = () => settingsDoc(SETTINGS);
    fixture.handlers.xlogview = () => json({ readable: true, entries_in_log: 4, matched: 4, offset: 0, count: 200,
      entries: [[9, 'Configuration changed.'], [3, 'Download failed.'], [2, 'Console request from 10.0.0.5 refused.'], [1, 'Started.']]
        .map(([level, message], i) => ({ line: 4 - i, time: now - i, date: '12-06-2026 09:05:07', level, message, more: [] })) });
    const clock = (t, seconds) => page.evaluate(([at, withSeconds]) => {
      const d = new Date(at * 1000);
      const p = (n) => String(n).padStart(2, '0');
      return `${p(d.getHours())}:${p(d.getMinutes())}${withSeconds ? `:${p(d.getSeconds())}` : ''}`;
    }, [t, seconds]);

    await page.goto(`${fixture.origin}/#accounts`);
    await page.waitForSelector('#banner:not([hidden])');
    await waitFor('the rows', async () => /Failing since/.test(await page.textContent('#accounts tr[data-serial="100200300"] td.health')));
    assert.equal(await page.title(), '(2) dozurav console');
    // The banner: each failing account's cause at server level, the next try and what to do.
    const banner = await page.$$eval('#banner li', (items) => items.map((li) => li.textContent));
    assert.equal(banner.length, 2);
    assert.match(banner[0], new RegExp('^QRVP-100200300 \\(Demo Network\\): content server 127\\.0\\.0\\.1:47011 not reachable: 3 files waiting, '
      + `since .* \\(2 hours ago\\); next try ${await clock(now + 240)} \\(in 4 minutes\\)\\. Check this station's connection to 127\\.0\\.0\\.1:47011 `));
    assert.match(banner[1], new RegExp('^QRVP-100200301 \\(Demo Network\\): the content folder\'s disk is full: 1 file waiting, '
      + `since .*; next try ${await clock(now + 600)} \\(in 10 minutes\\)\\. Free space on the disk of /srv/full/`));
    // The full disk in figures: what did not fit, what is free, what is kept free.
    assert.ok(banner[1].endsWith('Free space on the disk of /srv/full/ (5.0 MB needed, 2.0 GB free, 268 MB kept free '
      + '("Free space kept")), lower "Free space kept" on the Settings page, or give the account a folder on another disk.'), banner[1]);
    // A check asked for, held by the one-minute rule.
    assert.match(await page.textContent('#accounts tr[data-serial="100200306"] td.health'),
      new RegExp(`Check asked for: QRVP-100200306 was checked less than a minute ago, so it starts at ${await clock(now + 30, true)} \\(in 30 s\\)\\.`));
    // Every page: the refused logins and the settings file that cannot be read.
    assert.equal(await page.textContent('#refused-logins-notice'),
      `3 console logins were refused since the service started, the last from 10.0.0.5 at ${await clock(now - 600)}. `
      + 'The warnings in the log name each; a wrong password from one address is slowed down, and only the console password '
      + 'lets other machines in.Dismiss');
    assert.equal(await page.textContent('#settings-file-notice'), 'Settings file /etc/VELK.INI cannot be read (Is a directory): '
      + 'running on defaults. Nothing set on the console is kept until it is fixed (or VELK_INI names a file that can be read).');
    const health = await page.textContent('#accounts tr[data-serial="100200300"] td.health');
    assert.match(health, /content server 127\.0\.0\.1:47011 not reachable: 3 files waiting/);
    assert.match(health, /4 failed attempts in a row/);
    assert.match(health, /cannot connect to 127\.0\.0\.1:47011/);
    assert.match(health, /If it works, the server is down: it is tried again by itself/);
    // The stalled transfer: "Stalled" and a speed of 0; the other one runs.
    await page.waitForSelector('#transfers tr.transfer.stalled');
    const transfers = await tableTexts(page, '#transfers');
    assert.match(transfers[0][2], /Stalled: no data from 127\.0\.0\.1:47012 for 12 s$/);
    assert.deepEqual(transfers[0].slice(3), ['0 bytes/s', 'Stalled']);
    assert.deepEqual(transfers[1].slice(3), ['50 KB/s', '0:03']);
    // The full disk agrees with the failure.
    const storage = await tableTexts(page, '#storage');
    assert.match(storage[1][3], /^Full: downloads waitQRVP-100200301's last download failed .*: big\.mp3: disk full$/);
    assert.equal(storage[0][3], 'Enough space');
    assert.equal(await page.textContent('#refused-logins'),
      `3 refused console logins since start, last from 10.0.0.5 at ${await clock(now - 600)}. The warnings in the log name each.`);
    assert.equal(await page.textContent('#force-progress'),
      `Download queued: the accounts were checked less than a minute ago, so it starts at ${await clock(now + 40, true)} (in 40 s).`);
    await noStrayText();

    // Every page in both themes: readable state colours, nothing wider
    // than the screen; a screenshot of each.
    const shots = artifactDir(SHOTS_BUILD, 'pages');
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [name, hash, ready] of [['accounts', '#accounts', '#transfers tr.stalled'], ['content', '#content', '#files tbody tr'],
        ['log', '#log', '#log tbody tr'], ['settings', '#settings', '#settings-form']]) {
        await page.goto('about:blank');  // a page drawn anew, whatever the last one saw
        await page.goto(`${fixture.origin}/${hash}`);
        await page.waitForSelector(ready);
        await page.waitForSelector('#banner:not([hidden])');
        if (name === 'accounts') await page.waitForSelector('#refused-logins');
        assert.equal(await page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches), scheme === 'dark');
        for (const width of [1280, 390]) {
          await page.setViewportSize({ width, height: width === 390 ? 844 : 800 });
          await new Promise((resolve) => setTimeout(resolve, 200));
          const sizes = await page.evaluate(() => ({ scroll: document.scrollingElement.scrollWidth, client: document.scrollingElement.clientWidth }));
          assert.ok(sizes.scroll <= sizes.client, `${name} ${scheme} ${width} px: ${sizes.scroll} px wide`);
          assert.deepEqual(await lowContrast(page), [], `${name} ${scheme} ${width} px`);
          await page.screenshot({ path: path.join(shots, `${name} ${scheme} ${width}px.png`), fullPage: true });
        }
        await page.setViewportSize({ width: 1280, height: 800 });
      }
      // The lost-service notice itself.
      await page.goto('about:blank');
      await page.goto(`${fixture.origin}/#accounts`);
      await page.waitForSelector('#transfers tr.stalled');
      fixture.handlers.xstatus = () => ({ type: 'text/plain', body: 'not json' });
      fixture.handlers.xconnection = () => ({ type: 'text/plain', body: 'not json' });
      await page.waitForSelector('#service-lost:not([hidden])', { timeout: 10000 });
      assert.deepEqual(await lowContrast(page, '#service-lost'), [], `the notice, ${scheme}`);
      await page.screenshot({ path: path.join(shots, `service lost ${scheme} 1280px.png`), fullPage: true });
      fixture.handlers.xstatus = () => json(status);
      fixture.handlers.xconnection = () => json('{ "date" : "12-06-2026 09:05:07\t" }');
    }
    await page.emulateMedia({ colorScheme: 'light' });
    // "Dismiss" hides the refused logins until there are more.
    await page.goto('about:blank');
    await page.goto(`${fixture.origin}/#content`);
    await page.click('#refused-logins-notice button.dismiss');
    await waitFor('the notice gone', async () => (await page.$('#refused-logins-notice')) === null);
    await page.reload();
    await page.waitForSelector('#settings-file-notice');
    assert.equal(await page.$('#refused-logins-notice'), null);
    status.console = { ...status.console, refused_logins: 4 };
    await page.waitForSelector('#refused-logins-notice', { timeout: 10000 });
    assert.match(await page.textContent('#refused-logins-notice'), /^4 console logins were refused/);
  });
});

// The text of each visible element under `scope` whose own text has less
// than 4.5:1 contrast against what is behind it (the greyed, stale figures
// are meant to fade and are left out).
async function lowContrast(page, scope = 'body') {
  return page.evaluate((root) => {
    const parse = (text) => {
      const m = /rgba?\(([^)]*)\)/.exec(text);
      if (!m) return [0, 0, 0, 0];
      const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [r, g, b, a];
    };
    const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
    const luminance = (c) => {
      const f = (v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
    };
    const behind = (node) => {
      const layers = [];
      for (let n = node; n; n = n.parentElement) {
        const c = parse(getComputedStyle(n).backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] >= 1) break;
      }
      let color = [255, 255, 255, 1];
      for (const layer of layers.reverse()) color = over(layer, color);
      return color;
    };
    const problems = [];
    for (const node of document.querySelector(root).querySelectorAll('*')) {
      if (node.closest('.live') && document.body.classList.contains('stale')) continue;
      if (['SCRIPT', 'STYLE', 'OPTION', 'AUDIO'].includes(node.tagName)) continue;
      const own = [...node.childNodes].filter((c) => c.nodeType === 3).map((c) => c.textContent).join('').trim();
      if (!own || !node.getClientRects().length) continue;
      const style = getComputedStyle(node);
      if (style.visibility === 'hidden' || Number(style.opacity) < 1) continue;
      const bg = behind(node);
      const fg = over(parse(style.color), bg);
      const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < 4.5) problems.push(`${node.tagName.toLowerCase()}.${node.className} "${own.slice(0, 40)}" ${ratio.toFixed(2)}`);
    }
    return problems;
  }, scope);
}
