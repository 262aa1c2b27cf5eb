// The desktop shell around a stand-in page and dispatcher (vantrel_gui_shell_probe): the scheme and
// its policy, the script bridge, the event queue, the window and the GLib log bridge, in the real
// web view under Xvfb, driven through WebKitWebDriver.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { spawnSync } from 'node:child_process';

import {
  Driver, desktopEnv, isAlive, listFiles, probeBinary, startXvfb, tempHome, waitFor, xWindow,
} from './support.mjs';

function xdotool(display, args) {
  const run = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return run.status === 0 ? run.stdout.trim() : '';
}

describe('desktop shell', () => {
  let x;
  let driver;
  let home;

  before(async () => {
    x = await startXvfb();
    home = tempHome();
    driver = await Driver.start({ ...desktopEnv(x.display, home), VEMO_AUTOMATION: '1', NO_COLOR: '1' });
    await driver.open(probeBinary, []);
    await waitFor('the stand-in page', async () => (await driver.text('#status')) === 'ready');
  });

  after(async () => {
    await driver?.stop();
    await x?.stop();
  });

  test('serves the page from its own scheme under the content-security policy', async () => {
    assert.equal(await driver.execute('return location.href'), 'vemo://app/index.html');
    const seen = await driver.executeAsync(`
      const done = arguments[arguments.length - 1];
      const get = (p) => fetch(p).then(async (r) => ({
        path: p, status: r.status, type: r.headers.get('content-type'),
        csp: r.headers.get('content-security-policy'), length: (await r.text()).length }));
      Promise.all(['index.html', 'main.js', 'styles.css', 'missing.js', 'sub/index.html'].map(get))
        .then(done, (e) => done(String(e)));`);
    const csp = "default-src 'self'; style-src 'self' 'unsafe-inline';";
    assert.deepEqual(seen.map(({ path, status, type, csp: c }) => ({ path, status, type, csp: c })), [
      { path: 'index.html', status: 200, type: 'text/html', csp },
      { path: 'main.js', status: 200, type: 'text/javascript', csp },
      { path: 'styles.css', status: 200, type: 'text/css', csp },
      { path: 'missing.js', status: 404, type: 'text/plain', csp },
      { path: 'sub/index.html', status: 404, type: 'text/plain', csp },
    ]);
    assert.ok(seen[0].length > 100);
    // The policy is enforced: no inline script, no eval.
    assert.deepEqual(await driver.execute('return [window.inlineRan === undefined, window.probe.evalRan]'),
      [true, false]);
  });

  test('invoke resolves with the parsed answer and rejects with the error text', async () => {
    const args = { symbol: ' aapl ', depth: 15, nested: [1, 'two', null, { x: '\u2028"\\' }] };
    assert.deepEqual(await driver.invoke('echo', args), { ok: true, value: args });
    assert.deepEqual(await driver.invoke('echo'), { ok: true, value: {} });
    assert.deepEqual(await driver.invoke('fail', { text: 'Symbol cannot be empty' }),
      { ok: false, error: 'Symbol cannot be empty', type: 'string' });
    assert.deepEqual(await driver.invoke('Echo', {}),
      { ok: false, error: 'command Echo not found', type: 'string' });
    assert.deepEqual(await driver.invoke('echo', [1]),
      { ok: false, error: 'invalid arguments for command echo: expected an object', type: 'string' });
  });

  test('window.vemo cannot be replaced by the page', async () => {
    const kept = await driver.execute(`
      try { window.vemo = null; } catch (e) { /* strict mode only */ }
      try { window.vemo.invoke = null; } catch (e) { /* frozen */ }
      return typeof window.vemo.invoke === 'function' && typeof window.vemo.listen === 'function';`);
    assert.equal(kept, true);
  });

  test('a burst emitted at once reaches the page in order in one script call', async () => {
    await driver.execute('window.probe.events = []; window.probe.batches = 0;');
    assert.deepEqual(await driver.invoke('burst_main', { count: 3000 }), { ok: true, value: null });
    const got = await waitFor('3000 events', () => driver.execute(
      'return window.probe.events.length >= 3000 ? window.probe : undefined'));
    assert.equal(got.events.length, 3000);
    got.events.forEach((e, i) => assert.deepEqual(e, { event: 'seq', payload: { emitter: 'main', n: i } }));
    // The listener that throws sits behind the recording one and stops nothing.
    assert.equal(got.batches, 1);
  });

  test('events from several threads keep each emitter order', async () => {
    await driver.execute('window.probe.events = []; window.probe.batches = 0;');
    const count = 2000;
    assert.deepEqual(await driver.invoke('burst_threads', { count, threads: 3 }), { ok: true, value: null });
    const total = count * 4;
    const got = await waitFor(`${total} events`, () => driver.execute(
      `return window.probe.events.length >= ${total} ? window.probe : undefined`));
    assert.equal(got.events.length, total);
    const next = {};
    for (const { payload } of got.events) {
      assert.equal(payload.n, next[payload.emitter] ?? 0, `order of ${payload.emitter}`);
      next[payload.emitter] = payload.n + 1;
    }
    assert.deepEqual(Object.keys(next).sort(), ['runtime', 'thread0', 'thread1', 'thread2']);
    assert.ok(got.batches < total, `${got.batches} script calls for ${total} events`);
  });

  test('payload texts arrive as the parsed record, whatever characters they hold', async () => {
    await driver.execute('window.probe.events = [];');
    const record = { text: 'a"b\\c</script>\u2028\u2029\n\u0000é—📈', n: -1.5e-7, none: null };
    const sent = await driver.invoke('emit_raw', { name: 'raw', payload: JSON.stringify(record) });
    assert.deepEqual(sent, { ok: true, value: null });
    const got = await waitFor('the raw event', () => driver.execute(
      'return window.probe.events.find((e) => e.event === "raw")'));
    assert.deepEqual(got.payload, record);
    const refused = await driver.invoke('emit_raw', { name: 'bad name', payload: '{}' });
    assert.deepEqual(refused, {
      ok: true, value: "event names may hold only letters, digits, '-', '/', ':' and '_'",
    });
    // A payload goes into the page as script: anything but JSON is refused.
    const injected = await driver.invoke('emit_raw', { name: 'raw', payload: '{}); window.pwned = (1' });
    assert.deepEqual(injected, { ok: true, value: 'the event payload is not valid JSON' });
    assert.equal(await driver.execute('return window.pwned'), null);
  });

  test('the window: title, size, minimum size, icon, and its title set from another thread', async () => {
    const pid = await waitFor('the program', () => driver.appPid());
    const win = await waitFor('the window', () => xWindow(x.display, pid));
    assert.equal(win.title, 'Vemo');
    const rect = await driver.cmd('GET', '/window/rect');
    assert.deepEqual([rect.width, rect.height], [760, 450]);
    const props = spawnSync('xprop', ['-len', '100000000', '-id', win.id, 'WM_NORMAL_HINTS', '_NET_WM_ICON'], {
        env: { ...process.env, DISPLAY: x.display }, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024,
    }).stdout;
    assert.match(props, /program specified minimum size: 500 by 300/);
    for (const size of [32, 128, 256]) assert.match(props, new RegExp(`Icon \\(${size} x ${size}\\)`));

    assert.deepEqual(await driver.invoke('set_title', { title: 'ABAT — Vemo' }), { ok: true, value: null });
    await waitFor('the new title', async () => (await xWindow(x.display, pid))?.title === 'ABAT — Vemo');
    assert.deepEqual(await driver.invoke('set_always_on_top', { enabled: true }), { ok: true, value: null });
  });

  test('a page alert shows in a dark dialog titled with the product name; closing it lets the page go on', async () => {
    const pid = await waitFor('the program', () => driver.appPid());
    const main = await waitFor('the window', () => xWindow(x.display, pid));
    // No WebDriver call while the dialog is open: the driver would dismiss it itself.
    await driver.execute('window.alerted = false; setTimeout(() => { alert("probe alert"); window.alerted = true; }, 0);');
    const dialog = await waitFor('the dialog', () => {
      const ids = (xdotool(x.display, ['search', '--onlyvisible', '--pid', String(pid)])).split('\n');
      return ids.find((id) => id !== '' && id !== main.id);
    });
    assert.equal(xdotool(x.display, ['getwindowname', dialog]), 'Vemo');
    const shot = spawnSync('import', ['-window', dialog, '-depth', '8', 'rgb:-'], {
      env: { ...process.env, DISPLAY: x.display }, maxBuffer: 64 * 1024 * 1024,
    }).stdout;
    let sum = 0;
    for (const byte of shot) sum += byte;
    assert.ok(shot.length > 0 && sum / shot.length < 0x80, `the dialog is light: mean ${sum / shot.length}`);

    // Its OK button closes it and the page's script goes on.
    xdotool(x.display, ['windowfocus', '--sync', dialog, 'key', 'Return']);
    await waitFor('the dialog to close', () => !xdotool(x.display, ['search', '--onlyvisible', '--pid', String(pid)])
      .split('\n').includes(dialog));
    assert.equal(await driver.execute('return window.alerted'), true);
  });

  test('navigation away from the program and new windows are refused', async () => {
    assert.equal(await driver.execute('return window.open("http://127.0.0.1:9/") === null'), true);
    await driver.execute('window.marker = 42; location.href = "http://127.0.0.1:9/elsewhere";');
    const after = await driver.executeAsync(`
      const done = arguments[arguments.length - 1];
      setTimeout(() => done([location.href, window.marker]), 1500);`);
    assert.deepEqual(after, ['vemo://app/index.html', 42]);
  });

  test('GLib records reach the subscriber with their domain, at INFO and above', async () => {
    assert.deepEqual(await driver.invoke('log_glib', { text: 'probe record' }), { ok: true, value: null });
    const out = () => driver.proc.stdout + driver.proc.stderr;
    await waitFor('the GLib line', () => /Z {2}WARN Vemo-Probe: probe record\n/.test(out()));
    assert.doesNotMatch(out(), /dropped: probe record/);
  });

  test('closing the window ends the program and leaves nothing under HOME', async () => {
    const pid = await waitFor('the program', () => driver.appPid());
    // Not awaited, as the page does not await it; the window may even go before the driver hears
    // back from the script.
    await driver.execute('window.vemo.invoke("close_window")').catch(() => {});
    await waitFor('the program to end', () => !isAlive(pid));
    assert.deepEqual(listFiles(home), []);
  });
});
