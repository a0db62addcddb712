// KELVANOR router panel: one self-contained script, no libraries.
//
// Everything the page knows lives in `state`. Each /api/status reply is merged
// into it key by key and `render()` redraws the page from it: each part of the
// page has one function that draws it from the state (the pill, the screens,
// the connection card, the server list, ...), so a new piece of state gets a
// new render function and a call in render(). Results of actions go through
// one helper, `notify()`, into a toast that sits inside the viewport (or a
// box named by the caller). Any text that comes from the agent or the
// network is inserted with textContent or text nodes only, never as markup.
'use strict';

(function () {
  const REFRESH_MS = 15000;
  const MODE_REFRESH_DELAY_MS = 300;
  const WIFI_SAVED_MS = 2500;
  const NOTE_MS = 8000; // a result stays this long unless the user acts first
  const TICK_MS = 1000; // countdowns
  const SETTLE_POLL_MS = 1500; // while the core starts after an action
  const SETTLE_MAX_MS = 30000;
  const REBOOT_WAIT_S = 30; // the reboot question promises 30 seconds
  const REBOOT_POLL_MS = 3000;
  const REBOOT_GIVE_UP_MS = 300000;
  // Characters: a server name (or one of its words) longer than this is drawn smaller.
  const LONG_NAME = 24;
  const LONG_WORD = 10;
  const LONGER_WORD = 15;
  const GIB = 1073741824;
  const MIB = 1048576;
  const SPEED_MS = 1000; // the live speed's ask, while the home tab is in sight
  const GRAPH_W = 59; // the speed graph's viewBox: one step per sample of the minute
  const GRAPH_H = 40;
  const SUB_WARN_SHARE = 0.1; // the subscription line warns under 10 % of the quota left
  const SUB_WARN_MS = 3 * 86400000; // or under 3 days to its end
  const OTA_CHECK_MS = 600000; // the mirror is asked again after this long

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

  // What the page itself knows beside the router's state.
  const page = {
    loaded: false, // a status reply has arrived
    lost: false, // the last status request got no answer
    hostRefused: false, // the router refuses the API under this page's name
    statusError: '', // the first status request failed with this answer
    pollStart: Date.now(), // the periodic refresh's first tick was one interval later
    coreRetryAt: 0, // when the core's next start is due (from core_retry_in)
    activating: false, // pairing runs: the activation screen stays
    reboot: null, // {until, giveUpAt}: a reboot is under way
    proxiesLoaded: false,
    proxiesError: '',
    pinging: false,
    pingAnswered: null, // the names that answered the last latency test
    busyProxy: false,
    otaCheckedAt: -Infinity, // the last answer of the update check
    otaChecking: false,
    healthReport: '', // the last health check's text for support
    diagText: '', // the diagnostics as shown, for the copy button
  };

  // The live speed: samples of the core's rate, asked once a second while
  // the home tab is in sight; `gen` ends a loop that is no longer wanted.
  const speed = { gen: 0, on: false, timer: null, seen: false, missing: false, up: 0, down: 0, samples: [] };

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

  function own(obj, key) {
    return typeof key === 'string' && Object.prototype.hasOwnProperty.call(obj, key);
  }

  function errText(e) {
    return e && e.message ? e.message : str(e);
  }

  // ---- the API ----

  // A failed request: the reply's `error` (or "Ошибка HTTP <status>"), the
  // agent's `hint` and `detail` when it sent them, and `lost` when no answer
  // came at all (the router is off, rebooting or the page is offline).
  class ApiError extends Error {
    constructor(message, { hint = '', detail = '', status = 0, lost = false } = {}) {
      super(message);
      this.hint = hint;
      this.detail = detail;
      this.status = status;
      this.lost = lost;
    }
  }

  const LOST_TEXT = 'Нет связи с роутером';

  // How long a request may wait for its answer: the status asks the core
  // (5 s at most), the others may download and restart the core.
  function timeoutFor(path, method) {
    if (path === '/api/status') return 12000;
    if (path === '/api/traffic') return 5000;
    if (path === '/api/activate' || path === '/api/ota/update') return 120000;
    if (path === '/api/subscription/update' || path === '/api/rules' || path === '/api/devices/policy') return 90000;
    return method === 'GET' ? 20000 : 30000;
  }

  // The one way the page talks to the agent. Resolves with the parsed reply
  // object; rejects with an ApiError.
  async function api(path, method, body) {
    method = method || 'GET';
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), timeoutFor(path, method));
    const init = { method: method, headers: { 'Content-Type': 'application/json' }, signal: ctl.signal };
    if (body !== undefined) init.body = JSON.stringify(body);
    let res;
    let data = {};
    try {
      res = await fetch(path, init);
      try {
        data = await res.json();
      } catch (e) {
        if (ctl.signal.aborted) throw e;
        data = {};
      }
    } catch (e) {
      throw new ApiError(LOST_TEXT, {
        lost: true,
        hint: 'Проверьте, что телефон или компьютер подключён к сети роутера.',
      });
    } finally {
      clearTimeout(timer);
    }
    if (data === null || typeof data !== 'object') data = {};
    if (res.status < 200 || res.status > 299) {
      if (res.status === 403 && typeof data.address === 'string') showHostHint(data.address);
      throw new ApiError(data.error ? str(data.error) : 'Ошибка HTTP ' + res.status, {
        hint: str(data.hint),
        detail: str(data.detail),
        status: res.status,
      });
    }
    return data;
  }

  // The router answers its API only under the names a home network uses for
  // it (a guard against DNS rebinding); a refusal names the address the
  // request came in on, which always works.
  function showHostHint(address) {
    if (!/^[0-9A-Za-z.:[\]-]+$/.test(address)) return;
    page.hostRefused = true;
    const url = 'http://' + address + '/';
    const box = $('hostHint');
    box.textContent = 'Роутер не принимает команды по этому имени. Откройте панель по адресу ';
    const link = el('a', '', url);
    link.href = url;
    box.appendChild(link);
    box.classList.remove('hidden');
    renderLoading();
  }

  // ---- feedback ----

  // A result in words: {text, hint, detail, kind: 'ok' | 'error' | 'info',
  // action: {label, run}}. From an ApiError: its first line is the error
  // without the HTTP client's English (that goes under "Подробности").
  function fromError(e) {
    if (!(e instanceof ApiError)) return { text: errText(e), kind: 'error' };
    if (!e.detail || !e.message.endsWith(e.detail)) return { text: e.message, hint: e.hint, kind: 'error' };
    // What is left is the router's own words ("не удалось скачать подписку"),
    // perhaps with the server's address after them, or only an address: then
    // the hint says it all.
    const text = e.message
      .slice(0, e.message.length - e.detail.length)
      .replace(/[\s:]+$/, '')
      .replace(/(:?\s*https?:\/\/\S+)+$/, '');
    if (!/[А-Яа-яЁё]/.test(text)) return { text: e.hint || e.message, detail: e.message, kind: 'error' };
    return { text: text, hint: e.hint, detail: e.message, kind: 'error' };
  }

  // Draws a result into `box`: the main line, the hint under it, the
  // technical detail folded away, and the action button.
  function fillFeedback(box, msg) {
    box.textContent = '';
    box.appendChild(el('p', 'fb-main', msg.text));
    if (msg.hint) box.appendChild(el('p', 'fb-hint', msg.hint));
    if (msg.detail) {
      const d = el('details', 'fb-detail');
      d.appendChild(el('summary', '', 'Подробности'));
      d.appendChild(el('code', '', msg.detail));
      box.appendChild(d);
    }
  }

  function showAlert(box, message) {
    if (!message) {
      box.textContent = '';
      box.classList.add('hidden');
      return;
    }
    if (typeof message === 'string') box.textContent = message;
    else fillFeedback(box, message);
    box.classList.remove('hidden');
  }

  function dashAlert(message) {
    showAlert($('dashError'), message);
  }

  let toastTimer = null;

  // The one place an action reports: a toast inside the viewport that stays
  // NOTE_MS (an error stays until the user closes it or the next result takes
  // its place; a pointer or focus inside keeps any result up).
  function notify(msg) {
    if (typeof msg === 'string') msg = { text: msg, kind: 'info' };
    const box = $('toast');
    clearTimeout(toastTimer);
    fillFeedback(box, msg);
    box.dataset.kind = msg.kind || 'info';
    const side = el('div', 'toast-actions');
    if (msg.action) {
      const act = el('button', 'btn-ghost toast-action', msg.action.label);
      act.type = 'button';
      act.addEventListener('click', () => {
        hideToast();
        msg.action.run();
      });
      side.appendChild(act);
    }
    const close = el('button', 'toast-close', '✕');
    close.type = 'button';
    close.setAttribute('aria-label', 'Закрыть сообщение');
    close.addEventListener('click', hideToast);
    side.appendChild(close);
    box.appendChild(side);
    box.classList.remove('hidden');
    box.setAttribute('aria-live', msg.kind === 'error' ? 'assertive' : 'polite');
    if (msg.kind !== 'error') armToast();
  }

  function armToast() {
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      const box = $('toast');
      if (box.matches(':hover') || box.contains(document.activeElement)) armToast();
      else hideToast();
    }, NOTE_MS);
  }

  function hideToast() {
    clearTimeout(toastTimer);
    const box = $('toast');
    box.classList.add('hidden');
    box.textContent = '';
  }

  function notifyError(e) {
    notify(fromError(e));
  }

  let pageNoteTimer = null;

  // The one-line result at the top of the page (pairing, reset), where the
  // page has scrolled to.
  function notePage(text, kind) {
    const box = $('pageNote');
    clearTimeout(pageNoteTimer);
    box.textContent = text;
    box.dataset.kind = kind || 'ok';
    box.classList.remove('hidden');
    window.scrollTo(0, 0);
    pageNoteTimer = setTimeout(() => box.classList.add('hidden'), NOTE_MS);
  }

  function emptyNote(box, text) {
    box.textContent = '';
    box.appendChild(el('div', 'empty-note', text));
  }

  // Runs `work` with `btn` disabled (and marked busy), and while it runs
  // shows `runningText` (when given) before putting `idleText` back; the
  // button comes back on every way out.
  async function busy(btn, work, runningText, idleText) {
    btn.disabled = true;
    btn.setAttribute('aria-busy', 'true');
    if (runningText) btn.textContent = runningText;
    try {
      return await work();
    } finally {
      btn.disabled = false;
      btn.removeAttribute('aria-busy');
      if (runningText) btn.textContent = idleText;
    }
  }

  // Runs `work` with every button of `buttons` disabled and `clicked`
  // showing the busy mark.
  async function busyGroup(buttons, clicked, work) {
    for (const b of buttons) b.disabled = true;
    clicked.classList.add('busy');
    clicked.setAttribute('aria-busy', 'true');
    try {
      return await work();
    } finally {
      for (const b of buttons) b.disabled = false;
      clicked.classList.remove('busy');
      clicked.removeAttribute('aria-busy');
    }
  }

  // ---- formats ----

  function formatBytes(v) {
    const n = Number(v);
    if (!Number.isFinite(n) || n <= 0) return '0 МБ';
    if (n > GIB) return (n / GIB).toFixed(2) + ' ГБ';
    return (n / MIB).toFixed(1) + ' МБ';
  }

  // Sizes in binary units as subscription servers count them (1 КБ = 1024 Б,
  // 1 ГБ = 1024³ Б), with one decimal after a comma, none when whole.
  const UNITS = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'];
  function formatSize(v) {
    let n = Math.max(0, num(v));
    let u = 0;
    while (u < UNITS.length - 1 && Math.round(n * 10) / 10 >= 1024) {
      n /= 1024;
      u++;
    }
    return String(u === 0 ? Math.round(n) : Math.round(n * 10) / 10).replace('.', ',') + ' ' + UNITS[u];
  }

  // dd.mm.yyyy of Unix seconds, in the browser's own time zone.
  function formatDate(unix) {
    const d = new Date(unix * 1000);
    const two = (x) => String(x).padStart(2, '0');
    return two(d.getDate()) + '.' + two(d.getMonth() + 1) + '.' + d.getFullYear();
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

  // Sets a metric's value from pieces that each stay on one line; the blank
  // between two pieces is where a narrow tile may break.
  function setPieces(id, pieces) {
    const box = $(id);
    box.textContent = '';
    pieces.forEach((p, i) => {
      if (i > 0) box.appendChild(document.createTextNode(' '));
      box.appendChild(el('span', 'piece', p));
    });
  }

  // ---- domain names: punycode (RFC 3492) ----

  // Rules are stored as the router's core reads them, in ASCII: a label with
  // other letters (госуслуги.рф) becomes its "xn--" form before it is sent,
  // and is shown in its own letters again.
  const Puny = (function () {
    const BASE = 36;
    const T_MIN = 1;
    const T_MAX = 26;
    const SKEW = 38;
    const DAMP = 700;
    const INITIAL_N = 128;
    const INITIAL_BIAS = 72;

    function adapt(delta, points, first) {
      delta = first ? Math.floor(delta / DAMP) : delta >> 1;
      delta += Math.floor(delta / points);
      let k = 0;
      while (delta > ((BASE - T_MIN) * T_MAX) >> 1) {
        delta = Math.floor(delta / (BASE - T_MIN));
        k += BASE;
      }
      return k + Math.floor(((BASE - T_MIN + 1) * delta) / (delta + SKEW));
    }
    function threshold(k, bias) {
      return k <= bias ? T_MIN : k >= bias + T_MAX ? T_MAX : k - bias;
    }
    function digitChar(d) {
      return String.fromCharCode(d < 26 ? 97 + d : 22 + d); // a-z, then 0-9
    }
    function digitValue(c) {
      if (c >= 48 && c <= 57) return c - 22;
      if (c >= 65 && c <= 90) return c - 65;
      if (c >= 97 && c <= 122) return c - 97;
      return BASE;
    }

    function encode(label) {
      const points = Array.from(label, (c) => c.codePointAt(0));
      let out = points.filter((c) => c < INITIAL_N).map((c) => String.fromCharCode(c)).join('');
      const basic = out.length;
      let handled = basic;
      if (basic > 0) out += '-';
      let n = INITIAL_N;
      let delta = 0;
      let bias = INITIAL_BIAS;
      while (handled < points.length) {
        let m = Infinity;
        for (const c of points) if (c >= n && c < m) m = c;
        delta += (m - n) * (handled + 1);
        n = m;
        for (const c of points) {
          if (c < n) delta++;
          if (c !== n) continue;
          let q = delta;
          for (let k = BASE; ; k += BASE) {
            const t = threshold(k, bias);
            if (q < t) break;
            out += digitChar(t + ((q - t) % (BASE - t)));
            q = Math.floor((q - t) / (BASE - t));
          }
          out += digitChar(q);
          bias = adapt(delta, handled + 1, handled === basic);
          delta = 0;
          handled++;
        }
        delta++;
        n++;
      }
      return out;
    }

    function decode(text) {
      const end = text.lastIndexOf('-');
      const out = end >= 0 ? Array.from(text.slice(0, end), (c) => c.codePointAt(0)) : [];
      let n = INITIAL_N;
      let i = 0;
      let bias = INITIAL_BIAS;
      for (let pos = end >= 0 ? end + 1 : 0; pos < text.length; ) {
        const old = i;
        let w = 1;
        for (let k = BASE; ; k += BASE) {
          if (pos >= text.length) throw new Error('cut punycode');
          const d = digitValue(text.charCodeAt(pos++));
          if (d >= BASE) throw new Error('bad punycode');
          i += d * w;
          const t = threshold(k, bias);
          if (d < t) break;
          w *= BASE - t;
        }
        bias = adapt(i - old, out.length + 1, old === 0);
        n += Math.floor(i / (out.length + 1));
        i %= out.length + 1;
        out.splice(i, 0, n);
        i++;
      }
      return String.fromCodePoint(...out);
    }

    return {
      toASCII(domain) {
        return domain
          .normalize('NFC')
          .toLowerCase()
          .split('.')
          .map((label) => (/[^\x00-\x7f]/.test(label) ? 'xn--' + encode(label) : label))
          .join('.');
      },
      toUnicode(domain) {
        return domain
          .split('.')
          .map((label) => {
            if (!/^xn--/i.test(label)) return label;
            try {
              return decode(label.slice(4).toLowerCase());
            } catch (e) {
              return label;
            }
          })
          .join('.');
      },
    };
  })();

  // ---- the core, in words ----

  // The core's state: from core_state, or for an agent without it from
  // core_running alone.
  function coreState() {
    const s = str(state.core_state);
    if (s) return s;
    return state.core_running ? 'running' : 'starting';
  }

  function coreRunning() {
    return coreState() === 'running';
  }

  function secondsLeft(at) {
    return Math.max(0, Math.ceil((at - Date.now()) / 1000));
  }

  // The card's headline and its line of detail while the VPN is on and the
  // core does not run.
  function coreWords() {
    const reason = str(state.core_reason);
    switch (coreState()) {
      case 'starting':
        return { title: 'Запуск ядра…', line: 'Ядро запускается: серверы появятся через несколько секунд.' };
      case 'restarting': {
        const left = secondsLeft(page.coreRetryAt);
        const when = left > 0 ? 'Ядро перезапускается через ' + left + ' с' : 'Ядро перезапускается';
        return { title: 'Ядро перезапускается', line: reason ? when + ': ' + reason : when + '.' };
      }
      case 'failed':
        return { title: 'Ядро не работает', line: reason ? 'Ядро не работает: ' + reason : 'Ядро не работает.' };
      case 'stopped':
        return { title: 'Ядро остановлено', line: 'Ядро не запущено: выключите и снова включите VPN.' };
      default:
        return { title: '', line: '' };
    }
  }

  // ---- rendering ----

  function render() {
    renderPill();
    renderLink();
    renderLoading();
    showAlert($('caWarning'), str(state.ca_warning));
    renderScreens();
    renderFooter();
    syncSpeed();
    if (!page.loaded || !state.paired) return;
    renderCard();
    renderSubInfo();
    renderSpeed();
    renderModes();
    renderUpdated();
    renderOta();
    renderApplyNote();
    drawProxies();
    renderLastError();
  }

  // What the provider's header says is left: remaining = total - upload -
  // download; no total (or 0) is unlimited, no expiry (or 0) no date.
  function renderSubInfo() {
    const info = state.sub_info;
    const line = $('subLine');
    line.classList.toggle('hidden', !info || typeof info !== 'object');
    if (line.classList.contains('hidden')) return;
    const size = (v) => Math.max(0, num(v));
    const total = size(info.total);
    const expire = size(info.expire);
    let text = 'безлимит';
    let warn = false;
    if (total > 0) {
      const left = Math.max(0, total - size(info.upload) - size(info.download));
      text = 'Осталось ' + formatSize(left) + ' из ' + formatSize(total);
      warn = left < total * SUB_WARN_SHARE;
    }
    if (expire > 0) {
      text += ' · до ' + formatDate(expire);
      warn = warn || expire * 1000 - Date.now() < SUB_WARN_MS;
    }
    $('subInfo').textContent = text;
    line.classList.toggle('warn', warn);
  }

  function wantSpeed() {
    const shown = state.activeNav === 'home' && document.visibilityState === 'visible';
    const linked = page.loaded && !page.lost && !page.reboot;
    const flowing = !!state.paired && !!state.enabled && coreRunning();
    return linked && flowing && shown && !speed.missing;
  }

  // Starts or stops the speed's ask as the tab, the page's visibility and
  // the core's state change: a core that does not run has no speed to tell.
  function syncSpeed() {
    const want = wantSpeed();
    if (want === speed.on) return;
    speed.on = want;
    speed.gen++;
    clearTimeout(speed.timer);
    if (want) pollSpeed(speed.gen);
  }

  async function pollSpeed(gen) {
    let r = null;
    try {
      r = await api('/api/traffic');
    } catch (e) {
      // An agent without live speed: the panel goes without it.
      if (e.status === 404) speed.missing = true;
    }
    if (gen !== speed.gen) return;
    if (speed.missing) {
      renderSpeed();
      syncSpeed();
      return;
    }
    if (r) {
      speed.seen = true;
      speed.up = num(r.up);
      speed.down = num(r.down);
      speed.samples = Array.isArray(r.samples) ? r.samples.slice(-(GRAPH_W + 1)) : [];
    }
    renderSpeed();
    speed.timer = setTimeout(() => pollSpeed(gen), SPEED_MS);
  }

  // A line of the last minute's samples, the newest at the right edge,
  // scaled so that the highest rate of both lines reaches the top; a unit
  // is kept clear at either edge, where the frame would hide the line.
  function graphPath(values, top) {
    if (values.length < 2) return '';
    const x0 = GRAPH_W - (values.length - 1);
    const y = (v) => (1 + (1 - v / top) * (GRAPH_H - 2)).toFixed(1);
    return values.map((v, i) => (i ? 'L' : 'M') + (x0 + i) + ' ' + y(v)).join(' ');
  }

  function renderSpeed() {
    $('speedPanel').classList.toggle('hidden', speed.missing || !speed.seen || !coreRunning());
    const rate = (v) => formatSize(v) + '/с';
    const s = speed.samples;
    $('speedNow').textContent = s.length ? '↓ ' + rate(speed.down) + ' · ↑ ' + rate(speed.up) : '↓ — · ↑ —';
    const down = s.map((x) => Math.max(0, num(x && x.down)));
    const up = s.map((x) => Math.max(0, num(x && x.up)));
    const top = Math.max(1, ...down, ...up);
    $('speedDown').setAttribute('d', graphPath(down, top));
    $('speedUp').setAttribute('d', graphPath(up, top));
  }

  // The router's recorded error, with the hint and the folded detail it
  // noted for it.
  function renderLastError() {
    const text = str(state.last_error);
    if (!text || (!state.last_error_hint && !state.last_error_detail)) {
      dashAlert(text);
      return;
    }
    dashAlert(fromError(new ApiError(text, { hint: str(state.last_error_hint), detail: str(state.last_error_detail) })));
  }

  function pillText() {
    if (page.reboot) return 'Перезагрузка';
    if (page.lost) return 'Нет связи';
    if (!page.loaded) return 'Загрузка...';
    if (!state.paired) return 'Не настроен';
    if (!state.enabled) return 'Пауза';
    switch (coreState()) {
      case 'running':
        return 'Подключено';
      case 'restarting':
        return 'Перезапуск ядра';
      case 'failed':
        return 'Ошибка ядра';
      case 'stopped':
        return 'Ядро остановлено';
      default:
        return 'Запуск...';
    }
  }

  function renderPill() {
    const text = pillText();
    $('statusText').textContent = text;
    const pill = $('statusPill');
    pill.classList.toggle('online', text === 'Подключено');
    pill.classList.toggle('offline', text === 'Нет связи' || text === 'Ошибка ядра');
  }

  function nextPollIn() {
    const since = Date.now() - page.pollStart;
    const next = page.pollStart + Math.ceil((since + 1) / REFRESH_MS) * REFRESH_MS;
    return secondsLeft(next);
  }

  // The banner of a lost link or a reboot, on both screens.
  // Its first part is a live region and changes only with the state; the
  // countdown beside it is not read out every second.
  function renderLink() {
    const banner = $('linkBanner');
    const setText = (t) => {
      if ($('linkText').textContent !== t) $('linkText').textContent = t;
    };
    if (page.reboot) {
      const left = secondsLeft(page.reboot.until);
      setText('Роутер перезагружается.');
      $('linkCount').textContent = left > 0 ? 'Переподключимся через ' + left + ' с.' : 'Ждём, когда он снова ответит…';
      banner.className = 'note';
      $('retryNowBtn').classList.add('hidden');
      return;
    }
    if (!page.lost) {
      banner.className = 'alert hidden';
      setText('');
      return;
    }
    const left = nextPollIn();
    setText(LOST_TEXT + '.');
    $('linkCount').textContent = left > 0 ? 'Повтор через ' + left + ' с.' : 'Повторяем…';
    banner.className = 'alert';
    $('retryNowBtn').classList.remove('hidden');
  }

  function renderLoading() {
    let text = 'Связываемся с роутером…';
    if (page.hostRefused) text = 'Роутер не принимает команды по этому имени: откройте панель по адресу выше.';
    else if (page.lost) text = LOST_TEXT + '.';
    else if (page.statusError) text = 'Роутер ответил ошибкой: ' + page.statusError;
    $('loadingText').textContent = text;
  }

  // Until the first answer neither screen can be told: a paired router must
  // not show the pairing form meanwhile.
  function renderScreens() {
    const setup = page.activating || (page.loaded && !state.paired);
    $('loadingView').classList.toggle('hidden', page.loaded);
    $('setupView').classList.toggle('hidden', !setup);
    $('dashView').classList.toggle('hidden', !page.loaded || setup);
  }

  function renderFooter() {
    if (!page.loaded) return;
    $('versionText').textContent = 'KELVANOR OS v' + (state.version ? str(state.version) : '2.5.0');
    // LuCI is OpenWrt's own: elsewhere there is nothing to link to.
    const port = state.luci_port === undefined ? (state.platform === 'openwrt' ? 80 : 0) : num(state.luci_port);
    const luci = $('luciLink');
    luci.classList.toggle('hidden', !(state.platform === 'openwrt' && port > 0));
    luci.href = (port === 443 ? 'https://' : 'http://') + location.hostname + '/cgi-bin/luci/';
  }

  function renderCard() {
    const running = coreRunning();
    const starting = state.enabled && !running;
    const words = starting ? coreWords() : { title: '', line: '' };
    const title = $('activeServerTitle');
    const name = words.title || str(state.active_proxy) || 'Автовыбор';
    title.textContent = name;
    // A long word cannot break between words: the whole name is drawn smaller.
    const longest = Math.max(...name.split(/\s+/).map((w) => Array.from(w).length));
    title.classList.toggle('long', longest > LONG_WORD || Array.from(name).length > LONG_NAME);
    title.classList.toggle('longer', longest > LONGER_WORD);
    const line = $('coreState');
    line.textContent = words.line;
    line.classList.toggle('hidden', !words.line);

    const delay = $('activeDelay');
    delay.textContent = running ? formatDelay(state.delay_ms) : '—';
    delay.classList.toggle('dim', !running);
    $('pingBtn').disabled = page.pinging || !running;
    $('toggleBtnText').textContent = state.enabled ? 'Выключить VPN' : 'Включить VPN';
    $('platformMeta').textContent =
      (state.platform ? str(state.platform).toUpperCase() : 'ROUTER') + ' • ' + str(state.arch).toUpperCase();
    const account = $('accountLabel');
    account.textContent = state.account_label ? 'Аккаунт: ' + str(state.account_label) : '';
    account.classList.toggle('hidden', !state.account_label);
  }

  function renderModes() {
    for (const btn of document.querySelectorAll('#dashModeGrid .mode-btn')) {
      const on = btn.dataset.mode === state.mode;
      btn.classList.toggle('active', on);
      btn.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
  }

  function renderUpdated() {
    const label = $('subUpdatedLabel');
    const failed = state.last_refresh_ok === false;
    label.textContent = formatUpdated(state.sub_updated_at) + (failed ? ' · не обновилась' : '');
    label.classList.toggle('warn', failed);
  }

  function renderOta() {
    const otaOn = state.auto_update_os !== false;
    setSwitch($('otaAutoBtn'), otaOn, 'Включено', 'Выключено');
  }

  function setSwitch(btn, on, onText, offText) {
    btn.textContent = on ? onText : offText;
    btn.classList.toggle('active-on', on);
    btn.setAttribute('aria-checked', on ? 'true' : 'false');
  }

  // Rules, policies and the ad-block switch are saved at once but reach the
  // core only with a profile downloaded afresh: after a failed download the
  // switch and the lists show what is saved, not what the core does.
  function renderApplyNote() {
    const note = $('applyNote');
    const show = state.last_refresh_ok === false;
    note.textContent = show
      ? 'Изменения сохранены, но ещё не применены: подписка не обновилась. Они вступят в силу при следующем успешном обновлении.'
      : '';
    note.classList.toggle('hidden', !show);
  }

  // The server list: greyed and not clickable while the core does not run
  // (its latencies are then old news), each row's own state during a test.
  function drawProxies() {
    const box = $('proxyList');
    const note = $('proxyNote');
    const list = Array.isArray(state.proxies) ? state.proxies : [];
    const running = coreRunning();
    const down = state.paired && !running;
    box.classList.toggle('stale', down && list.length > 0);
    let noteText = '';
    if (down && list.length > 0) noteText = 'Серверы недоступны, пока ядро не работает.';
    else if (running && page.proxiesError) noteText = 'Список серверов не обновился: ' + page.proxiesError;
    note.textContent = noteText;
    note.classList.toggle('hidden', !noteText);

    if (list.length === 0) {
      if (running && !page.proxiesLoaded && !page.proxiesError) emptyNote(box, 'Загрузка списка серверов...');
      else emptyNote(box, 'Список серверов появится после запуска VPN.');
      return;
    }
    box.textContent = '';
    for (const p of list) {
      const name = str(p && p.name);
      const delay = num(p && p.delay_ms);
      const row = el('button', 'proxy-item');
      row.type = 'button';
      const active = name === state.active_proxy;
      row.classList.toggle('active', active);
      row.setAttribute('aria-pressed', active ? 'true' : 'false');
      row.disabled = down || page.busyProxy;
      row.appendChild(el('span', 'proxy-name', name));
      const d = el('span', 'proxy-delay');
      if (page.pinging && running) {
        d.textContent = 'измеряем…';
        d.classList.add('measuring');
      } else if (!running) {
        d.textContent = '—';
      } else if (delay > 0) {
        d.textContent = formatDelay(delay);
        if (delay < 250) d.classList.add('good');
      } else if (page.pingAnswered && !page.pingAnswered.has(name)) {
        d.textContent = 'нет ответа';
        d.classList.add('lost');
      } else {
        d.textContent = '—';
      }
      row.appendChild(d);
      row.addEventListener('click', () => selectProxy(name, row));
      box.appendChild(row);
    }
  }

  // Countdowns (the core's next start, the next try, the reboot) move each second.
  function tick() {
    renderLink();
    if (page.loaded && state.paired && state.enabled && coreState() === 'restarting') renderCard();
  }

  // ---- refreshes ----

  function merge(reply) {
    for (const key of Object.keys(reply)) {
      if (key === '__proto__') continue;
      state[key] = reply[key];
    }
    page.coreRetryAt = Date.now() + num(state.core_retry_in) * 1000;
  }

  function linkUp() {
    page.lost = false;
    page.hostRefused = false;
    $('hostHint').classList.add('hidden');
  }

  async function refreshStatus() {
    let reply;
    try {
      reply = await api('/api/status');
    } catch (e) {
      if (e.lost) {
        if (!page.reboot) page.lost = true;
        render();
      } else if (page.loaded) {
        dashAlert(errText(e));
      } else {
        page.statusError = errText(e);
        renderLoading();
      }
      return false;
    }
    linkUp();
    delete state.ca_warning; // present only while the bundle is missing
    delete state.sub_info; // present only while the provider sends it
    merge(reply);
    page.loaded = true;
    if (page.reboot && Date.now() >= page.reboot.until) {
      page.reboot = null;
      notify({ text: 'Роутер снова на связи.', kind: 'ok' });
    }
    render();
    if (!state.paired) return true;
    refreshMetrics();
    if (!coreRunning()) return true;
    let px;
    try {
      px = await api('/api/proxies');
    } catch (e) {
      page.proxiesError = fromError(e).text;
      drawProxies();
      return true;
    }
    page.proxiesLoaded = true;
    page.proxiesError = '';
    state.group = str(px.group);
    if (px.now) state.active_proxy = str(px.now);
    state.proxies = Array.isArray(px.proxies) ? px.proxies : [];
    render();
    return true;
  }

  // After an action that (re)starts the core: asks again until it runs, has
  // failed, or SETTLE_MAX_MS pass, so the card does not say "Запуск" for a
  // whole refresh interval.
  async function settleCore() {
    const end = Date.now() + SETTLE_MAX_MS;
    while (state.paired && state.enabled && state.core_state === 'starting' && Date.now() < end) {
      await new Promise((r) => setTimeout(r, SETTLE_POLL_MS));
      if (!(await refreshStatus())) return;
    }
  }

  async function refreshMetrics() {
    let m;
    try {
      m = await api('/api/metrics');
    } catch (e) {
      return;
    }
    setPieces('mTraffic', [formatBytes(m.rx_bytes) + ' /', formatBytes(m.tx_bytes)]);
    if (num(m.mem_total_mb)) {
      setPieces('mRam', [num(m.mem_used_mb) + '/' + num(m.mem_total_mb) + ' МБ', '(' + num(m.mem_pct) + '%)']);
    } else {
      setPieces('mRam', ['—']);
    }
    const load = str(m.load_avg).split(' ')[0];
    const cpu = [load || '—'];
    if (num(m.temp_c)) cpu.push('· ' + num(m.temp_c) + '°C');
    setPieces('mCpu', cpu);
    setPieces('mUptime', [formatUptime(m.uptime_sec)]);
  }

  const POLICIES = [
    ['auto', 'По правилам'],
    ['direct', 'Напрямую'],
    ['global', 'Весь VPN'],
  ];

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
    for (const d of list) {
      const ip = str(d && d.ip);
      const name = str(d && d.name);
      const row = el('div', 'dev-row');
      const info = el('div', 'dev-info');
      info.appendChild(el('b', '', (d && d.online ? '● ' : '○ ') + name));
      info.appendChild(el('small', '', ip + ' · ' + str(d && d.mac)));
      row.appendChild(info);
      const pol = el('div', 'dev-pol');
      pol.setAttribute('role', 'group');
      pol.setAttribute('aria-label', 'Маршрут для ' + name);
      const buttons = [];
      for (const [value, label] of POLICIES) {
        const b = el('button', 'pol-btn', label);
        b.type = 'button';
        b.dataset.policy = value;
        b.setAttribute('aria-label', label + ' — ' + name);
        const on = str(d && d.policy) === value;
        b.classList.toggle('active', on);
        b.setAttribute('aria-pressed', on ? 'true' : 'false');
        b.addEventListener('click', () => setPolicy(ip, value, name, buttons, b));
        buttons.push(b);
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
    setSwitch($('adblockToggleBtn'), state.adblock, 'Включён', 'Выключен');

    const box = $('rulesList');
    if (state.rules.length === 0) {
      emptyNote(box, 'Пока нет пользовательских правил.');
      return;
    }
    box.textContent = '';
    for (const r of state.rules) {
      const domain = str(r && r.domain);
      const action = str(r && r.action) === 'direct' ? 'direct' : 'vpn';
      const shown = Puny.toUnicode(domain);
      const row = el('div', 'rule-row');
      const name = el('span', 'rule-domain', shown);
      if (shown !== domain) name.title = domain;
      row.appendChild(name);
      const side = el('div', 'rule-side');
      side.appendChild(el('span', 'rule-badge', action === 'direct' ? 'Напрямую' : 'Через VPN'));
      const remove = el('button', 'link-btn rule-remove', '✕');
      remove.type = 'button';
      remove.setAttribute('aria-label', 'Удалить правило ' + shown);
      remove.addEventListener('click', () => removeRule(domain, action, shown, remove));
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

  // ---- the system tab: update check, health check, diagnostics ----

  async function checkOta() {
    if (page.otaChecking || Date.now() - page.otaCheckedAt < OTA_CHECK_MS) return;
    page.otaChecking = true;
    const box = $('otaCheck');
    box.className = 'ota-check';
    box.textContent = 'Проверяем обновления…';
    let r = null;
    let failure = null;
    try {
      r = await api('/api/system/ota/check');
    } catch (e) {
      failure = e;
    }
    page.otaChecking = false;
    $('otaBtn').classList.toggle('offer', !!(r && r.available));
    if (failure) {
      // An agent without the check says nothing; a failed check says why.
      box.className = failure.status === 404 ? 'ota-check hidden' : 'ota-check alert';
      fillFeedback(box, fromError(failure));
      return;
    }
    page.otaCheckedAt = Date.now();
    box.textContent = r.available ? 'Доступна версия ' + str(r.version) : 'Установлена последняя версия';
    if (r.available) box.dataset.kind = 'offer';
    else delete box.dataset.kind;
  }

  const HEALTH_MARKS = { ok: 'В норме', warning: 'Внимание', fault: 'Сбой' };
  const HEALTH_ACTIONS = {
    restart_core: { label: 'Перезапустить ядро', run: restartCore },
    refresh: { label: 'Обновить подписку', run: refreshSubscription },
  };

  async function runHealth() {
    let r;
    try {
      r = await api('/api/healthcheck', 'POST');
    } catch (e) {
      notifyError(e);
      return;
    }
    page.healthReport = str(r.report);
    const list = $('healthList');
    list.textContent = '';
    for (const item of Array.isArray(r.items) ? r.items : []) {
      const status = own(HEALTH_MARKS, item && item.status) ? item.status : 'warning';
      const row = el('li', 'health-item');
      row.dataset.status = status;
      row.dataset.id = str(item && item.id);
      row.appendChild(el('span', 'health-mark', HEALTH_MARKS[status]));
      row.appendChild(el('span', 'health-text', str(item && item.text)));
      const act = own(HEALTH_ACTIONS, item && item.action) ? HEALTH_ACTIONS[item.action] : null;
      if (act) {
        const b = el('button', 'btn-ghost health-action', act.label);
        b.type = 'button';
        b.addEventListener('click', () => act.run(b));
        row.appendChild(b);
      }
      list.appendChild(row);
    }
    $('copyReportBtn').classList.toggle('hidden', !page.healthReport);
    $('reportText').classList.add('hidden');
  }

  // The clipboard API where the browser offers it (HTTPS or this very
  // machine), else what plain HTTP leaves: a selected textarea and
  // execCommand('copy'). Resolves with whether either worked.
  async function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      try {
        await navigator.clipboard.writeText(text);
        return true;
      } catch (e) {
        // refused: the old way may still work
      }
    }
    const back = document.activeElement;
    const area = el('textarea', 'copy-buffer');
    area.value = text;
    area.readOnly = true;
    area.tabIndex = -1;
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (e) {
      ok = false;
    }
    area.remove();
    if (back && back.focus) back.focus();
    return ok;
  }

  // Copies `text`; where the browser lets no page copy, shows it in `box`
  // selected, for the user to copy by hand.
  async function copyOut(text, box, done) {
    if (await copyText(text)) {
      notify({ text: done, kind: 'ok' });
      return;
    }
    if (box.classList.contains('hidden')) box.textContent = text;
    box.classList.remove('hidden');
    const range = document.createRange();
    range.selectNodeContents(box);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    notify({
      text: 'Не удалось скопировать.',
      hint: 'Браузер не дал доступа к буферу обмена: текст выделен ниже, скопируйте его вручную.',
      kind: 'error',
    });
  }

  function diagSummary(s) {
    if (!s || typeof s !== 'object') return '';
    const parts = [];
    const core = [str(s.core), str(s.core_version)].filter(Boolean).join(' ');
    if (core) parts.push('Ядро: ' + core);
    if (s.platform) parts.push('Платформа: ' + str(s.platform));
    if (num(s.uptime_s) > 0) parts.push('Агент работает: ' + formatUptime(s.uptime_s));
    if (s.version) parts.push('Версия: ' + str(s.version));
    return parts.join(' · ');
  }

  // The newest line first, at the top where the box is scrolled to.
  async function showDiagnostics() {
    let r;
    try {
      r = await api('/api/diagnostics');
    } catch (e) {
      notifyError(e);
      return;
    }
    const logs = Array.isArray(r.logs) ? r.logs.map(str).reverse() : [];
    const summary = diagSummary(r.summary);
    const line = $('diagSummary');
    line.textContent = summary;
    line.classList.toggle('hidden', !summary);
    const box = $('diagLogs');
    box.textContent = logs.length ? logs.join('\n') : 'Логи пусты.';
    page.diagText = [summary].concat(logs).filter(Boolean).join('\n');
    $('diagPanel').classList.remove('hidden');
    box.scrollTop = 0;
  }

  // ---- actions ----

  async function refreshSubscription(btn) {
    await busy(btn, async () => {
      let r;
      try {
        r = await api('/api/subscription/update', 'POST');
      } catch (e) {
        await refreshStatus();
        notifyError(e);
        return;
      }
      await refreshStatus();
      notify({ text: r.unchanged ? 'Подписка проверена: изменений нет.' : 'Подписка обновлена.', kind: 'ok' });
      settleCore();
    }, 'Обновляем...', 'Обновить подписку');
  }

  async function restartCore(btn) {
    await busy(btn, async () => {
      try {
        await api('/api/core/restart', 'POST');
      } catch (e) {
        notifyError(e);
        return;
      }
      notify({ text: 'Ядро перезапускается.', kind: 'ok' });
      await refreshStatus();
      settleCore();
    }, 'Перезапускаем…', 'Перезапустить ядро');
  }

  // A server or mode change makes the last IP check old news.
  function clearIp() {
    const strip = $('ipResult');
    strip.textContent = '';
    strip.classList.add('hidden');
  }

  async function selectProxy(name, row) {
    if (!state.group) return;
    page.busyProxy = true;
    row.classList.add('busy');
    for (const r of document.querySelectorAll('#proxyList .proxy-item')) r.disabled = true;
    try {
      await api('/api/proxies/select', 'POST', { group: state.group, name: name });
    } catch (e) {
      page.busyProxy = false;
      notifyError(e);
      drawProxies();
      return;
    }
    page.busyProxy = false;
    state.active_proxy = name;
    clearIp();
    render();
  }

  // A failed mode change has still been saved by the router, so the screen
  // is refreshed at once; the failure's message is shown after that refresh.
  async function setMode(btn) {
    const mode = btn.dataset.mode;
    const buttons = document.querySelectorAll('#dashModeGrid .mode-btn');
    let failure = null;
    await busyGroup(buttons, btn, async () => {
      try {
        await api('/api/mode', 'POST', { mode: mode });
      } catch (e) {
        failure = e;
      }
    });
    clearIp();
    if (failure) {
      await refreshStatus();
      notifyError(failure);
      return;
    }
    state.mode = mode;
    render();
    setTimeout(refreshStatus, MODE_REFRESH_DELAY_MS);
  }

  // After a change of rules or policies: the router re-downloads the
  // subscription; the status then says whether that reached the core.
  async function afterReapply(done, action) {
    await refreshStatus();
    if (state.last_refresh_ok === false) {
      notify({
        text: done + ', но не применено: подписка не обновилась.',
        hint: 'Изменение вступит в силу при следующем успешном обновлении подписки.',
        kind: 'error',
        action: action,
      });
    } else {
      notify({ text: done + '.', kind: 'ok', action: action });
    }
    settleCore();
  }

  async function setPolicy(ip, policy, name, buttons, btn) {
    let failed = false;
    await busyGroup(buttons, btn, async () => {
      try {
        await api('/api/devices/policy', 'POST', { ip: ip, policy: policy });
      } catch (e) {
        failed = true;
        notifyError(e);
      }
    });
    if (failed) return;
    loadDevices();
    afterReapply('Маршрут для ' + name + ' сохранён');
  }

  // Rule and ad-block changes reload the list only on success; a failure
  // is told in the toast and changes nothing on screen.
  async function changeRules(body, done, btn, action) {
    const run = async () => {
      try {
        await api('/api/rules', 'POST', body);
      } catch (e) {
        notifyError(e);
        return false;
      }
      return true;
    };
    const ok = btn ? await busy(btn, run) : await run();
    if (!ok) return false;
    loadRules();
    afterReapply(done, action);
    return true;
  }

  // A removed rule can be put back from its toast for as long as it shows.
  function removeRule(domain, action, shown, btn) {
    return changeRules({ remove: domain }, 'Правило ' + shown + ' удалено', btn, {
      label: 'Вернуть',
      run: () => changeRules({ add: { domain: domain, action: action } }, 'Правило ' + shown + ' возвращено'),
    });
  }

  // ---- tabs (the ARIA tab pattern: arrows, Home and End move and select) ----

  function wireTabs(selector, select) {
    const tabs = Array.from(document.querySelectorAll(selector));
    tabs.forEach((tab, i) => {
      tab.addEventListener('click', () => select(tab));
      tab.addEventListener('keydown', (ev) => {
        let to = -1;
        if (ev.key === 'ArrowRight' || ev.key === 'ArrowDown') to = (i + 1) % tabs.length;
        else if (ev.key === 'ArrowLeft' || ev.key === 'ArrowUp') to = (i - 1 + tabs.length) % tabs.length;
        else if (ev.key === 'Home') to = 0;
        else if (ev.key === 'End') to = tabs.length - 1;
        if (to < 0) return;
        ev.preventDefault();
        tabs[to].focus();
        select(tabs[to]);
      });
    });
  }

  function markTabs(selector, attr, value) {
    for (const btn of document.querySelectorAll(selector)) {
      const on = btn.dataset[attr] === value;
      btn.classList.toggle('active', on);
      btn.setAttribute('aria-selected', on ? 'true' : 'false');
      btn.tabIndex = on ? 0 : -1;
    }
  }

  function selectSetupTab(tab) {
    state.setupTab = tab;
    markTabs('.tab[data-tab]', 'tab', tab);
    $('tabCode').classList.toggle('hidden', tab !== 'code');
    $('tabUrl').classList.toggle('hidden', tab !== 'url');
    showAlert($('setupError'), '');
  }

  function selectNav(nav) {
    state.activeNav = nav;
    markTabs('.nav-tab[data-nav]', 'nav', nav);
    for (const panel of document.querySelectorAll('.nav-panel[data-panel]')) {
      panel.classList.toggle('hidden', panel.dataset.panel !== nav);
    }
    if (nav === 'devices') loadDevices();
    else if (nav === 'rules') loadRules();
    else if (nav === 'system') {
      loadWifi();
      checkOta();
    }
    syncSpeed();
  }

  // ---- pairing ----

  // The whole activation form is locked while pairing runs, the button
  // naming the step.
  function lockSetup(step) {
    const locked = !!step;
    $('setupFields').disabled = locked;
    for (const t of document.querySelectorAll('.tab[data-tab]')) t.disabled = locked;
    const btn = $('activateBtn');
    btn.classList.toggle('busy', locked);
    if (locked) btn.setAttribute('aria-busy', 'true');
    else btn.removeAttribute('aria-busy');
    $('activateText').textContent = step || 'Включить KELVANOR VPN';
    $('activateMark').textContent = locked ? '' : '→';
  }

  // The form's own checks, so the router is asked only what it can answer.
  function setupRequest() {
    const body = { mode: state.setupMode };
    if (state.setupTab === 'code') {
      const code = $('pairCode').value.replace(/\s+/g, '');
      if (!/^\d{6}$/.test(code)) return { problem: 'Введите 6 цифр кода из бота (раздел «Роутер»).', field: 'pairCode' };
      body.code = code;
    } else {
      const link = $('subUrl').value.trim();
      if (!link) return { problem: 'Вставьте ссылку подписки из бота.', field: 'subUrl' };
      body.sub_url = link;
    }
    return { body: body };
  }

  async function activate() {
    const box = $('setupError');
    const req = setupRequest();
    if (req.problem) {
      showAlert(box, req.problem);
      $(req.field).focus();
      return;
    }
    showAlert(box, '');
    page.activating = true;
    lockSetup('Получаем подписку…');
    let reply;
    try {
      reply = await api('/api/activate', 'POST', req.body);
    } catch (e) {
      page.activating = false;
      lockSetup('');
      showAlert(box, fromError(e));
      return;
    }
    lockSetup('Запускаем ядро…');
    await refreshStatus();
    await settleCore();
    page.activating = false;
    lockSetup('');
    render();
    if (!state.paired) return;
    const warning = str(reply.warning);
    if (coreRunning()) notePage('Роутер подключён: VPN работает.', 'ok');
    else notePage('Роутер подключён, но ядро VPN не запустилось' + (warning ? ': ' + warning : '.'), 'error');
  }

  // ---- reboot ----

  async function rebootPoll() {
    if (!page.reboot) return;
    if (Date.now() > page.reboot.giveUpAt) {
      page.reboot = null;
      page.lost = true;
      render();
      return;
    }
    if (Date.now() >= page.reboot.until) await refreshStatus();
    if (page.reboot) setTimeout(rebootPoll, Date.now() >= page.reboot.until ? REBOOT_POLL_MS : TICK_MS);
  }

  function on(id, type, handler) {
    $(id).addEventListener(type, handler);
  }

  function wire() {
    wireTabs('.tab[data-tab]', (btn) => selectSetupTab(btn.dataset.tab));
    wireTabs('.nav-tab[data-nav]', (btn) => selectNav(btn.dataset.nav));
    for (const btn of document.querySelectorAll('#setupModeGrid .mode-btn')) {
      btn.addEventListener('click', () => {
        for (const other of document.querySelectorAll('#setupModeGrid .mode-btn')) {
          other.classList.toggle('active', other === btn);
          other.setAttribute('aria-pressed', other === btn ? 'true' : 'false');
        }
        state.setupMode = btn.dataset.mode;
      });
    }
    for (const btn of document.querySelectorAll('#dashModeGrid .mode-btn')) {
      btn.addEventListener('click', () => setMode(btn));
    }

    on('setupForm', 'submit', (ev) => {
      ev.preventDefault();
      activate();
    });

    on('retryNowBtn', 'click', () => busy($('retryNowBtn'), refreshStatus));

    // The router stores the requested switch position even when the core
    // fails to start or stop: refresh either way, then show the failure.
    on('toggleBtn', 'click', () =>
      busy($('toggleBtn'), async () => {
        try {
          await api('/api/toggle', 'POST', { enabled: !state.enabled });
        } catch (e) {
          await refreshStatus();
          notifyError(e);
          return;
        }
        await refreshStatus();
        settleCore();
      }));

    on('pingBtn', 'click', async () => {
      await busy($('pingBtn'), async () => {
        page.pinging = true;
        page.pingAnswered = null;
        drawProxies();
        let r;
        try {
          r = await api('/api/proxies/ping', 'POST');
        } catch (e) {
          page.pinging = false;
          drawProxies();
          notifyError(e);
          return;
        }
        page.pinging = false;
        const delays = r && typeof r.delays === 'object' && r.delays !== null ? r.delays : {};
        page.pingAnswered = new Set(Object.keys(delays).filter((k) => num(delays[k]) > 0));
        for (const p of Array.isArray(state.proxies) ? state.proxies : []) {
          if (p && Object.prototype.hasOwnProperty.call(delays, p.name)) p.delay_ms = num(delays[p.name]);
        }
        drawProxies();
        await refreshStatus();
      }, '...', 'Пинг');
      if (page.loaded && state.paired) renderCard(); // a core that went down meanwhile: no ping
    });

    on('ipBtn', 'click', () =>
      busy($('ipBtn'), async () => {
        let r;
        try {
          r = await api('/api/ipcheck');
        } catch (e) {
          notifyError(e);
          return;
        }
        let line = 'Внешний IP: ' + str(r.ip) + ' · ' + str(r.country);
        if (r.city) line += ', ' + str(r.city);
        line += ' (' + str(r.isp) + ')';
        const strip = $('ipResult');
        strip.textContent = line;
        strip.classList.remove('hidden');
      }));

    on('refreshSubBtn', 'click', () => refreshSubscription($('refreshSubBtn')));
    document.addEventListener('visibilitychange', syncSpeed);

    on('refreshDevicesBtn', 'click', () => loadDevices());
    on('adblockToggleBtn', 'click', () =>
      changeRules(
        { adblock: !state.adblock },
        state.adblock ? 'Блокировка рекламы выключена' : 'Блокировка рекламы включена',
        $('adblockToggleBtn'),
      ));

    on('ruleForm', 'submit', async (ev) => {
      ev.preventDefault();
      const field = $('ruleDomain');
      const typed = field.value.trim();
      if (!typed) return;
      const domain = Puny.toASCII(typed);
      const btn = $('ruleAddBtn');
      field.readOnly = true;
      const ok = await busy(
        btn,
        () => changeRules({ add: { domain: domain, action: $('ruleAction').value } }, 'Правило ' + typed + ' добавлено'),
        'Добавляем…',
        'Добавить',
      );
      field.readOnly = false;
      if (ok) field.value = '';
    });

    // The "applied" label of one save must not cut short the label of a later one.
    let wifiLabelTimer = null;
    on('wifiForm', 'submit', async (ev) => {
      ev.preventDefault();
      const btn = $('wifiSaveBtn');
      const body = { ssid: $('wifiSsid').value.trim(), password: $('wifiPass').value.trim() };
      // Saving restarts the radios: a phone on this Wi-Fi drops off and must
      // join again, under the new name and password.
      const rejoin = body.ssid ? 'к сети «' + body.ssid + '»' : 'к сети';
      if (
        !confirm(
          'Сохранить Wi-Fi? Роутер перезапустит Wi-Fi, и это устройство может отключиться. ' +
            'Подключитесь снова ' + rejoin + (body.password ? ' с новым паролем' : '') + '.',
        )
      ) {
        return;
      }
      clearTimeout(wifiLabelTimer);
      wifiLabelTimer = null;
      btn.disabled = true;
      btn.setAttribute('aria-busy', 'true');
      btn.textContent = 'Сохраняем...';
      try {
        await api('/api/wifi', 'POST', body);
        btn.textContent = 'Wi-Fi применён';
        notify({
          text: 'Wi-Fi перезапускается.',
          hint: 'Если связь пропала, подключитесь снова ' + rejoin + '.',
          kind: 'ok',
        });
        wifiLabelTimer = setTimeout(() => {
          wifiLabelTimer = null;
          btn.textContent = 'Сохранить Wi-Fi';
        }, WIFI_SAVED_MS);
      } catch (e) {
        notifyError(e);
        btn.textContent = 'Сохранить Wi-Fi';
      } finally {
        btn.disabled = false;
        btn.removeAttribute('aria-busy');
      }
    });

    on('otaAutoBtn', 'click', () =>
      busy($('otaAutoBtn'), async () => {
        const next = state.auto_update_os === false;
        try {
          await api('/api/ota/auto', 'POST', { enabled: next });
        } catch (e) {
          notifyError(e);
          return;
        }
        state.auto_update_os = next;
        render();
      }));

    on('otaBtn', 'click', async () => {
      if (!confirm('Скачать и установить свежую версию KELVANOR OS с зеркала?')) return;
      await busy($('otaBtn'), async () => {
        try {
          const r = await api('/api/ota/update', 'POST');
          page.otaCheckedAt = -Infinity;
          notify({ text: str(r.message) || 'Обновление установлено, перезапуск...', kind: r.updated ? 'ok' : 'info' });
        } catch (e) {
          notifyError(e);
        }
      }, 'Обновляем...', 'Обновить OS (OTA)');
    });

    on('rebootBtn', 'click', async () => {
      if (!confirm('Перезагрузить роутер? Связь прервётся на 30 секунд.')) return;
      await busy($('rebootBtn'), async () => {
        try {
          await api('/api/system/reboot', 'POST');
        } catch (e) {
          notifyError(e);
          return;
        }
        const now = Date.now();
        page.reboot = { until: now + REBOOT_WAIT_S * 1000, giveUpAt: now + REBOOT_GIVE_UP_MS };
        notify({ text: 'Роутер перезагружается...', hint: 'Панель переподключится сама.', kind: 'info' });
        render();
        setTimeout(rebootPoll, TICK_MS);
      });
    });

    on('diagBtn', 'click', showDiagnostics);
    on('copyLogsBtn', 'click', () => copyOut(page.diagText || 'Логи пусты.', $('diagLogs'), 'Логи скопированы.'));
    on('healthBtn', 'click', () => busy($('healthBtn'), runHealth, 'Проверяем…', 'Проверить'));
    on('copyReportBtn', 'click', () => copyOut(page.healthReport, $('reportText'), 'Отчёт скопирован.'));

    on('closeDiagBtn', 'click', () => $('diagPanel').classList.add('hidden'));

    on('resetBtn', 'click', async () => {
      if (!confirm('Отвязать текущую подписку от роутера?')) return;
      await busy($('resetBtn'), async () => {
        try {
          await api('/api/reset', 'POST');
        } catch (e) {
          notifyError(e);
          return;
        }
        await refreshStatus();
        if (!state.paired) notePage('Подписка отвязана. Введите новый код, чтобы подключить роутер снова.', 'ok');
      });
    });
  }

  wire();
  refreshStatus();
  setInterval(refreshStatus, REFRESH_MS);
  setInterval(tick, TICK_MS);
})();
