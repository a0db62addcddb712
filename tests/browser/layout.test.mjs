// The panel's look where it is easy to get wrong: narrow phones, the 600 px
// breakpoint, keyboard focus on the cut-corner buttons, the rule form's
// choice marker, the frame's Content-Security-Policy and the sample link.
// API replies are stubbed (long names everywhere); the page comes from the
// dev agent.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startAgent,
  launchBrowser,
  openStubbed,
  eventually,
  screenshot,
  reportIfFailed,
  BUILD_DIR,
  CSP,
} from './harness.mjs';
import { CROWDED, UNPAIRED, METRICS } from './stub_data.mjs';

// Everything on screen that would make the page, or a box in it, wider than
// it is: a page that scrolls sideways, content wider than its element (a
// list that scrolls sideways, a word that spills out), an element outside
// the screen, or an element that crosses the border of the card, row or
// button it sits in. Returns one description per fault.
function sidewaysFaults(page) {
  return page.evaluate(() => {
    const boxes = [
      '.topbar', '.hero-card', '.panel', '.electric-card', '.metric', '.tabs', '.tab', '.nav-tab', '.mode-btn',
      '.proxy-item', '.dev-row', '.rule-row', '.alert', '.ip-strip', '.footer', '.btn-primary', '.btn-ghost',
      '.status-pill', '.log-box',
    ].join(',');
    const name = (el) =>
      el.id ? '#' + el.id : el.tagName.toLowerCase() + [...el.classList].map((c) => '.' + c).join('');
    const faults = [];
    const doc = document.scrollingElement;
    if (doc.scrollWidth > doc.clientWidth) faults.push(`the page is ${doc.scrollWidth}px wide in ${doc.clientWidth}px`);
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      // A text field scrolls its own text; that is not the page scrolling.
      if (!['INPUT', 'SELECT', 'TEXTAREA'].includes(el.tagName) && el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1) {
        faults.push(`${name(el)} holds ${el.scrollWidth}px in ${el.clientWidth}px`);
      }
      if (r.left < -0.5 || r.right > innerWidth + 0.5) faults.push(`${name(el)} leaves the screen (${r.left}..${r.right})`);
      const box = el.parentElement && el.parentElement.closest(boxes);
      if (box) {
        const b = box.getBoundingClientRect();
        if (r.left < b.left - 0.5 || r.right > b.right + 0.5) {
          faults.push(`${name(el)} (${r.left}..${r.right}) crosses ${name(box)} (${b.left}..${b.right})`);
        }
      }
    }
    return faults;
  });
}

// Column counts of the grids that the 600 px breakpoint narrows.
function gridColumns(page) {
  return page.evaluate(() => {
    const cols = (sel) => getComputedStyle(document.querySelector(sel)).gridTemplateColumns.split(' ').length;
    return {
      navTabs: cols('.nav-tabs'),
      metrics: cols('.metrics-bar'),
      modes: cols('#dashModeGrid'),
      actions: cols('.electric-actions'),
      tools: cols('.panel-tools'),
      ruleForm: cols('.rule-form'),
    };
  });
}

const PHONE = { navTabs: 2, metrics: 2, modes: 1, actions: 1, tools: 1, ruleForm: 1 };
const WIDE = { navTabs: 4, metrics: 4, modes: 2, actions: 3, tools: 2, ruleForm: 3 };

// Moves keyboard focus with Tab until it reaches #id (or gives up).
async function tabTo(page, id) {
  for (let i = 0; i < 60; i++) {
    if ((await page.evaluate(() => document.activeElement && document.activeElement.id)) === id) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`Tab never reached #${id}`);
}

// The KV_MIRROR_HOST the build folder was configured with.
function buildMirrorHost() {
  const cache = fs.readFileSync(path.join(BUILD_DIR, 'CMakeCache.txt'), 'utf8');
  const m = /^KV_MIRROR_HOST:STRING=(.*)$/m.exec(cache);
  assert.ok(m, 'KV_MIRROR_HOST in CMakeCache.txt');
  return m[1];
}

describe('panel layout, focus and policy', () => {
  let agent;
  let browser;

  before(async () => {
    agent = await startAgent({ platform: 'openwrt' });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (agent) await agent.stop();
  });
  afterEach((t) => reportIfFailed(t, agent));

  const open = (replies, opts) => openStubbed(browser, agent, replies, opts);

  // Every screen and tab, with its widest content shown.
  const screens = [
    {
      name: 'setup-code',
      replies: { '/api/status': UNPAIRED },
      show: async (page) => {
        await page.fill('#pairCode', '0000000000');
      },
    },
    {
      name: 'setup-url',
      replies: {
        '/api/status': UNPAIRED,
        '/api/activate': {
          status: 502,
          body: {
            error: 'не удалось скачать подписку: Get "https://direct.kelvanor.invalid:8443": Could not resolve host: direct.kelvanor.invalid.ОченьДлинноеИмяБезПробелов',
            detail: 'Get "https://direct.kelvanor.invalid:8443": Could not resolve host: direct.kelvanor.invalid.ОченьДлинноеИмяБезПробелов',
            hint: 'Роутер не нашёл адрес сервера: проверьте интернет и DNS роутера.',
          },
        },
      },
      show: async (page) => {
        await page.click('.tab[data-tab="url"]');
        await page.fill('#subUrl', 'https://direct.kelvanor.invalid:8443/s/ОченьДлинныйТокенПодпискиБезПробелов/router');
        await page.click('#activateBtn');
        await page.waitForSelector('#setupError:not(.hidden)');
        await page.click('#setupError summary');
      },
    },
    {
      name: 'home',
      replies: CROWDED,
      show: async (page) => {
        await page.waitForSelector('#proxyList .proxy-item');
        await page.waitForSelector('#speedPanel:not(.hidden)');
        await page.click('#ipBtn');
        await page.waitForSelector('#ipResult:not(.hidden)');
      },
    },
    {
      name: 'devices',
      replies: CROWDED,
      show: async (page) => {
        await page.click('.nav-tab[data-nav="devices"]');
        await page.waitForSelector('#devicesList .dev-row');
      },
    },
    {
      name: 'rules',
      replies: CROWDED,
      show: async (page) => {
        await page.click('.nav-tab[data-nav="rules"]');
        await page.waitForSelector('#rulesList .rule-row');
      },
    },
    {
      name: 'system',
      replies: CROWDED,
      show: async (page) => {
        await page.click('.nav-tab[data-nav="system"]');
        await page.click('#healthBtn');
        await page.waitForSelector('#healthList .health-action');
        await page.click('#diagBtn');
        await page.waitForSelector('#diagPanel:not(.hidden)');
        await eventually(async () => assert.notEqual(await page.inputValue('#wifiSsid'), ''));
      },
    },
  ];

  for (const width of [320, 360, 600, 601, 1280]) {
    it(`nothing runs sideways at ${width} px`, async () => {
      for (const s of screens) {
        const { page, context } = await open(s.replies, { viewport: { width, height: 800 } });
        await page.waitForFunction(() => document.getElementById('statusText').textContent !== 'Загрузка...');
        await s.show(page);
        await screenshot(page, `layout-${s.name}-${width}.png`);
        assert.deepEqual(await sidewaysFaults(page), [], `${s.name} at ${width} px`);
        await context.close();
      }
    });
  }

  it('narrows the grids at 600 px and not at 601 px', async () => {
    const { page, context } = await open(CROWDED, { viewport: { width: 601, height: 800 } });
    await page.waitForSelector('#proxyList .proxy-item');
    assert.deepEqual(await gridColumns(page), WIDE, '601 px');
    await page.setViewportSize({ width: 600, height: 800 });
    assert.deepEqual(await gridColumns(page), PHONE, '600 px');
    await page.setViewportSize({ width: 601, height: 800 });
    assert.deepEqual(await gridColumns(page), WIDE, 'back at 601 px');
    await context.close();
  });

  // The focus look must show inside the button itself: an outline around the
  // cut-corner clip is cut away with the corners.
  it('shows keyboard focus on each primary button', async () => {
    const buttons = [
      { id: 'activateBtn', replies: { '/api/status': UNPAIRED } },
      { id: 'toggleBtn', replies: { ...CROWDED, '/api/metrics': METRICS } },
    ];
    for (const width of [1280, 360]) {
      for (const b of buttons) {
        const { page, context } = await open(b.replies, { viewport: { width, height: 900 } });
        const btn = page.locator('#' + b.id);
        await btn.waitFor({ state: 'visible' });
        await page.mouse.move(0, 0);
        const plain = await btn.screenshot();
        await tabTo(page, b.id);
        const focused = await btn.screenshot();
        assert.equal(plain.equals(focused), false, `#${b.id} looks the same focused at ${width} px`);
        await screenshot(page, `focus-${b.id}-${width}.png`);
        await context.close();
      }
    }
  });

  it('draws a marker at the right end of the rule form\'s choice', async () => {
    const { page, context } = await open(CROWDED, { viewport: { width: 1280, height: 900 } });
    await page.click('.nav-tab[data-nav="rules"]');
    const choice = page.locator('#ruleAction');
    const box = await choice.boundingBox();
    const end = { x: box.x + box.width - 40, y: box.y, width: 40, height: box.height };
    const start = { x: box.x, y: box.y, width: box.width - 40, height: box.height };
    const withMarker = { end: await page.screenshot({ clip: end }), start: await page.screenshot({ clip: start }) };
    await choice.evaluate((el) => {
      el.style.backgroundImage = 'none';
    });
    const without = { end: await page.screenshot({ clip: end }), start: await page.screenshot({ clip: start }) };
    assert.equal(withMarker.end.equals(without.end), false, 'a marker at the right end');
    assert.equal(withMarker.start.equals(without.start), true, 'nothing of it under the text');
    await context.close();
  });

  it('works under the frame\'s Content-Security-Policy', async () => {
    const { page, context } = await open(CROWDED, { csp: true, viewport: { width: 1280, height: 900 } });
    page.on('dialog', (d) => d.accept());
    await page.waitForSelector('#proxyList .proxy-item');
    await page.click('#ipBtn');
    await page.waitForSelector('#ipResult:not(.hidden)');
    for (const nav of ['devices', 'rules', 'system']) {
      await page.click(`.nav-tab[data-nav="${nav}"]`);
    }
    await page.click('#diagBtn');
    await page.waitForSelector('#diagPanel:not(.hidden)');
    await page.click('.nav-tab[data-nav="home"]');
    // The stylesheet and the script did load and run.
    assert.equal(await page.locator('.panel').first().evaluate((el) => getComputedStyle(el).borderRadius), '0px');
    assert.equal(await page.locator('#statusText').textContent(), 'Подключено');
    assert.deepEqual(await page.evaluate(() => window.__violations), []);

    // The watch itself works: an inline style attribute is a violation.
    await page.evaluate(() => {
      document.body.insertAdjacentHTML('beforeend', '<div style="color: red">x</div>');
    });
    await eventually(async () => assert.equal((await page.evaluate(() => window.__violations)).length, 1));
    await context.close();

    const setup = await open({ '/api/status': UNPAIRED }, { csp: true });
    await setup.page.click('.tab[data-tab="url"]');
    assert.deepEqual(await setup.page.evaluate(() => window.__violations), []);
    await setup.context.close();

    // Where the agent sends a policy of its own, it is the one tested here.
    for (const file of ['/', '/app.js', '/style.css']) {
      const res = await fetch(new URL(file, agent.url));
      const own = res.headers.get('content-security-policy');
      if (own !== null) assert.equal(own, CSP, file);
    }
  });

  it('shows a sample link on the build\'s mirror host', async () => {
    const { page, context } = await open({ '/api/status': UNPAIRED });
    assert.equal(
      await page.getAttribute('#subUrl', 'placeholder'),
      `https://${buildMirrorHost()}:8443/s/…/router`,
    );
    await context.close();
  });
});
