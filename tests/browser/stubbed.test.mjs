// The panel's rendering rules, formats, timer and failure paths, with the API
// replies stubbed in the browser (page.route) so that edge values and errors
// can be chosen freely. The page itself comes from the dev agent, so these
// tests see the embedded files.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  startAgent,
  launchBrowser,
  openStubbed,
  gate,
  eventually,
  text,
  isHidden,
  hasClass,
  screenshot,
  reportIfFailed,
  toastSays,
  feedback,
} from './harness.mjs';
import { PAIRED, UNPAIRED, METRICS } from './stub_data.mjs';

const RUNNING = { ...PAIRED, enabled: true, core_running: true, core_state: 'running' };

describe('panel with stubbed API replies', () => {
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

  it('formats bytes, memory, load and uptime at their edges', async () => {
    const rows = [
      {
        name: 'exactly 1 GiB stays in МБ, one byte more is ГБ',
        m: { rx_bytes: 1073741824, tx_bytes: 1073741825 },
        want: { mTraffic: '1024.0 МБ / 1.00 ГБ' },
      },
      {
        name: 'zeros and missing values',
        m: { rx_bytes: 0, tx_bytes: undefined, uptime_sec: 0, load_avg: '' },
        want: { mTraffic: '0 МБ / 0 МБ', mUptime: '—', mRam: '—', mCpu: '—' },
      },
      { name: '59 seconds', m: { uptime_sec: 59 }, want: { mUptime: '0м' } },
      { name: 'one hour', m: { uptime_sec: 3600 }, want: { mUptime: '1ч 0м' } },
      { name: 'a day and an hour', m: { uptime_sec: 90000 }, want: { mUptime: '1д 1ч' } },
      {
        name: 'memory, load with temperature, small traffic',
        m: { mem_total_mb: 500, mem_used_mb: 250, mem_pct: 50, load_avg: '0.52 0.40 0.31', temp_c: 47, rx_bytes: 1572864, tx_bytes: 1 },
        want: { mRam: '250/500 МБ (50%)', mCpu: '0.52 · 47°C', mTraffic: '1.5 МБ / 0.0 МБ' },
      },
      { name: 'load without temperature', m: { load_avg: '1.00 0.50 0.25' }, want: { mCpu: '1.00' } },
    ];
    for (const row of rows) {
      const { page, context } = await open({ '/api/status': PAIRED, '/api/metrics': { ...METRICS, ...row.m } });
      for (const [id, want] of Object.entries(row.want)) {
        await eventually(async () => assert.equal(await text(page, '#' + id), want, `${row.name}: #${id}`));
      }
      await context.close();
    }
  });

  it('warns about a missing CA bundle on both screens, and drops the warning once it is gone', async () => {
    const warning = 'не найден набор корневых сертификатов: установите ca-bundle';
    let missing = true;
    const { page, context } = await open(
      {
        '/api/status': () => (missing ? { ...UNPAIRED, ca_warning: warning } : UNPAIRED),
        '/api/metrics': METRICS,
      },
      { clock: true },
    );
    await eventually(async () => assert.equal(await text(page, '#caWarning'), warning));
    assert.equal(await isHidden(page, '#caWarning'), false);
    assert.equal(await isHidden(page, '#setupView'), false, 'shown above the pairing form');
    missing = false;
    await page.clock.runFor(15000);
    await eventually(async () => assert.equal(await isHidden(page, '#caWarning'), true));
    await context.close();

    const paired = await open({ '/api/status': { ...PAIRED, ca_warning: warning }, '/api/metrics': METRICS });
    await eventually(async () => assert.equal(await text(paired.page, '#caWarning'), warning));
    assert.equal(await isHidden(paired.page, '#dashView'), false, 'and above the dashboard');
    await paired.context.close();
  });

  it('refreshes every 15 seconds and keeps going after a failed refresh', async () => {
    const { page, context, count } = await open(
      {
        '/api/status': (_, n) => (n === 1 ? { status: 500, raw: 'upstream down' } : { ...PAIRED, last_error: '' }),
        '/api/metrics': (_, n) => ({ ...METRICS, uptime_sec: 60 * (n + 1) }),
      },
      { clock: true },
    );
    await eventually(async () => assert.equal(await text(page, '#mUptime'), '1м'));
    await page.clock.runFor(14999);
    assert.equal(count('/api/status'), 1);
    await page.clock.runFor(1);
    await eventually(() => assert.equal(count('/api/status'), 2));
    await eventually(async () => assert.equal(await text(page, '#dashError'), 'Ошибка HTTP 500'));
    assert.equal(await isHidden(page, '#dashView'), false, 'a failed refresh does not change the screen');
    assert.equal(count('/api/metrics'), 1);

    await page.clock.runFor(15000);
    await eventually(() => assert.equal(count('/api/status'), 3));
    await eventually(async () => assert.equal(await text(page, '#mUptime'), '2м'));
    assert.equal(await isHidden(page, '#dashError'), true, 'the next render clears the message');
    await context.close();
  });

  it('draws the server list, then keeps it while the core restarts', async () => {
    let running = true;
    const { page, context, count } = await open(
      {
        '/api/status': () => ({ ...PAIRED, enabled: true, core_running: running, active_proxy: 'Старый', delay_ms: 42 }),
        '/api/metrics': METRICS,
        '/api/proxies': {
          group: 'G',
          now: '',
          proxies: [
            { name: 'A', delay_ms: 120 },
            { name: 'Старый', delay_ms: 0 },
            { name: 'C', delay_ms: 250 },
          ],
        },
      },
      { clock: true },
    );
    await page.waitForSelector('#proxyList .proxy-item');
    assert.equal(await text(page, '#statusText'), 'Подключено');
    assert.equal(await hasClass(page, '#statusPill', 'online'), true);
    // An empty "now" keeps the name from the status reply.
    assert.equal(await text(page, '#activeServerTitle'), 'Старый');
    assert.equal(await text(page, '#activeDelay'), '42 мс');
    const items = page.locator('#proxyList .proxy-item');
    assert.deepEqual(await items.locator('.proxy-delay').allTextContents(), ['120 мс', '—', '250 мс']);
    assert.deepEqual(
      await items.locator('.proxy-delay').evaluateAll((els) => els.map((e) => e.classList.contains('good'))),
      [true, false, false],
    );
    assert.deepEqual(
      await items.evaluateAll((els) => els.map((e) => e.classList.contains('active'))),
      [false, true, false],
    );

    running = false;
    const before = count('/api/proxies');
    await page.clock.runFor(15000);
    await eventually(async () => assert.equal(await text(page, '#statusText'), 'Запуск...'));
    assert.equal(await hasClass(page, '#statusPill', 'online'), false);
    assert.equal(count('/api/proxies'), before, 'no server list request while the core is down');
    assert.equal(await items.count(), 3, 'the previous list stays');
    await context.close();
  });

  it('sends nothing for a server click while the group is unknown', async () => {
    const { page, context, count } = await open({
      '/api/status': { ...PAIRED, enabled: true, core_running: true },
      '/api/metrics': METRICS,
      '/api/proxies': { group: '', now: 'A', proxies: [{ name: 'A', delay_ms: 1 }, { name: 'B', delay_ms: 2 }] },
      '/api/proxies/select': { ok: true },
      '/api/diagnostics': { logs: [] },
    });
    await page.waitForSelector('#proxyList .proxy-item');
    await page.click('#proxyList .proxy-item:nth-child(2)');
    await page.click('.nav-tab[data-nav="system"]');
    await page.click('#diagBtn');
    await eventually(async () => assert.equal(await text(page, '#diagLogs'), 'Логи пусты.'));
    assert.equal(count('/api/proxies/select'), 0);
    assert.equal(await text(page, '#activeServerTitle'), 'A');
    await context.close();
  });

  it('shows each pill state and the screen that goes with it', async () => {
    const on = { ...PAIRED, enabled: true };
    const cases = [
      { name: 'unpaired', st: { paired: false }, pill: 'Не настроен', setup: true },
      { name: 'paired only', st: { ...PAIRED }, pill: 'Пауза', setup: false },
      { name: 'starting, from an agent without core_state', st: on, pill: 'Запуск...', setup: false, title: 'Запуск ядра…' },
      // The core's state in words: the pill, the card's headline and its line.
      { name: 'starting', st: { ...on, core_state: 'starting' }, pill: 'Запуск...', title: 'Запуск ядра…',
        line: 'Ядро запускается: серверы появятся через несколько секунд.' },
      { name: 'restarting', st: { ...on, core_state: 'restarting', core_retry_in: 8, core_reason: 'ядро остановлено сигналом «killed»' },
        pill: 'Перезапуск ядра', title: 'Ядро перезапускается',
        line: 'Ядро перезапускается через 8 с: ядро остановлено сигналом «killed»' },
      { name: 'failed', st: { ...on, core_state: 'failed', core_reason: 'ядро mihomo не найдено по пути /usr/bin/mihomo' },
        pill: 'Ошибка ядра', title: 'Ядро не работает',
        line: 'Ядро не работает: ядро mihomo не найдено по пути /usr/bin/mihomo' },
      { name: 'stopped', st: { ...on, core_state: 'stopped' }, pill: 'Ядро остановлено', title: 'Ядро остановлено',
        line: 'Ядро не запущено: выключите и снова включите VPN.' },
      { name: 'running', st: { ...on, core_running: true, core_state: 'running', active_proxy: 'Германия' },
        pill: 'Подключено', online: true, title: 'Германия', line: '' },
    ];
    for (const c of cases) {
      const { page, context } = await open({ '/api/status': c.st, '/api/metrics': METRICS }, { clock: true });
      await eventually(async () => assert.equal(await text(page, '#statusText'), c.pill, c.name));
      assert.equal(await hasClass(page, '#statusPill', 'online'), !!c.online, c.name);
      assert.equal(await isHidden(page, '#setupView'), !c.setup, c.name);
      assert.equal(await isHidden(page, '#dashView'), !!c.setup, c.name);
      if (c.title) assert.equal(await text(page, '#activeServerTitle'), c.title, c.name);
      if (c.line !== undefined) {
        assert.equal(await isHidden(page, '#coreState'), !c.line, c.name);
        if (c.line) assert.equal(await text(page, '#coreState'), c.line, c.name);
      }
      if (c.name === 'restarting') {
        // The countdown runs between two refreshes.
        await page.clock.runFor(3000);
        assert.equal(await text(page, '#coreState'), 'Ядро перезапускается через 5 с: ядро остановлено сигналом «killed»');
        await page.clock.runFor(6000);
        assert.equal(await text(page, '#coreState'), 'Ядро перезапускается: ядро остановлено сигналом «killed»');
      }
      await context.close();
    }
  });

  it('renders platform, version, update time and errors from the status reply', async () => {
    const { page, context } = await open(
      {
        '/api/status': {
          ...PAIRED,
          platform: undefined,
          arch: undefined,
          version: undefined,
          sub_updated_at: '2024-01-02T03:04:05Z',
          last_error: 'ядро <b>не</b> запустилось',
        },
        '/api/metrics': METRICS,
      },
      { timezoneId: 'Europe/Moscow' },
    );
    await eventually(async () => assert.equal(await text(page, '#subUpdatedLabel'), 'Обновлено: 06:04'));
    assert.equal(await page.locator('#platformMeta').textContent(), 'ROUTER • ');
    assert.equal(await text(page, '#versionText'), 'KELVANOR OS v2.5.0');
    assert.equal(await text(page, '#dashError'), 'ядро <b>не</b> запустилось');
    assert.equal(await page.locator('#dashError b').count(), 0);
    assert.equal(await text(page, '#activeServerTitle'), 'Автовыбор');
    assert.equal(await text(page, '#activeDelay'), '—');
    assert.equal(await text(page, '#toggleBtnText'), 'Включить VPN');
    await context.close();

    const bad = await open({ '/api/status': { ...PAIRED, sub_updated_at: 'не время' }, '/api/metrics': METRICS });
    await eventually(async () => assert.equal(await text(bad.page, '#subUpdatedLabel'), 'Обновлено: —'));
    await bad.context.close();
  });

  it('treats a missing auto_update_os as on, and false as off with a click sending true', async () => {
    const on = await open({ '/api/status': { ...PAIRED, auto_update_os: undefined }, '/api/metrics': METRICS });
    await eventually(async () => assert.equal(await hasClass(on.page, '#otaAutoBtn', 'active-on'), true));
    assert.equal(await text(on.page, '#otaAutoBtn'), 'Включено');
    await on.context.close();

    const off = await open({
      '/api/status': { ...PAIRED, auto_update_os: false },
      '/api/metrics': METRICS,
      '/api/ota/auto': { ok: true, auto_update_os: true },
    });
    await eventually(async () => assert.equal(await text(off.page, '#otaAutoBtn'), 'Выключено'));
    assert.equal(await hasClass(off.page, '#otaAutoBtn', 'active-on'), false);
    await off.page.click('.nav-tab[data-nav="system"]');
    await off.page.click('#otaAutoBtn');
    await eventually(() => assert.deepEqual(off.sent('/api/ota/auto').map((s) => s.body), [{ enabled: true }]));
    await eventually(async () => assert.equal(await text(off.page, '#otaAutoBtn'), 'Включено'));
    await off.context.close();
  });

  it('shows agent texts with markup literally', async () => {
    const { page, context } = await open({
      '/api/status': PAIRED,
      '/api/metrics': METRICS,
      '/api/devices': {
        devices: [{ online: true, name: '<b>x</b>', ip: '192.168.1.5', mac: '<i>m</i>', policy: 'direct' }],
      },
      '/api/rules': { adblock: false, rules: [{ domain: '<img src=x onerror=alert(1)>', action: 'vpn' }] },
    });
    await page.click('.nav-tab[data-nav="devices"]');
    await page.waitForSelector('#devicesList .dev-row');
    assert.equal(await page.locator('#devicesList .dev-info b').textContent(), '● <b>x</b>');
    assert.equal(await page.locator('#devicesList .dev-info small').textContent(), '192.168.1.5 · <i>m</i>');
    assert.equal(await page.locator('#devicesList .dev-info b b, #devicesList i').count(), 0);
    assert.equal(await page.locator('#devicesList .pol-btn.active').textContent(), 'Напрямую');

    await page.click('.nav-tab[data-nav="rules"]');
    await page.waitForSelector('#rulesList .rule-row');
    assert.equal(await page.locator('#rulesList .rule-domain').textContent(), '<img src=x onerror=alert(1)>');
    assert.equal(await page.locator('#rulesList img').count(), 0);
    assert.equal(await page.locator('#rulesList .rule-badge').textContent(), 'Через VPN');
    await context.close();
  });

  it('shows a device list failure in the list box, and an empty list note', async () => {
    let fail = true;
    const { page, context } = await open({
      '/api/status': PAIRED,
      '/api/metrics': METRICS,
      '/api/devices': () => (fail ? { status: 500, body: { error: '<b>нет</b> аренды' } } : { devices: [] }),
    });
    await page.click('.nav-tab[data-nav="devices"]');
    await eventually(async () => assert.equal(await text(page, '#devicesList'), '<b>нет</b> аренды'));
    assert.equal(await page.locator('#devicesList .empty-note b').count(), 0);
    fail = false;
    await page.click('#refreshDevicesBtn');
    await eventually(async () =>
      assert.equal(await text(page, '#devicesList'), 'Подключённые устройства появятся здесь после получения IP по DHCP.'),
    );
    await context.close();
  });

  it('sends Content-Type on every request and reports failures by their kind', async () => {
    let toggleReply = { status: 502, raw: '<html>bad gateway</html>' };
    const { page, context, sent } = await open({
      '/api/status': PAIRED,
      '/api/metrics': METRICS,
      '/api/toggle': () => toggleReply,
    });
    await eventually(() => assert.ok(sent('/api/metrics').length >= 1));
    for (const s of [...sent('/api/status'), ...sent('/api/metrics')]) {
      assert.equal(s.headers['content-type'], 'application/json', s.path);
    }

    const cases = [
      { reply: { status: 502, raw: '<html>bad gateway</html>' }, want: 'Ошибка HTTP 502' },
      { reply: { status: 500, body: { error: 'не удалось запустить ядро' } }, want: 'не удалось запустить ядро' },
      { reply: { status: 400, body: {} }, want: 'Ошибка HTTP 400' },
    ];
    for (const c of cases) {
      toggleReply = c.reply;
      await page.click('#toggleBtn');
      await toastSays(page, c.want);
      assert.equal(await page.locator('#toggleBtn').isEnabled(), true);
    }
    assert.deepEqual(sent('/api/toggle').at(-1).body, { enabled: true });
    assert.equal(sent('/api/toggle').at(-1).headers['content-type'], 'application/json');

    // No answer at all: the panel says so in its own words, not the browser's.
    toggleReply = 'abort';
    await page.click('#toggleBtn');
    const lost = await toastSays(page, 'Нет связи с роутером');
    assert.match(lost.hint, /подключён к сети роутера/);
    await context.close();
  });

  it('reports the update outcome and restores the button', async () => {
    let reply = { ok: true, updated: false, message: '' };
    const { page, context } = await open({
      '/api/status': PAIRED,
      '/api/metrics': METRICS,
      '/api/ota/update': () => reply,
    });
    page.on('dialog', (d) => d.accept());
    await page.click('.nav-tab[data-nav="system"]');
    await page.click('#otaBtn');
    await toastSays(page, 'Обновление установлено, перезапуск...');
    reply = { status: 502, body: { error: 'ошибка проверки SHA-256 скачанного обновления' } };
    await page.click('#otaBtn');
    await toastSays(page, 'ошибка проверки SHA-256 скачанного обновления');
    assert.equal(await text(page, '#otaBtn'), 'Обновить OS (OTA)');
    assert.equal(await page.locator('#otaBtn').isEnabled(), true);
    await context.close();
  });

  it('keeps a typed SSID, and restores the Wi-Fi button at once on an error', async () => {
    const { page, context, count, sent } = await open({
      '/api/status': PAIRED,
      '/api/metrics': METRICS,
      '/api/wifi': (body) =>
        body === undefined
          ? { ssid: 'Router', password: '', editable: true }
          : { status: 400, body: { error: 'имя Wi-Fi должно быть от 2 до 32 символов' } },
    });
    await page.click('.nav-tab[data-nav="system"]');
    await eventually(async () => assert.equal(await page.inputValue('#wifiSsid'), 'Router'));
    await page.fill('#wifiSsid', 'Mine');
    await page.click('.nav-tab[data-nav="home"]');
    await page.click('.nav-tab[data-nav="system"]');
    await eventually(() => assert.equal(count('/api/wifi', 'GET'), 2));
    assert.equal(await page.inputValue('#wifiSsid'), 'Mine');

    await page.fill('#wifiSsid', ' x ');
    page.once('dialog', (d) => d.accept());
    await page.click('#wifiSaveBtn');
    await toastSays(page, 'имя Wi-Fi должно быть от 2 до 32 символов');
    assert.deepEqual(sent('/api/wifi').at(-1).body, { ssid: 'x', password: '' });
    assert.equal(await text(page, '#wifiSaveBtn'), 'Сохранить Wi-Fi');
    assert.equal(await page.locator('#wifiSaveBtn').isEnabled(), true);
    await context.close();
  });

  it('keeps a rule whose adding failed in the field and reloads nothing', async () => {
    const { page, context, count } = await open({
      '/api/status': PAIRED,
      '/api/metrics': METRICS,
      '/api/rules': (body) =>
        body === undefined ? { adblock: true, rules: [] } : { status: 400, body: { error: 'некорректный домен' } },
    });
    await page.click('.nav-tab[data-nav="rules"]');
    await eventually(async () => assert.equal(await text(page, '#adblockToggleBtn'), 'Включён'));
    await page.fill('#ruleDomain', 'bad domain');
    await page.click('#ruleForm button[type="submit"]');
    await eventually(() => assert.equal(count('/api/rules', 'POST'), 1));
    await page.click('#adblockToggleBtn');
    await eventually(() => assert.equal(count('/api/rules', 'POST'), 2));
    assert.equal(count('/api/rules', 'GET'), 1);
    assert.equal(await page.inputValue('#ruleDomain'), 'bad domain');
    assert.equal(await isHidden(page, '#dashError'), true, 'rule failures are silent');
    await context.close();
  });

  it('shows the IP strip without a missing city', async () => {
    const { page, context } = await open({
      '/api/status': PAIRED,
      '/api/metrics': METRICS,
      '/api/ipcheck': { ok: true, ip: '198.51.100.4', country: 'Россия', city: null, isp: null },
    });
    await page.click('#ipBtn');
    await eventually(async () => assert.equal(await text(page, '#ipResult'), 'Внешний IP: 198.51.100.4 · Россия ()'));
    await context.close();
  });

  it('lays out the dashboard in one column on a phone', async () => {
    const { page, context } = await open(
      {
        '/api/status': { ...PAIRED, enabled: true, core_running: true, active_proxy: 'Германия', delay_ms: 64 },
        '/api/metrics': { ...METRICS, uptime_sec: 90000, mem_total_mb: 512, mem_used_mb: 200, mem_pct: 39, load_avg: '0.10 0.20 0.30', temp_c: 51, rx_bytes: 5e9, tx_bytes: 3e8 },
        '/api/proxies': { group: 'G', now: 'Германия', proxies: [{ name: 'Германия', delay_ms: 64 }, { name: 'США', delay_ms: 310 }] },
      },
      { viewport: { width: 390, height: 844 } },
    );
    await page.waitForSelector('#proxyList .proxy-item');
    const columns = (sel) => page.locator(sel).evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
    assert.equal(await columns('.nav-tabs'), 2);
    assert.equal(await columns('.metrics-bar'), 2);
    assert.equal(await columns('#dashModeGrid'), 1);
    assert.equal(await columns('.electric-actions'), 1);
    await screenshot(page, 'stubbed-dashboard-390.png');
    await page.setViewportSize({ width: 1280, height: 900 });
    assert.equal(await columns('.nav-tabs'), 4);
    assert.equal(await columns('.electric-actions'), 3);
    const clip = await page.locator('#toggleBtn').evaluate((el) => getComputedStyle(el).clipPath);
    assert.match(clip, /^polygon\(/);
    assert.equal(clip.split(',').length, 6);
    const radius = await page.locator('.panel').first().evaluate((el) => getComputedStyle(el).borderRadius);
    assert.equal(radius, '0px');
    await screenshot(page, 'stubbed-dashboard-1280.png');
    await context.close();
  });

  // Each action that waits on the router, held mid-request by a stub that
  // answers only when let go: the button is disabled (and shows its running
  // text) while it waits, and comes back after.
  it('disables every long action while its request runs', async () => {
    const actions = [
      {
        id: 'activateBtn',
        path: '/api/activate',
        status: UNPAIRED,
        prepare: (p) => p.fill('#pairCode', '482915'),
        running: 'Получаем подписку…',
      },
      { id: 'toggleBtn', path: '/api/toggle' },
      // A core that runs: a stopped one has nothing to test.
      { id: 'pingBtn', path: '/api/proxies/ping', status: RUNNING, running: '...', idle: 'Пинг' },
      { id: 'ipBtn', path: '/api/ipcheck', reply: { ok: true, ip: '198.51.100.4', country: 'Россия', city: '', isp: 'X' } },
      { id: 'refreshSubBtn', path: '/api/subscription/update', running: 'Обновляем...', idle: 'Обновить подписку' },
      {
        id: 'wifiSaveBtn',
        path: '/api/wifi',
        nav: 'system',
        confirm: true,
        running: 'Сохраняем...',
        idle: 'Wi-Fi применён',
        reads: { ssid: 'Router', password: '', editable: true },
      },
      {
        id: 'otaBtn',
        path: '/api/ota/update',
        nav: 'system',
        confirm: true,
        running: 'Обновляем...',
        idle: 'Обновить OS (OTA)',
        reply: { ok: true, updated: false, message: 'Установлена самая свежая версия KELVANOR OS' },
      },
    ];
    for (const a of actions) {
      const held = gate();
      const { page, context, count } = await open({
        '/api/status': a.status || PAIRED,
        '/api/metrics': METRICS,
        [a.path]: async (body) => {
          if (body === undefined && a.reads) return a.reads;
          await held.promise;
          return a.reply || { ok: true };
        },
      });
      if (a.confirm) page.on('dialog', (d) => d.accept());
      if (a.nav) await page.click(`.nav-tab[data-nav="${a.nav}"]`);
      if (a.prepare) await a.prepare(page);
      const btn = page.locator('#' + a.id);
      const idleText = await text(page, '#' + a.id);
      const before = count(a.path);
      await page.click('#' + a.id);
      await eventually(() => assert.equal(count(a.path), before + 1, a.id));
      await eventually(async () => assert.equal(await btn.isDisabled(), true, `${a.id} disabled mid-request`));
      assert.equal(await text(page, '#' + a.id), a.running || idleText, `${a.id} text mid-request`);
      held.open();
      await eventually(async () => assert.equal(await btn.isEnabled(), true, `${a.id} enabled afterwards`));
      assert.equal(await text(page, '#' + a.id), a.idle || idleText, `${a.id} text afterwards`);
      assert.equal(count(a.path), before + 1, `${a.id} sent once`);
      await context.close();
    }
  });

  it('refreshes the status 300 ms after a mode change, not before', async () => {
    const { page, context, count } = await open(
      {
        '/api/status': PAIRED,
        '/api/metrics': METRICS,
        '/api/mode': (body) => ({ mode: body.mode, ok: true }),
        '/api/barrier': {},
      },
      { clock: true },
    );
    await eventually(async () => assert.equal(await hasClass(page, '#dashModeGrid [data-mode="smart"]', 'active'), true));
    const polls = count('/api/status');
    await page.click('#dashModeGrid [data-mode="game"]');
    // The button is marked in the same step that sets the timer.
    await eventually(async () => assert.equal(await hasClass(page, '#dashModeGrid [data-mode="game"]', 'active'), true));
    await page.clock.runFor(299);
    // A request the page made before this one would have reached the stubs first.
    await page.evaluate(() => fetch('/api/barrier'));
    assert.equal(count('/api/status'), polls, 'no refresh before 300 ms');
    await page.clock.runFor(1);
    await eventually(() => assert.equal(count('/api/status'), polls + 1));
    await context.close();
  });

  // The router keeps a failed switch's position and a refused mode (with the
  // switch's error as last_error): the page shows both at once, and the
  // action's own message stays.
  it('refreshes at once after a failed switch or mode change', async () => {
    const router = { ...PAIRED };
    const { page, context, count } = await open(
      {
        '/api/status': () => ({ ...router }),
        '/api/metrics': METRICS,
        '/api/toggle': (body) => {
          router.enabled = body.enabled;
          router.last_error = 'ядро mihomo не найдено по пути /usr/bin/mihomo';
          return { status: 500, body: { error: router.last_error } };
        },
        '/api/mode': (body) => {
          router.mode = body.mode;
          return { status: 502, body: { error: 'mihomo mode returned 500' } };
        },
      },
      { clock: true },
    );
    await eventually(async () => assert.equal(await text(page, '#toggleBtnText'), 'Включить VPN'));
    let polls = count('/api/status');
    await page.click('#toggleBtn');
    await eventually(async () => assert.equal(await text(page, '#toggleBtnText'), 'Выключить VPN'));
    assert.equal(count('/api/status'), polls + 1);
    assert.equal(await text(page, '#statusText'), 'Запуск...');
    assert.equal(await text(page, '#dashError'), 'ядро mihomo не найдено по пути /usr/bin/mihomo');

    router.last_error = '';
    polls = count('/api/status');
    await page.click('#dashModeGrid [data-mode="game"]');
    await eventually(() => assert.equal(count('/api/status'), polls + 1));
    await toastSays(page, 'mihomo mode returned 500');
    assert.equal(await hasClass(page, '#dashModeGrid [data-mode="game"]', 'active'), true);
    assert.equal(await page.locator('#dashModeGrid .mode-btn.active').count(), 1);
    await context.close();
  });

  it('keeps the second Wi-Fi save\'s label for its full time', async () => {
    const { page, context, count } = await open(
      {
        '/api/status': PAIRED,
        '/api/metrics': METRICS,
        '/api/wifi': (body) => (body === undefined ? { ssid: 'Router', password: '', editable: true } : { ok: true }),
      },
      { clock: true },
    );
    await page.click('.nav-tab[data-nav="system"]');
    await eventually(async () => assert.equal(await page.inputValue('#wifiSsid'), 'Router'));
    page.on('dialog', (d) => d.accept());
    const btn = page.locator('#wifiSaveBtn');
    const save = async (n) => {
      await page.click('#wifiSaveBtn');
      await eventually(() => assert.equal(count('/api/wifi', 'POST'), n));
      await eventually(async () => assert.equal(await btn.isEnabled(), true));
      assert.equal(await text(page, '#wifiSaveBtn'), 'Wi-Fi применён');
    };
    await save(1);
    await page.clock.runFor(2000);
    await save(2);
    await page.clock.runFor(2499);
    assert.equal(await text(page, '#wifiSaveBtn'), 'Wi-Fi применён', 'the first save\'s timer no longer fires');
    await page.clock.runFor(1);
    assert.equal(await text(page, '#wifiSaveBtn'), 'Сохранить Wi-Fi');
    await context.close();
  });

  // ---- the subscription's balance, live speed, health check, update check, diagnostics ----

  it('tells what is left of the subscription from its header', async () => {
    const GIB = 1024 ** 3;
    const now = Date.parse('2025-03-01T10:00:01Z'); // the fake clock's start
    const hours = (h) => Math.floor((now + h * 3600000) / 1000);
    // 01:30 of the 15th in Moscow is still the 14th in UTC: the date is the browser's own.
    const jan15 = Date.UTC(2027, 0, 14, 22, 30) / 1000;
    const rows = [
      { name: 'complete', info: { upload: 10 * GIB, download: Math.round(52.8 * GIB), total: 100 * GIB, expire: jan15 },
        want: 'Осталось 37,2 ГБ из 100 ГБ · до 15.01.2027', warn: false },
      { name: 'absent', info: undefined, want: null },
      { name: 'partial: no upload, no expiry', info: { download: 512 * 1024 ** 2, total: 10 * GIB }, want: 'Осталось 9,5 ГБ из 10 ГБ', warn: false },
      { name: 'null', info: null, want: null },
      { name: 'unlimited with a date', info: { total: 0, expire: jan15 }, want: 'безлимит · до 15.01.2027', warn: false },
      { name: 'no total, no date', info: { upload: 5, expire: 0 }, want: 'безлимит', warn: false },
      { name: 'exactly 10 % left', info: { download: 90 * GIB, total: 100 * GIB }, want: 'Осталось 10 ГБ из 100 ГБ', warn: false },
      { name: 'under 10 % left', info: { upload: GIB / 2, download: 90 * GIB, total: 100 * GIB }, want: 'Осталось 9,5 ГБ из 100 ГБ', warn: true },
      { name: 'four days to go', info: { expire: hours(96) }, want: 'безлимит · до 05.03.2025', warn: false },
      { name: 'under three days to go', info: { total: 100 * GIB, expire: hours(71) }, want: 'Осталось 100 ГБ из 100 ГБ · до 04.03.2025', warn: true },
      { name: 'used more than the quota', info: { download: 2 * GIB, total: GIB }, want: 'Осталось 0 Б из 1 ГБ', warn: true },
      { name: 'small units', info: { upload: 2 * 1024 ** 4 - 300 * 1024 ** 2, total: 2 * 1024 ** 4 }, want: 'Осталось 300 МБ из 2 ТБ', warn: true },
      { name: 'rounding up to the next unit', info: { total: 1024 ** 2 - 1 }, want: 'Осталось 1 МБ из 1 МБ', warn: false },
      { name: 'garbage', info: { upload: 'много', total: -5, expire: 'завтра' }, want: 'безлимит', warn: false },
    ];
    let row = rows[0];
    const { page, context } = await open(
      {
        '/api/status': () => (row.info === undefined ? PAIRED : { ...PAIRED, sub_info: row.info }),
        '/api/metrics': METRICS,
      },
      { clock: true, timezoneId: 'Europe/Moscow' },
    );
    for (let i = 0; i < rows.length; i++) {
      row = rows[i];
      // A row passes only on a fresh render: it differs from the one before.
      if (i > 0) assert.notEqual(`${row.want}`, `${rows[i - 1].want}`, 'neighbouring rows differ');
      if (i > 0) await page.clock.runFor(15000);
      await eventually(async () => {
        assert.equal(await isHidden(page, '#subLine'), row.want === null, `${row.name}: shown`);
        if (row.want === null) return;
        assert.equal(await text(page, '#subInfo'), row.want, row.name);
        assert.equal(await hasClass(page, '#subLine', 'warn'), row.warn, `${row.name}: warning colour`);
      });
    }
    await context.close();
  });

  // Counts the page's asks for the live speed and their answers as the page
  // has read them: once both are equal, the panel has acted on the last one.
  const trackTraffic = () => {
    const seen = { asked: 0, answered: 0 };
    window.__traffic = seen;
    const real = window.fetch;
    window.fetch = async (...args) => {
      const mine = String(args[0]).startsWith('/api/traffic');
      if (mine) seen.asked++;
      const res = await real(...args);
      if (mine) {
        const json = res.json.bind(res);
        res.json = async () => {
          try {
            return await json();
          } finally {
            seen.answered++;
          }
        };
      }
      return res;
    };
  };
  const traffic = (page) => page.evaluate(() => ({ ...window.__traffic }));
  const settled = (page) =>
    eventually(async () => {
      const t = await traffic(page);
      assert.equal(t.answered, t.asked, 'no ask in flight');
      return t.asked;
    });
  // The fake clock runs 5 s: no ask goes out.
  const quiet = async (page, why) => {
    const before = await settled(page);
    await page.clock.runFor(5000);
    assert.equal(await settled(page), before, why);
  };
  // Asks go out again, one at once and more each second.
  const resumes = async (page, why) => {
    const before = (await traffic(page)).asked;
    await eventually(async () => {
      await page.clock.runFor(100);
      assert.ok((await traffic(page)).asked >= before + 2, why);
    });
  };
  const hide = (page, state) =>
    page.evaluate((s) => {
      Object.defineProperty(document, 'visibilityState', { value: s, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);

  it('draws the live speed each second while the home tab is in sight, and asks nothing otherwise', async () => {
    const replies = [
      { ok: true, up: 200, down: 3000, samples: [{ up: 100, down: 1000 }, { up: 200, down: 3000 }] },
      { ok: true, up: 1536, down: 1048576, samples: [{ up: 100, down: 1000 }, { up: 200, down: 3000 }, { up: 1536, down: 1048576 }] },
    ];
    const { page, context } = await open(
      {
        '/api/status': { ...RUNNING, active_proxy: 'A' },
        '/api/metrics': METRICS,
        '/api/proxies': { group: 'G', now: 'A', proxies: [{ name: 'A', delay_ms: 10 }] },
        '/api/traffic': (_, n) => replies[Math.min(n, 1)],
      },
      { clock: true, init: trackTraffic },
    );
    const graph = () => page.evaluate(() => ['speedDown', 'speedUp'].map((id) => document.getElementById(id).getAttribute('d')));
    await eventually(async () => assert.equal(await text(page, '#speedNow'), '↓ 2,9 КБ/с · ↑ 200 Б/с'));
    assert.equal(await isHidden(page, '#speedPanel'), false);
    // Newest at the right edge, the highest rate at the top.
    assert.deepEqual(await graph(), ['M58 26.3 L59 1.0', 'M58 37.7 L59 36.5']);
    assert.equal(await settled(page), 1);

    await page.clock.runFor(1000);
    await eventually(async () => assert.equal(await text(page, '#speedNow'), '↓ 1 МБ/с · ↑ 1,5 КБ/с'));
    const moved = await graph();
    assert.match(moved[0], /^M57 [\d.]+ L58 [\d.]+ L59 1\.0$/, 'the line moves left by one step');
    assert.equal(await settled(page), 2);

    await hide(page, 'hidden');
    await quiet(page, 'no asks while the page is hidden');
    await hide(page, 'visible');
    await resumes(page, 'asks again once the page is visible');
    await page.click('.nav-tab[data-nav="devices"]');
    await quiet(page, 'no asks on another tab');
    await page.click('.nav-tab[data-nav="home"]');
    await resumes(page, 'asks again back on the home tab');
    await context.close();
  });

  it('asks no speed with the VPN off, nor again from an agent without it', async () => {
    const cases = [
      { name: 'VPN off', status: PAIRED, asked: 0 },
      { name: 'the core starting', status: { ...PAIRED, enabled: true, core_state: 'starting' }, asked: 0 },
      { name: 'no such endpoint', status: RUNNING, asked: 1 },
    ];
    for (const c of cases) {
      const { page, context } = await open(
        { '/api/status': c.status, '/api/metrics': METRICS, '/api/proxies': { group: 'G', now: '', proxies: [] } },
        { clock: true, init: trackTraffic },
      );
      await page.waitForSelector('#dashView:not(.hidden)');
      assert.equal(await settled(page), c.asked, c.name);
      await quiet(page, `${c.name}: no more asks`);
      assert.equal(await isHidden(page, '#speedPanel'), true, `${c.name}: no speed shown`);
      assert.equal(await isHidden(page, '#toast'), true, `${c.name}: and nothing said about it`);
      await context.close();
    }
  });

  it('lists the health check in three states, each fix a button that calls its endpoint', async () => {
    let restart = 0;
    const { page, context, count } = await open({
      '/api/status': RUNNING,
      '/api/metrics': METRICS,
      '/api/healthcheck': {
        ok: true,
        items: [
          { id: 'internet', status: 'ok', text: 'Интернет напрямую работает.' },
          { id: 'core', status: 'fault', text: 'Ядро не запущено.', action: 'restart_core' },
          { id: 'subscription', status: 'warning', text: 'Подписка устарела.', action: 'refresh' },
          { id: 'clock', status: 'ok', text: 'Часы идут верно.', action: 'toString' },
        ],
        report: 'r',
      },
      '/api/core/restart': () =>
        restart++ === 0
          ? { ok: true }
          : { status: 409, body: { error: 'VPN выключен: ядро не перезапускается', hint: 'Сначала включите VPN.' } },
      '/api/subscription/update': { ok: true, unchanged: false },
    });
    await page.click('.nav-tab[data-nav="system"]');
    assert.equal(await isHidden(page, '#copyReportBtn'), true, 'no report before a check');
    await page.click('#healthBtn');
    await eventually(() => assert.equal(count('/api/healthcheck', 'POST'), 1));
    const rows = page.locator('#healthList .health-item');
    await eventually(async () => assert.equal(await rows.count(), 4));
    const got = await rows.evaluateAll((els) =>
      els.map((e) => [e.dataset.status, e.querySelector('.health-mark').textContent, e.querySelector('.health-text').textContent,
        [...e.querySelectorAll('button')].map((b) => b.textContent).join()]));
    assert.deepEqual(got, [
      ['ok', 'В норме', 'Интернет напрямую работает.', ''],
      ['fault', 'Сбой', 'Ядро не запущено.', 'Перезапустить ядро'],
      ['warning', 'Внимание', 'Подписка устарела.', 'Обновить подписку'],
      ['ok', 'В норме', 'Часы идут верно.', ''],
    ]);
    assert.equal(await isHidden(page, '#copyReportBtn'), false);

    await page.click('#healthList button:text("Перезапустить ядро")');
    await toastSays(page, 'Ядро перезапускается.');
    assert.equal(count('/api/core/restart', 'POST'), 1);
    assert.equal(count('/api/subscription/update'), 0);
    await page.click('#healthList button:text("Перезапустить ядро")');
    const refused = await toastSays(page, 'VPN выключен: ядро не перезапускается');
    assert.equal(refused.hint, 'Сначала включите VPN.');

    await page.click('#healthList button:text("Обновить подписку")');
    await toastSays(page, 'Подписка обновлена.');
    assert.equal(count('/api/subscription/update', 'POST'), 1);
    assert.equal(count('/api/core/restart'), 2);
    await context.close();
  });

  it('copies the report through the clipboard, through execCommand on plain HTTP, or shows it to copy by hand', async () => {
    const report = 'KELVANOR health\ncore: fault\nsubscription token: ***';
    const cases = [
      { name: 'clipboard API', clipboard: true, toast: 'Отчёт скопирован.' },
      {
        name: 'execCommand',
        init: () => {
          Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
          document.addEventListener('copy', (e) => {
            const t = e.target;
            window.__copied = t.value.slice(t.selectionStart, t.selectionEnd);
          });
        },
        copied: report,
        toast: 'Отчёт скопирован.',
      },
      {
        name: 'neither',
        init: () => {
          Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
          document.execCommand = () => false;
        },
        toast: 'Не удалось скопировать.',
        shown: true,
      },
    ];
    for (const c of cases) {
      const { page, context } = await open(
        { '/api/status': RUNNING, '/api/metrics': METRICS, '/api/healthcheck': { ok: true, items: [], report } },
        { init: c.init },
      );
      if (c.clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      await page.click('.nav-tab[data-nav="system"]');
      await page.click('#healthBtn');
      await page.waitForSelector('#copyReportBtn:not(.hidden)');
      await page.click('#copyReportBtn');
      await toastSays(page, c.toast);
      if (c.clipboard) assert.equal(await page.evaluate(() => navigator.clipboard.readText()), report, c.name);
      if (c.copied) assert.equal(await page.evaluate(() => window.__copied), c.copied, c.name);
      assert.equal(await isHidden(page, '#reportText'), !c.shown, `${c.name}: the report on screen`);
      if (c.shown) {
        assert.equal(await page.locator('#reportText').textContent(), report);
        assert.equal(await page.evaluate(() => getSelection().toString()), report, 'and selected');
      }
      assert.equal(await page.locator('.copy-buffer').count(), 0, `${c.name}: the copy's textarea is gone`);
      await context.close();
    }
  });

  it('checks for an update on opening the system tab', async () => {
    const cases = [
      { name: 'on offer', reply: { ok: true, current: '2.5.0', version: '2.6.0', available: true }, want: 'Доступна версия 2.6.0', offer: true, again: 1 },
      { name: 'up to date', reply: { ok: true, current: '2.6.0', version: '2.6.0', available: false }, want: 'Установлена последняя версия', offer: false, again: 1 },
      {
        name: 'failed',
        reply: { status: 502, body: { error: 'подпись списка версий не сходится', hint: 'Попробуйте позже: зеркало могло обновиться не до конца.' } },
        want: 'подпись списка версий не сходится',
        hint: 'Попробуйте позже: зеркало могло обновиться не до конца.',
        offer: false,
        again: 2, // a failed check is asked again on the next opening
      },
    ];
    for (const c of cases) {
      const { page, context, count } = await open({ '/api/status': PAIRED, '/api/metrics': METRICS, '/api/system/ota/check': c.reply });
      assert.equal(count('/api/system/ota/check'), 0, 'not asked before the tab opens');
      await page.click('.nav-tab[data-nav="system"]');
      await eventually(async () => {
        const f = await feedback(page, '#otaCheck');
        assert.equal(c.hint ? f.main : await text(page, '#otaCheck'), c.want, c.name);
        assert.equal(f.hint, c.hint || '', `${c.name}: hint`);
      });
      assert.equal(await hasClass(page, '#otaCheck', 'alert'), !!c.hint, `${c.name}: shown as an error`);
      assert.equal(await hasClass(page, '#otaBtn', 'offer'), c.offer, `${c.name}: the update button stands out`);
      assert.equal(await text(page, '#otaBtn'), 'Обновить OS (OTA)');
      await page.click('.nav-tab[data-nav="home"]');
      await page.click('.nav-tab[data-nav="system"]');
      await eventually(() => assert.equal(count('/api/system/ota/check'), c.again, `${c.name}: asked again`));
      await context.close();
    }
  });

  it('shows diagnostics newest first under a summary, scrolled to the newest, and copies them', async () => {
    const logs = Array.from({ length: 40 }, (_, i) => `[10:00:${String(i).padStart(2, '0')}] line ${i + 1}`);
    const summary = 'Ядро: mihomo v1.19.2 · Платформа: openwrt · Агент работает: 1д 1ч · Версия: 2.5.0';
    const { page, context } = await open({
      '/api/status': PAIRED,
      '/api/metrics': METRICS,
      '/api/diagnostics': (_, n) => ({
        logs: n === 0 ? logs : [...logs, 'newer'],
        summary: n === 0 ? { core: 'mihomo', core_version: 'v1.19.2', platform: 'openwrt', uptime_s: 90000, version: '2.5.0' } : {},
      }),
    });
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.click('.nav-tab[data-nav="system"]');
    await page.click('#diagBtn');
    await page.waitForSelector('#diagPanel:not(.hidden)');
    const newestFirst = [...logs].reverse();
    await eventually(async () => assert.equal(await page.locator('#diagLogs').textContent(), newestFirst.join('\n')));
    assert.equal(await text(page, '#diagSummary'), summary);
    await page.click('#copyLogsBtn');
    await toastSays(page, 'Логи скопированы.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), [summary, ...newestFirst].join('\n'));

    // Scrolled away, then opened again: the box is back at its newest line.
    const box = page.locator('#diagLogs');
    await box.evaluate((el) => (el.scrollTop = el.scrollHeight));
    assert.ok((await box.evaluate((el) => el.scrollTop)) > 0, 'the log box scrolls');
    await page.click('#diagBtn');
    await eventually(async () => assert.match(await box.textContent(), /^newer\n\[10:00:39\] line 40\n/));
    assert.equal(await box.evaluate((el) => el.scrollTop), 0);
    assert.equal(await isHidden(page, '#diagSummary'), true, 'an empty summary is no line');
    await context.close();
  });
});
