// The home tab's live speed and the system tab's health check against the
// real dev agent, the fake core streaming its rate ten times a second.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startAgent, launchBrowser, eventually, text, isHidden, reportIfFailed } from './harness.mjs';

const ownRequest = { headers: { Connection: 'close' } };

describe('live speed and health check on a real agent', () => {
  let agent;
  let browser;
  let page;

  before(async () => {
    agent = await startAgent({ platform: 'openwrt', env: { FAKE_CORE_TRAFFIC_MS: '100' } });
    browser = await launchBrowser();
    const context = await browser.newContext({ baseURL: agent.url, viewport: { width: 1280, height: 900 } });
    page = await context.newPage();
    const act = await page.request.post('/api/activate', { ...ownRequest, data: { code: '123456', mode: 'smart' } });
    assert.equal(act.status(), 200);
    await eventually(
      async () => {
        const st = await (await page.request.get('/api/status', ownRequest)).json();
        assert.equal(st.core_running, true);
      },
      { timeout: 20000 },
    );
    await page.goto(agent.url);
    await page.waitForSelector('#dashView:not(.hidden)');
  });

  after(async () => {
    await browser?.close();
    if (agent) await agent.stop();
  });
  afterEach((t) => reportIfFailed(t, agent));

  it('draws the speed graph from the core\'s stream and moves it', async () => {
    await eventually(async () => assert.equal(await isHidden(page, '#speedPanel'), false), { timeout: 15000 });
    let first = '';
    await eventually(
      async () => {
        first = await page.getAttribute('#speedDown', 'd');
        assert.match(first, /^M[\d.]+ [\d.]+( L[\d.]+ [\d.]+)+$/);
      },
      { timeout: 15000 },
    );
    // The stream's rates only grow: a later poll draws another line.
    await eventually(async () => assert.notEqual(await page.getAttribute('#speedDown', 'd'), first), {
      timeout: 15000,
    });
    assert.match(await text(page, '#speedNow'), /^↓ \S.* · ↑ \S/);
    assert.notEqual(await text(page, '#speedNow'), '↓ — · ↑ —');
  });

  it('lists the health check\'s items from the agent', async () => {
    await page.click('.nav-tab[data-nav="system"]');
    const [res] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/api/healthcheck', { timeout: 20000 }),
      page.click('#healthBtn'),
    ]);
    assert.equal(res.status(), 200);
    const reply = await res.json();
    assert.ok(reply.items.length >= 10, JSON.stringify(reply.items));
    await eventually(async () =>
      assert.equal(await page.locator('#healthList .health-item').count(), reply.items.length),
    );
    const rows = await page.locator('#healthList .health-item').evaluateAll((els) =>
      els.map((e) => ({ id: e.dataset.id, status: e.dataset.status, text: e.querySelector('.health-text').textContent })),
    );
    assert.deepEqual(
      rows,
      reply.items.map((i) => ({ id: i.id, status: i.status, text: i.text })),
    );
    // The agent's own verdicts: its core runs and its controller answers.
    assert.equal(rows.find((r) => r.id === 'core').status, 'ok');
    assert.equal(rows.find((r) => r.id === 'controller').status, 'ok');
    assert.equal(await isHidden(page, '#copyReportBtn'), false);
  });
});
