// The panel against the real dev agent with its stand-ins (fake provider, fake
// core, fake IP check, recording uci/wifi/reboot/nft/iptables). The tests of
// the first suite run in order on one page: each continues from the agent
// state the previous one left.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  startAgent,
  launchBrowser,
  recordApi,
  eventually,
  text,
  isHidden,
  hasClass,
  screenshot,
  reportIfFailed,
  feedback,
  toastSays,
  inViewport,
} from './harness.mjs';

// Clicks `selector` and returns the request it causes to `apiPath`, with its
// parsed body and the reply's status.
async function clickFor(page, selector, apiPath, method = 'POST') {
  const [req] = await Promise.all([
    page.waitForRequest((r) => new URL(r.url()).pathname === apiPath && r.method() === method),
    page.click(selector),
  ]);
  const res = await req.response();
  const raw = req.postData();
  return {
    body: raw === null ? undefined : JSON.parse(raw),
    status: res.status(),
    headers: req.headers(),
    reply: await res.json().catch(() => ({})),
  };
}

// Answers the next confirmation question; `seen.message` then holds it.
function answerNextDialog(page, accept) {
  const seen = { message: '' };
  page.once('dialog', (d) => {
    seen.message = d.message();
    return accept ? d.accept() : d.dismiss();
  });
  return seen;
}

// Clicks `selector`, cancels its question and checks that nothing reached `apiPath`.
async function cancelSendsNothing(page, api, selector, apiPath, question) {
  const q = answerNextDialog(page, false);
  await page.click(selector);
  assert.equal(q.message, question);
  // A later request that completes proves the page went on without sending one.
  await clickFor(page, '#diagBtn', '/api/diagnostics', 'GET');
  assert.equal(api.count(apiPath), 0);
}

// The test's own requests (outside the page) close their connection: Node
// reuses a kept-alive socket without retrying, so one the agent closes as idle
// at that very moment would end the request with "socket hang up" (a browser
// retries such a request on a fresh connection).
const ownRequest = { headers: { Connection: 'close' } };

async function agentStatus(page) {
  const res = await page.request.get('/api/status', ownRequest);
  assert.equal(res.status(), 200);
  return res.json();
}

// Waits until the agent reports the core running, then reloads so the
// page's first refresh sees it and draws the server list.
async function reloadConnected(page) {
  await eventually(async () => assert.equal((await agentStatus(page)).core_running, true), { timeout: 20000 });
  await page.reload();
  await page.waitForSelector('#proxyList .proxy-item');
  assert.equal(await text(page, '#statusText'), 'Подключено');
}

describe('panel on an OpenWrt agent', () => {
  let agent;
  let browser;
  let page;
  let api;

  before(async () => {
    agent = await startAgent({ platform: 'openwrt' });
    browser = await launchBrowser();
    const context = await browser.newContext({ baseURL: agent.url, viewport: { width: 1280, height: 900 } });
    page = await context.newPage();
    api = recordApi(page);
    await page.goto(agent.url);
    await page.waitForFunction(() => document.getElementById('statusText').textContent !== 'Загрузка...');
  });

  after(async () => {
    await browser?.close();
    if (agent) await agent.stop();
  });
  afterEach((t) => reportIfFailed(t, agent));

  it('shows the activation screen on an unpaired router, then a refused code in setupError', async () => {
    assert.equal(await text(page, '#statusText'), 'Не настроен');
    assert.equal(await isHidden(page, '#setupView'), false);
    assert.equal(await isHidden(page, '#dashView'), true);
    await screenshot(page, 'setup-1280.png');
    await page.setViewportSize({ width: 390, height: 844 });
    await screenshot(page, 'setup-390.png');
    await page.setViewportSize({ width: 1280, height: 900 });

    await page.fill('#pairCode', '000000');
    const r = await clickFor(page, '#activateBtn', '/api/activate');
    assert.deepEqual(r.body, { mode: 'smart', code: '000000' });
    assert.equal(r.status, 400);
    // The provider's own words, then what to do about them.
    const shown = await eventually(async () => {
      const f = await feedback(page, '#setupError');
      assert.equal(f.main, 'Код не найден или истёк');
      return f;
    });
    assert.deepEqual(shown, { shown: true, main: 'Код не найден или истёк', hint: 'Запросите новый код в боте.', detail: '' });
    assert.equal(await page.locator('#activateBtn').isEnabled(), true);
    assert.equal(await isHidden(page, '#dashView'), true);
  });

  it('switching activation tabs clears the error and swaps the fields', async () => {
    await page.click('.tab[data-tab="url"]');
    assert.equal(await isHidden(page, '#setupError'), true);
    assert.equal(await isHidden(page, '#tabUrl'), false);
    assert.equal(await isHidden(page, '#tabCode'), true);
    assert.equal(await page.getAttribute('.tab[data-tab="url"]', 'aria-selected'), 'true');
    assert.equal(await page.getAttribute('.tab[data-tab="code"]', 'aria-selected'), 'false');
    await page.click('.tab[data-tab="code"]');
    assert.equal(await isHidden(page, '#tabCode'), false);
    assert.equal(await hasClass(page, '.tab[data-tab="code"]', 'active'), true);
  });

  it('activates by a code typed with a blank, sending the six digits and the chosen mode', async () => {
    await page.click('#setupModeGrid .mode-btn[data-mode="game"]');
    await page.click('#setupModeGrid .mode-btn[data-mode="smart"]');
    assert.equal(await page.locator('#setupModeGrid .mode-btn.active').count(), 1);
    await page.fill('#pairCode', '482 915');
    const r = await clickFor(page, '#activateBtn', '/api/activate');
    assert.deepEqual(r.body, { mode: 'smart', code: '482915' });
    assert.equal(r.headers['content-type'], 'application/json');
    assert.equal(r.status, 200, JSON.stringify(r.reply));
    await page.waitForSelector('#dashView:not(.hidden)');
    assert.equal(await isHidden(page, '#setupView'), true);
    assert.match(agent.providerRequests(), /POST \/api\/router\/pair .*"code":"482915"/);
  });

  it('shows the dashboard with the connected pill, metrics and the server list', async () => {
    await reloadConnected(page);
    const st = await agentStatus(page);
    assert.equal(await hasClass(page, '#statusPill', 'online'), true);
    assert.equal(await text(page, '#platformMeta'), 'OPENWRT • ' + st.arch.toUpperCase());
    assert.equal(await text(page, '#versionText'), 'KELVANOR OS v' + st.version);
    // LuCI on stock OpenWrt's own port (the demo's uhttpd listens on 80 without redirect).
    assert.equal(await page.getAttribute('#luciLink', 'href'), 'http://127.0.0.1/cgi-bin/luci/');
    assert.equal(await page.locator('#luciLink').isVisible(), true);
    assert.equal(await text(page, '#accountLabel'), 'Аккаунт: ' + st.account_label);
    assert.match(await text(page, '#subUpdatedLabel'), /^Обновлено: \d\d:\d\d$/);
    assert.equal(await hasClass(page, '#dashModeGrid .mode-btn[data-mode="smart"]', 'active'), true);
    assert.equal(await page.locator('#dashModeGrid .mode-btn.active').count(), 1);
    assert.equal(await text(page, '#toggleBtnText'), 'Выключить VPN');
    await eventually(async () => assert.match(await text(page, '#mRam'), /^\d+\/\d+ МБ \(\d+%\)$/));
    assert.match(await text(page, '#mTraffic'), /^\d+(\.\d) МБ|\d+\.\d\d ГБ/);
    assert.notEqual(await text(page, '#mUptime'), '—');

    const names = await page.locator('#proxyList .proxy-name').allTextContents();
    assert.ok(names.includes('🇳🇱 Нидерланды'), names.join(', '));
    assert.equal(await page.locator('#proxyList .proxy-item.active').count(), 1);
    assert.equal(await text(page, '#proxyList .proxy-item.active .proxy-name'), st.active_proxy);
    assert.equal(await text(page, '#activeServerTitle'), st.active_proxy || 'Автовыбор');
    // The core's firewall opening went to the recording stand-ins.
    assert.match(agent.calls(), /^(nft|iptables) /m);

    await screenshot(page, 'dashboard-1280.png');
    await page.setViewportSize({ width: 390, height: 844 });
    await screenshot(page, 'dashboard-390.png');
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  it('selects a server on click', async () => {
    const target = page.locator('#proxyList .proxy-item:not(.active)', { hasText: '🇩🇪 Германия' });
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/proxies/select')),
      target.click(),
    ]);
    assert.deepEqual(JSON.parse(req.postData()), { group: '🚀 KELVANOR VPN', name: '🇩🇪 Германия' });
    assert.equal((await req.response()).status(), 200);
    await eventually(async () => assert.equal(await text(page, '#activeServerTitle'), '🇩🇪 Германия'));
    assert.equal(await text(page, '#proxyList .proxy-item.active .proxy-name'), '🇩🇪 Германия');
    assert.equal((await agentStatus(page)).active_proxy, '🇩🇪 Германия');
  });

  it('changes the routing mode on click', async () => {
    const r = await clickFor(page, '#dashModeGrid .mode-btn[data-mode="global"]', '/api/mode');
    assert.deepEqual(r.body, { mode: 'global' });
    assert.equal(r.status, 200, JSON.stringify(r.reply));
    await eventually(async () => assert.equal(await hasClass(page, '#dashModeGrid [data-mode="global"]', 'active'), true));
    assert.equal(await hasClass(page, '#dashModeGrid [data-mode="smart"]', 'active'), false);
    // The delayed refresh after a mode change asks for the status again.
    const before = api.count('/api/status');
    await eventually(() => assert.ok(api.count('/api/status') > before));
    assert.equal((await agentStatus(page)).mode, 'global');
  });

  it('turns the VPN off and on with the switch', async () => {
    let r = await clickFor(page, '#toggleBtn', '/api/toggle');
    assert.deepEqual(r.body, { enabled: false });
    await eventually(async () => assert.equal(await text(page, '#statusText'), 'Пауза'));
    assert.equal(await hasClass(page, '#statusPill', 'online'), false);
    assert.equal(await text(page, '#toggleBtnText'), 'Включить VPN');
    assert.equal(await page.locator('#toggleBtn').isEnabled(), true);

    r = await clickFor(page, '#toggleBtn', '/api/toggle');
    assert.deepEqual(r.body, { enabled: true });
    await eventually(async () => assert.equal(await text(page, '#toggleBtnText'), 'Выключить VPN'));
    await reloadConnected(page);
  });

  it('runs a latency test with the ping button, disabled while it runs', async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    await page.route('**/api/proxies/ping', async (route) => {
      await gate;
      await route.continue();
    });
    await page.click('#pingBtn');
    await eventually(async () => assert.equal(await text(page, '#pingBtn'), '...'));
    assert.equal(await page.locator('#pingBtn').isDisabled(), true);
    const done = page.waitForResponse((r) => r.url().endsWith('/api/proxies/ping'));
    release();
    assert.equal((await done).status(), 200);
    await eventually(async () => assert.equal(await text(page, '#pingBtn'), 'Пинг'));
    assert.equal(await page.locator('#pingBtn').isEnabled(), true);
    await page.unroute('**/api/proxies/ping');
    const st = await agentStatus(page);
    await eventually(async () =>
      assert.equal(await text(page, '#activeDelay'), st.delay_ms > 0 ? `${st.delay_ms} мс` : '—'),
    );
  });

  it('shows the external IP', async () => {
    assert.equal(await isHidden(page, '#ipResult'), true);
    const r = await clickFor(page, '#ipBtn', '/api/ipcheck', 'GET');
    assert.equal(r.body, undefined);
    await eventually(async () =>
      assert.equal(await text(page, '#ipResult'), 'Внешний IP: 203.0.113.7 · Нидерланды, Амстердам (KELVANOR Demo Net)'),
    );
    assert.equal(await isHidden(page, '#ipResult'), false);
  });

  it('updates the subscription on request', async () => {
    const downloads = () => agent.providerRequests().split('\n').filter((l) => /^GET \S*\/router /.test(l)).length;
    const before = downloads();
    const r = await clickFor(page, '#refreshSubBtn', '/api/subscription/update');
    assert.equal(r.body, undefined);
    assert.equal(r.status, 200, JSON.stringify(r.reply));
    assert.ok(downloads() > before, 'the agent downloaded the subscription again');
    await eventually(async () => assert.equal(await text(page, '#refreshSubBtn'), 'Обновить подписку'));
    assert.equal(await page.locator('#refreshSubBtn').isEnabled(), true);
  });

  it('lists the LAN devices and changes a policy', async () => {
    await page.click('.nav-tab[data-nav="devices"]');
    assert.equal(await isHidden(page, '[data-panel="devices"]'), false);
    assert.equal(await isHidden(page, '[data-panel="home"]'), true);
    await page.waitForSelector('#devicesList .dev-row');
    const rows = page.locator('#devicesList .dev-row');
    // The leases file gives four devices; the host's real ARP table may add more.
    const names = await rows.locator('b').allTextContents();
    for (const n of ['iPhone-Anna', 'LivingRoom-TV', 'PlayStation-5', 'Устройство 192.168.1.175']) {
      assert.ok(names.some((t) => t.slice(2) === n), `${n} in ${names.join(', ')}`);
    }
    const ps = rows.filter({ hasText: 'PlayStation-5' });
    assert.match(await ps.locator('b').textContent(), /^[●○] PlayStation-5$/);
    assert.equal(await ps.locator('small').textContent(), '192.168.1.150 · 00:d8:61:7e:33:03');
    assert.equal(await ps.locator('.pol-btn.active').textContent(), 'По правилам');

    const [req] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/devices/policy')),
      ps.locator('.pol-btn', { hasText: 'Весь VPN' }).click(),
    ]);
    assert.deepEqual(JSON.parse(req.postData()), { ip: '192.168.1.150', policy: 'global' });
    await eventually(async () =>
      assert.equal(await rows.filter({ hasText: 'PlayStation-5' }).locator('.pol-btn.active').textContent(), 'Весь VPN'),
    );
    await screenshot(page, 'devices-1280.png');
  });

  it('switches ad-block, adds and removes a domain rule', async () => {
    await page.click('.nav-tab[data-nav="rules"]');
    await eventually(async () => assert.equal(await text(page, '#adblockToggleBtn'), 'Выключен'));

    let r = await clickFor(page, '#adblockToggleBtn', '/api/rules');
    assert.deepEqual(r.body, { adblock: true });
    await eventually(async () => assert.equal(await text(page, '#adblockToggleBtn'), 'Включён'));
    assert.equal(await hasClass(page, '#adblockToggleBtn', 'active-on'), true);

    // A blank domain sends nothing.
    const posts = api.count('/api/rules', 'POST');
    await page.fill('#ruleDomain', '   ');
    await page.click('#ruleForm button[type="submit"]');
    await page.fill('#ruleDomain', ' example.org ');
    await page.selectOption('#ruleAction', 'direct');
    r = await clickFor(page, '#ruleForm button[type="submit"]', '/api/rules');
    assert.equal(api.count('/api/rules', 'POST'), posts + 1);
    assert.deepEqual(r.body, { add: { domain: 'example.org', action: 'direct' } });
    await eventually(async () => assert.equal(await page.locator('#rulesList .rule-row').count(), 1));
    assert.equal(await page.inputValue('#ruleDomain'), '');
    const row = page.locator('#rulesList .rule-row');
    assert.equal(await row.locator('.rule-domain').textContent(), 'example.org');
    assert.equal(await row.locator('.rule-badge').textContent(), 'Напрямую');
    await screenshot(page, 'rules-1280.png');

    r = await clickFor(page, '#rulesList .rule-row .link-btn', '/api/rules');
    assert.deepEqual(r.body, { remove: 'example.org' });
    await eventually(async () => assert.equal(await text(page, '#rulesList'), 'Пока нет пользовательских правил.'));
  });

  it('reads and saves the Wi-Fi settings through uci', async () => {
    await page.click('.nav-tab[data-nav="system"]');
    await eventually(async () => assert.equal(await page.inputValue('#wifiSsid'), 'KELVANOR-Demo'));
    assert.equal(await isHidden(page, '#wifiPanel'), false);
    assert.equal(await page.inputValue('#wifiPass'), '');
    await screenshot(page, 'system-1280.png');
    await page.setViewportSize({ width: 390, height: 844 });
    await screenshot(page, 'system-390.png');
    await page.setViewportSize({ width: 1280, height: 900 });

    await page.fill('#wifiSsid', ' Дом-5G ');
    await page.fill('#wifiPass', ' 12345678 ');
    // The question names the network this device must join again.
    const q = answerNextDialog(page, true);
    const r = await clickFor(page, '#wifiSaveBtn', '/api/wifi');
    assert.match(q.message, /может отключиться.*к сети «Дом-5G» с новым паролем/);
    assert.deepEqual(r.body, { ssid: 'Дом-5G', password: '12345678' });
    assert.equal(r.status, 200, JSON.stringify(r.reply));
    await eventually(async () => assert.equal(await text(page, '#wifiSaveBtn'), 'Wi-Fi применён'));
    await eventually(async () => assert.equal(await text(page, '#wifiSaveBtn'), 'Сохранить Wi-Fi'), { timeout: 6000 });
    const calls = await eventually(() => {
      const c = agent.calls();
      assert.match(c, /^wifi reload$/m);
      return c;
    });
    for (const s of [0, 1]) {
      assert.match(calls, new RegExp(`^uci set wireless\\.@wifi-iface\\[${s}\\]\\.ssid=Дом-5G$`, 'm'));
      assert.match(calls, new RegExp(`^uci set wireless\\.@wifi-iface\\[${s}\\]\\.key=12345678$`, 'm'));
    }
    assert.match(calls, /^uci commit wireless$/m);
  });

  it('switches the nightly update off and on', async () => {
    assert.equal(await text(page, '#otaAutoBtn'), 'Включено');
    let r = await clickFor(page, '#otaAutoBtn', '/api/ota/auto');
    assert.deepEqual(r.body, { enabled: false });
    await eventually(async () => assert.equal(await text(page, '#otaAutoBtn'), 'Выключено'));
    assert.equal(await hasClass(page, '#otaAutoBtn', 'active-on'), false);
    assert.equal((await agentStatus(page)).auto_update_os, false);
    r = await clickFor(page, '#otaAutoBtn', '/api/ota/auto');
    assert.deepEqual(r.body, { enabled: true });
    await eventually(async () => assert.equal(await text(page, '#otaAutoBtn'), 'Включено'));
  });

  it('asks before the update: cancel sends nothing, accept reports the mirror\'s answer', async () => {
    await cancelSendsNothing(page, api, '#otaBtn', '/api/ota/update', 'Скачать и установить свежую версию KELVANOR OS с зеркала?');

    const q = answerNextDialog(page, true);
    const r = await clickFor(page, '#otaBtn', '/api/ota/update');
    assert.equal(q.message, 'Скачать и установить свежую версию KELVANOR OS с зеркала?');
    assert.equal(r.body, undefined);
    assert.equal(r.status, 200, JSON.stringify(r.reply));
    await toastSays(page, 'Установлена самая свежая версия KELVANOR OS');
    assert.equal(await inViewport(page, '#toast'), true);
    assert.equal(await text(page, '#otaBtn'), 'Обновить OS (OTA)');
    assert.equal(await page.locator('#otaBtn').isEnabled(), true);
    assert.match(agent.providerRequests(), /^GET \/router-bin\/SHA256SUMS/m);
  });

  it('asks before a reboot and runs it on accept', async () => {
    await cancelSendsNothing(page, api, '#rebootBtn', '/api/system/reboot', 'Перезагрузить роутер? Связь прервётся на 30 секунд.');

    const q = answerNextDialog(page, true);
    await clickFor(page, '#rebootBtn', '/api/system/reboot');
    assert.equal(q.message, 'Перезагрузить роутер? Связь прервётся на 30 секунд.');
    await toastSays(page, 'Роутер перезагружается...');
    assert.equal(await text(page, '#statusText'), 'Перезагрузка');
    assert.equal(await text(page, '#linkText'), 'Роутер перезагружается.');
    assert.match(await text(page, '#linkCount'), /^Переподключимся через \d+ с\.$/);
    await eventually(() => assert.match(agent.calls(), /^reboot$/m));
    // The recorded reboot leaves the agent up: the countdown and reconnect are
    // tested on a fake clock; a fresh page goes on here.
    await page.reload();
    await page.waitForSelector('#dashView:not(.hidden)');
    await page.click('.nav-tab[data-nav="system"]');
  });

  it('shows diagnostics and hides them again', async () => {
    const r = await clickFor(page, '#diagBtn', '/api/diagnostics', 'GET');
    assert.equal(await isHidden(page, '#diagPanel'), false);
    const logs = Array.isArray(r.reply.logs) ? r.reply.logs : [];
    // Newest first.
    assert.equal(await page.locator('#diagLogs').textContent(), logs.length ? [...logs].reverse().join('\n') : 'Логи пусты.');
    await page.click('#closeDiagBtn');
    assert.equal(await isHidden(page, '#diagPanel'), true);
  });

  it('unpairs on reset after a confirmation and returns to the activation screen', async () => {
    await cancelSendsNothing(page, api, '#resetBtn', '/api/reset', 'Отвязать текущую подписку от роутера?');
    assert.equal(await isHidden(page, '#dashView'), false);

    const q = answerNextDialog(page, true);
    await clickFor(page, '#resetBtn', '/api/reset');
    assert.equal(q.message, 'Отвязать текущую подписку от роутера?');
    await page.waitForSelector('#setupView:not(.hidden)');
    assert.equal(await isHidden(page, '#dashView'), true);
    assert.equal(await text(page, '#statusText'), 'Не настроен');
    assert.equal((await agentStatus(page)).paired, false);
  });

  it('activates by a pasted link', async () => {
    await page.click('.tab[data-tab="url"]');
    await page.click('#setupModeGrid .mode-btn[data-mode="whitelist"]');
    await page.fill('#subUrl', `  ${agent.subUrl}  `);
    const r = await clickFor(page, '#activateBtn', '/api/activate');
    assert.deepEqual(r.body, { mode: 'whitelist', sub_url: agent.subUrl });
    assert.equal(r.status, 200, JSON.stringify(r.reply));
    await page.waitForSelector('#dashView:not(.hidden)');
    await eventually(async () =>
      assert.equal(await hasClass(page, '#dashModeGrid [data-mode="whitelist"]', 'active'), true),
    );
  });
});

describe('panel on an agent that is not on OpenWrt', () => {
  let agent;
  let browser;

  before(async () => {
    agent = await startAgent({ platform: 'linux' });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (agent) await agent.stop();
  });
  afterEach((t) => reportIfFailed(t, agent));

  it('keeps the Wi-Fi block hidden every time the system tab opens', async () => {
    const page = await browser.newPage({ baseURL: agent.url });
    const act = await page.request.post('/api/activate', { ...ownRequest, data: { code: '123456', mode: 'smart' } });
    assert.equal(act.status(), 200);
    await page.goto(agent.url);
    await page.waitForSelector('#dashView:not(.hidden)');
    assert.match(await text(page, '#platformMeta'), /^LINUX • /);
    for (let i = 0; i < 2; i++) {
      const [res] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/wifi')),
        page.click('.nav-tab[data-nav="system"]'),
      ]);
      assert.equal((await res.json()).editable, false);
      await eventually(async () => assert.equal(await isHidden(page, '#wifiPanel'), true));
      await page.click('.nav-tab[data-nav="home"]');
    }
    assert.doesNotMatch(agent.calls(), /^uci /m);
  });
});
