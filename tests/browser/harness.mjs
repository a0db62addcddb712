// Shared pieces of the panel's browser tests: a dev agent with its stand-ins
// (started through scripts/demo.sh, so the tests also keep the demo honest),
// a headless Chromium driven by playwright-core, and small waiting helpers.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BUILD_DIR = path.resolve(process.env.KV_BUILD_DIR || path.join(SOURCE_DIR, 'build'));
export const ARTIFACTS_DIR = path.resolve(process.env.KV_ARTIFACTS_DIR || path.join(BUILD_DIR, 'test-artifacts'));
export const CHROMIUM = process.env.KV_CHROMIUM || '/usr/bin/chromium';

const require = createRequire(path.join(SOURCE_DIR, 'tests/tools/package.json'));
const { chromium } = require('playwright-core');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Retries `check` (which throws until it holds) until it passes or the time
// is up; the last failure is rethrown.
export async function eventually(check, { timeout = 10000, interval = 50 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, interval));
    }
  }
}

// Starts scripts/demo.sh on a free port in its own scratch folder. Resolves
// once the panel answers, with the addresses and the scratch folder's files.
// `env` reaches the agent and its stand-ins (the fake core's FAKE_CORE_*).
export async function startAgent({ platform = 'openwrt', env = {} } = {}) {
  const port = await freePort();
  const child = spawn('bash', [path.join(SOURCE_DIR, 'scripts/demo.sh'), BUILD_DIR], {
    env: { ...process.env, ...env, KV_DEMO_LISTEN: `127.0.0.1:${port}`, KV_DEMO_PLATFORM: platform },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));

  await eventually(
    () => {
      if (child.exitCode !== null) throw new Error('demo.sh ended early:\n' + out);
      assert.match(out, /demo ready: /);
    },
    { timeout: 60000, interval: 100 },
  ).catch((e) => {
    child.kill('SIGTERM');
    throw e;
  });

  const scratch = /demo scratch: (\S+)/.exec(out)[1];
  const coreApiPort = Number(/^demo core controller: 127\.0\.0\.1:(\d+)/m.exec(out)[1]);
  const providerPort = /^fake-provider listening on http:\/\/127\.0\.0\.1:(\d+)/m.exec(
    fs.readFileSync(path.join(scratch, 'provider.out'), 'utf8'),
  )[1];
  const read = (name) => {
    try {
      return fs.readFileSync(path.join(scratch, name), 'utf8');
    } catch {
      return '';
    }
  };
  return {
    url: `http://127.0.0.1:${port}/`,
    scratch,
    providerPort: Number(providerPort),
    subUrl: `http://127.0.0.1:${providerPort}/s/demo/router`,
    calls: () => read('calls.log'),
    providerRequests: () => read('provider-requests.log'),
    agentLog: () => read('agent.log'),
    output: () => out,
    coreApiPort,
    // What a failed test needs to name its cause: the agent's log, the
    // core's recent output (the agent's log ring, through the API), and
    // every socket on the core's controller port with the process holding it.
    async report() {
      let ring;
      try {
        const res = await fetch(`http://127.0.0.1:${port}/api/diagnostics`, { signal: AbortSignal.timeout(3000) });
        const diag = await res.json();
        ring = [`core_running: ${diag.core_running}`, ...diag.logs].join('\n');
      } catch (e) {
        ring = `(the agent did not answer: ${e.message})`;
      }
      return [
        `--- agent log (${scratch}/agent.log)`,
        read('agent.log').split('\n').slice(-200).join('\n'),
        '--- core output (the agent\'s log ring)',
        ring,
        `--- sockets on the core's controller port ${coreApiPort}`,
        socketsOnPort(coreApiPort).join('\n') || '(none)',
        '--- demo.sh',
        out,
      ].join('\n');
    },
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

// The TCP sockets whose local port is `port`, as "STATE local -> remote
// (pid N: command line)", read from /proc.
const TCP_STATES = { '01': 'ESTABLISHED', '06': 'TIME_WAIT', '0A': 'LISTEN', '08': 'CLOSE_WAIT', '02': 'SYN_SENT' };
export function socketsOnPort(port) {
  const owners = new Map(); // socket inode -> process
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let fds = [];
    try {
      fds = fs.readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (m && !owners.has(m[1])) {
          const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ').trim();
          owners.set(m[1], `pid ${pid}: ${cmd}`);
        }
      } catch {
        // gone, or not ours to read
      }
    }
  }
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  const lines = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let rows = [];
    try {
      rows = fs.readFileSync(table, 'utf8').split('\n').slice(1);
    } catch {
      continue;
    }
    for (const row of rows) {
      const f = row.trim().split(/\s+/);
      if (f.length < 10 || !f[1].endsWith(':' + hexPort)) continue;
      lines.push(`${TCP_STATES[f[3]] || f[3]} ${f[1]} -> ${f[2]} (${owners.get(f[9]) || 'no process'})`);
    }
  }
  return lines;
}

// The pid of the process listening on 127.0.0.1:port (0 when none).
export function listenerPid(port) {
  for (const line of socketsOnPort(port)) {
    const m = /^LISTEN .*\(pid (\d+):/.exec(line);
    if (m) return Number(m[1]);
  }
  return 0;
}

// Every visible control a finger has to hit (buttons, links, fields, tabs,
// summaries) smaller than 44x44 CSS px, as "name WxH".
export function smallTapTargets(page, min = 44) {
  return page.evaluate((least) => {
    const name = (el) =>
      el.id ? '#' + el.id : el.tagName.toLowerCase() + [...el.classList].map((c) => '.' + c).join('') + ` "${el.textContent.trim().slice(0, 20)}"`;
    const out = [];
    for (const el of document.querySelectorAll('button, a[href], input, select, textarea, summary, [role="tab"], [role="switch"]')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      if (r.width < least - 0.5 || r.height < least - 0.5) out.push(`${name(el)} ${Math.round(r.width)}x${Math.round(r.height)}`);
    }
    return out;
  }, min);
}

const AXE_SOURCE = fs.readFileSync(path.join(SOURCE_DIR, 'tests/tools/node_modules/axe-core/axe.min.js'), 'utf8');

// axe-core over the page as it is now: the serious and critical violations,
// each as "rule: target (summary)". Evaluated through the driver, which the
// page's Content-Security-Policy does not govern.
export async function axeViolations(page) {
  await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    const out = [];
    for (const v of result.violations) {
      if (v.impact !== 'serious' && v.impact !== 'critical') continue;
      for (const n of v.nodes) out.push(`${v.id}: ${n.target.join(' ')} (${n.failureSummary.split('\n').slice(1).join('; ')})`);
    }
    return out;
  });
}

// Prints agent.report() under the test's name when the test failed; for afterEach.
export async function reportIfFailed(t, agent) {
  if (t.passed || !agent) return;
  console.log(`\n=== ${t.name} failed; the agent's side:\n${await agent.report()}\n===`);
}

// extraArgs: more Chromium switches (a host-resolver rule, say).
export async function launchBrowser({ extraArgs = [] } = {}) {
  // launch() gives every run a fresh temporary profile (user-data-dir).
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      ...extraArgs,
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Records every request the page makes to /api/: method, path, headers and
// the parsed JSON body (undefined when none was sent).
export function recordApi(page) {
  const calls = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (!u.pathname.startsWith('/api/')) return;
    const raw = req.postData();
    calls.push({
      method: req.method(),
      path: u.pathname,
      headers: req.headers(),
      body: raw === null ? undefined : JSON.parse(raw),
    });
  });
  return {
    all: () => calls,
    to: (p, method) => calls.filter((c) => c.path === p && (!method || c.method === method)),
    count: (p, method) => calls.filter((c) => c.path === p && (!method || c.method === method)).length,
  };
}

export async function text(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

export async function isHidden(page, selector) {
  return page.locator(selector).evaluate((el) => el.classList.contains('hidden'));
}

export async function hasClass(page, selector, cls) {
  return page.locator(selector).evaluate((el, c) => el.classList.contains(c), cls);
}

// A result box drawn by the panel (the toast, setupError, ...): its main
// line, the hint under it and the folded technical detail ('' when absent).
export async function feedback(page, selector = '#toast') {
  return page.locator(selector).evaluate((box) => {
    const part = (cls) => {
      const el = box.querySelector(cls);
      return el ? el.textContent.trim() : '';
    };
    return {
      shown: !box.classList.contains('hidden'),
      main: part('.fb-main'),
      hint: part('.fb-hint'),
      detail: part('.fb-detail code'),
    };
  });
}

// Waits until the toast shows `main` as its first line; returns what it shows.
export async function toastSays(page, main, options) {
  return eventually(async () => {
    const f = await feedback(page, '#toast');
    assert.equal(f.shown, true, 'the toast shows');
    assert.equal(f.main, main);
    return f;
  }, options);
}

// Whether the element lies wholly inside the viewport (where the user looks).
export async function inViewport(page, selector) {
  return page.locator(selector).evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
  });
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS_DIR, name), fullPage: true });
}

// The policy the agent's frame puts on every reply.
export const CSP = "default-src 'self'; frame-ancestors 'none'";

// Opens the panel in a fresh context with every /api/ path answered by
// `replies[path]`: an object (sent as JSON 200), 'abort', or a function of
// (request body, call number) returning, or resolving to, such an object or
// {status, body|raw}. Requests are counted. Options:
//   clock      install a paused fake clock: page timers fire only when a test runs it
//   timezoneId, viewport   as for browser.newContext
//   csp        serve the panel files with the frame's Content-Security-Policy
//              header, and record every policy violation in the page
//   init       a script run in the page before the panel's own (context.addInitScript)
export async function openStubbed(browser, agent, replies, { clock = false, timezoneId, viewport, csp = false, init } = {}) {
  const context = await browser.newContext({ baseURL: agent.url, timezoneId, viewport });
  if (init) await context.addInitScript(init);
  if (clock) {
    await context.clock.install({ time: new Date('2025-03-01T10:00:00Z') });
    await context.clock.pauseAt(new Date('2025-03-01T10:00:01Z'));
  }
  if (csp) {
    await context.route(
      (u) => !u.pathname.startsWith('/api/'),
      async (route) => {
        const response = await route.fetch();
        await route.fulfill({ response, headers: { ...response.headers(), 'content-security-policy': CSP } });
      },
    );
    // Injected by the browser driver, so the listener itself is not subject to the policy.
    await context.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__violations.push(`${e.violatedDirective} blocked ${e.blockedURI || 'inline'} (${e.sourceFile}:${e.lineNumber})`);
      });
    });
  }
  const page = await context.newPage();
  const seen = [];
  await page.route('**/api/**', async (route) => {
    const req = route.request();
    const p = new URL(req.url()).pathname;
    const raw = req.postData();
    const body = raw === null ? undefined : JSON.parse(raw);
    const n = seen.filter((s) => s.path === p).length;
    seen.push({ path: p, method: req.method(), body, headers: req.headers() });
    let r = replies[p];
    if (typeof r === 'function') r = await r(body, n);
    if (r === undefined) r = { status: 404, body: { error: 'no stub for ' + p } };
    if (r === 'abort') return route.abort('failed');
    if (r.status === undefined) r = { status: 200, body: r };
    await route.fulfill({
      status: r.status,
      contentType: 'application/json; charset=utf-8',
      body: r.raw !== undefined ? r.raw : JSON.stringify(r.body),
    });
  });
  await page.goto(agent.url);
  const count = (p, method) => seen.filter((s) => s.path === p && (!method || s.method === method)).length;
  const sent = (p) => seen.filter((s) => s.path === p);
  await eventually(() => assert.ok(count('/api/status') >= 1));
  return { page, context, count, sent };
}

// A promise with its resolver, to hold a stubbed reply until a test lets it go.
export function gate() {
  let open;
  const promise = new Promise((r) => (open = r));
  return { promise, open };
}
