// The panel tells the truth about the router's state, made for real: the
// fake core killed and kept from coming back, its controller stopped with
// SIGSTOP, the agent itself stopped, the provider gone. A phone (360x740)
// and a laptop (1366x768) watch the same agent side by side. Their clocks
// run (Playwright's clock, installed running), so a test can bring the next
// 15-second refresh forward instead of waiting for it.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import {
  startAgent,
  launchBrowser,
  eventually,
  text,
  isHidden,
  hasClass,
  screenshot,
  reportIfFailed,
  feedback,
  toastSays,
  inViewport,
  listenerPid,
  gate,
} from './harness.mjs';

const VIEWS = [
  { name: 'phone', viewport: { width: 360, height: 740 } },
  { name: 'laptop', viewport: { width: 1366, height: 768 } },
];

const ownRequest = { headers: { Connection: 'close' } };

describe('the panel shows the router as it is', () => {
  let agent;
  let browser;
  const pages = {}; // name -> page

  async function status() {
    const res = await pages.laptop.request.get('/api/status', ownRequest);
    assert.equal(res.status(), 200);
    return res.json();
  }

  // Brings every page's periodic refresh forward and waits for the replies.
  async function refreshNow(ms = 15000) {
    await Promise.all(Object.values(pages).map((p) => p.clock.fastForward(ms)));
  }

  async function eachPage(check) {
    for (const [name, page] of Object.entries(pages)) {
      await eventually(() => check(page, name), { timeout: 15000 });
    }
  }

  // What the pill, the card and the server list say, on one page.
  async function looks(page) {
    return page.evaluate(() => {
      const list = document.getElementById('proxyList');
      const rows = [...list.querySelectorAll('.proxy-item')];
      return {
        pill: document.getElementById('statusText').textContent,
        title: document.getElementById('activeServerTitle').textContent,
        line: document.getElementById('coreState').classList.contains('hidden')
          ? ''
          : document.getElementById('coreState').textContent,
        ping: document.getElementById('activeDelay').textContent,
        pingEnabled: !document.getElementById('pingBtn').disabled,
        rows: rows.length,
        rowsEnabled: rows.filter((r) => !r.disabled).length,
        greenDelays: list.querySelectorAll('.proxy-delay.good').length,
        stale: list.classList.contains('stale'),
        listText: rows.length ? '' : list.textContent.trim(),
      };
    });
  }

  before(async () => {
    agent = await startAgent({ platform: 'openwrt' });
    browser = await launchBrowser();
    for (const v of VIEWS) {
      const context = await browser.newContext({ baseURL: agent.url, viewport: v.viewport });
      await context.clock.install();
      pages[v.name] = await context.newPage();
      await pages[v.name].goto(agent.url);
    }
  });

  after(async () => {
    await browser?.close();
    if (agent) await agent.stop();
  });
  afterEach((t) => reportIfFailed(t, agent));

  it('locks the whole pairing form with its step in words, then scrolls to the top with the result', async () => {
    const page = pages.phone;
    await page.waitForSelector('#setupView:not(.hidden)');
    // The form checks the code itself: no request for five digits.
    await page.fill('#pairCode', '48291');
    await page.click('#activateBtn');
    assert.equal(await text(page, '#setupError'), 'Введите 6 цифр кода из бота (раздел «Роутер»).');

    const held = gate();
    await page.route('**/api/activate', async (route) => {
      await held.promise;
      await route.continue();
    });
    await page.fill('#pairCode', '482 915');
    await page.click('#setupModeGrid [data-mode="game"]');
    await page.click('#activateBtn');
    await eventually(async () => assert.equal(await text(page, '#activateText'), 'Получаем подписку…'));
    const locked = await page.evaluate(() => ({
      fields: [...document.querySelectorAll('#setupForm input, #setupForm button, .tab')].map((e) => [
        e.id || e.dataset.mode || e.dataset.tab,
        e.matches(':disabled'),
      ]),
      spinner: getComputedStyle(document.getElementById('activateBtn'), '::after').animationName,
      busy: document.getElementById('activateBtn').getAttribute('aria-busy'),
      error: document.getElementById('setupError').classList.contains('hidden'),
    }));
    for (const [what, disabled] of locked.fields) assert.equal(disabled, true, `${what} locked`);
    assert.equal(locked.spinner, 'spin');
    assert.equal(locked.busy, 'true');
    assert.equal(locked.error, true, 'the old error is gone');
    await screenshot(page, 'states-pairing-360.png');
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    held.open();

    await page.waitForSelector('#dashView:not(.hidden)', { timeout: 30000 });
    await page.unroute('**/api/activate');
    await eventually(async () => assert.equal(await text(page, '#pageNote'), 'Роутер подключён: VPN работает.'));
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    assert.equal(await inViewport(page, '#pageNote'), true);
    assert.equal(await text(page, '#statusText'), 'Подключено');
    assert.equal((await status()).mode, 'game');
  });

  it('shows the connected router the same way on both screens', async () => {
    await pages.laptop.reload();
    await eachPage(async (page) => {
      await page.waitForSelector('#proxyList .proxy-item');
      const l = await looks(page);
      assert.equal(l.pill, 'Подключено');
      assert.equal(l.line, '');
      assert.equal(l.stale, false);
      assert.equal(l.rowsEnabled, l.rows);
      assert.ok(l.greenDelays > 0);
      assert.equal(l.pingEnabled, true);
      assert.match(l.ping, /^\d+ мс$/);
    });
  });

  it('tells a core that keeps dying, with the next try counting down, and greys the servers', async () => {
    // The core is killed and its controller's port taken: every restart
    // dies at once, and the agent waits longer each time.
    const corePid = listenerPid(agent.coreApiPort);
    assert.ok(corePid > 0, 'the core listens');
    const blocker = net.createServer((s) => s.destroy());
    process.kill(corePid, 'SIGKILL');
    await eventually(
      () =>
        new Promise((resolve, reject) => {
          blocker.once('error', reject);
          blocker.listen(agent.coreApiPort, '127.0.0.1', resolve);
        }),
      { timeout: 5000 },
    );
    try {
      const st = await eventually(async () => {
        const s = await status();
        assert.equal(s.core_state, 'restarting');
        assert.match(s.core_reason, /cannot listen on 127\.0\.0\.1:\d+/);
        return s;
      }, { timeout: 20000 });
      assert.equal(st.core_running, false);
      await refreshNow();
      await eachPage(async (page) => {
        const l = await looks(page);
        assert.equal(l.pill, 'Перезапуск ядра');
        assert.equal(l.title, 'Ядро перезапускается');
        assert.match(l.line, /^Ядро перезапускается( через \d+ с)?: fake-core: cannot listen on .* \(завершилось с кодом 1\)$/);
        // The old list stays, greyed and out of reach, without its old green figures.
        assert.ok(l.rows > 0);
        assert.equal(l.stale, true);
        assert.equal(l.rowsEnabled, 0);
        assert.equal(l.greenDelays, 0);
        assert.equal(l.ping, '—');
        assert.equal(l.pingEnabled, false);
        assert.equal(await text(page, '#proxyNote'), 'Серверы недоступны, пока ядро не работает.');
      });
      await screenshot(pages.phone, 'states-core-restarting-360.png');
      await screenshot(pages.laptop, 'states-core-restarting-1366.png');
    } finally {
      await new Promise((r) => blocker.close(r));
    }
    // The next try finds the port free.
    await eventually(async () => assert.equal((await status()).core_state, 'running'), { timeout: 70000 });
    await refreshNow();
    await eachPage(async (page) => {
      const l = await looks(page);
      assert.equal(l.pill, 'Подключено');
      assert.equal(l.stale, false);
      assert.equal(l.rowsEnabled, l.rows);
    });
  });

  it('tells a hung controller, and shows no pairing form while the first answer waits for it', async () => {
    const corePid = listenerPid(agent.coreApiPort);
    assert.ok(corePid > 0);
    process.kill(corePid, 'SIGSTOP');
    try {
      await refreshNow();
      await eachPage(async (page) => {
        const l = await looks(page);
        assert.equal(l.pill, 'Ошибка ядра');
        assert.equal(l.title, 'Ядро не работает');
        assert.equal(l.line, 'Ядро не работает: ядро запущено, но его контроллер не отвечает');
        assert.equal(l.stale, true);
        assert.equal(l.rowsEnabled, 0);
      });
      // A reload waits for the status as long as the controller takes to
      // time out: meanwhile neither screen is offered.
      const page = pages.phone;
      await page.reload();
      assert.equal(await isHidden(page, '#loadingView'), false);
      assert.equal(await isHidden(page, '#setupView'), true);
      assert.equal(await isHidden(page, '#dashView'), true);
      assert.equal(await text(page, '#statusText'), 'Загрузка...');
      await screenshot(page, 'states-loading-360.png');
      await page.waitForSelector('#dashView:not(.hidden)', { timeout: 15000 });
      const l = await looks(page);
      assert.equal(l.pill, 'Ошибка ядра');
      // No list was ever read: it says when it comes, not that it is loading.
      assert.equal(l.listText, 'Список серверов появится после запуска VPN.');
    } finally {
      process.kill(corePid, 'SIGCONT');
    }
    await eventually(async () => assert.equal((await status()).core_state, 'running'));
    await refreshNow();
    await eachPage(async (page) => {
      assert.equal((await looks(page)).pill, 'Подключено');
      await page.waitForSelector('#proxyList .proxy-item:not([disabled])');
    });
  });

  it('says there is no link to the router while the agent is stopped, and comes back', async () => {
    const agentPid = listenerPid(Number(new URL(agent.url).port));
    assert.ok(agentPid > 0);
    process.kill(agentPid, 'SIGSTOP');
    try {
      await refreshNow(); // the refresh starts and gets no answer
      await refreshNow(12000); // its time limit
      await eachPage(async (page) => {
        assert.equal(await text(page, '#statusText'), 'Нет связи');
        assert.equal(await hasClass(page, '#statusPill', 'offline'), true);
        assert.equal(await text(page, '#linkText'), 'Нет связи с роутером.');
        assert.match(await text(page, '#linkCount'), /^Повтор через \d+ с\.$/);
        assert.equal(await page.locator('#retryNowBtn').isVisible(), true);
      });
      await screenshot(pages.phone, 'states-no-link-360.png');
    } finally {
      process.kill(agentPid, 'SIGCONT');
    }
    await eachPage(async (page) => {
      await page.click('#retryNowBtn');
      await eventually(async () => assert.equal(await text(page, '#statusText'), 'Подключено'));
      assert.equal(await isHidden(page, '#linkBanner'), true);
    });
  });

  it('says what to do when the provider is gone: refresh, a change that cannot reach the core, pairing', async () => {
    process.kill(listenerPid(agent.providerPort), 'SIGKILL');
    const hint = 'Сервер KELVANOR недоступен. Проверьте интернет роутера или попробуйте позже.';
    for (const [name, page] of Object.entries(pages)) {
      await page.click('#refreshSubBtn');
      const f = await toastSays(page, hint, { timeout: 30000 });
      // The first line is the hint itself: the error is libcurl's alone, which folds away.
      assert.match(f.detail, /^http:\/\/127\.0\.0\.1:\d+: Get "http:\/\/127\.0\.0\.1:\d+": .*Couldn't connect to server$/);
      assert.equal(f.hint, '');
      assert.equal(await inViewport(page, '#toast'), true, name);
      assert.match(await text(page, '#subUpdatedLabel'), /^Обновлено: \d\d:\d\d · не обновилась$/);
    }
    assert.equal((await status()).last_refresh_ok, false);
    // The error the router recorded reads the same way, its English folded away.
    const recorded = await feedback(pages.phone, '#dashError');
    assert.equal(recorded.main, 'обновление подписки');
    assert.equal(recorded.hint, hint);
    assert.match(recorded.detail, /Couldn't connect to server$/);
    await screenshot(pages.phone, 'states-provider-down-360.png');

    // A change is saved, and the panel says it has not reached the core.
    const page = pages.laptop;
    await page.click('.nav-tab[data-nav="rules"]');
    await eventually(async () => assert.equal(await text(page, '#adblockToggleBtn'), 'Выключен'));
    assert.equal(await page.locator('#applyNote').isVisible(), true);
    await page.click('#adblockToggleBtn');
    const f = await toastSays(page, 'Блокировка рекламы включена, но не применено: подписка не обновилась.', {
      timeout: 30000,
    });
    assert.match(f.hint, /при следующем успешном обновлении/);
    assert.equal(await text(page, '#adblockToggleBtn'), 'Включён');
    assert.equal(await page.getAttribute('#adblockToggleBtn', 'aria-checked'), 'true');
    await screenshot(page, 'states-not-applied-1366.png');

    // Pairing anew with the provider gone: the form says so, and what to do.
    const unpaired = await page.request.post('/api/reset', ownRequest);
    assert.equal(unpaired.status(), 200);
    await page.reload();
    await page.waitForSelector('#setupView:not(.hidden)');
    await page.fill('#pairCode', '482915');
    await page.click('#activateBtn');
    const shown = await eventually(async () => {
      const s = await feedback(page, '#setupError');
      assert.equal(s.shown, true);
      return s;
    }, { timeout: 40000 });
    assert.equal(shown.main, hint);
    assert.match(shown.detail, /^Post "http:\/\/127\.0\.0\.1:\d+": .*Couldn't connect to server$/);
    assert.equal(await inViewport(page, '#setupError'), true);
    assert.equal(await page.locator('#activateBtn').isEnabled(), true);
  });
});
