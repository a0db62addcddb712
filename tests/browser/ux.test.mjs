// The panel for the thumb, the eye and the screen reader, with the API
// stubbed in the browser where a state is easier to choose than to make:
// tap targets, axe-core, the ARIA patterns, results inside the viewport,
// progress on each long action, punycode for .рф, the phone layout.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { domainToASCII } from 'node:url';
import {
  startAgent,
  launchBrowser,
  openStubbed,
  gate,
  eventually,
  text,
  isHidden,
  screenshot,
  reportIfFailed,
  feedback,
  toastSays,
  inViewport,
  smallTapTargets,
  axeViolations,
} from './harness.mjs';
import { CROWDED, PAIRED, UNPAIRED, METRICS } from './stub_data.mjs';

const PHONE = { width: 360, height: 740 };
const LAPTOP = { width: 1366, height: 768 };
const RUNNING = { ...PAIRED, enabled: true, core_running: true, core_state: 'running', active_proxy: 'A', delay_ms: 40 };
const TWO = {
  '/api/status': RUNNING,
  '/api/metrics': METRICS,
  '/api/proxies': { group: 'G', now: 'A', proxies: [{ name: 'A', delay_ms: 40 }, { name: 'B', delay_ms: 90 }] },
};

describe('panel for the thumb, the eye and the screen reader', () => {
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

  // Every screen with its busiest content, and a result showing in the toast.
  const NOT_APPLIED = {
    ...CROWDED,
    '/api/status': {
      ...CROWDED['/api/status'],
      core_state: 'running',
      last_refresh_ok: false,
      last_error_hint: 'Сервер KELVANOR недоступен. Проверьте интернет роутера или попробуйте позже.',
      last_error_detail: 'Get "https://direct.kelvanor.invalid:8443": Couldn\'t connect to server',
      last_error: 'обновление подписки: Get "https://direct.kelvanor.invalid:8443": Couldn\'t connect to server',
    },
    '/api/ota/update': { status: 502, body: { error: 'не удалось получить SHA256SUMS с зеркала', hint: 'Попробуйте позже.' } },
  };
  const screens = [
    { name: 'setup', replies: { '/api/status': UNPAIRED }, show: async () => {} },
    {
      name: 'setup-error',
      replies: {
        '/api/status': UNPAIRED,
        '/api/activate': {
          status: 400,
          body: { error: 'Post "https://x:8443": Timeout', detail: 'Post "https://x:8443": Timeout', hint: 'Сервер KELVANOR не ответил вовремя.' },
        },
      },
      show: async (page) => {
        await page.fill('#pairCode', '482915');
        await page.click('#activateBtn');
        await page.waitForSelector('#setupError:not(.hidden)');
        await page.click('#setupError summary');
      },
    },
    {
      name: 'home',
      replies: NOT_APPLIED,
      show: async (page) => {
        await page.waitForSelector('#proxyList .proxy-item');
        await page.waitForSelector('#subLine.warn');
        await page.waitForSelector('#speedPanel:not(.hidden)');
        await page.click('#ipBtn');
        await page.waitForSelector('#ipResult:not(.hidden)');
        await page.click('#dashError summary');
      },
    },
    {
      // The core down: the card's words, the greyed list, the ping out of reach.
      name: 'home-core-down',
      replies: {
        ...NOT_APPLIED,
        '/api/toggle': { ok: true, enabled: true },
        '/api/status': (_, n) => ({
          ...NOT_APPLIED['/api/status'],
          ...(n === 0 ? {} : { core_running: false, core_state: 'restarting', core_retry_in: 8, core_reason: 'ядро завершилось с кодом 1' }),
        }),
      },
      show: async (page) => {
        await page.waitForSelector('#proxyList .proxy-item');
        await page.click('#toggleBtn');
        await page.waitForSelector('#proxyList.stale');
      },
    },
    {
      name: 'devices',
      replies: NOT_APPLIED,
      show: async (page) => {
        await page.click('.nav-tab[data-nav="devices"]');
        await page.waitForSelector('#devicesList .dev-row');
      },
    },
    {
      name: 'rules',
      replies: NOT_APPLIED,
      show: async (page) => {
        await page.click('.nav-tab[data-nav="rules"]');
        await page.waitForSelector('#rulesList .rule-row');
        await page.waitForSelector('#applyNote:not(.hidden)');
      },
    },
    {
      name: 'system',
      replies: NOT_APPLIED,
      show: async (page) => {
        page.on('dialog', (d) => d.accept());
        await page.click('.nav-tab[data-nav="system"]');
        await page.click('#healthBtn');
        await page.waitForSelector('#healthList .health-action');
        await page.waitForSelector('#otaCheck[data-kind="offer"]');
        await page.click('#diagBtn');
        await page.waitForSelector('#diagPanel:not(.hidden)');
        await page.click('#otaBtn');
        await page.waitForSelector('#toast:not(.hidden)');
      },
    },
  ];

  for (const viewport of [PHONE, LAPTOP]) {
    it(`every control is at least 44 px and axe finds nothing serious at ${viewport.width} px`, async () => {
      for (const s of screens) {
        const { page, context } = await open(s.replies, { viewport });
        await page.waitForFunction(() => document.getElementById('statusText').textContent !== 'Загрузка...');
        await s.show(page);
        await screenshot(page, `ux-${s.name}-${viewport.width}.png`);
        assert.deepEqual(await smallTapTargets(page), [], `${s.name}: tap targets`);
        assert.deepEqual(await axeViolations(page), [], `${s.name}: axe`);
        await context.close();
      }
    });
  }

  it('tabs follow the ARIA tab pattern: arrows, Home and End move and select', async () => {
    const { page, context } = await open({ ...CROWDED, '/api/status': UNPAIRED });
    const tabState = (selector) =>
      page.evaluate((sel) => {
        return [...document.querySelectorAll(sel)].map((t) => {
          const panel = document.getElementById(t.getAttribute('aria-controls'));
          return {
            selected: t.getAttribute('aria-selected'),
            tabIndex: t.tabIndex,
            focused: document.activeElement === t,
            panelShown: !panel.classList.contains('hidden'),
            panelRole: panel.getAttribute('role'),
            labelled: panel.getAttribute('aria-labelledby') === t.id,
          };
        });
      }, selector);
    const expectSelected = async (selector, i, n) => {
      const tabs = await tabState(selector);
      assert.equal(tabs.length, n);
      tabs.forEach((t, j) => {
        assert.deepEqual(t, {
          selected: String(i === j),
          tabIndex: i === j ? 0 : -1,
          focused: i === j,
          panelShown: i === j,
          panelRole: 'tabpanel',
          labelled: true,
        }, `tab ${j} with ${i} selected`);
      });
    };
    await page.focus('.tab[data-tab="code"]');
    await page.keyboard.press('ArrowRight');
    await expectSelected('.tab[data-tab]', 1, 2);
    await page.keyboard.press('ArrowRight'); // wraps
    await expectSelected('.tab[data-tab]', 0, 2);
    await page.keyboard.press('End');
    await expectSelected('.tab[data-tab]', 1, 2);
    await context.close();

    const dash = await open(CROWDED);
    await dash.page.waitForSelector('#dashView:not(.hidden)');
    await dash.page.focus('.nav-tab[data-nav="home"]');
    const keys = [
      ['ArrowRight', 1],
      ['ArrowRight', 2],
      ['End', 3],
      ['ArrowRight', 0],
      ['ArrowLeft', 3],
      ['Home', 0],
    ];
    const p = dash.page;
    for (const [key, want] of keys) {
      await p.keyboard.press(key);
      const tabs = await p.evaluate(() =>
        [...document.querySelectorAll('.nav-tab')].map((t) => [t.getAttribute('aria-selected'), document.activeElement === t]),
      );
      assert.deepEqual(tabs.map(([sel]) => sel), [0, 1, 2, 3].map((j) => String(j === want)), key);
      assert.equal(tabs[want][1], true, `${key}: focus follows`);
      const shown = await p.evaluate(() => [...document.querySelectorAll('.nav-panel')].map((x) => !x.classList.contains('hidden')));
      assert.deepEqual(shown, [0, 1, 2, 3].map((j) => j === want), key);
    }
    // The devices tab, opened by the keyboard, loads its list like a click.
    await p.keyboard.press('ArrowRight');
    await p.waitForSelector('#devicesList .dev-row');
    await dash.context.close();
  });

  it('choices say which is chosen, policy buttons name their device, switches are switches', async () => {
    const router = { adblock: true };
    const { page, context } = await open({
      ...CROWDED,
      '/api/status': { ...CROWDED['/api/status'], core_state: 'running' },
      '/api/rules': (body) => {
        if (body && body.adblock !== undefined) router.adblock = body.adblock;
        return { adblock: router.adblock, rules: [] };
      },
      '/api/ota/auto': (body) => ({ ok: true, auto_update_os: body.enabled }),
    });
    await page.waitForSelector('#proxyList .proxy-item');
    const pressed = (sel) => page.locator(sel).evaluateAll((els) => els.map((e) => e.getAttribute('aria-pressed')));
    assert.deepEqual(await pressed('#dashModeGrid .mode-btn'), ['true', 'false', 'false', 'false']);
    assert.deepEqual(await pressed('#proxyList .proxy-item'), ['true', 'false', 'false']);

    await page.click('.nav-tab[data-nav="devices"]');
    await page.waitForSelector('#devicesList .dev-row');
    const first = page.locator('#devicesList .dev-row').first();
    assert.deepEqual(await first.locator('.pol-btn').evaluateAll((els) => els.map((e) => [e.getAttribute('aria-label'), e.getAttribute('aria-pressed')])), [
      ['По правилам — Samsung-Galaxy-Tab-S9-Ultra-Kitchen', 'true'],
      ['Напрямую — Samsung-Galaxy-Tab-S9-Ultra-Kitchen', 'false'],
      ['Весь VPN — Samsung-Galaxy-Tab-S9-Ultra-Kitchen', 'false'],
    ]);
    assert.equal(await first.locator('.dev-pol').getAttribute('role'), 'group');

    await page.click('.nav-tab[data-nav="rules"]');
    const ad = page.locator('#adblockToggleBtn');
    await eventually(async () => assert.equal(await ad.getAttribute('aria-checked'), 'true'));
    assert.equal(await ad.getAttribute('role'), 'switch');
    await ad.click();
    await eventually(async () => assert.equal(await ad.getAttribute('aria-checked'), 'false'));
    assert.equal(await text(page, '#adblockToggleBtn'), 'Выключен');
    // Its name is the heading it switches, read by the screen reader with its state.
    assert.equal(await page.getByRole('switch', { name: 'Блокировка рекламы (AdBlock)' }).count(), 1);

    await page.click('.nav-tab[data-nav="system"]');
    const ota = page.getByRole('switch', { name: 'Ночное автообновление OS' });
    assert.equal(await ota.getAttribute('aria-checked'), 'true');
    await ota.click();
    await eventually(async () => assert.equal(await ota.getAttribute('aria-checked'), 'false'));
    await context.close();
  });

  it('sends Cyrillic domains in their ASCII form and shows them in Cyrillic', async () => {
    const stored = [];
    const { page, context, sent } = await open({
      '/api/status': PAIRED,
      '/api/metrics': METRICS,
      '/api/rules': (body) => {
        if (body && body.add) stored.push({ domain: body.add.domain, action: body.add.action });
        return { adblock: false, rules: stored };
      },
    });
    await page.click('.nav-tab[data-nav="rules"]');
    const typed = ['госуслуги.рф', 'ДОМ.РФ', 'пример.испытание', 'ёлка.рф', 'bücher.de', 'mañana.example', 'xn--p1ai.рф', 'youtube.com'];
    for (const [i, domain] of typed.entries()) {
      await page.fill('#ruleDomain', ' ' + domain + ' ');
      await page.click('#ruleAddBtn');
      await eventually(() => assert.equal(sent('/api/rules').filter((s) => s.body).length, i + 1));
      const want = domainToASCII(domain);
      assert.deepEqual(sent('/api/rules').filter((s) => s.body).at(-1).body, { add: { domain: want, action: 'vpn' } }, domain);
      assert.match(want, /^[a-z0-9.-]+$/, 'what the router admits');
    }
    await eventually(async () => assert.equal(await page.locator('#rulesList .rule-domain').count(), typed.length));
    const shown = await page.locator('#rulesList .rule-domain').allTextContents();
    assert.deepEqual(shown, ['госуслуги.рф', 'дом.рф', 'пример.испытание', 'ёлка.рф', 'bücher.de', 'mañana.example', 'рф.рф', 'youtube.com']);
    assert.equal(await page.locator('#rulesList .rule-domain').first().getAttribute('title'), domainToASCII('госуслуги.рф'));
    await context.close();
  });

  it('a refused rule says why and keeps its text; a removed one can be put back', async () => {
    let rules = [{ domain: 'xn--c1aapkosapc.xn--p1ai', action: 'direct' }];
    const { page, context, sent } = await open(
      {
        '/api/status': PAIRED,
        '/api/metrics': METRICS,
        '/api/rules': (body) => {
          if (body && body.add && body.add.domain.includes('_bad')) {
            return { status: 400, body: { error: 'некорректный домен: допустимы латинские буквы, цифры, точка, дефис и подчёркивание' } };
          }
          if (body && body.remove) rules = rules.filter((r) => r.domain !== body.remove);
          if (body && body.add) rules = [...rules, body.add];
          return { adblock: false, rules };
        },
      },
      { viewport: PHONE },
    );
    await page.click('.nav-tab[data-nav="rules"]');
    await page.fill('#ruleDomain', 'a b_bad');
    await page.click('#ruleAddBtn');
    await toastSays(page, 'некорректный домен: допустимы латинские буквы, цифры, точка, дефис и подчёркивание');
    assert.equal(await page.inputValue('#ruleDomain'), 'a b_bad');
    assert.equal(await inViewport(page, '#toast'), true);

    const remove = page.locator('#rulesList .rule-remove');
    await eventually(async () => assert.equal(await remove.getAttribute('aria-label'), 'Удалить правило госуслуги.рф'));
    const box = await remove.boundingBox();
    assert.ok(box.width >= 44 && box.height >= 44, `${box.width}x${box.height}`);
    await remove.click();
    await toastSays(page, 'Правило госуслуги.рф удалено.');
    await eventually(async () => assert.equal(await text(page, '#rulesList'), 'Пока нет пользовательских правил.'));
    await page.click('#toast .toast-action');
    await eventually(async () => assert.equal(await page.locator('#rulesList .rule-row').count(), 1));
    assert.deepEqual(sent('/api/rules').filter((s) => s.body).at(-1).body, {
      add: { domain: 'xn--c1aapkosapc.xn--p1ai', action: 'direct' },
    });
    await toastSays(page, 'Правило госуслуги.рф возвращено.');
    await context.close();
  });

  it('keeps a success in sight for 8 s and an error until it is closed', async () => {
    let fail = false;
    const { page, context } = await open(
      {
        ...TWO,
        '/api/subscription/update': () =>
          fail
            ? {
                status: 502,
                body: {
                  error: 'Get "https://direct.kelvanor.invalid:8443": Operation timed out after 20000 milliseconds with 0 bytes received',
                  detail: 'Get "https://direct.kelvanor.invalid:8443": Operation timed out after 20000 milliseconds with 0 bytes received',
                  hint: 'Сервер KELVANOR не ответил вовремя. Проверьте интернет роутера или попробуйте позже.',
                },
              }
            : { ok: true, sub_updated_at: '2025-03-01T10:00:00Z', unchanged: false },
      },
      { clock: true, viewport: PHONE },
    );
    await page.waitForSelector('#proxyList .proxy-item');
    await page.click('#refreshSubBtn');
    await toastSays(page, 'Подписка обновлена.');
    assert.equal(await inViewport(page, '#toast'), true);
    await page.clock.runFor(7900);
    assert.equal(await isHidden(page, '#toast'), false);
    await page.clock.runFor(200);
    assert.equal(await isHidden(page, '#toast'), true);

    // libcurl's English is not the first line: it folds away under the hint.
    fail = true;
    await page.click('#refreshSubBtn');
    const f = await toastSays(page, 'Сервер KELVANOR не ответил вовремя. Проверьте интернет роутера или попробуйте позже.');
    assert.equal(f.hint, '');
    assert.match(f.detail, /Operation timed out/);
    assert.equal(await page.locator('#toast details').evaluate((d) => d.open), false);
    await page.clock.runFor(60000);
    assert.equal(await isHidden(page, '#toast'), false, 'an error stays');
    await page.click('#toast .toast-close');
    assert.equal(await isHidden(page, '#toast'), true);
    await context.close();
  });

  it('shows the hint the router gives under each error that has one', async () => {
    const cases = [
      {
        name: 'a name that does not resolve',
        reply: {
          error: 'не удалось проверить внешний IP: Get "http://ip-api.com": Could not resolve host: ip-api.com',
          detail: 'Get "http://ip-api.com": Could not resolve host: ip-api.com',
          hint: 'Роутер не нашёл адрес сервера: проверьте интернет и DNS роутера.',
        },
        want: { main: 'не удалось проверить внешний IP', hint: 'Роутер не нашёл адрес сервера: проверьте интернет и DNS роутера.' },
      },
      {
        name: 'TLS with the clock unset',
        reply: {
          error: 'не удалось проверить внешний IP: Get "https://x": SSL certificate problem: certificate is not yet valid',
          detail: 'Get "https://x": SSL certificate problem: certificate is not yet valid',
          hint: 'Часы роутера не установлены, поэтому сертификат сервера не проверить. Дождитесь синхронизации времени (NTP) и повторите.',
        },
        want: { main: 'не удалось проверить внешний IP', hint: 'Часы роутера не установлены, поэтому сертификат сервера не проверить. Дождитесь синхронизации времени (NTP) и повторите.' },
      },
      {
        name: 'an error without a hint stays as it is',
        reply: { error: 'некорректный ответ ip-api' },
        want: { main: 'некорректный ответ ip-api', hint: '' },
      },
    ];
    let reply;
    const { page, context } = await open({ ...TWO, '/api/ipcheck': () => ({ status: 502, body: reply }) }, { viewport: PHONE });
    await page.waitForSelector('#proxyList .proxy-item');
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    for (const c of cases) {
      reply = c.reply;
      await page.click('#ipBtn');
      // Two cases share the first line: the toast of the one before still
      // shows it until this reply arrives, so the hint is awaited with it.
      const f = await eventually(async () => {
        const now = await feedback(page, '#toast');
        assert.equal(now.shown, true, 'the toast shows');
        assert.equal(now.main, c.want.main, c.name);
        assert.equal(now.hint, c.want.hint, c.name);
        return now;
      });
      assert.equal(f.detail, c.reply.detail ? c.reply.error : '', c.name);
      assert.equal(await inViewport(page, '#toast'), true, c.name);
    }
    await context.close();
  });

  it('says there is no link to the router on the activation screen too, with the next try', async () => {
    let up = false;
    const { page, context } = await open(
      { '/api/status': () => (up ? UNPAIRED : 'abort') },
      { clock: true },
    );
    // No answer yet: neither screen, the pill and the banner say why.
    await eventually(async () => assert.equal(await text(page, '#statusText'), 'Нет связи'));
    assert.equal(await isHidden(page, '#setupView'), true);
    assert.equal(await isHidden(page, '#dashView'), true);
    assert.equal(await text(page, '#loadingText'), 'Нет связи с роутером.');
    assert.equal(await text(page, '#linkCount'), 'Повтор через 15 с.');
    await page.clock.runFor(5000);
    assert.equal(await text(page, '#linkCount'), 'Повтор через 10 с.');
    up = true;
    await page.clock.runFor(10000);
    await eventually(async () => assert.equal(await text(page, '#statusText'), 'Не настроен'));
    assert.equal(await isHidden(page, '#setupView'), false);
    assert.equal(await isHidden(page, '#linkBanner'), true);
    // Lost again on the activation screen: the pill says so there as well.
    up = false;
    await page.clock.runFor(15000);
    await eventually(async () => assert.equal(await text(page, '#statusText'), 'Нет связи'));
    assert.equal(await isHidden(page, '#setupView'), false);
    assert.equal(await isHidden(page, '#linkBanner'), false);
    await context.close();
  });

  it('counts the reboot down and reconnects by itself', async () => {
    let down = false;
    const { page, context, count } = await open(
      {
        ...TWO,
        '/api/status': () => (down ? 'abort' : RUNNING),
        '/api/system/reboot': () => {
          down = true;
          return { ok: true };
        },
      },
      { clock: true },
    );
    page.on('dialog', (d) => d.accept());
    await page.waitForSelector('#proxyList .proxy-item');
    await page.click('.nav-tab[data-nav="system"]');
    await page.click('#rebootBtn');
    await toastSays(page, 'Роутер перезагружается...');
    assert.equal(await text(page, '#statusText'), 'Перезагрузка');
    assert.equal(await text(page, '#linkCount'), 'Переподключимся через 30 с.');
    await page.clock.runFor(10000);
    assert.equal(await text(page, '#linkCount'), 'Переподключимся через 20 с.');
    // The refresh that fails meanwhile is the reboot, not a lost link.
    assert.equal(await text(page, '#statusText'), 'Перезагрузка');
    await page.clock.runFor(20000);
    assert.equal(await text(page, '#linkCount'), 'Ждём, когда он снова ответит…');
    // Asked every 3 s (each try waits for its answer before the next is timed).
    for (let i = 0; i < 2; i++) {
      const before = count('/api/status');
      await page.clock.runFor(3000);
      await eventually(() => assert.ok(count('/api/status') > before, 'asks again after 3 s'));
    }
    down = false;
    await page.clock.runFor(3000);
    await toastSays(page, 'Роутер снова на связи.');
    assert.equal(await text(page, '#statusText'), 'Подключено');
    assert.equal(await isHidden(page, '#linkBanner'), true);
    await context.close();
  });

  it('the latency test shows each row\'s own state', async () => {
    // As the core keeps it: a member that did not answer has a delay of 0 in
    // its history afterwards.
    const held = gate();
    let delays = { A: 40, B: 90 };
    const { page, context } = await open({
      ...TWO,
      '/api/proxies': () => ({ group: 'G', now: 'A', proxies: Object.entries(delays).map(([name, ms]) => ({ name, delay_ms: ms })) }),
      '/api/proxies/ping': async () => {
        await held.promise;
        delays = { A: 0, B: 55 };
        return { ok: true, delays: { B: 55 } };
      },
    });
    await page.waitForSelector('#proxyList .proxy-item');
    await page.click('#pingBtn');
    await eventually(async () =>
      assert.deepEqual(await page.locator('#proxyList .proxy-delay').allTextContents(), ['измеряем…', 'измеряем…']),
    );
    held.open();
    await eventually(async () =>
      assert.deepEqual(await page.locator('#proxyList .proxy-delay').allTextContents(), ['нет ответа', '55 мс']),
    );
    await context.close();
  });

  it('clears "Мой IP" on a server or mode change', async () => {
    const { page, context } = await open({
      ...TWO,
      '/api/ipcheck': { ok: true, ip: '198.51.100.4', country: 'Россия', city: '', isp: 'X' },
      '/api/proxies/select': { ok: true },
      '/api/mode': (body) => ({ ok: true, mode: body.mode }),
    });
    await page.waitForSelector('#proxyList .proxy-item');
    for (const change of ['#proxyList .proxy-item:nth-child(2)', '#dashModeGrid [data-mode="global"]']) {
      await page.click('#ipBtn');
      await page.waitForSelector('#ipResult:not(.hidden)');
      await page.click(change);
      await eventually(async () => assert.equal(await isHidden(page, '#ipResult'), true, change));
    }
    await context.close();
  });

  it('offers LuCI only on OpenWrt, on the port uhttpd serves it', async () => {
    const cases = [
      { st: { ...PAIRED, platform: 'openwrt', luci_port: 80 }, href: 'http://127.0.0.1/cgi-bin/luci/' },
      { st: { ...PAIRED, platform: 'openwrt', luci_port: 443 }, href: 'https://127.0.0.1/cgi-bin/luci/' },
      { st: { ...PAIRED, platform: 'openwrt', luci_port: 0 }, href: null },
      { st: { ...PAIRED, platform: 'keenetic', luci_port: 0 }, href: null },
      { st: { ...UNPAIRED, platform: 'asus' }, href: null },
    ];
    for (const c of cases) {
      const { page, context } = await open({ '/api/status': c.st, '/api/metrics': METRICS });
      await eventually(async () => assert.notEqual(await text(page, '#statusText'), 'Загрузка...'));
      const name = `${c.st.platform} ${c.st.luci_port}`;
      assert.equal(await page.locator('#luciLink').isVisible(), c.href !== null, name);
      if (c.href) assert.equal(await page.getAttribute('#luciLink', 'href'), c.href, name);
      await context.close();
    }
  });

  it('on a phone: one scroll, servers before modes, names broken between words, values on one line', async () => {
    const longName = '🇬🇧 Великобритания Лондон';
    const replies = {
      ...CROWDED,
      '/api/status': { ...CROWDED['/api/status'], core_state: 'running', active_proxy: longName },
      '/api/proxies': {
        group: 'G',
        now: longName,
        proxies: [
          { name: longName, delay_ms: 40 },
          ...Array.from({ length: 30 }, (_, i) => ({ name: `Соединённое Королевство Великобритании ${i + 1}`, delay_ms: 100 + i })),
        ],
      },
    };
    for (const viewport of [PHONE, LAPTOP]) {
      const { page, context } = await open(replies, { viewport });
      await page.waitForSelector('#proxyList .proxy-item');
      await eventually(async () => assert.notEqual(await text(page, '#mTraffic'), '—'));
      const got = await page.evaluate(() => {
        // Whether a text node's words each sit on one line.
        const wordsWhole = (el) => {
          const node = el.firstChild;
          const broken = [];
          for (const m of node.textContent.matchAll(/\S+/g)) {
            const r = document.createRange();
            r.setStart(node, m.index);
            r.setEnd(node, m.index + m[0].length);
            const tops = new Set([...r.getClientRects()].map((x) => Math.round(x.top)));
            if (tops.size > 1) broken.push(m[0]);
          }
          return broken;
        };
        const lines = (el) => {
          const r = document.createRange();
          r.selectNodeContents(el);
          return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
        };
        const list = document.getElementById('proxyList');
        return {
          listScrolls: list.scrollHeight > list.clientHeight + 1 || getComputedStyle(list).overflowY !== 'visible',
          serversFirst: document.getElementById('serverPanel').getBoundingClientRect().top <
            document.getElementById('modePanel').getBoundingClientRect().top,
          titleBroken: wordsWhole(document.getElementById('activeServerTitle')),
          namesBroken: [...document.querySelectorAll('.proxy-name')].flatMap(wordsWhole),
          metricLines: [...document.querySelectorAll('.metric strong')].map(lines),
          pageScrolls: document.scrollingElement.scrollHeight > innerHeight,
        };
      });
      const phone = viewport === PHONE;
      assert.equal(got.listScrolls, false, 'the list grows with the page');
      assert.equal(got.pageScrolls, true);
      assert.equal(got.serversFirst, phone, 'servers before modes on a phone only');
      assert.deepEqual(got.titleBroken, [], 'the card title breaks between words');
      assert.deepEqual(got.namesBroken, [], 'server names break between words');
      if (phone) assert.deepEqual(got.metricLines, [1, 1, 1, 1], 'each metric value on one line');
      await screenshot(page, `ux-phone-layout-${viewport.width}.png`);
      await context.close();
    }
  });

  it('gets the page files compressed, and a reload revalidates them', async () => {
    const context = await browser.newContext({ baseURL: agent.url });
    const page = await context.newPage();
    const seen = [];
    page.on('response', async (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/api/')) return;
      seen.push({ path: u.pathname, status: r.status(), encoding: (await r.allHeaders())['content-encoding'] || '' });
    });
    await page.goto(agent.url);
    await eventually(() => assert.ok(seen.some((s) => s.path === '/favicon.svg')));
    for (const p of ['/', '/app.js', '/style.css', '/favicon.svg']) {
      assert.deepEqual(seen.find((s) => s.path === p), { path: p, status: 200, encoding: 'gzip' }, p);
    }
    seen.length = 0;
    await page.reload();
    await page.waitForFunction(() => document.getElementById('statusText').textContent !== 'Загрузка...');
    for (const p of ['/app.js', '/style.css']) assert.equal(seen.find((s) => s.path === p)?.status, 304, p);
    // What came from the cache still works.
    assert.equal(await page.locator('.panel').first().evaluate((el) => getComputedStyle(el).borderRadius), '0px');
    await context.close();
  });

  it('hovers only where a pointer can hover', async () => {
    const look = async (context) => {
      const page = await context.newPage();
      await page.route('**/api/**', (route) =>
        route.fulfill({ contentType: 'application/json', body: JSON.stringify(route.request().url().endsWith('/api/status') ? TWO['/api/status'] : METRICS) }),
      );
      await page.goto(agent.url);
      await page.waitForSelector('#dashView:not(.hidden)');
      // Without the colour's transition the hover look is there at once, not
      // somewhere on its way when it is read.
      const tab = page.locator('.nav-tab[data-nav="devices"]');
      await tab.evaluate((el) => (el.style.transition = 'none'));
      const before = await tab.evaluate((el) => getComputedStyle(el).color);
      await tab.hover();
      const after = await tab.evaluate((el) => getComputedStyle(el).color);
      return { hovers: await page.evaluate(() => matchMedia('(hover: hover)').matches), changed: before !== after };
    };
    const desk = await browser.newContext({ baseURL: agent.url, viewport: LAPTOP });
    assert.deepEqual(await look(desk), { hovers: true, changed: true });
    await desk.close();
    const touch = await browser.newContext({ baseURL: agent.url, viewport: PHONE, isMobile: true, hasTouch: true });
    assert.deepEqual(await look(touch), { hovers: false, changed: false });
    await touch.close();
  });
});
