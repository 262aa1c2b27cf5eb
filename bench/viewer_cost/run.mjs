// The viewer's cost, measured from outside, for two builds side by side in one run (loopback only).
//
//   node bench/viewer_cost/run.mjs --before DIR --after DIR [--part cpu|flood|memory|all]
//        [--runs 3] [--rates 0,50,1000,10000] [--warmup-seconds 6] [--flood-frames 1000000]
//        [--memory-seconds 300]
//        [--out FILE.json]
//
// DIR is a build folder (build/release). The relay side (vemo-sim-relay and viewer_cost_peer) and
// the Node reader come from --after's build and this checkout, so only the viewer differs.
//
// cpu     the viewer under Xvfb (software rendering, WEBKIT_DISABLE_DMABUF_RENDERER=1) against
//         vemo-sim-relay at each rate with its trades (rate 0: a relay that stays silent, the
//         connected idle viewer): CPU of the UI process, WebKitWebProcess and WebKitNetworkProcess
//         from /proc over a window after a warm-up, and their resident memory; median of --runs
// flood   1,000,000 pre-encoded depth frames of about 100 bytes then a "Ping", timed to the pong,
//         against the whole viewer, the Node `ws` reader and the bare Beast reader; median of --runs
// memory  2 KB trade texts at about 30 MB/s for --memory-seconds: resident memory every 10 s and
//         how far the tape's top row is behind the relay (the page is driven by WebKitWebDriver)
//
// The warm-up before the cpu window is --warmup-seconds (6). At low rates the tape takes about 40 s
// to fill its 200 rows, and while it grows WebKit shows and fades the tape's overlay scrollbar, about
// nine small extra frames a second; 45 measures the viewer once the tape is full.
//
// Each run of the cpu part takes about 20 s per rate and build, the flood about 10 s per reader,
// the memory part twice --memory-seconds. Run long parts in the background.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Driver, childrenOf, desktopEnv, freePort, isAlive, launch, sleep, startXvfb, tempHome, waitFor,
} from '../../tools/vantrel-gui/tests/window/support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const builds = {
  before: path.resolve(option('before', '')),
  after: path.resolve(option('after', path.join(repoRoot, 'build/release'))),
};
const part = option('part', 'all');
const runs = Number(option('runs', '3'));
const rates = option('rates', '0,50,1000,10000').split(',').map(Number);
const floodFrames = Number(option('flood-frames', '1000000'));
const memorySeconds = Number(option('memory-seconds', '300'));
const outFile = option('out', '');
const warmupMs = 1000 * Number(option('warmup-seconds', '6'));
const windowMs = 10000;

const usage = (why) => {
  console.error(`run.mjs: ${why}`);
  process.exit(2);
};
if (option('before', '') === '') usage('--before DIR is required');
if (!['cpu', 'flood', 'memory', 'all'].includes(part)) usage(`--part must be cpu, flood, memory or all, not ${part}`);
if (!Number.isInteger(runs) || runs < 1) usage('--runs must be a whole number of at least 1');
if (!rates.every((r) => Number.isFinite(r) && r >= 0) || option('rates', '0').split(',').includes('')) {
  usage('--rates must be numbers of at least 0, separated by commas');
}
for (const [name, dir] of Object.entries(builds)) {
  if (!fs.existsSync(path.join(dir, 'tools/vantrel-gui/vantrel-gui'))) {
    console.error(`--${name}: no tools/vantrel-gui/vantrel-gui under ${dir}`);
    process.exit(2);
  }
}
const viewer = (build) => path.join(builds[build], 'tools/vantrel-gui/vantrel-gui');
const simRelay = path.join(builds.after, 'testing/vemo-sim-relay');
const peer = path.join(builds.after, 'bench/viewer_cost_peer');
for (const tool of [simRelay, peer]) {
  if (!fs.existsSync(tool)) usage(`no ${tool}: build --after with the release preset`);
}
const clockTicks = 100;  // USER_HZ on Linux

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// ---- /proc -------------------------------------------------------------------------------------

function descendants(pid) {
  const out = [pid];
  for (let i = 0; i < out.length; ++i) out.push(...childrenOf(out[i]));
  return out;
}

function kindOf(pid) {
  try {
    const comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    if (comm.startsWith('WebKitWebProces')) return 'web';
    if (comm.startsWith('WebKitNetworkPr')) return 'network';
    if (comm.startsWith('vantrel-gui')) return 'ui';
    return null;
  } catch {
    return null;
  }
}

function cpuTicks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);  // utime + stime
  } catch {
    return 0;
  }
}

function rssKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// The viewer's three processes, by kind, found below `root`.
function viewerProcesses(root) {
  const out = {};
  for (const pid of descendants(root)) {
    const kind = kindOf(pid);
    if (kind && !out[kind]) out[kind] = pid;
  }
  return out;
}

function sample(procs) {
  const s = { ticks: {}, rss: {}, at: performance.now() };
  for (const [kind, pid] of Object.entries(procs)) {
    s.ticks[kind] = cpuTicks(pid);
    s.rss[kind] = rssKiB(pid);
  }
  return s;
}

async function stopTree(root) {
  const pids = descendants(root).reverse();
  for (const pid of pids) {
    try { process.kill(pid, 'SIGTERM'); } catch { /* gone */ }
  }
  await waitFor('the viewer to end', () => pids.every((p) => !isAlive(p)), 10000).catch(() => {
    for (const pid of pids) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
  });
}

// ---- one viewer --------------------------------------------------------------------------------

async function startViewer(build, display, url) {
  const home = tempHome();
  const env = {
    ...process.env, ...desktopEnv(display, home), WEBKIT_DISABLE_DMABUF_RENDERER: '1', NO_COLOR: '1',
  };
  const proc = launch(viewer(build), ['ABAT', '--remote', url], { env });
  const procs = await waitFor('the viewer\'s three processes', () => {
    const p = viewerProcesses(proc.child.pid);
    return p.ui && p.web && p.network ? p : undefined;
  }, 30000);
  return { proc, procs, home };
}

async function closeViewer(v) {
  await stopTree(v.proc.child.pid);
  fs.rmSync(v.home, { recursive: true, force: true });
}

async function startPeer(args) {
  const port = await freePort();
  const proc = launch(peer, [args[0], String(port), ...args.slice(1)]);
  await waitFor('viewer_cost_peer', () => proc.stdout.includes('listening'), 10000);
  return { proc, port, url: `ws://127.0.0.1:${port}/api/ws/l2` };
}

async function stopProc(p) {
  if (p.child.exitCode === null) {
    p.child.kill('SIGTERM');
    await p.exited;
  }
}

// ---- cpu ---------------------------------------------------------------------------------------

async function cpuRun(build, rate, display) {
  let relay;
  let url;
  if (rate === 0) {
    relay = await startPeer(['trades', '0', '3600', '100']);  // connected, and never a frame
    url = relay.url;
  } else {
    const port = await freePort();
    relay = { proc: launch(simRelay, ['--port', String(port), '--rate', String(rate)]) };
    await waitFor('vemo-sim-relay', () => relay.proc.stdout.includes('ws://'), 10000);
    url = `ws://127.0.0.1:${port}/api/ws/l2`;
  }
  const v = await startViewer(build, display, url);
  await sleep(warmupMs);
  const a = sample(v.procs);
  await sleep(windowMs);
  const b = sample(v.procs);
  await closeViewer(v);
  await stopProc(relay.proc);
  const seconds = (b.at - a.at) / 1000;
  const cpu = {};
  let total = 0;
  for (const kind of ['ui', 'web', 'network']) {
    cpu[kind] = (100 * (b.ticks[kind] - a.ticks[kind])) / clockTicks / seconds;
    total += cpu[kind];
  }
  const rss = (b.rss.ui + b.rss.web + b.rss.network) / 1024;
  return { ...cpu, total, rss, rssUi: b.rss.ui / 1024 };
}

async function cpuPart(display) {
  const results = {};
  for (const rate of rates) {
    results[rate] = { before: [], after: [] };
    for (let r = 0; r < runs; ++r) {
      for (const build of ['before', 'after']) {
        const x = await cpuRun(build, rate, display);
        results[rate][build].push(x);
        console.error(`cpu rate ${rate} run ${r} ${build}: ${x.total.toFixed(1)}% ` +
          `(ui ${x.ui.toFixed(1)}, web ${x.web.toFixed(1)}, net ${x.network.toFixed(1)}), ${x.rss.toFixed(0)} MiB`);
      }
    }
  }
  return results;
}

function printCpu(results) {
  console.log('\nCPU of UI + WebKitWebProcess + WebKitNetworkProcess, % of one core (median of runs)');
  console.log('| rate (ops/s) | before | after | after/before | after ui / web / net | RSS before MiB | RSS after MiB |');
  console.log('|---|---|---|---|---|---|---|');
  for (const [rate, r] of Object.entries(results)) {
    const m = (build, key) => median(r[build].map((x) => x[key]));
    console.log(`| ${rate} | ${m('before', 'total').toFixed(1)} | ${m('after', 'total').toFixed(1)} | ` +
      `${(m('after', 'total') / m('before', 'total')).toFixed(2)} | ` +
      `${m('after', 'ui').toFixed(1)} / ${m('after', 'web').toFixed(1)} / ${m('after', 'network').toFixed(1)} | ` +
      `${m('before', 'rss').toFixed(0)} | ${m('after', 'rss').toFixed(0)} |`);
  }
}

// ---- flood -------------------------------------------------------------------------------------

async function floodRun(reader, display) {
  const p = await startPeer(['depth', String(floodFrames)]);
  let v;
  let client;
  if (reader === 'before' || reader === 'after') {
    v = await startViewer(reader, display, p.url);
  } else if (reader === 'node') {
    client = launch(process.execPath, [path.join(here, 'node_client.mjs'), String(p.port)]);
  } else {
    client = launch(peer, ['read', String(p.port)]);
  }
  const done = await waitFor('the flood\'s pong', () => {
    const line = p.proc.stdout.split('\n').find((l) => l.includes('frames_per_s') || l.includes('error'));
    return line ? JSON.parse(line) : undefined;
  }, 600000);
  if (v) await closeViewer(v);
  if (client) await stopProc(client);
  await stopProc(p.proc);
  if (done.error) throw new Error(`flood against ${reader}: ${done.error}`);
  return done.frames_per_s;
}

async function floodPart(display) {
  const readers = ['before', 'after', 'node', 'beast'];
  const results = Object.fromEntries(readers.map((r) => [r, []]));
  for (let r = 0; r < runs; ++r) {
    for (const reader of readers) {
      const fps = await floodRun(reader, display);
      results[reader].push(fps);
      console.error(`flood run ${r} ${reader}: ${(fps / 1000).toFixed(0)} k frames/s`);
    }
  }
  return results;
}

function printFlood(results) {
  const m = (k) => median(results[k]);
  console.log(`\nFlood: ${floodFrames} depth frames then a Ping, timed to the pong (median of runs)`);
  console.log('| reader | k frames/s | / bare Beast | / Node ws |');
  console.log('|---|---|---|---|');
  for (const [k, label] of [['before', 'viewer before'], ['after', 'viewer after'],
    ['node', 'Node ws + JSON.parse + Map'], ['beast', 'bare Beast loop + decoder + book']]) {
    console.log(`| ${label} | ${(m(k) / 1000).toFixed(0)} | ${(m(k) / m('beast')).toFixed(2)} | ` +
      `${(m(k) / m('node')).toFixed(2)} |`);
  }
}

// ---- memory ------------------------------------------------------------------------------------

const topTradeScript = `const c = document.querySelector('#tas-body tr td:nth-child(3)');
  return c ? Number(c.textContent) : 0;`;

async function memoryRun(build, display) {
  const bytesPerS = 30e6;
  const textBytes = 2048;
  const p = await startPeer(['trades', String(bytesPerS), String(memorySeconds), String(textBytes)]);
  const home = tempHome();
  const driver = await Driver.start({
    ...desktopEnv(display, home), WEBKIT_DISABLE_DMABUF_RENDERER: '1', NO_COLOR: '1', VEMO_AUTOMATION: '1',
  });
  const samples = [];
  try {
    await driver.open(viewer(build), ['ABAT', '--remote', p.url]);
    const root = driver.proc.child.pid;
    const start = performance.now();
    while ((performance.now() - start) / 1000 < memorySeconds + 1) {
      await sleep(10000);
      const procs = viewerProcesses(root);
      const sent = [...p.proc.stdout.matchAll(/"sent":(\d+)/g)].pop();
      const t0 = performance.now();
      const shown = await Promise.race([driver.execute(topTradeScript), sleep(5000).then(() => null)]);
      const s = {
        t: Math.round((performance.now() - start) / 1000),
        ui: rssKiB(procs.ui) / 1024,
        total: (rssKiB(procs.ui) + rssKiB(procs.web) + rssKiB(procs.network)) / 1024,
        sent: sent ? Number(sent[1]) : 0,
        shown,
        answerMs: Math.round(performance.now() - t0),
      };
      samples.push(s);
      console.error(`memory ${build} t=${s.t}s ui ${s.ui.toFixed(0)} MiB, all ${s.total.toFixed(0)} MiB, ` +
        `sent ${s.sent}, tape top ${s.shown ?? 'no answer in 5 s'}`);
      if (p.proc.child.exitCode !== null) break;
    }
  } finally {
    await driver.stop();
    await stopProc(p.proc);
    fs.rmSync(home, { recursive: true, force: true });
  }
  return { samples, tradesPerS: bytesPerS / textBytes };
}

function printMemory(results) {
  console.log('\nTrade-text flood: 2 KB trades at 30 MB/s; UI process RSS (MiB) and the tape\'s lag (trades)');
  for (const [build, r] of Object.entries(results)) {
    const s = r.samples;
    const atMinute = s.find((x) => x.t >= 60) || s[0];
    const maxUi = Math.max(...s.map((x) => x.ui));
    const lags = s.filter((x) => x.shown !== null).map((x) => x.sent - x.shown);
    console.log(`${build}: UI RSS at 1 min ${atMinute.ui.toFixed(0)}, max ${maxUi.toFixed(0)}, last ` +
      `${s[s.length - 1].ui.toFixed(0)} (growth after 1 min ${(maxUi - atMinute.ui).toFixed(0)} MiB); ` +
      `tape lag max ${Math.max(0, ...lags)} trades (${(Math.max(0, ...lags) / r.tradesPerS).toFixed(1)} s), ` +
      `unanswered samples ${s.filter((x) => x.shown === null).length}`);
    console.log('  t(s):ui/all MiB:lag ' + s.map((x) =>
      `${x.t}:${x.ui.toFixed(0)}/${x.total.toFixed(0)}:${x.shown === null ? '?' : x.sent - x.shown}`).join(' '));
  }
}

// ---- main --------------------------------------------------------------------------------------

const x = await startXvfb();
const all = {};
try {
  if (part === 'cpu' || part === 'all') all.cpu = await cpuPart(x.display);
  if (part === 'flood' || part === 'all') all.flood = await floodPart(x.display);
  if (part === 'memory' || part === 'all') {
    all.memory = {};
    for (const build of ['before', 'after']) all.memory[build] = await memoryRun(build, x.display);
  }
} finally {
  await x.stop();
}
if (outFile) fs.writeFileSync(outFile, JSON.stringify(all, null, 2));
console.log(`\nbefore: ${builds.before}\nafter:  ${builds.after}`);
if (all.cpu) printCpu(all.cpu);
if (all.flood) printFlood(all.flood);
if (all.memory) printMemory(all.memory);
