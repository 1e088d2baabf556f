// A norvale-report on loopback with a fleet uploaded by the suite's own
// uploader, and the system's Chromium, for a browser test file of its own.
// Paths come from the environment (set by CTest), as for pages.test.js.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ADMIN = 'admin';
const PASSWORD = 'correct horse battery staple';
const BROWSER_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on('error', reject);
  });
}

function runIn(work, args, input) {
  const r = spawnSync(args[0], args.slice(1), { input, encoding: 'utf8', cwd: work });
  if (r.status !== 0) throw new Error(`${args.join(' ')}: exit ${r.status}\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

// Starts the server on a fresh database, adds the administrator and fills
// the fleet; `extraIds` become more enforcing devices. The server's log is
// `logName` in the directory `out`.
async function startServer(out, logName, extraIds = []) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'norvale-web-'));
  fs.mkdirSync(out, { recursive: true });
  const db = 'sqlite:' + path.join(work, 'report.db');
  const report = process.env.NORVALE_REPORT;
  runIn(work, [report, 'admin', 'add', ADMIN, '--db', db], PASSWORD + '\n');
  // The fleet's Macs enroll as shipped Macs do, with a secret in their
  // configuration (the fixture passes it on to each device's uploader).
  process.env.NORVALE_ENROLL_SECRET =
    runIn(work, [report, 'enroll', 'create', 'web-fleet', '--db', db]).split('\n')[0].trim();
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const log = path.join(out, logName);
  const child = spawn(report, ['serve', '--listen', `127.0.0.1:${port}`, '--db', db], {
    cwd: work, stdio: ['ignore', fs.openSync(log, 'w'), fs.openSync(log, 'a')],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let up = false;
  for (let i = 0; i < 100 && !up; i++) {
    try {
      up = (await fetch(base + '/signin')).status === 200;
    } catch (e) { /* not listening yet */ }
    if (!up) await new Promise((r) => setTimeout(r, 100));
  }
  if (!up) throw new Error('server did not answer; log: ' + fs.readFileSync(log, 'utf8'));
  const devices = {};
  const filled = runIn(work, [process.env.WEB_FLEET_FIXTURE, base, path.join(work, 'macs'), ...extraIds]);
  for (const line of filled.trim().split('\n')) {
    const [id, state] = line.split(' ');
    devices[id] = state;
  }
  return {
    base, work, log, devices,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
}

function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: BROWSER_ARGS,
  });
}

// Signs `page` in through the form and waits for the page it lands on.
async function signIn(page, base, next = '/') {
  await page.goto(base + '/signin?next=' + encodeURIComponent(next));
  await page.fill('#name', ADMIN);
  await page.fill('#password', PASSWORD);
  await Promise.all([page.waitForURL((u) => u.pathname !== '/signin'),
    page.click('button[type=submit]')]);
}

module.exports = { ADMIN, PASSWORD, startServer, launchBrowser, signIn };
