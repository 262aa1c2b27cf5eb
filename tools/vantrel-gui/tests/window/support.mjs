// Shared pieces of the window tests: a private X server, the WebKitWebDriver HTTP API through plain
// fetch, a temporary HOME, and waiting for things to happen. Everything talks to loopback only.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../../..');
export const buildDir = path.resolve(repoRoot, process.env.VEMO_BUILD_DIR || 'build/default');
export const guiBinary = path.join(buildDir, 'tools/vantrel-gui/vantrel-gui');
export const probeBinary = path.join(buildDir, 'tools/vantrel-gui/vantrel_gui_shell_probe');
export const simRelayBinary = path.join(buildDir, 'testing/vemo-sim-relay');

// Generous: the first start of a web process under a fresh X server takes seconds on a busy
// machine, and these tests wait for events, not for a time.
export const patience = 60_000;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns something other than undefined/false, or fails after `timeout`.
export async function waitFor(what, probe, timeout = patience) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last !== undefined && last !== false && last !== null) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${String(last)})`);
    await sleep(100);
  }
}

// A port that was free a moment ago. Another program may be given it before the caller uses it,
// so the tests do not use it (see closedPort and listeningPorts); the benchmark does.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A loopback port that nobody listens on, kept so until release(): it is the local end of a
// connection to a listener of our own, so the system gives it to no other socket meanwhile, and a
// connection attempt to it is refused. The socket is bound with SO_REUSEADDR and never listens, so
// a relay that binds the port by its number with SO_REUSEADDR as well (the simulated relay does)
// can still listen there.
export async function closedPort() {
  const peers = [];
  const listener = net.createServer((socket) => { peers.push(socket); });
  await new Promise((resolve, reject) => {
    listener.once('error', reject);
    listener.listen(0, '127.0.0.1', resolve);
  });
  // A local address makes Node bind the socket itself, and libuv binds with SO_REUSEADDR.
  const holder = net.connect({ host: '127.0.0.1', port: listener.address().port, localAddress: '127.0.0.1' });
  await new Promise((resolve, reject) => {
    holder.once('error', reject);
    holder.once('connect', resolve);
  });
  return {
    port: holder.localPort,
    async release() {
      holder.destroy();
      for (const socket of peers) socket.destroy();
      await new Promise((resolve) => listener.close(resolve));
    },
  };
}

// The TCP ports that process `pid` listens on, from the kernel's tables: its sockets' inodes
// matched against the listening entries of /proc/net/tcp and tcp6.
export function listeningPorts(pid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {
      // closed meanwhile
    }
  }
  const ports = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f[3] === '0A' && inodes.has(f[9])) ports.push(parseInt(f[1].split(':')[1], 16));
    }
  }
  return ports;
}

export function tempHome() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'vemo-home-'));
}

// The environment of a desktop session with a fresh HOME. A session always has a runtime folder;
// without one GLib's settings client would put its lock file under HOME instead.
export function desktopEnv(display, home) {
  const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'vemo-run-'));
  fs.chmodSync(runtime, 0o700);
  return { DISPLAY: display, HOME: home, XDG_RUNTIME_DIR: runtime };
}

// Every file below `dir`, relative to it.
export function listFiles(dir) {
  const out = [];
  const walk = (d) => {
    for (const entry of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, entry.name);
      if (entry.isDirectory()) walk(full);
      else out.push(path.relative(dir, full));
    }
  };
  if (fs.existsSync(dir)) walk(dir);
  return out.sort();
}

// A child process whose output is collected; `exited` settles with { code, signal }.
export function launch(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  const result = { child, stdout: '', stderr: '' };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { result.stdout += d; });
  child.stderr.on('data', (d) => { result.stderr += d; });
  result.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  return result;
}

export function isAlive(pid) {
  try {
    process.kill(pid, 0);
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch {
    return false;
  }
}

// Process ids whose parent is `pid`.
export function childrenOf(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) out.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// Resident memory of a process and its descendants, in KiB.
export function residentKiB(pid) {
  let total = 0;
  const visit = (p) => {
    try {
      const status = fs.readFileSync(`/proc/${p}/status`, 'utf8');
      const m = /VmRSS:\s+(\d+) kB/.exec(status);
      if (m) total += Number(m[1]);
    } catch {
      return;
    }
    for (const c of childrenOf(p)) visit(c);
  };
  visit(pid);
  return total;
}

// A private X server on a display number it picks itself. With `fbdir` its screen is also a file
// there (Xvfb_screen0, in XWD format) that always holds what is on the screen: see screenFile.
export async function startXvfb({ fbdir } = {}) {
  const extra = fbdir ? ['-fbdir', fbdir] : [];
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', ...extra], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    child.on('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${stderr}`)));
  });
  return {
    display,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((resolve) => child.once('exit', resolve));
      }
    },
  };
}

// One WebKitWebDriver and the program it launches. `env` reaches the program through the driver.
export class Driver {
  static async start(env) {
    // Any free port, read back from the driver's listening socket.
    const proc = launch('WebKitWebDriver', ['--port=0', '--host=127.0.0.1'], {
      env: { ...process.env, ...env },
    });
    const port = await waitFor('WebKitWebDriver to listen', () => {
      if (proc.child.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${proc.stderr}`);
      return listeningPorts(proc.child.pid)[0];
    });
    const driver = new Driver(port, proc);
    await waitFor('WebKitWebDriver', async () => (await driver.request('GET', '/status')).value?.ready);
    return driver;
  }

  constructor(port, proc) {
    this.base = `http://127.0.0.1:${port}`;
    this.proc = proc;
    this.session = null;
  }

  async request(method, route, body) {
    const response = await fetch(this.base + route, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await response.json();
    if (!response.ok) {
      const v = json.value || {};
      throw new Error(`${method} ${route}: ${v.error}: ${v.message}`);
    }
    return json;
  }

  async cmd(method, route, body) {
    return (await this.request(method, `/session/${this.session}${route}`, body)).value;
  }

  // Starts the program with `args` and connects to its one window.
  async open(binary, args) {
    const { value } = await this.request('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary, args },
        },
      },
    });
    this.session = value.sessionId;
    return value;
  }

  // The program's process: the driver's child.
  appPid() {
    const kids = childrenOf(this.proc.child.pid);
    return kids.length === 1 ? kids[0] : undefined;
  }

  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  // `script` gets a callback as its last argument.
  executeAsync(script, args = []) {
    return this.cmd('POST', '/execute/async', { script, args });
  }

  // Awaits a call of the page's own bridge and gives back how it settled.
  invoke(command, args) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.vemo.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value }),
         (error) => done({ ok: false, error, type: typeof error }));`,
      [command, args],
    );
  }

  async find(css) {
    const value = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return Object.values(value)[0];
  }

  async text(css) {
    return this.cmd('GET', `/element/${await this.find(css)}/text`);
  }

  // The element's text as the page set it (no styling applied).
  content(css) {
    return this.execute('const e = document.querySelector(arguments[0]); return e ? e.textContent : null', [css]);
  }

  async click(css) {
    return this.cmd('POST', `/element/${await this.find(css)}/click`, {});
  }

  async type(css, text) {
    return this.cmd('POST', `/element/${await this.find(css)}/value`, { text });
  }

  async clear(css) {
    return this.cmd('POST', `/element/${await this.find(css)}/clear`, {});
  }

  // Presses a key with Control held, on whatever has the focus.
  async ctrlKey(key) {
    return this.cmd('POST', '/actions', {
      actions: [{
        type: 'key',
        id: 'keyboard',
        actions: [
          { type: 'keyDown', value: '\uE009' },
          { type: 'keyDown', value: key },
          { type: 'keyUp', value: key },
          { type: 'keyUp', value: '\uE009' },
        ],
      }],
    });
  }

  async screenshot(file) {
    const data = await this.cmd('GET', '/screenshot');
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
  }

  async stop() {
    if (this.session) {
      try {
        await this.request('DELETE', `/session/${this.session}`);
      } catch {
        // the program may have ended already
      }
      this.session = null;
    }
    if (this.proc.child.exitCode === null) {
      this.proc.child.kill('SIGTERM');
      await this.proc.exited;
    }
  }
}

// The window's X title and size, through xdotool (the window manager-free X server has no active
// window, so the window is found by the program's process id).
export async function xWindow(display, pid) {
  const run = (args) => new Promise((resolve) => {
    const p = launch('xdotool', args, { env: { ...process.env, DISPLAY: display } });
    p.exited.then(({ code }) => resolve(code === 0 ? p.stdout.trim() : ''));
  });
  const ids = (await run(['search', '--onlyvisible', '--pid', String(pid)])).split('\n').filter(Boolean);
  if (ids.length === 0) return undefined;
  const id = ids[ids.length - 1];
  const title = await run(['getwindowname', id]);
  const geometry = await run(['getwindowgeometry', '--shell', id]);
  const size = Object.fromEntries(geometry.split('\n').map((l) => l.split('=')));
  return { id, title, width: Number(size.WIDTH), height: Number(size.HEIGHT) };
}

// The screen of an Xvfb started with `fbdir`, read straight from its memory-mapped file: far
// quicker than asking the X server for an image, so that even a frame shown for a few
// milliseconds is seen. `read(width, height)` gives the top-left area as { width, height, rgb }.
export function screenFile(fbdir) {
  const file = path.join(fbdir, 'Xvfb_screen0');
  const fd = fs.openSync(file, 'r');
  const header = Buffer.alloc(100);
  fs.readSync(fd, header, 0, 100, 0);
  const field = (i) => header.readUInt32BE(i * 4);
  const [headerSize, bitsPerPixel, bytesPerLine, byteOrder, redMask, ncolors] =
    [field(0), field(11), field(12), field(7), field(14), field(19)];
  if (bitsPerPixel !== 32 || byteOrder !== 0 || redMask !== 0xff0000) {
    throw new Error(`unexpected screen format: ${bitsPerPixel} bpp, byte order ${byteOrder}, red ${redMask}`);
  }
  const start = headerSize + ncolors * 12;
  return {
    read(width, height) {
      const raw = Buffer.alloc(bytesPerLine * height);
      fs.readSync(fd, raw, 0, raw.length, start);
      const rgb = Buffer.alloc(width * height * 3);
      for (let y = 0; y < height; y += 1) {
        for (let x = 0; x < width; x += 1) {
          const i = y * bytesPerLine + x * 4;
          const o = (y * width + x) * 3;
          rgb[o] = raw[i + 2];
          rgb[o + 1] = raw[i + 1];
          rgb[o + 2] = raw[i];
        }
      }
      return { width, height, rgb };
    },
    close() { fs.closeSync(fd); },
  };
}

// Resident memory of the one process `pid`, in KiB; 0 once it has ended.
export function ownResidentKiB(pid) {
  try {
    return Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
  } catch {
    return 0;
  }
}

// The web process that runs the page of the program `pid`, while there is one.
export function webProcessOf(pid) {
  return childrenOf(pid).find((p) => {
    try {
      return fs.readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('WebKitWebProces');
    } catch {
      return false;
    }
  });
}
