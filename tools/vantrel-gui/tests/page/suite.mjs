// The browser tests share one Chromium: starting one costs seconds of CPU, a fresh navigation of
// the page a fraction of that. Each host (with or without the page clock) keeps one page that
// every test of its kind navigates afresh, so tests run one after the other.

import { test, after } from 'node:test';
import { launchBrowser, createHost } from './harness.mjs';

let browser = null;
const hosts = new Map();

function host(clock) {
  if (!hosts.has(clock)) {
    browser ??= launchBrowser();
    hosts.set(clock, browser.then((b) => createHost(b, { clock })));
  }
  return hosts.get(clock);
}

after(async () => {
  for (const h of hosts.values()) await (await h).close();
  if (browser) await (await browser).close();
});

// Returns the test function of one group: `pageTest(name, [options], body)` opens the page with
// the options (see `open` in harness.mjs), runs the body with the page handle, and fails on any
// uncaught error in the page.
export function pageTests(group, { clock = false } = {}) {
  return (name, options, body) => {
    if (typeof options === 'function') {
      body = options;
      options = {};
    }
    test(`${group}: ${name}`, { timeout: 60_000 }, async () => {
      const p = await (await host(clock)).open(options);
      await body(p);
      if (p.log.pageErrors.length) {
        throw new Error('uncaught page errors: ' + p.log.pageErrors.join('; '));
      }
    });
  };
}
