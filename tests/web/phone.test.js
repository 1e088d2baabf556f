// Every page at a laptop's width and at a phone's (390 px): nothing scrolls
// the page sideways, the header keeps its sign-out, chart text stays
// readable, the keyboard's focus always shows, axe-core finds nothing
// serious, and every form works with JavaScript switched off. A server of
// its own (same environment as pages.test.js), so that the other file's
// acknowledgements and lock-outs never change what this one sees.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const axe = require('axe-core');
const { ADMIN, PASSWORD, startServer, launchBrowser, signIn } = require('./harness.js');

const OUT = process.env.WEB_OUT || fs.mkdtempSync(path.join(os.tmpdir(), 'norvale-web-out-'));
// A Mac's hardware UUID as its id: the longest ids the pages show.
const UUID = '6F9619FF-8B86-D011-B42D-00C04FC964FF';
const WIDTHS = [
  { name: 'desktop', viewport: { width: 1366, height: 900 } },
  { name: 'phone', viewport: { width: 390, height: 844 } },
];

let server, browser;
// Per width name: a tab signed in and one signed out, JavaScript on.
const tabs = {};
let pages = [];  // { name, path, signedIn }

before(async () => {
  server = await startServer(OUT, 'server-phone.log', [UUID]);
  browser = await launchBrowser();
  for (const w of WIDTHS) {
    const [inside, outside] = await Promise.all([1, 2].map(async () => {
      const page = await (await browser.newContext({ viewport: w.viewport })).newPage();
      // Any dialog here would be a confirmation nobody asked for.
      page.on('dialog', (d) => d.dismiss());
      return page;
    }));
    await signIn(inside, server.base);
    tabs[w.name] = { inside, outside };
  }
  pages = [
    { name: 'signin', path: '/signin', signedIn: false },
    { name: 'fleet', path: '/', signedIn: true },
    { name: 'fleet-tampered', path: '/?state=tampered', signedIn: true },
    { name: 'alerts', path: '/alerts', signedIn: true },
    { name: 'alerts-grouped', path: '/alerts?all=1&group=device', signedIn: true },
    { name: 'device-tampered', path: '/devices/mac-tampered-01', signedIn: true },
    { name: 'device-uuid', path: '/devices/' + UUID, signedIn: true },
    { name: 'not-found', path: '/no-such-page', signedIn: true },
  ];
  // A page that only some builds have is checked where it exists.
  for (const [name, p] of [['audit', '/audit']]) {
    const r = await tabs.desktop.inside.goto(server.base + p);
    if (r.status() === 200) pages.push({ name, path: p, signedIn: true });
  }
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// Opens `p` at `width`, signed in or not as the page needs.
async function open(width, p) {
  const page = p.signedIn ? tabs[width.name].inside : tabs[width.name].outside;
  await page.goto(server.base + p.path);
  return page;
}

async function eachPage(fn) {
  for (const width of WIDTHS) {
    for (const p of pages) {
      await fn(await open(width, p), width, p, `${p.name} at ${width.viewport.width} px`);
    }
  }
}

describe('every page at a laptop\'s and a phone\'s width', () => {
  test('fits the width, keeps sign-out in view and its chart text readable', async () => {
    let charts = 0;
    await eachPage(async (page, width, p, what) => {
      await page.screenshot({ path: path.join(OUT, `page-${p.name}-${width.viewport.width}.png`), fullPage: true });
      const m = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth,
        inner: window.innerWidth,
        chartText: [...document.querySelectorAll('svg.chart text')].map((t) => {
          const box = t.getBoundingClientRect(), chart = t.closest('svg.chart').getBoundingClientRect();
          return {
            text: t.textContent,
            size: parseFloat(getComputedStyle(t).fontSize) * t.getScreenCTM().a,
            inside: box.left >= chart.left - 0.5 && box.right <= chart.right + 0.5,
          };
        }),
      }));
      assert.ok(m.scroll <= m.inner, `${what}: page is ${m.scroll} px wide`);
      if (p.signedIn) {
        const box = await page.locator('header .who button').boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= m.inner, `${what}: sign-out at ${JSON.stringify(box)}`);
        assert.ok(await page.locator('header .who button').isVisible(), `${what}: sign-out visible`);
      }
      for (const t of m.chartText) {
        assert.ok(t.size >= 11, `${what}: chart text "${t.text}" drawn ${t.size.toFixed(1)} px high`);
        assert.ok(t.inside, `${what}: chart text "${t.text}" passes the chart's edge`);
      }
      if (m.chartText.length > 0) charts++;
    });
    assert.ok(charts >= 2, 'a device page\'s chart was measured at both widths');
  });

  test('a long device id takes at most two lines', async () => {
    for (const width of WIDTHS) {
      for (const [p, where] of [['/', '#devices td.id a'], ['/devices/' + UUID, '#device-id']]) {
        const page = await open(width, { path: p, signedIn: true });
        const lines = await page.$$eval(where, (els, id) =>
          els.filter((e) => e.textContent === id).map((e) => e.getClientRects().length), UUID);
        assert.equal(lines.length, 1, `${p}: the id is shown`);
        assert.ok(lines[0] <= 2, `${p} at ${width.viewport.width} px: the id takes ${lines[0]} lines`);
      }
    }
  });

  test('on a phone every row\'s own controls are in view without scrolling sideways', async () => {
    for (const [p, controls] of [
      ['/alerts?all=1&group=device', '#alerts button, #alerts input, #alerts a'],
      ['/', '#devices input, #devices a'],
    ]) {
      const page = await open(WIDTHS[1], { path: p, signedIn: true });
      const boxes = await page.$$eval(controls, (els) => els.map((el) => {
        const r = el.getBoundingClientRect();
        return { what: el.outerHTML.slice(0, 60), left: r.left, right: r.right };
      }));
      assert.ok(boxes.length >= 4, `${p}: controls in the table: ${boxes.length}`);
      for (const b of boxes) assert.ok(b.left >= 0 && b.right <= 390, `${p}: ${JSON.stringify(b)}`);
    }
  });

  test('tabbing reaches every control with a focus that shows', async () => {
    await eachPage(async (page, width, p, what) => {
      // Tab until the focus comes round to a control it has shown (past
      // the end it rests on the document for a step, then starts again;
      // a control focused on load is met on that second round).
      const seen = [];
      for (let i = 0, outside = 0; i < 400 && outside < 3; i++) {
        await page.keyboard.press('Tab');
        const step = await page.evaluate((n) => {
          const el = document.activeElement;
          if (!el || el === document.body) return null;
          if (el.dataset.tabStop !== undefined) return { again: true };
          el.dataset.tabStop = String(n);
          const s = getComputedStyle(el);
          return {
            name: `${el.tagName.toLowerCase()} "${(el.textContent || el.getAttribute('aria-label') || el.name || '').trim().slice(0, 40)}"`,
            look: [s.outlineStyle, s.outlineWidth, s.outlineColor, s.boxShadow].join(' | '),
            shows: (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== 'none',
          };
        }, i);
        if (step !== null && step.again) break;
        outside = step === null ? outside + 1 : 0;
        if (step !== null) seen.push(step);
      }
      // Every control a pointer could reach, the keyboard reached (what a
      // closed <details> holds is out of sight and out of the tab order).
      const missed = await page.$$eval(
        'a[href], button, input:not([type=hidden]), select, textarea, [tabindex="0"]',
        (els) => els.filter((el) => el.dataset.tabStop === undefined && el.checkVisibility())
          .map((el) => el.outerHTML.slice(0, 80)));
      assert.deepEqual(missed, [], `${what}: not reached by Tab`);
      // Then without the focus: each control must have looked different.
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
      const unfocused = await page.$$eval('[data-tab-stop]', (els) => els
        .sort((a, b) => a.dataset.tabStop - b.dataset.tabStop)
        .map((el) => {
          const s = getComputedStyle(el);
          return [s.outlineStyle, s.outlineWidth, s.outlineColor, s.boxShadow].join(' | ');
        }));
      seen.forEach((step, i) => {
        assert.ok(step.shows, `${what}: ${step.name} focused without outline (${step.look})`);
        assert.notEqual(step.look, unfocused[i], `${what}: ${step.name} looks the same focused`);
      });
    });
  });

  test('axe-core finds nothing serious or critical', async () => {
    const bad = [];
    await eachPage(async (page, width, p, what) => {
      await page.evaluate(axe.source);
      const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
      const findings = result.violations.map((v) => ({
        rule: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')),
      }));
      fs.writeFileSync(path.join(OUT, `axe-${p.name}-${width.viewport.width}.json`), JSON.stringify(findings, null, 2));
      for (const f of findings) {
        if (f.impact === 'serious' || f.impact === 'critical') bad.push({ page: what, ...f });
      }
      assert.ok(result.passes.length > 0, `${what}: axe ran its rules`);
    });
    assert.deepEqual(bad, []);
  });
});

describe('forms without JavaScript, at a phone\'s width', () => {
  let context, page;
  before(async () => {
    context = await browser.newContext({ viewport: WIDTHS[1].viewport, javaScriptEnabled: false });
    page = await context.newPage();
  });
  after(async () => { if (context) await context.close(); });

  // The answer to clicking `selector`, once its page has loaded.
  async function submit(selector) {
    await Promise.all([page.waitForEvent('load'), page.click(selector)]);
    return new URL(page.url());
  }

  test('sign-in', async () => {
    await page.goto(server.base + '/signin?next=' + encodeURIComponent('/alerts'));
    await page.fill('#name', ADMIN);
    await page.fill('#password', PASSWORD);
    assert.equal((await submit('button[type=submit]')).pathname, '/alerts');
  });

  test('every form on every page has its own submit button', async () => {
    const forms = [];
    for (const p of pages) {
      await page.goto(server.base + p.path);
      forms.push(...await page.$$eval('form', (all, name) => all.map((f) => ({
        page: name,
        action: f.getAttribute('action'),
        submits: [...f.elements].some((e) => e.type === 'submit'),
      })), p.name));
    }
    assert.ok(forms.length >= 10, `forms found: ${forms.length}`);
    assert.deepEqual(forms.filter((f) => !f.submits), []);
  });

  test('fleet: search, state and page size apply with the Filter button', async () => {
    await page.goto(server.base + '/');
    await page.fill('input[name=q]', 'tampered');
    await page.selectOption('select[name=state]', 'tampered');
    await page.selectOption('select[name=size]', '100');
    const url = await submit('form.filters button[type=submit]');
    assert.equal(url.searchParams.get('q'), 'tampered');
    assert.equal(url.searchParams.get('state'), 'tampered');
    assert.equal(url.searchParams.get('size'), '100');
    // The script would have added a box that ticks every row.
    assert.equal(await page.locator('th.select input').count(), 0);
    const shown = await page.$$eval('#devices tbody tr[data-device]', (rows) => rows.map((r) => r.dataset.device));
    assert.deepEqual(shown.sort(), ['mac-tampered-01', 'mac-tampered-02']);
  });

  test('alerts: "show acknowledged" and one acknowledgement', async () => {
    await page.goto(server.base + '/alerts');
    const before = await page.locator('#alerts tbody tr:not(.acked) td.select input').count();
    assert.ok(before >= 2, `open alerts: ${before}`);
    await submit('#alerts tbody tr:not(.acked) form button');
    assert.equal(new URL(page.url()).searchParams.get('done'), 'alert-acked');
    assert.equal(await page.locator('#alerts tbody tr:not(.acked) td.select input').count(), before - 1);
    await page.check('input[name=all]');
    assert.equal((await submit('form.filters button')).searchParams.get('all'), '1');
    assert.ok(await page.locator('#alerts tr.acked').count() >= 1);
  });

  test('alerts: the selected ones in bulk', async () => {
    await page.goto(server.base + '/alerts');
    const open = await page.locator('#alerts input[form=alerts-ack]').count();
    await page.check('#alerts input[form=alerts-ack] >> nth=0');
    assert.equal((await submit('#alerts-ack button')).searchParams.get('done'), 'alerts-acked');
    assert.equal(await page.locator('#alerts input[form=alerts-ack]').count(), open - 1);
  });

  test('a device\'s violation, then the fleet\'s bulk acknowledgement', async () => {
    // Without the script there is no confirmation: the button acts at once.
    await page.goto(server.base + '/devices/mac-tampered-01');
    assert.equal((await submit('#violations form button')).searchParams.get('done'), 'violation-acked');
    assert.equal(await page.locator('#violations form').count(), 0);

    await page.goto(server.base + '/?state=tampered');
    await page.check('input[form=fleet-ack][value="mac-tampered-02"]');
    assert.equal((await submit('#fleet-ack button')).searchParams.get('done'), 'violations-acked');
    assert.match(await page.textContent('#devices tbody'), /No device matches/);
  });

  test('sign-out', async () => {
    await page.goto(server.base + '/');
    assert.equal((await submit('header .who button')).pathname, '/signin');
    await page.goto(server.base + '/');
    assert.equal(new URL(page.url()).pathname, '/signin');
  });
});
