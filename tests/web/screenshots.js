// Signs in to a running norvale-report and saves screenshots of the fleet
// page (at a laptop's width and at a phone's) and of one device's page, in
// the system's Chromium.
//   node screenshots.js BASE_URL NAME DEVICE OUT_DIR   (password on stdin)
// Prints the three files' paths.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

async function main() {
  const [base, name, device, out] = process.argv.slice(2);
  if (!out) {
    console.error('usage: node screenshots.js BASE_URL NAME DEVICE OUT_DIR (password on stdin)');
    process.exit(2);
  }
  const password = fs.readFileSync(0, 'utf8').trim();
  fs.mkdirSync(out, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'norvale-shots-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1366, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    await page.goto(base + '/signin');
    await page.fill('#name', name);
    await page.fill('#password', password);
    await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/signin')),
      page.click('button[type=submit]')]);
    const fleet = path.join(out, 'fleet.png');
    await page.screenshot({ path: fleet, fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    const phone = path.join(out, 'fleet-390.png');
    await page.screenshot({ path: phone, fullPage: true });
    await page.setViewportSize({ width: 1366, height: 900 });
    await page.goto(base + '/devices/' + encodeURIComponent(device));
    const dev = path.join(out, 'device.png');
    await page.screenshot({ path: dev, fullPage: true });
    console.log(fleet);
    console.log(phone);
    console.log(dev);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e.message || e); process.exit(1); });
