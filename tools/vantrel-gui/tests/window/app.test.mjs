// The real program against the simulated relay, as a user works it: type a symbol and connect,
// watch the book, the tape, the statistics and the LULD band fill in and the window title change,
// save the settings and find the file's exact bytes, close with Ctrl+W.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  Driver, closedPort, desktopEnv, guiBinary, isAlive, launch, listFiles, simRelayBinary, startXvfb,
  tempHome, waitFor, xWindow,
} from './support.mjs';

const placeholder = /^-*$/;

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

describe('vantrel-gui against the simulated relay', () => {
  let x;
  let relay;
  let driver;
  let home;
  let port;
  let pid;

  before(async () => {
    x = await startXvfb();
    relay = launch(simRelayBinary, ['--port', '0', '--luld-ms', '300']);
    port = Number(await waitFor('the simulated relay', () => /ws:\/\/127\.0\.0\.1:(\d+)\//.exec(relay.stdout)?.[1]));
    assert.ok(await portOpen(port));
    home = tempHome();
    driver = await Driver.start({ ...desktopEnv(x.display, home), VEMO_AUTOMATION: '1', NO_COLOR: '1' });
    await driver.open(guiBinary, [
      '--remote', `ws://127.0.0.1:${port}/api/ws/l2`,
      '--luld-ws-url', `ws://127.0.0.1:${port}/api/ws/luld`,
      '--luld-enabled',
    ]);
    pid = await waitFor('the program', () => driver.appPid());
    await waitFor('the page', async () => (await driver.content('#status-text')) === 'Disconnected');
  });

  after(async () => {
    await driver?.stop();
    if (relay && relay.child.exitCode === null) {
      relay.child.kill('SIGTERM');
      await relay.exited;
    }
    await x?.stop();
  });

  test('starts with the product title and nothing connected', async () => {
    const win = await waitFor('the window', () => xWindow(x.display, pid));
    assert.equal(win.title, 'Vemo');
    assert.equal(await driver.content('#connect-btn'), 'Connect');
  });

  test('connecting fills the book, the tape, the statistics and the LULD band', async () => {
    await driver.type('#symbol-input', ' abat\uE007');
    await waitFor('the session', async () => (await driver.content('#status-text')) === 'ABAT');
    assert.equal(await driver.content('#connect-btn'), 'Disconnect');

    await waitFor('book rows', () => driver.execute('return document.querySelectorAll("#book-body tr").length > 2'));
    await waitFor('the tape', () => driver.execute('return document.querySelectorAll("#tas-body tr").length > 0'));
    await waitFor('top of book', async () => !placeholder.test(await driver.content('#tob-bid')));
    await waitFor('statistics', async () => !placeholder.test(await driver.content('#stat-pressure')));
    await waitFor('the LULD band', () => driver.execute(`
      return getComputedStyle(document.getElementById('luld-bar')).display !== 'none'
        && !/^-*$/.test(document.getElementById('luld-up').textContent)`));
    await waitFor('the update count', async () => /Updates: [1-9]/.test(await driver.content('#update-count')));

    const win = await waitFor('the session title', async () => {
      const w = await xWindow(x.display, pid);
      return w?.title === 'ABAT \u2014 Vemo' ? w : undefined;
    });
    assert.equal(win.title, 'ABAT \u2014 Vemo');

    const shot = path.join(os.tmpdir(), `vemo-window-${process.pid}.png`);
    await driver.screenshot(shot);
    assert.ok(fs.statSync(shot).size > 1000);
  });

  test('saving the settings writes the file and keeps the session running', async () => {
    await driver.click('#settings-btn');
    await waitFor('the dialog', () => driver.execute(
      'return !document.getElementById("settings-overlay").classList.contains("hidden")'));
    await waitFor('the fields', async () => (await driver.execute(
      'return document.getElementById("settings-remote").value')) !== '');
    const remote = `ws://127.0.0.1:${port}/api/ws/l2`;
    const luld = `ws://127.0.0.1:${port}/api/ws/luld`;
    await driver.clear('#settings-remote');
    await driver.type('#settings-remote', `  ${remote}  `);
    await driver.clear('#settings-apikey');
    await driver.type('#settings-apikey', 'key-1');
    await driver.click('#settings-save');
    await waitFor('the dialog to close', () => driver.execute(
      'return document.getElementById("settings-overlay").classList.contains("hidden")'));

    const file = path.join(home, '.config/quorvane/vantrel-gui.json');
    const bytes = fs.readFileSync(file, 'utf8');
    assert.equal(bytes, `{\n  "remote": "${remote}",\n  "api_key": "key-1",\n  "luld_ws_url": "${luld}"\n}`);
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);

    // The session restarted with the new settings and streams again.
    await driver.execute('document.getElementById("tas-body").replaceChildren()');
    await waitFor('the tape after the restart',
      () => driver.execute('return document.querySelectorAll("#tas-body tr").length > 0'));
    assert.equal(await driver.content('#status-text'), 'ABAT');
  });

  test('Ctrl+W closes the window and the program ends, leaving only the settings file', async () => {
    await driver.click('#book-side');
    await driver.ctrlKey('w').catch(() => {}); // the window may be gone before the driver answers
    await waitFor('the program to end', () => !isAlive(pid));
    assert.deepEqual(listFiles(home), ['.config/quorvane/vantrel-gui.json']);
  });
});

// Started on a symbol in a quiet market: the session's first events come while the page is still
// loading, and nothing follows them for a long time. The page shows them all the same.
describe('vantrel-gui started on a symbol in a quiet market', () => {
  let x;
  let relay;
  let driver;

  before(async () => {
    x = await startXvfb();
    // The book's snapshot and one depth operation, the company, one LULD band; then silence.
    relay = launch(simRelayBinary, ['--port', '0', '--rate', '0.0001', '--no-trades', '--luld-ms', '600000']);
    const port = Number(await waitFor('the simulated relay', () => /ws:\/\/127\.0\.0\.1:(\d+)\//.exec(relay.stdout)?.[1]));
    driver = await Driver.start({ ...desktopEnv(x.display, tempHome()), VEMO_AUTOMATION: '1', NO_COLOR: '1' });
    await driver.open(guiBinary, [
      'abat', '--luld-enabled',
      '--remote', `ws://127.0.0.1:${port}/api/ws/l2`,
      '--luld-ws-url', `ws://127.0.0.1:${port}/api/ws/luld`,
    ]);
  });

  after(async () => {
    await driver?.stop();
    if (relay && relay.child.exitCode === null) {
      relay.child.kill('SIGTERM');
      await relay.exited;
    }
    await x?.stop();
  });

  test('the events sent before the page listened are shown: LULD dot and band, book, company', async () => {
    await waitFor('the session', async () => (await driver.content('#status-text')) === 'ABAT');
    await waitFor('the green LULD dot', () => driver.execute(
      'return document.getElementById("luld-dot").className === "luld-dot connected"'));
    await waitFor('the LULD band', () => driver.execute(`
      return getComputedStyle(document.getElementById('luld-bar')).display !== 'none'
        && /^\\d+\\.\\d\\d$/.test(document.getElementById('luld-up').textContent)`));
    await waitFor('book rows', () => driver.execute('return document.querySelectorAll("#book-body tr").length > 2'));
    await waitFor('top of book', async () => !placeholder.test(await driver.content('#tob-bid')));
    await waitFor('the update count', async () => /^Updates: [1-9]\d*$/.test(await driver.content('#update-count')));
    await waitFor('the company line', async () => (await driver.content('#company-info')) !== '');
  });
});

// The status line against a relay that is not there yet, then comes, then goes: a session whose
// relay link is down never looks live.
describe('vantrel-gui shows the relay link of its session', () => {
  let x;
  let driver;
  let held;
  let relay;

  const status = () => driver.execute(`
    return [document.getElementById('status-dot').className,
      document.getElementById('status-text').textContent,
      document.getElementById('connect-btn').textContent]`);
  const stopRelay = async () => {
    if (relay && relay.child.exitCode === null) {
      relay.child.kill('SIGTERM');
      await relay.exited;
    }
  };

  before(async () => {
    x = await startXvfb();
    // Kept from everyone else until the relay takes it: the simulated relay binds it by its number.
    held = await closedPort();
    driver = await Driver.start({ ...desktopEnv(x.display, tempHome()), VEMO_AUTOMATION: '1', NO_COLOR: '1' });
    // The symbol on the command line connects at start, to a port nobody listens on.
    await driver.open(guiBinary, ['ABAT', '--remote', `ws://127.0.0.1:${held.port}/api/ws/l2`]);
  });

  after(async () => {
    await driver?.stop();
    await stopRelay();
    await held?.release();
    await x?.stop();
  });

  test('unreachable, then reached, then lost', async () => {
    const down = ['disconnected', 'Reconnecting\u2026', 'Disconnect'];
    const live = ['connected', 'ABAT', 'Disconnect'];
    const shows = (want) => async () => JSON.stringify(await status()) === JSON.stringify(want);

    await waitFor('the session to show as reconnecting', shows(down));
    await waitFor('a failed attempt', () => /L2 WS connect failed/.test(driver.proc.stdout));
    assert.deepEqual(await status(), down);

    relay = launch(simRelayBinary, ['--port', String(held.port)]);
    await waitFor('the session to show as live', shows(live));
    await waitFor('book rows', () => driver.execute('return document.querySelectorAll("#book-body tr").length > 0'));

    await stopRelay();
    await waitFor('the session to show as reconnecting again', shows(down));
  });
});
