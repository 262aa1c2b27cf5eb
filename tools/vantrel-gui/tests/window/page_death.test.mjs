// The page's web process ends under the real window (killed here, as a crash in the renderer would
// end it) while trades flow: the window loads its page again, and the new page shows the running
// session as the old one did, the book included although the relay does not change it any more. A
// page that dies again and again is loaded again after longer and longer pauses, and then the
// window shows a plain message instead.
//
// The WebDriver session ends with the page process it drove, so after the first kill the window is
// judged by its pixels: the screen of a private Xvfb, read from its memory-mapped file.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';

import {
  Driver, desktopEnv, guiBinary, screenFile, sleep, startXvfb, tempHome, waitFor, webProcessOf, xWindow,
} from './support.mjs';
import { startFloodRelay } from './flood_relay.mjs';

describe('the window survives the end of its page process', () => {
  let x;
  let fbdir;
  let screen;
  let relay;
  let driver;
  let app;
  let win;     // the window on the screen: x, y, width, height
  let still;       // where the page shows the session outside the moving tape
  let stillImage;  // and its pixels
  let tape;    // the tape's area

  const webProcess = () => webProcessOf(app);

  let masked = [];  // screen areas left out of every comparison

  // The pixels of `area` (x, y, width, height on the screen), masked areas blanked.
  const pixels = (area) => {
    const shot = screen.read(area.x + area.width, area.y + area.height);
    const out = Buffer.alloc(area.width * area.height * 3);
    for (let row = 0; row < area.height; row += 1) {
      const from = ((area.y + row) * shot.width + area.x) * 3;
      shot.rgb.copy(out, row * area.width * 3, from, from + area.width * 3);
    }
    for (const m of masked) {
      for (let y = Math.max(m.y, area.y); y < Math.min(m.y + m.height, area.y + area.height); y += 1) {
        const x0 = Math.max(m.x, area.x) - area.x;
        const x1 = Math.min(m.x + m.width, area.x + area.width) - area.x;
        if (x1 > x0) out.fill(0, ((y - area.y) * area.width + x0) * 3, ((y - area.y) * area.width + x1) * 3);
      }
    }
    return out;
  };
  const colours = (area) => {
    const p = pixels(area);
    return new Set(Array.from({ length: area.width * area.height }, (_, i) => p.readUIntBE(i * 3, 3))).size;
  };
  const showsTheSession = () => still.every((area, i) => pixels(area).equals(stillImage[i]));

  // What the page shows of the session, read from the page while the WebDriver session lives.
  const shown = () => driver.execute(`
    const $ = (id) => document.getElementById(id);
    return {
      status: $('status-text').textContent,
      dot: $('status-dot').className,
      book: [...$('book-body').rows].map((r) => [...r.cells].map((c) => c.textContent).join(' ')),
      company: $('company-info').textContent,
      luldDot: $('luld-dot').className,
      luldBand: [$('luld-bar').style.display, $('luld-up').textContent, $('luld-down').textContent],
      tape: $('tas-body').rows.length > 0,
    };`);
  const session = {
    status: 'FLOOD',
    dot: 'connected',
    book: [
      '100 NSDQ 9.90 \u2502 10.10 NSDQ 100',
      '200 NSDQ 9.89 \u2502 10.11 NSDQ 200',
      '300 NSDQ 9.88 \u2502 10.12 NSDQ 300',
    ],
    company: 'Flood Corp | Tests / Loopback',
    luldDot: 'luld-dot connected',
    luldBand: ['flex', '10.50', '9.50'],
    tape: true,
  };

  const warnings = () => driver.proc.stdout.split('\n').filter((l) => / WARN vantrel_gui: The page's web process/.test(l));

  // Kills the page's web process and waits for the window's word on it.
  const killPage = async () => {
    const pid = await waitFor('the page process', webProcess);
    const seen = warnings().length;
    process.kill(pid, 'SIGKILL');
    await waitFor('the warning', () => warnings().length > seen);
    return { pid, warning: warnings()[seen] };
  };

  before(async () => {
    fbdir = fs.mkdtempSync(path.join(os.tmpdir(), 'vemo-fb-'));
    x = await startXvfb({ fbdir });
    screen = screenFile(fbdir);
    relay = await startFloodRelay();
    relay.trickling = true;
    driver = await Driver.start({ ...desktopEnv(x.display, tempHome()), VEMO_AUTOMATION: '1', NO_COLOR: '1' });
    await driver.open(guiBinary, ['FLOOD', '--luld-enabled', '--remote', relay.url, '--luld-ws-url', relay.luldUrl]);
    app = await waitFor('the program', () => driver.appPid());
    await waitFor('the running session', async () => isDeepStrictEqual(await shown(), session));

    const { id, width, height } = await waitFor('the window', () => xWindow(x.display, app));
    const geometry = Object.fromEntries(execFileSync('xdotool', ['getwindowgeometry', '--shell', id],
      { env: { ...process.env, DISPLAY: x.display }, encoding: 'utf8' }).trim().split('\n').map((l) => l.split('=')));
    win = { x: Number(geometry.X), y: Number(geometry.Y), width, height };
    const tapeLeft = await driver.execute('return Math.floor(document.getElementById("tas-panel").getBoundingClientRect().left)');
    const tapeTop = await driver.execute('return Math.ceil(document.getElementById("tas-scroll").getBoundingClientRect().top)');
    // Everything left of the tape (company line, statistics, book, top of book, LULD band) and the
    // toolbar above it (symbol, dot, status, LULD dot).
    still = [
      { x: win.x, y: win.y, width: win.width, height: tapeTop },
      { x: win.x, y: win.y + tapeTop, width: tapeLeft, height: win.height - tapeTop },
    ];
    tape = { x: win.x + tapeLeft + 4, y: win.y + tapeTop, width: win.width - tapeLeft - 8, height: 120 };
    // The depth slider's filled track is drawn a pixel or two differently now and then.
    const slider = await driver.execute(`
      const b = document.getElementById('depth-slider').getBoundingClientRect();
      return { x: Math.floor(b.left) - 2, y: Math.floor(b.top) - 2, width: Math.ceil(b.width) + 4, height: Math.ceil(b.height) + 4 };`);
    masked = [{ ...slider, x: slider.x + win.x, y: slider.y + win.y }];
    const before = () => still.map(pixels);
    let last = before();
    stillImage = await waitFor('a still picture of the session', async () => {
      await sleep(300);
      const now = before();
      const same = now.every((p, i) => p.equals(last[i]));
      last = now;
      return same ? now : false;
    });
  });

  after(async () => {
    await driver?.stop();
    if (app) {
      try { process.kill(app, 'SIGKILL'); } catch { /* ended */ }
    }
    await relay?.close();
    screen?.close();
    await x?.stop();
    if (fbdir) fs.rmSync(fbdir, { recursive: true, force: true });
  });

  test('a page whose process was killed comes back showing the running session', async () => {
    const { pid, warning } = await killPage();
    assert.match(warning, /WARN vantrel_gui: The page's web process ended \(it crashed\): loading the page again in 1 s$/);
    await waitFor('a new page process', () => { const p = webProcess(); return p !== undefined && p !== pid; });
    // The same pixels as before: symbol, green dot, company line, book, statistics, LULD dot and band.
    await waitFor('the session on the new page', showsTheSession);
    // And a tape with trades on it.
    assert.ok(colours(tape) > 2, 'the tape is empty');
  });

  test('a page that dies again and again is given up, with a plain message', async () => {
    // The first test's death counts: this is the second in a row.
    const lines = [];
    for (let i = 0; i < 3; i += 1) {
      await waitFor('the page', showsTheSession);
      lines.push((await killPage()).warning);
    }
    assert.match(lines[0], /\(it crashed\): loading the page again in 2 s$/);
    assert.match(lines[1], /\(it crashed\): loading the page again in 4 s$/);
    assert.match(lines[2], /\(it crashed\), 4 times in a row: not loading the page again$/);
    // No page comes back; the window shows a message of its own instead of the last frame.
    await sleep(3000);
    assert.equal(webProcess(), undefined);
    assert.ok(!pixels(still[0]).equals(stillImage[0]), 'the window still shows the page');
    assert.ok(colours({ x: win.x, y: win.y + win.height / 2 - 20, width: win.width, height: 40 }) > 2,
      'no message in the window');
    // The back end runs on.
    assert.ok(fs.existsSync(`/proc/${app}`));
  });
});
