// KELVANOR router panel: one self-contained script, no libraries.
//
// Everything the page knows lives in `state`. Each /api/status reply is merged
// into it key by key and `render()` redraws the page from it. Any text that
// comes from the agent or the network is inserted with textContent or text
// nodes only, never as markup.
'use strict';

(function () {
  const REFRESH_MS = 15000;
  const MODE_REFRESH_DELAY_MS = 300;
  const WIFI_SAVED_MS = 2500;
  const GIB = 1073741824;
  const MIB = 1048576;

  const state = {
    paired: false,
    enabled: false,
    core_running: false,
    mode: 'smart',
    active_proxy: '',
    delay_ms: 0,
    group: '',
    proxies: [],
    adblock: false,
    rules: [],
    setupTab: 'code',
    setupMode: 'smart',
    activeNav: 'home',
  };

  const $ = (id) => document.getElementById(id);

  // An element with a class and (plain) text.
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function str(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function num(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }

  function errText(e) {
    return e && e.message ? e.message : str(e);
  }

  // The one way the page talks to the agent. Resolves with the parsed reply
  // object; rejects with the reply's `error`, or "Ошибка HTTP <status>", or
  // the browser's own network error.
  async function api(path, method, body) {
    const init = { method: method || 'GET', headers: { 'Content-Type': 'application/json' } };
    if (body !== undefined) init.body = JSON.stringify(body);
    const res = await fetch(path, init);
    let data = {};
    try {
      data = await res.json();
    } catch (e) {
      data = {};
    }
    if (data === null || typeof data !== 'object') data = {};
    if (res.status < 200 || res.status > 299) {
      if (res.status === 403 && typeof data.address === 'string') showHostHint(data.address);
      throw new Error(data.error ? str(data.error) : 'Ошибка HTTP ' + res.status);
    }
    return data;
  }

  // The router answers its API only under the names a home network uses for
  // it (a guard against DNS rebinding); a refusal names the address the
  // request came in on, which always works.
  function showHostHint(address) {
    if (!/^[0-9A-Za-z.:[\]-]+$/.test(address)) return;
    const url = 'http://' + address + '/';
    const box = $('hostHint');
    box.textContent = 'Роутер не принимает команды по этому имени. Откройте панель по адресу ';
    const link = el('a', '', url);
    link.href = url;
    box.appendChild(link);
    box.classList.remove('hidden');
  }

  function showAlert(box, message) {
    if (!message) {
      box.textContent = '';
      box.classList.add('hidden');
      return;
    }
    box.textContent = message;
    box.classList.remove('hidden');
  }

  function dashAlert(message) {
    showAlert($('dashError'), message);
  }

  function emptyNote(box, text) {
    box.textContent = '';
    box.appendChild(el('div', 'empty-note', text));
  }

  // Runs `work` with `btn` disabled, and while it runs shows `runningText`
  // (when given) before putting `idleText` back; the button comes back on
  // every way out.
  async function busy(btn, work, runningText, idleText) {
    btn.disabled = true;
    if (runningText) btn.textContent = runningText;
    try {
      return await work();
    } finally {
      btn.disabled = false;
      if (runningText) btn.textContent = idleText;
    }
  }

  // ---- formats ----

  function formatBytes(v) {
    const n = Number(v);
    if (!Number.isFinite(n) || n <= 0) return '0 МБ';
    if (n > GIB) return (n / GIB).toFixed(2) + ' ГБ';
    return (n / MIB).toFixed(1) + ' МБ';
  }

  function formatUptime(v) {
    const s = Math.floor(num(v));
    if (s <= 0) return '—';
    const days = Math.floor(s / 86400);
    const hours = Math.floor((s % 86400) / 3600);
    const minutes = Math.floor((s % 3600) / 60);
    if (days >= 1) return days + 'д ' + hours + 'ч';
    if (hours >= 1) return hours + 'ч ' + minutes + 'м';
    return minutes + 'м';
  }

  function formatUpdated(stamp) {
    if (!stamp) return 'Обновлено: —';
    try {
      const d = new Date(stamp);
      if (Number.isNaN(d.getTime())) return 'Обновлено: —';
      return 'Обновлено: ' + d.toLocaleTimeString('ru-RU', { hour: '2-digit', minute: '2-digit', hour12: false });
    } catch (e) {
      return 'Обновлено: —';
    }
  }

  function formatDelay(ms) {
    return num(ms) > 0 ? num(ms) + ' мс' : '—';
  }

  // ---- rendering ----

  function render() {
    const pill = $('statusPill');
    let text = 'Не настроен';
    if (state.paired && state.enabled && state.core_running) text = 'Подключено';
    else if (state.paired && state.enabled) text = 'Запуск...';
    else if (state.paired) text = 'Пауза';
    $('statusText').textContent = text;
    pill.classList.toggle('online', text === 'Подключено');

    showAlert($('caWarning'), str(state.ca_warning));
    $('setupView').classList.toggle('hidden', !!state.paired);
    $('dashView').classList.toggle('hidden', !state.paired);
    if (!state.paired) return;

    $('activeServerTitle').textContent = str(state.active_proxy) || 'Автовыбор';
    $('activeDelay').textContent = formatDelay(state.delay_ms);
    $('toggleBtnText').textContent = state.enabled ? 'Выключить VPN' : 'Включить VPN';
    $('subUpdatedLabel').textContent = formatUpdated(state.sub_updated_at);
    $('platformMeta').textContent =
      (state.platform ? str(state.platform).toUpperCase() : 'ROUTER') + ' • ' + str(state.arch).toUpperCase();
    $('versionText').textContent = 'KELVANOR OS v' + (state.version ? str(state.version) : '2.5.0');
    $('luciLink').href = location.protocol + '//' + location.hostname + ':8080';

    const otaOn = state.auto_update_os !== false;
    const ota = $('otaAutoBtn');
    ota.textContent = otaOn ? 'Включено' : 'Выключено';
    ota.classList.toggle('active-on', otaOn);

    for (const btn of document.querySelectorAll('#dashModeGrid .mode-btn')) {
      btn.classList.toggle('active', btn.dataset.mode === state.mode);
    }
    dashAlert(str(state.last_error));
  }

  function drawProxies() {
    const box = $('proxyList');
    const list = Array.isArray(state.proxies) ? state.proxies : [];
    if (list.length === 0) {
      emptyNote(box, 'Список серверов появится после запуска VPN.');
      return;
    }
    box.textContent = '';
    for (const p of list) {
      const name = str(p && p.name);
      const delay = num(p && p.delay_ms);
      const row = el('button', 'proxy-item');
      row.type = 'button';
      if (name === state.active_proxy) row.classList.add('active');
      row.appendChild(el('span', 'proxy-name', name));
      const d = el('span', 'proxy-delay', formatDelay(delay));
      if (delay > 0 && delay < 250) d.classList.add('good');
      row.appendChild(d);
      row.addEventListener('click', () => selectProxy(name));
      box.appendChild(row);
    }
  }

  // ---- refreshes ----

  function merge(reply) {
    for (const key of Object.keys(reply)) {
      if (key === '__proto__') continue;
      state[key] = reply[key];
    }
  }

  async function refreshStatus() {
    try {
      const reply = await api('/api/status');
      delete state.ca_warning; // present only while the bundle is missing
      merge(reply);
      render();
      if (!state.paired) return;
      refreshMetrics();
      if (!state.core_running) return;
      let px;
      try {
        px = await api('/api/proxies');
      } catch (e) {
        return;
      }
      state.group = str(px.group);
      if (px.now) state.active_proxy = str(px.now);
      state.proxies = Array.isArray(px.proxies) ? px.proxies : [];
      render();
      drawProxies();
    } catch (e) {
      dashAlert(errText(e));
    }
  }

  async function refreshMetrics() {
    let m;
    try {
      m = await api('/api/metrics');
    } catch (e) {
      return;
    }
    $('mTraffic').textContent = formatBytes(m.rx_bytes) + ' / ' + formatBytes(m.tx_bytes);
    $('mRam').textContent = num(m.mem_total_mb)
      ? num(m.mem_used_mb) + '/' + num(m.mem_total_mb) + ' МБ (' + num(m.mem_pct) + '%)'
      : '—';
    const load = str(m.load_avg).split(' ')[0];
    let cpu = load || '—';
    if (num(m.temp_c)) cpu += ' · ' + num(m.temp_c) + '°C';
    $('mCpu').textContent = cpu;
    $('mUptime').textContent = formatUptime(m.uptime_sec);
  }

  async function loadDevices() {
    const box = $('devicesList');
    let data;
    try {
      data = await api('/api/devices');
    } catch (e) {
      emptyNote(box, errText(e));
      return;
    }
    const list = Array.isArray(data.devices) ? data.devices : [];
    if (list.length === 0) {
      emptyNote(box, 'Подключённые устройства появятся здесь после получения IP по DHCP.');
      return;
    }
    box.textContent = '';
    const policies = [
      ['auto', 'По правилам'],
      ['direct', 'Напрямую'],
      ['global', 'Весь VPN'],
    ];
    for (const d of list) {
      const ip = str(d && d.ip);
      const row = el('div', 'dev-row');
      const info = el('div', 'dev-info');
      info.appendChild(el('b', '', (d && d.online ? '● ' : '○ ') + str(d && d.name)));
      info.appendChild(el('small', '', ip + ' · ' + str(d && d.mac)));
      row.appendChild(info);
      const pol = el('div', 'dev-pol');
      for (const [value, label] of policies) {
        const b = el('button', 'pol-btn', label);
        b.type = 'button';
        b.dataset.policy = value;
        if (str(d && d.policy) === value) b.classList.add('active');
        b.addEventListener('click', () => setPolicy(ip, value));
        pol.appendChild(b);
      }
      row.appendChild(pol);
      box.appendChild(row);
    }
  }

  async function loadRules() {
    let data;
    try {
      data = await api('/api/rules');
    } catch (e) {
      return;
    }
    state.adblock = !!data.adblock;
    state.rules = Array.isArray(data.rules) ? data.rules : [];
    const toggle = $('adblockToggleBtn');
    toggle.textContent = state.adblock ? 'Включён' : 'Выключен';
    toggle.classList.toggle('active-on', state.adblock);

    const box = $('rulesList');
    if (state.rules.length === 0) {
      emptyNote(box, 'Пока нет пользовательских правил.');
      return;
    }
    box.textContent = '';
    for (const r of state.rules) {
      const domain = str(r && r.domain);
      const row = el('div', 'rule-row');
      row.appendChild(el('span', 'rule-domain', domain));
      const side = el('div', 'rule-side');
      side.appendChild(el('span', 'rule-badge', str(r && r.action) === 'direct' ? 'Напрямую' : 'Через VPN'));
      const remove = el('button', 'link-btn', '✕');
      remove.type = 'button';
      remove.setAttribute('aria-label', 'Удалить правило');
      remove.addEventListener('click', () => changeRules({ remove: domain }));
      side.appendChild(remove);
      row.appendChild(side);
      box.appendChild(row);
    }
  }

  async function loadWifi() {
    let w;
    try {
      w = await api('/api/wifi');
    } catch (e) {
      return;
    }
    const panel = $('wifiPanel');
    if (!w.editable) {
      panel.classList.add('hidden');
      return;
    }
    panel.classList.remove('hidden');
    const ssid = $('wifiSsid');
    if (ssid.value === '') ssid.value = str(w.ssid);
  }

  // ---- actions ----

  async function selectProxy(name) {
    if (!state.group) return;
    try {
      await api('/api/proxies/select', 'POST', { group: state.group, name: name });
    } catch (e) {
      dashAlert(errText(e));
      return;
    }
    state.active_proxy = name;
    render();
    drawProxies();
  }

  // A failed mode change has still been saved by the router, so the screen
  // is refreshed at once; the failure's message is shown after that
  // refresh's render, which would otherwise replace it.
  async function setMode(mode) {
    try {
      await api('/api/mode', 'POST', { mode: mode });
    } catch (e) {
      await refreshStatus();
      dashAlert(errText(e));
      return;
    }
    state.mode = mode;
    render();
    setTimeout(refreshStatus, MODE_REFRESH_DELAY_MS);
  }

  async function setPolicy(ip, policy) {
    try {
      await api('/api/devices/policy', 'POST', { ip: ip, policy: policy });
    } catch (e) {
      return;
    }
    loadDevices();
  }

  // Rule and ad-block changes fail silently and reload only on success.
  async function changeRules(body) {
    try {
      await api('/api/rules', 'POST', body);
    } catch (e) {
      return false;
    }
    loadRules();
    return true;
  }

  function selectSetupTab(tab) {
    state.setupTab = tab;
    for (const btn of document.querySelectorAll('.tab[data-tab]')) {
      const on = btn.dataset.tab === tab;
      btn.classList.toggle('active', on);
      btn.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    $('tabCode').classList.toggle('hidden', tab !== 'code');
    $('tabUrl').classList.toggle('hidden', tab !== 'url');
    showAlert($('setupError'), '');
  }

  function selectNav(nav) {
    state.activeNav = nav;
    for (const btn of document.querySelectorAll('.nav-tab[data-nav]')) {
      const on = btn.dataset.nav === nav;
      btn.classList.toggle('active', on);
      btn.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    for (const panel of document.querySelectorAll('.nav-panel[data-panel]')) {
      panel.classList.toggle('hidden', panel.dataset.panel !== nav);
    }
    if (nav === 'devices') loadDevices();
    else if (nav === 'rules') loadRules();
    else if (nav === 'system') loadWifi();
  }

  function on(id, type, handler) {
    $(id).addEventListener(type, handler);
  }

  function wire() {
    for (const btn of document.querySelectorAll('.tab[data-tab]')) {
      btn.addEventListener('click', () => selectSetupTab(btn.dataset.tab));
    }
    for (const btn of document.querySelectorAll('#setupModeGrid .mode-btn')) {
      btn.addEventListener('click', () => {
        for (const other of document.querySelectorAll('#setupModeGrid .mode-btn')) {
          other.classList.toggle('active', other === btn);
        }
        state.setupMode = btn.dataset.mode;
      });
    }
    for (const btn of document.querySelectorAll('#dashModeGrid .mode-btn')) {
      btn.addEventListener('click', () => setMode(btn.dataset.mode));
    }
    for (const btn of document.querySelectorAll('.nav-tab[data-nav]')) {
      btn.addEventListener('click', () => selectNav(btn.dataset.nav));
    }

    on('setupForm', 'submit', async (ev) => {
      ev.preventDefault();
      const box = $('setupError');
      const body = { mode: state.setupMode };
      if (state.setupTab === 'code') body.code = $('pairCode').value.replace(/\s+/g, '');
      else body.sub_url = $('subUrl').value.trim();
      await busy($('activateBtn'), async () => {
        showAlert(box, '');
        try {
          await api('/api/activate', 'POST', body);
        } catch (e) {
          showAlert(box, errText(e));
          return;
        }
        await refreshStatus();
      });
    });

    // The router stores the requested switch position even when the core
    // fails to start or stop: refresh either way, then show the failure.
    on('toggleBtn', 'click', () =>
      busy($('toggleBtn'), async () => {
        try {
          await api('/api/toggle', 'POST', { enabled: !state.enabled });
        } catch (e) {
          await refreshStatus();
          dashAlert(errText(e));
          return;
        }
        await refreshStatus();
      }));

    on('pingBtn', 'click', () =>
      busy($('pingBtn'), async () => {
        try {
          await api('/api/proxies/ping', 'POST');
          await refreshStatus();
        } catch (e) {
          dashAlert(errText(e));
        }
      }, '...', 'Пинг'));

    on('ipBtn', 'click', () =>
      busy($('ipBtn'), async () => {
        let r;
        try {
          r = await api('/api/ipcheck');
        } catch (e) {
          dashAlert(errText(e));
          return;
        }
        let line = 'Внешний IP: ' + str(r.ip) + ' · ' + str(r.country);
        if (r.city) line += ', ' + str(r.city);
        line += ' (' + str(r.isp) + ')';
        const strip = $('ipResult');
        strip.textContent = line;
        strip.classList.remove('hidden');
      }));

    on('refreshSubBtn', 'click', () =>
      busy($('refreshSubBtn'), async () => {
        try {
          await api('/api/subscription/update', 'POST');
          await refreshStatus();
        } catch (e) {
          dashAlert(errText(e));
        }
      }, 'Обновляем...', 'Обновить подписку'));

    on('refreshDevicesBtn', 'click', () => loadDevices());
    on('adblockToggleBtn', 'click', () => changeRules({ adblock: !state.adblock }));

    on('ruleForm', 'submit', async (ev) => {
      ev.preventDefault();
      const field = $('ruleDomain');
      const domain = field.value.trim();
      if (!domain) return;
      const ok = await changeRules({ add: { domain: domain, action: $('ruleAction').value } });
      if (ok) field.value = '';
    });

    // The "applied" label of one save must not cut short the label of a later one.
    let wifiLabelTimer = null;
    on('wifiForm', 'submit', async (ev) => {
      ev.preventDefault();
      const btn = $('wifiSaveBtn');
      const body = { ssid: $('wifiSsid').value.trim(), password: $('wifiPass').value.trim() };
      clearTimeout(wifiLabelTimer);
      wifiLabelTimer = null;
      btn.disabled = true;
      btn.textContent = 'Сохраняем...';
      try {
        await api('/api/wifi', 'POST', body);
        btn.textContent = 'Wi-Fi применён';
        wifiLabelTimer = setTimeout(() => {
          wifiLabelTimer = null;
          btn.textContent = 'Сохранить Wi-Fi';
        }, WIFI_SAVED_MS);
      } catch (e) {
        dashAlert(errText(e));
        btn.textContent = 'Сохранить Wi-Fi';
      } finally {
        btn.disabled = false;
      }
    });

    on('otaAutoBtn', 'click', async () => {
      const next = state.auto_update_os === false;
      try {
        await api('/api/ota/auto', 'POST', { enabled: next });
      } catch (e) {
        dashAlert(errText(e));
        return;
      }
      state.auto_update_os = next;
      render();
    });

    on('otaBtn', 'click', async () => {
      if (!confirm('Скачать и установить свежую версию KELVANOR OS с зеркала?')) return;
      await busy($('otaBtn'), async () => {
        try {
          const r = await api('/api/ota/update', 'POST');
          dashAlert(str(r.message) || 'Обновление установлено, перезапуск...');
        } catch (e) {
          dashAlert(errText(e));
        }
      }, 'Обновляем...', 'Обновить OS (OTA)');
    });

    on('rebootBtn', 'click', async () => {
      if (!confirm('Перезагрузить роутер? Связь прервётся на 30 секунд.')) return;
      try {
        await api('/api/system/reboot', 'POST');
        dashAlert('Роутер перезагружается...');
      } catch (e) {
        dashAlert(errText(e));
      }
    });

    on('diagBtn', 'click', async () => {
      let r;
      try {
        r = await api('/api/diagnostics');
      } catch (e) {
        dashAlert(errText(e));
        return;
      }
      const logs = Array.isArray(r.logs) ? r.logs.map(str) : [];
      $('diagLogs').textContent = logs.length ? logs.join('\n') : 'Логи пусты.';
      $('diagPanel').classList.remove('hidden');
    });

    on('closeDiagBtn', 'click', () => $('diagPanel').classList.add('hidden'));

    on('resetBtn', 'click', async () => {
      if (!confirm('Отвязать текущую подписку от роутера?')) return;
      try {
        await api('/api/reset', 'POST');
        await refreshStatus();
      } catch (e) {
        dashAlert(errText(e));
      }
    });
  }

  wire();
  refreshStatus();
  setInterval(refreshStatus, REFRESH_MS);
})();
