// Test harness for the page: Debian's Chromium through playwright-core, the three real assets
// served from a fake origin under the shell's content-security policy, and a recording double
// of the shell's `window.vemo` bridge.

import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

export const ORIGIN = 'https://vemo.test';
export const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline';";
export const TIMEOUT = 20_000;

const SRC = new URL('../../src/', import.meta.url);

function loadAssets() {
  const types = {
    '/index.html': 'text/html; charset=utf-8',
    '/main.js': 'text/javascript; charset=utf-8',
    '/styles.css': 'text/css; charset=utf-8',
  };
  const assets = new Map();
  for (const [path, type] of Object.entries(types)) {
    assets.set(path, { type, body: readFileSync(new URL('.' + path, SRC)) });
  }
  return assets;
}

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Each launch gets a fresh temporary profile from playwright-core.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.VEMO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    timeout: 60_000,
  });
}

export const DEFAULT_STATE = {
  symbol: null,
  connected: false,
  depth: 15,
  ibkr_rows: 10,
  company_info: null,
  stats_visible: true,
  always_on_top: false,
  relay_connected: false,
};

export const DEFAULT_SETTINGS = {
  remote: 'ws://127.0.0.1:8765/ws',
  api_key: '',
  luld_ws_url: 'ws://127.0.0.1:8766/luld',
};

// Runs in the page before any of its scripts, with its configuration from the query string.
// An answer is {resolve: value}, {reject: text} or "defer" (the test settles it later with
// __vemo.settle).
function installBridgeDouble({ origin }) {
  if (location.origin !== origin) return;
  const config = JSON.parse(new URLSearchParams(location.search).get('double') || '{}');
  const handlers = new Map();
  const calls = [];
  const deferred = new Map();
  const answers = Object.assign(
    {
      get_state: { resolve: config.state },
      get_settings: { resolve: config.settings },
    },
    config.answers,
  );
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  window.__vemo = {
    calls,
    answers,
    listeners: () => Object.fromEntries([...handlers].map(([k, v]) => [k, v.length])),
    emit(event, payload) {
      const list = handlers.get(event) || [];
      for (const handler of list) handler({ event, id: 0, payload: copy(payload) });
      return list.length;
    },
    settle(command, outcome) {
      const queue = deferred.get(command) || [];
      const next = queue.shift();
      if (!next) throw new Error('no deferred call of ' + command);
      if ('reject' in outcome) next.reject(outcome.reject);
      else next.resolve(copy(outcome.resolve ?? null));
    },
  };

  window.vemo = {
    invoke(command, args) {
      const record = { command, args: copy(args), time: Date.now(), settled: false };
      calls.push(record);
      const answer = Object.prototype.hasOwnProperty.call(answers, command)
        ? answers[command]
        : { resolve: null };
      let promise;
      if (answer === 'defer') {
        promise = new Promise((resolve, reject) => {
          if (!deferred.has(command)) deferred.set(command, []);
          deferred.get(command).push({ resolve, reject });
        });
      } else if ('reject' in answer) {
        promise = Promise.reject(answer.reject);
      } else {
        promise = Promise.resolve(copy(answer.resolve ?? null));
      }
      // Attached after the caller's own await, so `settled` means the caller has resumed.
      queueMicrotask(() => {
        promise.then(
          () => { record.settled = true; },
          () => { record.settled = true; },
        );
      });
      return promise;
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push(handler);
      return Promise.resolve(() => {});
    },
  };

  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
}

// One browser page, navigated afresh for every test: a new page costs Chromium about half a
// second, a navigation a few tens of milliseconds. The double's configuration travels in the
// query string, which the page itself never reads.
export async function createHost(browser, { clock = false } = {}) {
  const assets = loadAssets();
  const context = await browser.newContext({ viewport: { width: 760, height: 450 } });
  context.setDefaultTimeout(TIMEOUT);
  const page = await context.newPage();
  let log = null;

  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    log?.requests.push(url.href);
    const asset = url.origin === ORIGIN ? assets.get(url.pathname) : undefined;
    if (!asset) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({
      status: 200,
      headers: { 'Content-Type': asset.type, 'Content-Security-Policy': CSP },
      body: asset.body,
    });
  });
  page.on('console', (m) => log?.console.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => log?.pageErrors.push(String(e)));
  page.on('dialog', (d) => {
    log?.dialogs.push({ type: d.type(), message: d.message() });
    d.dismiss().catch(() => {});
  });
  await page.addInitScript(installBridgeDouble, { origin: ORIGIN });

  let clockHour = 0;
  if (clock) {
    await page.clock.install({ time: new Date('2026-01-05T00:00:00Z') });
  }

  // Options: state (get_state answer), settings (get_settings answer), answers (per command),
  // viewport. Returns once init has run, unless get_state is deferred.
  async function open(options = {}) {
    log = { requests: [], console: [], dialogs: [], pageErrors: [] };
    await page.setViewportSize(options.viewport ?? { width: 760, height: 450 });
    const config = {
      state: { ...DEFAULT_STATE, ...(options.state ?? {}) },
      settings: { ...DEFAULT_SETTINGS, ...(options.settings ?? {}) },
      answers: options.answers ?? {},
    };
    const query = new URLSearchParams({ double: JSON.stringify(config) });
    await page.goto(ORIGIN + '/index.html?' + query);
    if (clock) {
      // Stop the clock so that only the test moves it; each test pauses an hour later.
      clockHour += 1;
      await page.clock.pauseAt(new Date(Date.UTC(2026, 0, 5, clockHour)));
    }
    if (options.answers?.get_state !== 'defer') {
      await page.waitForFunction(
        () => window.__vemo.calls.some((c) => c.command === 'get_state' && c.settled),
        null,
        { timeout: TIMEOUT, polling: 20 },
      );
    }
    return handle(page, log);
  }

  return { open, close: () => context.close() };
}

function handle(page, log) {
  return {
    page,
    log,
    emit: (event, payload) => page.evaluate(([e, p]) => window.__vemo.emit(e, p), [event, payload]),
    settle: (command, outcome) =>
      page.evaluate(([c, o]) => window.__vemo.settle(c, o), [command, outcome]),
    calls: (command) =>
      page.evaluate(
        (c) => window.__vemo.calls.filter((r) => c === undefined || r.command === c),
        command,
      ),
    text: (id) => page.evaluate((i) => document.getElementById(i).textContent, id),
    className: (id) => page.evaluate((i) => document.getElementById(i).className, id),
    waitFor: (fn, arg) => page.waitForFunction(fn, arg, { timeout: TIMEOUT, polling: 20 }),
    // Console lines and dialogs reach the test as events of their own: poll the log for them.
    async waitForLog(predicate, what) {
      const end = Date.now() + TIMEOUT;
      while (!predicate(log)) {
        if (Date.now() > end) throw new Error('timed out waiting for ' + what);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    },
  };
}

// Payload builders in the back end's JSON shape.
export function level(price, exchanges) {
  const total = exchanges.reduce((sum, [, size]) => sum + size, 0);
  return { price, total_size: total, exchanges };
}

export function depthPayload(overrides = {}) {
  return {
    bids: [],
    asks: [],
    spread: null,
    best_bid: null,
    best_ask: null,
    update_count: 0,
    pressure: 1.0,
    pressure_z: null,
    cumulative_delta: 0.0,
    upticks: 0,
    downticks: 0,
    total_volume: 0.0,
    vwap: 0.0,
    ...overrides,
  };
}

// The page draws the trades it holds together with the next book picture or at most 50 ms after
// the first of them. This waits past that on the page's own timers (which fire in order of their
// due times), so the tape then shows every trade emitted before the call.
export function tapeSettled(page) {
  return page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 60)));
}

export function trade(price, overrides = {}) {
  return { time: '09:30:00', price, size: 100, exchange: 'NSDQ', ...overrides };
}
