// A relay that floods the real window with huge texts (trades and company records of a megabyte
// each): the state the user reads from the dot and the status (a Disconnect, a lost relay) reaches
// the screen without waiting behind the flood, the memory of the back end and of the page's web
// process stays bounded, and the texts on screen are the relay's, cut with an ellipsis.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  Driver, desktopEnv, guiBinary, ownResidentKiB, screenFile, sleep, startXvfb, tempHome, waitFor, webProcessOf,
  xWindow,
} from './support.mjs';
import { startFloodRelay } from './flood_relay.mjs';

const MiB = 1024;  // in KiB
// Far above what the viewer needs (it idles at about 150 MiB per process), far below what the
// flood brings when texts travel whole.
const memoryAllowance = 300 * MiB;
// What may still reach the page after the user's action or the relay's loss: what the queue keeps
// for the page (the tape's rows, one company record, a picture) and what was already on its way
// from the relay's socket. A status that waited behind the flood would come after thousands.
const eventAllowance = 600;
const cutLength = 1024;

describe('a flood of huge relay texts', () => {
  let x;
  let fbdir;
  let screen;
  let relay;
  let driver;
  let app;
  let origin;

  // The status dot as the screen shows it (it moves with the width of the connect button).
  const dotColour = async () => {
    const where = await driver.execute(`
      const b = document.getElementById('status-dot').getBoundingClientRect();
      return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) };`);
    const [x0, y0] = [where.x + origin.x, where.y + origin.y];
    const { rgb } = screen.read(x0 + 1, y0 + 1);
    const o = (y0 * (x0 + 1) + x0) * 3;
    const [r, g, b] = [rgb[o], rgb[o + 1], rgb[o + 2]];
    if (g > 150 && r < 80) return 'green';
    if (r > 150 && g < 100) return 'red';
    return `${r},${g},${b}`;
  };

  // The peak resident memory of the back end and of its web process while `during` runs.
  const peakMemory = async (during) => {
    const sample = () => ({ app: ownResidentKiB(app), web: ownResidentKiB(webProcessOf(app)) });
    const idle = sample();
    const peak = { ...idle };
    const timer = setInterval(() => {
      const now = sample();
      peak.app = Math.max(peak.app, now.app);
      peak.web = Math.max(peak.web, now.web);
    }, 100);
    try {
      await during();
    } finally {
      clearInterval(timer);
    }
    return { idle, peak };
  };

  // In the page: when each flood event arrived, and when the status changes did.
  const watchPage = () => driver.execute(`
    const w = window.__flood = { data: [], clickAt: null, relayLostAt: null, disconnectedAt: null };
    window.vemo.listen('trade-update', () => w.data.push(Date.now()));
    window.vemo.listen('company-info', () => w.data.push(Date.now()));
    window.vemo.listen('relay-connection-status', (e) => {
      if (!e.payload.connected && w.relayLostAt === null) w.relayLostAt = Date.now();
    });
    window.vemo.listen('connection-status', (e) => {
      if (!e.payload.connected && w.disconnectedAt === null) w.disconnectedAt = Date.now();
    });
    document.getElementById('connect-btn').addEventListener('click', () => { w.clickAt = Date.now(); }, true);`);
  const drawnBetween = (from, to) => driver.execute(`
    const w = window.__flood;
    return w.data.filter((t) => t >= w[arguments[0]] && t <= w[arguments[1]]).length;`, [from, to]);
  const floodDrawn = () => driver.execute('return window.__flood.data.length');

  const connect = async () => {
    await driver.clear('#symbol-input');
    await driver.type('#symbol-input', 'FLOOD\uE007');
    await waitFor('the green dot', async () => (await dotColour()) === 'green');
  };

  before(async () => {
    fbdir = fs.mkdtempSync(path.join(os.tmpdir(), 'vemo-fb-'));
    x = await startXvfb({ fbdir });
    screen = screenFile(fbdir);
    relay = await startFloodRelay({ textBytes: 1 << 20, companyEvery: 4 });
    driver = await Driver.start({ ...desktopEnv(x.display, tempHome()), VEMO_AUTOMATION: '1', NO_COLOR: '1' });
    await driver.open(guiBinary, ['--remote', relay.url]);
    app = await waitFor('the program', () => driver.appPid());
    await waitFor('the page', async () => (await driver.content('#status-text')) === 'Disconnected');
    const win = await waitFor('the window', () => xWindow(x.display, app));
    const geometry = Object.fromEntries(execFileSync('xdotool', ['getwindowgeometry', '--shell', win.id],
      { env: { ...process.env, DISPLAY: x.display }, encoding: 'utf8' }).trim().split('\n').map((l) => l.split('=')));
    origin = { x: Number(geometry.X), y: Number(geometry.Y) };
    await connect();
    await watchPage();
  });

  after(async () => {
    await driver?.stop();
    if (app) {
      try { process.kill(app, 'SIGKILL'); } catch { /* ended */ }
    }
    await relay?.close().catch(() => {});
    screen?.close();
    await x?.stop();
    if (fbdir) fs.rmSync(fbdir, { recursive: true, force: true });
  });

  test('a Disconnect clicked during the flood shows at once', async () => {
    const { idle, peak } = await peakMemory(async () => {
      relay.flooding = true;
      await waitFor('the flood on the page', async () => (await floodDrawn()) >= 20);
      await driver.click('#connect-btn');
      await waitFor('the red dot', async () => (await dotColour()) === 'red');
      await waitFor('the status', async () => (await driver.content('#status-text')) === 'Disconnected');
    });
    relay.flooding = false;
    assert.ok(await drawnBetween('clickAt', 'disconnectedAt') <= eventAllowance,
      `${await drawnBetween('clickAt', 'disconnectedAt')} flood events reached the page before the Disconnect`);
    assert.ok(peak.app - idle.app < memoryAllowance, `back end: ${idle.app} KiB idle, ${peak.app} KiB at the peak`);
    assert.ok(peak.web - idle.web < memoryAllowance, `web process: ${idle.web} KiB idle, ${peak.web} KiB at the peak`);
  });

  test('the relay gone during the flood shows at once, with the texts cut on screen', async () => {
    await connect();
    await watchPage();
    const { idle, peak } = await peakMemory(async () => {
      relay.flooding = true;
      await waitFor('the flood on the page', async () => (await floodDrawn()) >= 20);
      await sleep(2000);
      await driver.execute('window.__flood.goneAt = Date.now()');
      await relay.close();
      await waitFor('the red dot', async () => (await dotColour()) === 'red');
    });
    assert.equal(await driver.content('#status-text'), 'Reconnecting\u2026');
    assert.ok(await drawnBetween('goneAt', 'relayLostAt') <= eventAllowance,
      `${await drawnBetween('goneAt', 'relayLostAt')} flood events reached the page after the relay had gone`);
    assert.ok(peak.app - idle.app < memoryAllowance, `back end: ${idle.app} KiB idle, ${peak.app} KiB at the peak`);
    assert.ok(peak.web - idle.web < memoryAllowance, `web process: ${idle.web} KiB idle, ${peak.web} KiB at the peak`);

    const texts = await driver.execute(`
      const row = document.getElementById('tas-body').rows[0];
      return { exchange: row.cells[3].textContent, company: document.getElementById('company-info').textContent };`);
    assert.equal([...texts.exchange].length, cutLength);
    assert.ok(texts.exchange.startsWith('FLOOD 5 7 9'), texts.exchange.slice(0, 40));
    assert.ok(texts.exchange.endsWith('\u2026'), texts.exchange.slice(-20));
    assert.ok(texts.company.startsWith('FLOOD 5 7 9'), texts.company.slice(0, 40));
    assert.ok(texts.company.includes(`\u2026 | Tests / Loopback`), texts.company.slice(-40));
  });
});
