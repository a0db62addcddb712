// What a web page elsewhere can make a visitor's browser do to the agent:
// frame the panel invisibly (clickjacking), or re-point its own name at the
// router's address (DNS rebinding) so its requests to the API are
// same-origin. Both are refused; the panel itself keeps working.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startAgent, launchBrowser, eventually, reportIfFailed, screenshot } from './harness.mjs';

describe('the agent against other sites', () => {
  let agent;
  let browser;
  let port;

  before(async () => {
    agent = await startAgent({ platform: 'openwrt' });
    port = new URL(agent.url).port;
    // evil.example resolves to the router: the state a rebinding attack
    // reaches once the attacker's DNS answers with the router's address.
    browser = await launchBrowser({ extraArgs: ['--host-resolver-rules=MAP evil.example 127.0.0.1'] });
  });

  after(async () => {
    await browser?.close();
    if (agent) await agent.stop();
  });
  afterEach((t) => reportIfFailed(t, agent));

  it('a page of another site cannot show the panel in a frame', async () => {
    const page = await browser.newPage();
    // A page with no origin of the agent's: the panel in a frame over it.
    await page.setContent(`<iframe id="victim" src="${agent.url}" width="800" height="600"></iframe>`);
    const frame = await eventually(async () => {
      const f = page.frames().find((x) => x !== page.mainFrame());
      assert.ok(f, 'no frame');
      await f.waitForLoadState('load');
      return f;
    });
    // Chromium shows its error page in place of a framed page that refuses
    // to be framed; the panel's buttons never appear there.
    assert.equal(await frame.locator('#activateBtn').count(), 0, `the panel loaded in a frame (${frame.url()})`);
    // The same page on its own opens normally.
    const own = await browser.newPage();
    await own.goto(agent.url);
    assert.equal(await own.locator('#activateBtn').count(), 1);
    await page.close();
    await own.close();
  });

  it('a rebound name gets the panel but not the API', async () => {
    const own = await browser.newPage();
    await own.goto(agent.url);
    const before = await (await own.request.get(agent.url + 'api/status', { headers: { Connection: 'close' } })).json();

    const page = await browser.newPage();
    await page.goto(`http://evil.example:${port}/`);
    assert.equal(await page.locator('#activateBtn').count(), 1, 'the panel files are served for any name');
    // Same-origin requests of the attacker's page: Origin and Host both name evil.example.
    const answers = await page.evaluate(async () => {
      const post = (path, body) =>
        fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      const mode = await post('/api/mode', { mode: 'game' });
      const wifi = await fetch('/api/wifi');
      const status = await fetch('/api/status');
      return { mode: mode.status, modeBody: await mode.json(), wifi: wifi.status, status: status.status };
    });
    assert.deepEqual(answers, {
      mode: 403,
      modeBody: {
        address: `127.0.0.1:${port}`,
        error: 'запрос с чужого сайта отклонён',
        hint: `Роутер принимает команды только по адресам домашней сети. Откройте панель по адресу http://127.0.0.1:${port}/`,
      },
      wifi: 403,
      status: 403,
    });
    // Nothing changed on the router.
    const after = await (await own.request.get(agent.url + 'api/status', { headers: { Connection: 'close' } })).json();
    assert.equal(before.mode, 'smart');
    assert.equal(after.mode, 'smart');
    await page.close();
    await own.close();
  });

  it('a name the router does not answer to shows the address that works', async () => {
    // A name the owner typed that the guard does not know: the panel loads,
    // its calls are refused, and it says where the router answers.
    const page = await browser.newPage();
    await page.goto(`http://evil.example:${port}/`);
    const hint = page.locator('#hostHint');
    await eventually(async () => assert.equal(await hint.isVisible(), true));
    const address = `http://127.0.0.1:${port}/`;
    assert.equal(
      await hint.textContent(),
      `Роутер не принимает команды по этому имени. Откройте панель по адресу ${address}`,
    );
    assert.equal(await hint.locator('a').getAttribute('href'), address);
    await screenshot(page, 'host-hint-1280.png');
    // The address works: the panel there has no such line.
    await hint.locator('a').click();
    await page.waitForURL(address);
    await eventually(async () => assert.notEqual(await page.textContent('#statusText'), 'Загрузка...'));
    assert.equal(await page.locator('#hostHint').isVisible(), false);
    await page.close();
  });
});
