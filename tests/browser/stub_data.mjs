// API replies shared by the stubbed browser tests.

// A paired router with the switch off.
export const PAIRED = {
  account_label: 'demo@kelvanor',
  active_proxy: '',
  arch: 'arm64',
  auto_update_os: true,
  core_running: false,
  delay_ms: 0,
  enabled: false,
  last_error: '',
  mode: 'smart',
  paired: true,
  platform: 'openwrt',
  sub_updated_at: '',
  version: '2.5.0',
};

export const UNPAIRED = { ...PAIRED, paired: false, account_label: '' };

export const METRICS = {
  uptime_sec: 0,
  mem_total_mb: 0,
  mem_used_mb: 0,
  mem_pct: 0,
  load_avg: '',
  temp_c: 0,
  rx_bytes: 0,
  tx_bytes: 0,
  active_connections: 0,
  core_type: 'mihomo',
};

// A busy home with long names everywhere: the replies a layout has to hold
// on a narrow phone.
const LONG_SERVER = '🇳🇱 Нидерланды — Амстердам Premium 10 Гбит/с Резервный';
export const CROWDED = {
  '/api/status': {
    ...PAIRED,
    enabled: true,
    core_running: true,
    active_proxy: LONG_SERVER,
    delay_ms: 1234,
    sub_updated_at: '2025-03-01T09:58:00Z',
    // Nearly used up: the line in its warning colour.
    sub_info: { upload: 987654321098, download: 123456789012, total: 1152921504606, expire: 1740823201 },
    last_error: 'обновление подписки: HTTP 404 от https://direct.kelvanor.invalid:8443/s/AbCdEfGhIjKlMnOpQrStUvWxYz0123456789/router',
  },
  '/api/metrics': {
    ...METRICS,
    uptime_sec: 8640000,
    mem_total_mb: 1024,
    mem_used_mb: 1000,
    mem_pct: 98,
    load_avg: '12.75 10.50 9.25',
    temp_c: 105,
    rx_bytes: 987654321098,
    tx_bytes: 123456789012,
  },
  '/api/proxies': {
    group: '🚀 KELVANOR VPN',
    now: LONG_SERVER,
    proxies: [
      { name: LONG_SERVER, delay_ms: 1234 },
      { name: 'Игровой 🇫🇮 Хельсинки', delay_ms: 48 },
      { name: 'ОченьДлинноеИмяСервераБезПробеловКотороеНеПереносится', delay_ms: 0 },
    ],
  },
  '/api/devices': {
    devices: [
      { online: true, name: 'Samsung-Galaxy-Tab-S9-Ultra-Kitchen', ip: '192.168.100.254', mac: 'aa:bb:cc:dd:ee:ff', policy: 'auto' },
      { online: false, name: 'Устройство 192.168.1.175', ip: '192.168.1.175', mac: '00:d8:61:7e:33:03', policy: 'global' },
    ],
  },
  '/api/rules': {
    adblock: true,
    rules: [
      { domain: 'very-long-subdomain-name.regional-cdn.example-company.co.uk', action: 'direct' },
      { domain: 'youtube.com', action: 'vpn' },
    ],
  },
  '/api/wifi': { ssid: 'KELVANOR-Дом-5G', password: '', editable: true },
  '/api/ipcheck': { ok: true, ip: '2001:db8:85a3::8a2e:370:7334', country: 'Нидерланды', city: 'Амстердам', isp: 'KELVANOR Demo Net B.V.' },
  '/api/traffic': {
    ok: true,
    up: 123456789,
    down: 987654321,
    samples: Array.from({ length: 60 }, (_, i) => ({
      up: Math.round(6e7 + 5e7 * Math.cos(i / 4)),
      down: Math.round(5e8 + 4.8e8 * Math.sin(i / 5)),
    })),
  },
  '/api/healthcheck': {
    ok: true,
    items: [
      { id: 'internet', status: 'ok', text: 'Роутер выходит в интернет напрямую: имя сервера KELVANOR находится, соединение устанавливается.' },
      { id: 'core', status: 'fault', text: 'Ядро mihomo не запущено: последний запуск завершился с кодом 1.', action: 'restart_core' },
      { id: 'subscription', status: 'warning', text: 'Подписка не обновлялась 9 дней, трафика осталось меньше 10 %.', action: 'refresh' },
    ],
    report: 'internet: ok\ncore: fault\nsubscription: warning',
  },
  '/api/system/ota/check': { ok: true, current: '2.5.0', version: '2.6.0-beta.1+build.20250301', available: true },
  '/api/diagnostics': {
    summary: { core: 'mihomo', core_version: 'Mihomo Meta v1.19.2 linux arm64 with go1.23.4', platform: 'openwrt', uptime_s: 8640000, version: '2.5.0' },
    logs: [
      '[10:00:00] time="2025-03-01T10:00:00Z" level=warning msg="[TCP] dial 🚀 KELVANOR VPN (match RuleSet/ru) 192.168.1.20:51234 --> very-long-subdomain-name.regional-cdn.example-company.co.uk:443 error: dial tcp 203.0.113.7:443: i/o timeout"',
    ],
  },
};
