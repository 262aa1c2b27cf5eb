// The viewer under a relay that floods it with huge texts, then vanishes (or the user clicks
// Disconnect during the flood): the peak resident memory of the back end and of the page's web
// process, and how long the status dot stays green after the relay went (or after the click), read
// from the screen itself. Loopback only; the real window under a private Xvfb.
//
//   node bench/text_flood/run.mjs --build DIR --case company|trades1|trades8|disconnect8
//        [--seconds N] [--give-up-seconds M]
//
// company      "contract_info" records of 300 KB, as fast as the viewer reads them, for 90 s
// trades1      trades whose exchange text is 1 MB, for 40 s
// trades8      trades whose exchange text is 8 MB, for 40 s
// disconnect8  the 8 MB trades, with Disconnect clicked 20 s into the flood, which goes on
//
// DIR is a build folder holding tools/vantrel-gui/vantrel-gui. --seconds changes the flood's length;
// the dot is watched for --give-up-seconds (120) after the relay went or the click.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  Driver, desktopEnv, ownResidentKiB, screenFile, sleep, startXvfb, tempHome, waitFor, webProcessOf, xWindow,
} from '../../tools/vantrel-gui/tests/window/support.mjs';
import { startFloodRelay } from '../../tools/vantrel-gui/tests/window/flood_relay.mjs';

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// companyEvery: 1 floods with company records only, Infinity with trades only.
const cases = {
  company: { seconds: 90, companyEvery: 1, size: 300 * 1024 },
  trades1: { seconds: 40, companyEvery: Infinity, size: 1024 * 1024 },
  trades8: { seconds: 40, companyEvery: Infinity, size: 8 * 1024 * 1024 },
  disconnect8: { seconds: 40, companyEvery: Infinity, size: 8 * 1024 * 1024, clickAt: 20 },
};
const build = path.resolve(option('build', 'build/release'));
const which = option('case', 'trades1');
const chosen = cases[which];
if (!chosen) {
  console.error(`--case must be one of ${Object.keys(cases).join(', ')}`);
  process.exit(2);
}
const floodMs = 1000 * Number(option('seconds', String(chosen.seconds)));
const giveUpMs = 1000 * Number(option('give-up-seconds', '120'));
const binary = path.join(build, 'tools/vantrel-gui/vantrel-gui');

const fbdir = fs.mkdtempSync(path.join(os.tmpdir(), 'vemo-flood-fb-'));
const x = await startXvfb({ fbdir });
const screen = screenFile(fbdir);
const relay = await startFloodRelay({ textBytes: chosen.size, companyEvery: chosen.companyEvery });
const driver = await Driver.start({
  ...desktopEnv(x.display, tempHome()), VEMO_AUTOMATION: '1', NO_COLOR: '1', WEBKIT_DISABLE_DMABUF_RENDERER: '1',
});
let appPid;
try {
  await driver.open(binary, ['FLOOD', '--remote', relay.url]);
  appPid = await waitFor('the program', () => driver.appPid());
  await waitFor('the green dot', async () => (await driver.execute(
    'return document.getElementById("status-dot").className')) === 'connected');
  const where = await driver.execute(`
    const r = (id) => { const b = document.getElementById(id).getBoundingClientRect();
      return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) }; };
    return { dot: r('status-dot'), button: r('connect-btn') };`);
  const win = await waitFor('the window', () => xWindow(x.display, appPid));
  const geometry = await new Promise((resolve) => {
    import('node:child_process').then(({ execFileSync }) => {
      const out = execFileSync('xdotool', ['getwindowgeometry', '--shell', win.id],
        { env: { ...process.env, DISPLAY: x.display }, encoding: 'utf8' });
      resolve(Object.fromEntries(out.trim().split('\n').map((l) => l.split('='))));
    });
  });
  // The dot moves left when the connect button turns from Disconnect to Connect, so it is looked
  // for on its row, between the button's left edge and a little past where it stands now. Nothing
  // else there is of its green (the button's colours are the ask side's red and grey).
  const dotY = Number(geometry.Y) + where.dot.y;
  const fromX = Number(geometry.X) + where.button.x - 60;
  const toX = Number(geometry.X) + where.dot.x + 12;
  const isGreen = () => {
    const { rgb } = screen.read(toX, dotY + 1);
    for (let x = fromX; x < toX; x += 1) {
      const o = (dotY * toX + x) * 3;
      if (rgb[o] === 0 && rgb[o + 1] === 200 && rgb[o + 2] === 80) return true;
    }
    return false;
  };
  if (!isGreen()) throw new Error('the dot on the screen is not green');

  const sample = () => ({ app: ownResidentKiB(appPid), web: ownResidentKiB(webProcessOf(appPid)) });
  const idle = sample();
  const peak = { ...idle };
  const sampler = setInterval(() => {
    const now = sample();
    peak.app = Math.max(peak.app, now.app);
    peak.web = Math.max(peak.web, now.web);
  }, 200);

  relay.flooding = true;
  const floodStart = Date.now();
  let eventAt;
  if (chosen.clickAt !== undefined) {
    await sleep(chosen.clickAt * 1000);
    const { execFileSync } = await import('node:child_process');
    // From the start of the click: the time includes xdotool's own.
    eventAt = Date.now();
    execFileSync('xdotool', ['mousemove', String(Number(geometry.X) + where.button.x),
      String(Number(geometry.Y) + where.button.y), 'click', '1'], { env: { ...process.env, DISPLAY: x.display } });
  } else {
    await sleep(floodMs);
    relay.flooding = false;
    await relay.close();
    eventAt = Date.now();
  }
  let redAfter = null;
  while (Date.now() - eventAt < giveUpMs) {
    if (!isGreen()) {
      redAfter = (Date.now() - eventAt) / 1000;
      break;
    }
    await sleep(50);
  }
  if (chosen.clickAt !== undefined) {
    // The flood goes on to its end after the click.
    const rest = floodMs - (Date.now() - floodStart);
    if (rest > 0) await sleep(rest);
    relay.flooding = false;
    await relay.close();
  }
  clearInterval(sampler);
  const mib = (k) => Math.round(k / 1024);
  console.log(JSON.stringify({
    case: which, build, floodSeconds: floodMs / 1000, relayMiB: Math.round(relay.sentBytes / 1048576),
    idleMiB: { app: mib(idle.app), web: mib(idle.web) }, peakMiB: { app: mib(peak.app), web: mib(peak.web) },
    dotNotGreenAfterSeconds: redAfter ?? `still green at ${giveUpMs / 1000} s`,
  }));
} finally {
  await driver.stop();
  if (appPid) { try { process.kill(appPid, 'SIGKILL'); } catch { /* gone */ } }
  screen.close();
  await x.stop();
  fs.rmSync(fbdir, { recursive: true, force: true });
}
process.exit(0);
