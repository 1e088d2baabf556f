// Browser tests of norvale-report's pages: a real server on loopback with a
// fleet uploaded by the suite's own uploader, driven in the system's
// Chromium. Paths come from the environment (set by CTest):
//   NORVALE_REPORT  the server program      WEB_FLEET_FIXTURE  the fleet filler
//   NORVALE_LEDGER  the offline verifier    WEB_OUT            screenshots, logs
//   CHROMIUM        the browser (default /usr/bin/chromium)
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const REPORT = process.env.NORVALE_REPORT;
const FIXTURE = process.env.WEB_FLEET_FIXTURE;
const LEDGER = process.env.NORVALE_LEDGER;
const OUT = process.env.WEB_OUT || fs.mkdtempSync(path.join(os.tmpdir(), 'norvale-web-out-'));
const BROWSER = process.env.CHROMIUM || '/usr/bin/chromium';
const ADMIN = 'admin';
const PASSWORD = 'correct horse battery staple';

let work, server, serverLog, base, apiToken, context, page;
const dialogs = [];  // every alert/confirm the pages opened
const devices = {};  // id -> expected state

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on('error', reject);
  });
}

function run(args, input) {
  const r = spawnSync(args[0], args.slice(1), { input, encoding: 'utf8', cwd: work });
  if (r.status !== 0) throw new Error(`${args.join(' ')}: exit ${r.status}\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

async function waitForServer() {
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(base + '/signin');
      if (r.status === 200) return;
    } catch (e) { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('server did not answer; log: ' + fs.readFileSync(serverLog, 'utf8'));
}

async function api(p) {
  const r = await fetch(base + p, { headers: { Authorization: 'Bearer ' + apiToken } });
  assert.equal(r.status, 200, `GET ${p}`);
  return r.json();
}

// A count as the pages write it ("10,000").
function count(text) { return Number(text.replace(/,/g, '')); }

async function ids() {
  return page.$$eval('#devices tbody tr[data-device]', (rows) => rows.map((r) => r.dataset.device));
}

// The page as it is without its script: every form must still work.
async function withoutScript(fn) {
  await page.route('**/static/app.js', (r) => r.abort());
  try { await fn(); } finally { await page.unroute('**/static/app.js'); }
}

// Downloads a chain and a key by clicking their links and checks the one
// with the other offline; the verifier's report.
async function verifiedDownloads(chainLink, keyLink) {
  const saved = [];
  for (const [link, name] of [[chainLink, 'chain.jsonl'], [keyLink, 'device.pub']]) {
    const [file] = await Promise.all([page.waitForEvent('download'), page.click(link)]);
    saved.push(path.join(work, name));
    await file.saveAs(saved[saved.length - 1]);
  }
  const r = spawnSync(LEDGER, ['verify', '--pub', saved[1], saved[0]], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  return r.stdout;
}

async function signIn(name, password) {
  await page.goto(base + '/signin');
  await page.fill('#name', name);
  await page.fill('#password', password);
  await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'norvale-web-'));
  fs.mkdirSync(OUT, { recursive: true });
  const db = 'sqlite:' + path.join(work, 'report.db');
  run([REPORT, 'admin', 'add', ADMIN, '--db', db], PASSWORD + '\n');
  apiToken = run([REPORT, 'token', 'create', 'web-test', '--db', db]).trim().split('\n').pop().trim();
  // A Mac whose key is made anew offers it with the fleet's enrollment secret
  // (the fixture passes it on to each device's uploader).
  process.env.NORVALE_ENROLL_SECRET =
    run([REPORT, 'enroll', 'create', 'web-fleet', '--db', db]).split('\n')[0].trim();
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  serverLog = path.join(OUT, 'server.log');
  // The fixture's devices register without enrollment secrets: these tests are about the pages.
  server = spawn(REPORT, ['serve', '--listen', `127.0.0.1:${port}`, '--db', db,
    '--no-require-enrollment'], {
    cwd: work, stdio: ['ignore', fs.openSync(serverLog, 'w'), fs.openSync(serverLog, 'a')],
  });
  await waitForServer();
  for (const line of run([FIXTURE, base, path.join(work, 'macs')]).trim().split('\n')) {
    const [id, state] = line.split(' ');
    devices[id] = state;
  }
  context = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(work, 'profile-')), {
    executablePath: BROWSER,
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1366, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] || await context.newPage();
  // Confirmations of the action buttons are accepted; any other dialog
  // would be a device's script that ran.
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
});

after(async () => {
  if (context) await context.close();
  if (server && server.exitCode === null && server.signalCode === null) {
    const gone = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    await gone;
  }
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('pages need a session; a wrong password is refused', async () => {
  const r = await fetch(base + '/devices/mac-tampered-01', { redirect: 'manual' });
  assert.equal(r.status, 303);
  assert.match(r.headers.get('location'), /^\/signin\?next=/);

  await signIn(ADMIN, 'not the password');
  assert.equal(new URL(page.url()).pathname, '/signin');
  assert.match(await page.textContent('#signin-error'), /Wrong name or password/);
  const cookies = await context.cookies();
  assert.ok(!cookies.some((c) => c.name === 'norvale_session'), 'no session after a refusal');
});

test('sign-in sets a strict HttpOnly session and shows the fleet', async () => {
  await signIn(ADMIN, PASSWORD);
  assert.equal(new URL(page.url()).pathname, '/');
  const session = (await context.cookies()).find((c) => c.name === 'norvale_session');
  assert.ok(session, 'session cookie set');
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');
  assert.equal(await page.evaluate(() => document.cookie.includes('norvale_session')), false);
});

test('fleet counts equal the API and the table lists every device', async () => {
  await page.goto(base + '/');
  const counts = await api('/api/admin/counts');
  assert.equal(Object.keys(counts).length, 7);
  let total = 0;
  for (const [state, n] of Object.entries(counts)) {
    const tile = page.locator(`.tile[data-state="${state}"] .figure`);
    assert.equal(count(await tile.textContent()), n, `tile ${state}`);
    total += n;
  }
  assert.equal(count(await page.textContent('.tile[data-state="all"] .figure')), total);
  assert.equal(total, Object.keys(devices).length);
  const ids = await page.$$eval('#devices tbody tr[data-device]', (rows) => rows.map((r) => r.dataset.device));
  assert.deepEqual(ids.sort(), Object.keys(devices).sort());
  for (const [id, state] of Object.entries(devices)) {
    const badge = page.locator(`#devices tr[data-device="${id}"] .badge`);
    assert.match(await badge.getAttribute('class'), new RegExp(`state-${state}\\b`), id);
  }
  await page.screenshot({ path: path.join(OUT, 'fleet.png'), fullPage: true });
  // Nothing scrolls sideways on a laptop screen.
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
});

test('filtering by state and searching by id', async () => {
  await page.goto(base + '/');
  await Promise.all([page.waitForLoadState('load'), page.click('.tile[data-state="tampered"]')]);
  let ids = await page.$$eval('#devices tbody tr[data-device]', (rows) => rows.map((r) => r.dataset.device));
  // Within one state the fleet lists the most recently seen first, which is
  // the fixture's upload timing; the filter is what this checks.
  assert.deepEqual([...ids].sort(), ['mac-tampered-01', 'mac-tampered-02']);

  await page.goto(base + '/');
  await page.fill('input[name=q]', 'enforcing-0');
  await Promise.all([page.waitForLoadState('load'), page.press('input[name=q]', 'Enter')]);
  ids = await page.$$eval('#devices tbody tr[data-device]', (rows) => rows.map((r) => r.dataset.device));
  assert.equal(ids.length, 4);
  assert.ok(ids.every((id) => id.includes('enforcing-0')));

  await page.selectOption('select[name=state]', 'posture');  // submits on change
  await page.waitForURL(/state=posture/);
  assert.match(await page.textContent('#devices tbody'), /No device matches/);
});

test('a tampered device shows its violation and the evidence', async () => {
  await page.goto(base + '/devices/mac-tampered-01');
  assert.match(await page.textContent('#state .state-word'), /Tampered/i);
  const v = page.locator('#violations .violation').first();
  assert.match(await v.textContent(), /forgery/i);
  assert.match(await v.locator('pre.evidence').textContent(), /"sequence":7.*8\.8\.8\.8/);
  await page.screenshot({ path: path.join(OUT, 'device-tampered.png'), fullPage: true });
});

test('markup sent by a device renders as text and never runs', async () => {
  await page.goto(base + '/devices/mac-hostile-01');
  const text = await page.textContent('#events');
  assert.ok(text.includes('<script>window.__pwned=1</script>'), 'payload shown as text');
  assert.ok(text.includes('"><img src=x onerror="window.__pwned=2">'));
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(dialogs, []);
  assert.equal(await page.locator('#events script, #events img').count(), 0);
});

test('a form posted without its CSRF token is refused', async () => {
  await page.goto(base + '/devices/mac-tampered-01');
  const action = await page.getAttribute('#violations form', 'action');
  assert.match(action, /\/violations\/\d+\/ack$/);
  const status = await page.evaluate(async (a) => {
    const r = await fetch(a, { method: 'POST', body: new URLSearchParams({ csrf: 'forged' }) });
    return r.status;
  }, action);
  assert.equal(status, 403);
  await page.reload();
  assert.equal(await page.locator('#violations form').count(), 1, 'still open');

  // With the page's own token the same button works (after its confirmation).
  await Promise.all([page.waitForURL(/done=violation-acked/), page.click('#violations form button')]);
  assert.match(dialogs.pop(), /Acknowledge this violation/);
  assert.match(await page.textContent('.flash'), /Violation acknowledged/);
  assert.equal(await page.locator('#violations form').count(), 0);
});

test('the downloaded chain verifies with the offline verifier', async () => {
  await page.goto(base + '/devices/mac-enforcing-04');
  assert.match(await verifiedDownloads('#download-chain', '#download-key'),
    /summary: lines=18 events=18 violations=0/);
  await page.screenshot({ path: path.join(OUT, 'device.png'), fullPage: true });
  // The chart was drawn by the server: one segment per kind for today.
  assert.ok(await page.locator('#repairs svg rect title').count() >= 3);
});

test('the fleet shows the most urgent first, says why, and pages at any size', async () => {
  await page.goto(base + '/');
  const order = await ids();
  assert.deepEqual(order.slice(0, 3), ['mac-tampered-02', 'mac-posture-01', order[2]]);
  assert.match(await page.textContent('#devices tr[data-device="mac-tampered-02"] .why'),
    /^(fork|forgery|gap) since /);
  // Then by last contact, most recent first.
  const seen = await page.$$eval('#devices tr.row-enforcing td:nth-child(4) [data-age]',
    (cells) => cells.map((c) => Number(c.dataset.age)));
  assert.deepEqual(seen, [...seen].sort((a, b) => a - b));
  await page.selectOption('select[name=size]', '100');  // submits on change
  await page.waitForURL(/size=100/);
  assert.match(await page.textContent('#range'), /^1–8 of 8$/);
  await page.screenshot({ path: path.join(OUT, 'fleet-sorted.png'), fullPage: true });
});

test('the CSV export holds the filtered devices', async () => {
  await page.goto(base + '/?state=tampered');
  const [file] = await Promise.all([page.waitForEvent('download'), page.click('#export')]);
  assert.equal(file.suggestedFilename(), 'fleet.csv');
  const csvPath = path.join(work, 'fleet.csv');
  await file.saveAs(csvPath);
  const lines = fs.readFileSync(csvPath, 'utf8').trim().split('\r\n');
  assert.match(lines[0], /^device,state,state_since,last_seen,/);
  assert.deepEqual(lines.slice(1).map((l) => l.split(',').slice(0, 2).join(',')),
    ['mac-tampered-02,tampered']);
});

test('the fleet acknowledges the selected devices\' violations without a script', async () => {
  await withoutScript(async () => {
    await page.goto(base + '/?state=tampered');
    await page.check('input[form=fleet-ack][value="mac-tampered-02"]');
    await Promise.all([page.waitForURL(/done=violations-acked/), page.click('#fleet-ack button')]);
    assert.match(await page.textContent('.flash'), /open violations were acknowledged/);
    assert.match(new URL(page.url()).search, /state=tampered/);  // the same view
    assert.match(await page.textContent('#devices tbody'), /No device matches/);
  });
  // The change back to enforcing was the administrator's own doing: it is
  // recorded, already acknowledged by them.
  const alerts = await api('/api/admin/alerts?device=mac-tampered-02');
  const cleared = (alerts.alerts || alerts).find((a) => a.to === 'enforcing');
  assert.ok(cleared, JSON.stringify(alerts));
  assert.equal(cleared.acknowledged_by, ADMIN);
});

test('alerts are counted, paged, grouped and acknowledged in bulk', async () => {
  await page.goto(base + '/alerts');
  const total = count((await page.textContent('#alerts-total')).split(' ')[0]);
  assert.ok(total >= 2, `open alerts: ${total}`);
  assert.equal(count(await page.textContent('header .count-badge')), total);
  assert.match(await page.textContent('#range'), new RegExp(`^1–${total} of ${total}$`));
  await withoutScript(async () => {
    // "Show acknowledged" and grouping apply with their own button.
    await page.check('input[name=all]');
    await page.check('input[name=group]');
    await Promise.all([page.waitForURL(/all=1&group=device/), page.click('form.filters button')]);
    assert.ok(await page.locator('#alerts tr.group').count() >= 2);
    assert.ok(await page.locator('#alerts tr.acked').count() >= 1);
  });
  await page.screenshot({ path: path.join(OUT, 'alerts-grouped.png'), fullPage: true });
  await page.goto(base + '/alerts');
  await page.check(`#alerts input[form=alerts-ack] >> nth=0`);
  await Promise.all([page.waitForURL(/done=alerts-acked/), page.click('#alerts-ack button')]);
  assert.equal(count((await page.textContent('#alerts-total')).split(' ')[0]), total - 1);
  // From a plain URL again, so that the wait below sees the next answer.
  await page.goto(base + '/alerts');
  await Promise.all([page.waitForURL(/done=alerts-acked/),
    page.click('form.bulk button:has-text("Acknowledge all")')]);
  assert.match(await page.textContent('#alerts-total'), /^0 open$/);
  assert.equal(await page.locator('header .count-badge').count(), 0);
});

test('the fleet and alerts pages at phone width', async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  try {
    await page.goto(base + '/');
    for (const sel of ['#export', '#fleet-ack button', 'select[name=size]', '#range']) {
      assert.ok(await page.locator(sel).isVisible(), sel);
    }
    // A wide table scrolls inside its own box.
    assert.equal(await page.$eval('#devices', (t) => getComputedStyle(t.parentElement).overflowX), 'auto');
    await page.screenshot({ path: path.join(OUT, 'fleet-390.png'), fullPage: true });
    await page.goto(base + '/alerts?all=1&group=device');
    assert.ok(await page.locator('#range').isVisible());
    await page.screenshot({ path: path.join(OUT, 'alerts-390.png'), fullPage: true });
  } finally {
    await page.setViewportSize({ width: 1366, height: 900 });
  }
});

// ---- The device page: a fork beside the stored event, what an
// administrator's action left, key decisions and epochs, times, and the
// order of its sections, at a laptop's width and at a phone's 390 px. ----

const WIDTHS = [{ suffix: '', width: 1366, height: 900 }, { suffix: '-390', width: 390, height: 844 }];

async function atEachWidth(fn) {
  try {
    for (const w of WIDTHS) {
      await page.setViewportSize({ width: w.width, height: w.height });
      await fn(w.suffix);
    }
  } finally {
    await page.setViewportSize({ width: 1366, height: 900 });
  }
}

// One more upload pass of a fixture device, as its uploader makes every 30 s.
function uploadPass(id) { run([FIXTURE, base, path.join(work, 'macs'), 'flush', id]); }

async function shot(name) { await page.screenshot({ path: path.join(OUT, name + '.png'), fullPage: true }); }

// An element's box stays inside the window: wide content scrolls in its own box.
async function fitsWidth(selector) {
  return page.$$eval(selector, (els) => els.every((e) => e.getBoundingClientRect().right <= window.innerWidth + 0.5));
}

test('the device page\'s cases are uploaded', async () => {
  for (const line of run([FIXTURE, base, path.join(work, 'macs'), 'device-page']).trim().split('\n')) {
    const [id, state] = line.split(' ');
    devices[id] = state;
    assert.equal((await api('/api/admin/devices/' + id)).device.state, state, id);
  }
});

test('a fork is set beside the stored event, decoded, its differences marked', async () => {
  await atEachWidth(async (suffix) => {
    await page.goto(base + '/devices/mac-fork-01');
    const table = page.locator('#violations table.compare');
    assert.ok(await table.isVisible());
    const rows = await table.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => ({
      name: tr.querySelector('th').firstChild.textContent.trim(),
      differs: tr.classList.contains('differs'),
      cells: [...tr.querySelectorAll('td')].map((td) => td.textContent),
    })));
    const row = (name) => rows.find((r) => r.name === name);
    assert.deepEqual(row('payload.service'), { name: 'payload.service', differs: false, cells: ['<Wi-Fi>', '<Wi-Fi>'] });
    assert.deepEqual(row('payload.new'), { name: 'payload.new', differs: true, cells: ['127.0.0.1', '8.8.8.8'] });
    assert.equal(row('sequence').differs, false);
    assert.equal(row('event_hash').differs, true);
    assert.ok(!(await table.innerText()).includes('\\u003c'), 'no JSON escapes');
    assert.ok(await fitsWidth('#violations .table-box'));
    await shot('device-fork' + suffix);
  });
});

test('after an acknowledgement the banner says who did what, when, and what holds now', async () => {
  await page.goto(base + '/devices/mac-fork-01');
  await Promise.all([page.waitForURL(/done=violation-acked/), page.click('#violations form button')]);
  await atEachWidth(async (suffix) => {
    await page.reload();
    assert.match(await page.textContent('#last-action'), new RegExp(`^${ADMIN} acknowledged the fork at sequence 1 .+\\.$`));
    assert.equal(await page.locator('#state time').count(), 1);
    const banner = await page.textContent('#state');
    assert.match(banner, /Now enforcing: no violation is open; no upload has arrived since\./);
    assert.ok(!banner.includes('uploads verify and the posture holds'), banner);
    await shot('device-acked' + suffix);
  });
});

test('a changed key is approved: the device waits for its first upload, the old epoch stays', async () => {
  await atEachWidth(async () => {
    await page.goto(base + '/devices/mac-rekey-01');
    for (const label of ['Approve new key', 'Reject new key']) {
      assert.ok(await page.locator('#state button', { hasText: label }).isVisible(), label);
    }
  });
  await Promise.all([page.waitForURL(/done=key-approved/), page.click('#state button:has-text("Approve new key")')]);
  assert.match(dialogs.pop(), /Approve the new key/);
  assert.match(await page.textContent('#state .state-word'), /Key changed/i);
  assert.match(await page.textContent('#last-action'), new RegExp(`^${ADMIN} approved the new key \\S+, which began epoch 2 `));
  assert.match(await page.textContent('#state'), /no upload has verified under it yet/);
  const events = async (epoch) =>
    count((await page.textContent(`#epochs tr[data-epoch="${epoch}"] td:nth-child(5)`)).split(' ')[0]);
  assert.equal(await events(2), 0);
  const older = await events(1);
  assert.ok(older >= 2, `epoch 1 holds ${older} events`);
  await atEachWidth(async (suffix) => {
    await page.goto(base + '/devices/mac-rekey-01');
    assert.ok(await fitsWidth('#epochs .table-box'));
    await shot('device-key-approved' + suffix);
  });

  // The earlier epoch's events, each verifying under that epoch's key.
  await Promise.all([page.waitForURL(/epoch=1/), page.click('#epochs tr[data-epoch="1"] a.events-link')]);
  assert.equal(await page.textContent('#events-epoch'), '1');
  assert.equal(await page.locator('#events tbody tr').count(), older);
  assert.equal(await page.locator('#events .verified .ok').count(), older);
  // Its chain and key download and verify offline.
  assert.match(await verifiedDownloads('#epochs tr[data-epoch="1"] a.chain-link', '#epochs tr[data-epoch="1"] a.key-link'),
    new RegExp(`summary: lines=${older} events=${older} violations=0`));

  // Enforcing only once an upload verifies under the new key.
  uploadPass('mac-rekey-01');
  await page.goto(base + '/devices/mac-rekey-01');
  assert.match(await page.textContent('#state .state-word'), /Enforcing/i);
  // The device proved itself: its own upload, not the approval, is now why.
  assert.match(await page.textContent('#state .why'), /^uploads verify and the posture holds$/);
  assert.ok(await events(2) >= 1);
  assert.equal(await events(1), older);
});

test('a rejected key leaves the device on its key and stays refused', async () => {
  await page.goto(base + '/devices/mac-rekey-02');
  await Promise.all([page.waitForURL(/done=key-rejected/), page.click('#state button:has-text("Reject new key")')]);
  assert.match(dialogs.pop(), /Reject the new key/);
  assert.match(await page.textContent('.flash'), /New key rejected/);
  assert.match(await page.textContent('#state .state-word'), /Enforcing/i);
  assert.match(await page.textContent('#last-action'), new RegExp(`^${ADMIN} rejected the new key `));
  assert.equal(await page.locator('#state button').count(), 0);
  assert.equal(await page.locator('#rejected-keys tbody tr').count(), 1);
  await atEachWidth(async (suffix) => {
    await page.reload();
    await shot('device-key-rejected' + suffix);
  });
  // The Mac goes on with the rejected key: refused, and the device stays as it was.
  uploadPass('mac-rekey-02');
  const detail = await api('/api/admin/devices/mac-rekey-02');
  assert.equal(detail.device.state, 'enforcing');
  assert.equal(detail.epoch, 1);
  const pub = fs.readFileSync(path.join(work, 'macs', 'mac-rekey-02', 'device.pub'), 'utf8').trim();
  // Offered by someone else, unsigned, with the fleet's secret: the device
  // signs its requests, so the offer is not even considered.
  const again = await fetch(base + '/api/devices/mac-rekey-02/compliance/key', {
    method: 'POST',
    body: JSON.stringify({ algorithm: 'ed25519', public_key: pub,
      enrollment_secret: process.env.NORVALE_ENROLL_SECRET }),
  });
  assert.equal(again.status, 401);
  const after = await api('/api/admin/devices/mac-rekey-02');
  assert.equal(after.device.state, 'enforcing');
  assert.equal(after.epoch, 1);
});

test('a banner shows one time, in the reader\'s zone, UTC on hover', async () => {
  const cdp = await context.newCDPSession(page);
  try {
    await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'Asia/Tokyo' });
    await atEachWidth(async (suffix) => {
      await page.goto(base + '/devices/mac-standby-01');
      const times = page.locator('#state time');
      assert.equal(await times.count(), 1);
      assert.equal((await page.textContent('#state .why')).match(/until/g).length, 1);
      const [datetime, title, text, locale] = await times.evaluate((t) =>
        [t.getAttribute('datetime'), t.title, t.textContent, navigator.language]);
      const at = new Date(datetime);
      assert.ok(at.getTime() > Date.now(), datetime);
      assert.equal(title, at.toISOString().replace('T', ' ').replace('.000Z', ' UTC'));
      assert.equal(text, new Intl.DateTimeFormat(locale, { year: 'numeric', month: 'short', day: 'numeric',
        hour: '2-digit', minute: '2-digit', second: '2-digit', timeZoneName: 'short', timeZone: 'Asia/Tokyo' }).format(at));
      await shot('device-standby' + suffix);
    });
  } finally {
    await cdp.send('Emulation.setTimezoneOverride', { timezoneId: '' });
    await cdp.detach();
  }
  // Without the script the UTC text stays.
  await withoutScript(async () => {
    await page.goto(base + '/devices/mac-standby-01');
    const t = page.locator('#state time');
    assert.equal(await t.textContent(), await t.getAttribute('title'));
    assert.match(await t.textContent(), / UTC$/);
  });
});

test('events come before the chart, which is folded when there is nothing to show', async () => {
  await atEachWidth(async () => {
    for (const [id, open] of [['mac-rekey-01', false], ['mac-enforcing-04', true]]) {
      await page.goto(base + '/devices/' + id);
      const order = await page.evaluate(() => document.querySelector('#events')
        .compareDocumentPosition(document.querySelector('#repairs')) & Node.DOCUMENT_POSITION_FOLLOWING);
      assert.ok(order, id);
      assert.equal(await page.locator('details#repairs').evaluate((d) => d.open), open, id);
    }
  });
});

test('pages carry the security headers', async () => {
  const r = await fetch(base + '/signin');
  assert.match(r.headers.get('content-security-policy'), /frame-ancestors 'none'/);
  assert.match(r.headers.get('content-security-policy'), /script-src 'self'/);
  assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
});

test('sign-out ends the session', async () => {
  await page.goto(base + '/');
  await Promise.all([page.waitForLoadState('load'), page.click('header .who button')]);
  assert.equal(new URL(page.url()).pathname, '/signin');
  await page.goto(base + '/');
  assert.equal(new URL(page.url()).pathname, '/signin');
});

// Last: it locks this address out of signing in for the rest of the window.
test('repeated failed sign-ins are slowed down and logged', async () => {
  let last;
  for (let i = 0; i < 6; i++) {
    await signIn('intruder', 'guess' + i);
    last = await page.textContent('#signin-error');
  }
  assert.match(last, /Too many failed sign-ins/);
  // Even the right password waits now.
  await signIn(ADMIN, PASSWORD);
  assert.equal(new URL(page.url()).pathname, '/signin');
  const log = fs.readFileSync(serverLog, 'utf8');
  assert.match(log, /failed sign-in of "intruder" from 127\.0\.0\.1/);
  assert.match(log, /refused: too many failures/);
});
