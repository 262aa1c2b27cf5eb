// Start-up as seen from outside: help and exit statuses, the silent fallback to the defaults on a
// bad command line, and the log lines on the standard output with and without colour.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  Driver, closedPort, desktopEnv, guiBinary, isAlive, launch, listFiles, patience, screenFile, sleep, startXvfb,
  tempHome, waitFor, xWindow,
} from './support.mjs';

const plainLine = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [A-Za-z_:-]+: .*$/;
const esc = '\u001b';
const colourInfoLine = new RegExp(
  `^${esc}\\[2m\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z${esc}\\[0m ${esc}\\[32m INFO${esc}\\[0m `
  + `${esc}\\[2mvantrel_gui:${esc}\\[0m .+$`,
);

function withoutDisplay(extra = {}) {
  const env = { ...process.env, ...extra };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

describe('start-up', () => {
  let x;

  before(async () => { x = await startXvfb(); });
  after(async () => { await x?.stop(); });

  test('--help prints the help and ends with status 0 before any window', async () => {
    for (const args of [['--help'], ['-h'], ['ABAT', '--depth', '20', '--luld-enabled', '--help']]) {
      const home = tempHome();
      // No display at all: reaching the window would end with 101 instead.
      const run = launch(guiBinary, args, { env: withoutDisplay({ HOME: home }) });
      const { code } = await run.exited;
      assert.equal(code, 0, args.join(' '));
      assert.match(run.stdout, /^Level II market depth viewer\nUsage: vantrel /);
      assert.match(run.stdout, /--remote REMOTE=/);
      assert.equal(run.stderr, '');
      assert.deepEqual(listFiles(home), []);
    }
  });

  test('without a display the shell cannot be built: status 101 and a text on standard error', async () => {
    const run = launch(guiBinary, [], { env: withoutDisplay({ HOME: tempHome(), NO_COLOR: '1' }) });
    const { code } = await run.exited;
    assert.equal(code, 101);
    assert.match(run.stderr, /desktop shell: cannot open the display\n$/);
    // The start-up line came first, on the standard output.
    assert.match(run.stdout.split('\n')[0], plainLine);
  });

  test('a bad option opens the window with the defaults and no auto-connect', async () => {
    const home = tempHome();
    const driver = await Driver.start({ ...desktopEnv(x.display, home), VEMO_AUTOMATION: '1', NO_COLOR: '1' });
    const nobody = await closedPort();
    try {
      await driver.open(guiBinary, ['abat', '--depth', '30', '--remote', `ws://127.0.0.1:${nobody.port}/l2`, '--bogus']);
      const state = await waitFor('the page', async () => {
        const r = await driver.invoke('get_state', {});
        return r.ok ? r.value : undefined;
      });
      assert.deepEqual(
        { symbol: state.symbol, connected: state.connected, depth: state.depth, ibkr_rows: state.ibkr_rows },
        { symbol: null, connected: false, depth: 15, ibkr_rows: 10 },
      );
      const settings = await driver.invoke('get_settings', {});
      assert.deepEqual(settings.value, {
        remote: 'ws://127.0.0.1:30083/api/ws/l2', api_key: '', luld_ws_url: 'ws://127.0.0.1:30083/api/ws/luld',
      });
      const pid = await waitFor('the program', () => driver.appPid());
      const win = await waitFor('the window', () => xWindow(x.display, pid));
      assert.equal(win.title, 'Vemo');
      assert.doesNotMatch(driver.proc.stdout, /ws_client/);
    } finally {
      await driver.stop();
      await nobody.release();
    }
  });

  for (const colour of [false, true]) {
    test(`log lines follow the format ${colour ? 'with colour (NO_COLOR empty)' : 'without colour (NO_COLOR=1)'}`,
      async () => {
        const nobody = await closedPort(); // the relay client logs its failures
        const home = tempHome();
        const run = launch(guiBinary, [
          'abat', '--remote', `ws://127.0.0.1:${nobody.port}/api/ws/l2?api_key=inline-secret`, '--api-key', 'key-secret',
        ], { env: { ...process.env, ...desktopEnv(x.display, home), NO_COLOR: colour ? '' : '1' } });
        try {
          await waitFor('a relay failure line', () => /L2 WS connect failed/.test(run.stdout));
          const lines = run.stdout.split('\n').filter(Boolean);
          if (colour) {
            assert.match(lines[0], colourInfoLine);
            assert.ok(lines.every((l) => l.startsWith(`${esc}[2m`)), run.stdout);
          } else {
            assert.ok(!run.stdout.includes(esc), run.stdout);
            for (const line of lines) assert.match(line, plainLine);
            assert.match(lines[0], /Z {2}INFO vantrel_gui: /);
            assert.ok(lines.some((l) => /Z {2}WARN vantrel::ws_client: L2 WS connect failed/.test(l)), run.stdout);
          }
          // Log lines never show the key.
          assert.doesNotMatch(run.stdout, /secret/);
        } finally {
          run.child.kill('SIGTERM');
          await run.exited;
          await nobody.release();
        }
      });
  }
});

// What one look at the window's area shows: the share of light pixels (the theme's #f6f5f4 or
// white, which the page has only in its text), the share of the page ground #0e0e0e, and whether
// the page has painted (its toolbar's #1c1c1c along the top).
function lookAt({ width, height, rgb }) {
  let light = 0;
  let ground = 0;
  let toolbar = 0;
  for (let p = 0; p < width * height; p += 1) {
    const [r, g, b] = [rgb[p * 3], rgb[p * 3 + 1], rgb[p * 3 + 2]];
    if (Math.min(r, g, b) >= 0xd0) light += 1;
    if (r === 0x0e && g === 0x0e && b === 0x0e) ground += 1;
    if (p < width * 4 && r === 0x1c && g === 0x1c && b === 0x1c) toolbar += 1;
  }
  return { light: light / (width * height), ground: ground / (width * height), painted: toolbar > width * 2 };
}

describe('the first frames', () => {
  // Both of WebKit's renderers: the light grey showed longest with WEBKIT_DISABLE_DMABUF_RENDERER=1,
  // as on machines without a GPU.
  for (const renderer of [{}, { WEBKIT_DISABLE_DMABUF_RENDERER: '1' }]) {
    test(`the window shows the page ground from its first frame, never a light flash (${
      Object.keys(renderer).length ? 'without DMA-BUF' : 'default renderer'})`, async () => {
      const fbdir = fs.mkdtempSync(path.join(os.tmpdir(), 'vemo-fb-'));
      const screen = await startXvfb({ fbdir });
      const frames = screenFile(fbdir);
      const nobody = await closedPort();
      const run = launch(guiBinary, ['--remote', `ws://127.0.0.1:${nobody.port}/l2`], {
        env: { ...process.env, ...desktopEnv(screen.display, tempHome()), NO_COLOR: '1', ...renderer },
      });
      const seen = [];
      try {
        // Every few milliseconds from the launch until the page has shown for a while. Without a
        // window manager the window sits at the top-left corner.
        const end = Date.now() + patience;
        let paintedLooks = 0;
        while (paintedLooks < 50 && Date.now() < end && isAlive(run.child.pid)) {
          const look = lookAt(frames.read(760, 450));
          const last = seen[seen.length - 1];
          if (!last || last.light !== look.light || last.ground !== look.ground || last.painted !== look.painted) {
            seen.push(look);
          }
          if (look.painted) paintedLooks += 1;
          await sleep(2);
        }
        const win = await waitFor('the window', () => xWindow(screen.display, run.child.pid));
        assert.deepEqual([win.width, win.height], [760, 450]);
      } finally {
        run.child.kill('SIGTERM');
        await run.exited;
        frames.close();
        await screen.stop();
        await nobody.release();
        fs.rmSync(fbdir, { recursive: true, force: true });
      }
      const shown = JSON.stringify(seen);
      assert.ok(seen.some((l) => l.painted), `the page never painted: ${shown}`);
      for (const look of seen) assert.ok(look.light < 0.2, `a light frame: ${shown}`);
      // The frames between the window's mapping and the page's first paint were seen, and they
      // show the ground.
      const beforePaint = seen.slice(0, seen.findIndex((l) => l.painted));
      assert.ok(beforePaint.some((l) => l.ground > 0.95), `no frame of the bare window: ${shown}`);
    });
  }
});
