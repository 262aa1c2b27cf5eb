// The page at its edges in the real web view, where it differs from the Chromium of the page
// tests (prefixed CSS, fonts, form controls, scroll bars): text selection, the company line's
// height, and every window width from the 500 px minimum with the widest values drawn. Events
// reach the page through the shell's own delivery function, as the back end's do.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  Driver, closedPort, desktopEnv, guiBinary, screenFile, startXvfb, tempHome, waitFor,
} from './support.mjs';
import { WHOLE, WIDEST, probeFit, widestEvents } from '../page/fit.mjs';

describe('the page at its edges', () => {
  let x;
  let driver;
  let nobody;

  const deliver = (events) => driver.execute('window.__vemo_deliver(arguments[0])', [events.flat()]);

  const resize = async (width, height) => {
    await driver.cmd('POST', '/window/rect', { width, height });
    await waitFor(`a ${width}x${height} view`, async () => {
      const [w, h] = await driver.execute('return [innerWidth, innerHeight]');
      return w === width && h === height;
    });
  };

  const keys = (...values) => driver.cmd('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: values.map(([type, value]) => ({ type, value })) }],
  });
  const press = (key) => keys(['keyDown', key], ['keyUp', key]);
  const ctrl = (key) => keys(['keyDown', '\uE009'], ['keyDown', key], ['keyUp', key], ['keyUp', '\uE009']);

  before(async () => {
    x = await startXvfb();
    driver = await Driver.start({ ...desktopEnv(x.display, tempHome()), VEMO_AUTOMATION: '1', NO_COLOR: '1' });
    // No relay: nothing but the test draws on the page.
    nobody = await closedPort();
    await driver.open(guiBinary, ['--remote', `ws://127.0.0.1:${nobody.port}/l2`]);
    await waitFor('the page', async () => (await driver.content('#status-text')) === 'Disconnected');
  });

  after(async () => {
    await driver?.stop();
    await x?.stop();
    await nobody?.release();
  });

  test('page text cannot be selected; the text fields stay editable and selectable', async () => {
    const styles = await driver.execute(`
      const of = (id) => getComputedStyle(id ? document.getElementById(id) : document.body).webkitUserSelect;
      return [null, 'status-text', 'stats-bar', 'settings-remote', 'settings-luld', 'settings-apikey',
        'symbol-input'].map(of);`);
    assert.deepEqual(styles, ['none', 'none', 'none', 'text', 'text', 'text', 'text']);

    await deliver(widestEvents());
    await driver.click('#book-side');
    await ctrl('a');
    assert.equal(await driver.execute('return getSelection().toString()'), '');

    await driver.click('#symbol-input');
    await driver.type('#symbol-input', 'abc');
    await ctrl('a');
    assert.deepEqual(await driver.execute(`
      const f = document.getElementById('symbol-input');
      return [f.value, f.selectionStart, f.selectionEnd];`), ['abc', 0, 3]);
    await driver.type('#symbol-input', 'msft');
    assert.equal(await driver.execute('return document.getElementById("symbol-input").value'), 'msft');
    await driver.clear('#symbol-input');
  });

  test('the company line is as tall empty as with text', async () => {
    const height = () => driver.execute('return document.getElementById("company-info").getBoundingClientRect().height');
    await deliver([['company-info', { long_name: '', industry: '', category: '' }]]);
    const empty = await height();
    await deliver([['company-info', WIDEST.company]]);
    const full = await height();
    assert.ok(full > 12, `one line of text: ${full}`);
    assert.equal(empty, full);
  });

  test('from 500 px up every control is reachable and no value is cut', async () => {
    await deliver(widestEvents());
    const sizes = [[500, 300], [520, 300], [550, 320], [580, 300], [599, 300], [600, 300], [630, 300],
      [659, 340], [660, 340], [700, 300], [749, 450], [750, 450], [760, 450], [1024, 600]];
    for (const [width, height] of sizes) {
      await resize(width, height);
      const problems = await driver.executeAsync(
        `const done = arguments[arguments.length - 1];
         (${probeFit.toString()})(arguments[0]).then(done, (e) => done([String(e)]));`,
        [WHOLE]);
      assert.deepEqual(problems, [], `${width}x${height}`);
    }
  });

  test('Tab through the toolbar at the minimum size reaches the gear without moving the page', async () => {
    await resize(500, 300);
    await driver.click('#symbol-input');
    for (let i = 0; i < 12; i++) {
      if (await driver.execute('return document.activeElement.id') === 'settings-btn') break;
      await press('\uE004');
    }
    const seen = await driver.execute(`
      const gear = document.getElementById('settings-btn').getBoundingClientRect();
      return {
        focus: document.activeElement.id,
        scroll: [scrollX, scrollY, document.documentElement.scrollLeft, document.body.scrollLeft],
        gearInside: gear.left >= 0 && gear.right <= innerWidth,
      };`);
    assert.deepEqual(seen, { focus: 'settings-btn', scroll: [0, 0, 0, 0], gearInside: true });
    // And the gear works from there.
    await press('\uE007');
    await waitFor('the dialog', () => driver.execute(
      'return !document.getElementById("settings-overlay").classList.contains("hidden")'));
    await press('\uE00C');
  });

  test('a LULD band too long for the book side keeps its one line, its values ending in an ellipsis', async () => {
    await resize(760, 450);
    await deliver(widestEvents());
    const band = () => driver.execute(`
      const bar = document.getElementById('luld-bar').getBoundingClientRect();
      const side = document.getElementById('book-side').getBoundingClientRect();
      return {
        height: bar.height,
        inside: bar.left >= side.left - 0.5 && bar.right <= side.right + 0.5,
        values: ['luld-up', 'luld-down'].map((id) => {
          const e = document.getElementById(id);
          const cs = getComputedStyle(e);
          return [e.scrollWidth > e.clientWidth, cs.textOverflow, cs.overflowX];
        }),
      };`);
    const usual = await band();
    assert.deepEqual(usual.values, [[false, 'ellipsis', 'hidden'], [false, 'ellipsis', 'hidden']]);
    await deliver([['luld-update', { symbol: 'GOOGL', limit_up: 1e300, limit_down: -1e300, indicator: null }]]);
    assert.deepEqual(await band(), { ...usual, values: [[true, 'ellipsis', 'hidden'], [true, 'ellipsis', 'hidden']] });
  });

  // Values far beyond any real market's, at the minimum width: each bar keeps its one line, its
  // height and its place, a value that cannot be shown whole ends in an ellipsis inside its bar,
  // and the others stay whole.
  test('top of book, volume bar and footer keep one line at 500 px, cutting only a value too long to show', async () => {
    await resize(500, 300);
    await deliver(widestEvents());
    const look = () => driver.execute(`
      const rect = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
      const bars = {};
      const cut = [];
      const wrong = [];
      for (const bar of ['tob-area', 'volume-bar', 'footer']) {
        const b = document.getElementById(bar);
        bars[bar] = rect(b);
        const inner = b.getBoundingClientRect();
        for (const e of b.querySelectorAll('[id]')) {
          const r = e.getBoundingClientRect();
          const cs = getComputedStyle(e);
          if (r.left < inner.left - 0.5 || r.right > inner.right + 0.5) wrong.push(e.id + ' runs out of its bar');
          if (e.getClientRects().length !== 1) wrong.push(e.id + ' takes more than one line');
          if (e.scrollWidth > e.clientWidth) {
            cut.push(e.id);
            if (cs.textOverflow !== 'ellipsis' || cs.overflowX === 'visible') wrong.push(e.id + ' is cut without an ellipsis');
          }
        }
      }
      return { bars, cut, wrong };`);
    const usual = await look();
    assert.deepEqual([usual.cut, usual.wrong], [[], []]);

    const depth = WIDEST.depth;
    const cases = [
      { what: 'a bid of 98765432.10 and a volume of 1e300',
        change: { best_bid: 98765432.10, best_ask: 98765432.20, spread: 0.1, total_volume: 1e300 },
        cut: ['tob-bid', 'tob-ask', 'stat-vol'] },
      { what: 'a spread of 1e300',
        change: { best_bid: 1, best_ask: 1e300, spread: 1e300, vwap: 1e300 },
        cut: ['tob-spread', 'tob-ask', 'stat-vwap', 'spread-display'] },
    ];
    for (const { what, change, cut } of cases) {
      await deliver([['depth-update', { ...depth, ...change }]]);
      const seen = await look();
      assert.deepEqual(seen, { bars: usual.bars, cut, wrong: [] }, what);
      await deliver([['depth-update', depth]]);
    }
  });

  test('the open settings dialog keeps the focus: Tab and Shift+Tab cycle its controls, nothing beneath takes it', async () => {
    await resize(760, 450);
    const isOpen = () => driver.execute('return !document.getElementById("settings-overlay").classList.contains("hidden")');
    const active = () => driver.execute('return document.activeElement.id');
    const shiftTab = () => keys(['keyDown', '\uE008'], ['keyDown', '\uE004'], ['keyUp', '\uE004'], ['keyUp', '\uE008']);
    const walk = async (step, presses) => {
      const ids = [];
      for (let i = 0; i < presses; i++) {
        await step();
        ids.push(await active());
      }
      return ids;
    };
    const round = (ring, start, presses) =>
      Array.from({ length: presses }, (_, i) => ring[(ring.indexOf(start) + i + 1) % ring.length]);
    const order = ['settings-remote', 'settings-luld', 'settings-apikey', 'apikey-toggle', 'settings-save', 'settings-cancel'];

    await driver.click('#settings-btn');
    await waitFor('the dialog', isOpen);
    assert.equal(await active(), 'settings-apikey');
    assert.deepEqual(await walk(() => press('\uE004'), 8), round(order, 'settings-apikey', 8));
    const last = await active();
    assert.deepEqual(await walk(shiftTab, 8), round([...order].reverse(), last, 8));

    // Nothing beneath takes the focus, not even when asked directly.
    assert.deepEqual(await driver.execute(`
      return [...document.querySelectorAll('input, button, #book-container, #tas-scroll')]
        .filter((e) => !e.closest('#settings-overlay'))
        .filter((e) => { e.focus(); return document.activeElement === e; })
        .map((e) => e.id);`), []);

    // As a user met it: Tab from Cancel, a symbol, Enter. The keys land in the dialog.
    const status = await driver.content('#status-text');
    await driver.execute('document.getElementById("settings-cancel").focus()');
    await press('\uE004');
    await keys(...[...'abat'].flatMap((c) => [['keyDown', c], ['keyUp', c]]), ['keyDown', '\uE007'], ['keyUp', '\uE007']);
    assert.deepEqual(await driver.execute(`
      const $ = (id) => document.getElementById(id);
      return [document.activeElement.id, $('symbol-input').value, $('status-text').textContent, $('settings-remote').value.endsWith('abat')];`),
    ['settings-remote', '', status, true]);
    assert.equal(await isOpen(), true);

    // The page's keys still act: a depth key from a dialog button, Escape, Ctrl+",".
    await driver.execute('document.getElementById("settings-save").focus()');
    await press('+');
    assert.equal(await driver.content('#depth-value'), '16');
    await press('-');
    assert.equal(await driver.content('#depth-value'), '15');
    await press('\uE00C');
    assert.equal(await isOpen(), false);
    await ctrl(',');
    await waitFor('the dialog again', isOpen);
    assert.equal(await active(), 'settings-apikey');
    await press('\uE00C');
    assert.equal(await isOpen(), false);
    // Closed, the page beneath takes the focus again.
    await driver.click('#symbol-input');
    assert.equal(await active(), 'symbol-input');
  });
});

// The open settings dialog over a full book and tape while data flows, on the screen itself: WebKit
// paints overlay scroll bars after everything else, and with the software renderer they came out
// over the backdrop and across the dialog. Both of WebKit's renderers.
describe('the settings dialog covers the scroll bars beneath it', () => {
  for (const renderer of [{}, { WEBKIT_DISABLE_DMABUF_RENDERER: '1' }]) {
    const which = renderer.WEBKIT_DISABLE_DMABUF_RENDERER ? 'software renderer' : 'default renderer';
    test(which, async () => {
      const fbdir = fs.mkdtempSync(path.join(os.tmpdir(), 'vemo-fb-'));
      const x = await startXvfb({ fbdir });
      const screen = screenFile(fbdir);
      const driver = await Driver.start({
        ...desktopEnv(x.display, tempHome()), VEMO_AUTOMATION: '1', NO_COLOR: '1', ...renderer,
      });
      const nobody = await closedPort();
      try {
        await driver.open(guiBinary, ['--remote', `ws://127.0.0.1:${nobody.port}/l2`]);
        await waitFor('the page', async () => (await driver.content('#status-text')) === 'Disconnected');
        const trades = Array.from({ length: 200 }, (_, i) => ['trade-update', { time: '09:30:00', price: 10 + (i % 3), size: 100, exchange: 'NSDQ' }]);
        await driver.execute('window.__vemo_deliver(arguments[0])', [[...widestEvents(), ...trades].flat()]);

        // Scrolled part way, so that each bar's thumb stands where the dialog or its backdrop covers it.
        const scrolls = () => driver.execute(`
          return ['book-container', 'tas-scroll'].map((id) => document.getElementById(id).scrollTop)`);
        await driver.execute(`
          for (const id of ['book-container', 'tas-scroll']) {
            const e = document.getElementById(id);
            e.scrollTop = Math.round((e.scrollHeight - e.clientHeight) * 0.45);
          }`);
        const before = await scrolls();
        await driver.click('#settings-btn');
        await waitFor('the dialog', () => driver.execute(
          'return !document.getElementById("settings-overlay").classList.contains("hidden")'));
        // Trades and pictures keep coming, as they do in use: fourteen batches, 50 ms apart.
        await driver.execute(`
          let i = 0;
          window.__flow = setInterval(() => {
            i += 1;
            window.__batches = i;
            const batch = [];
            for (let k = 0; k < 5; k++) batch.push('trade-update', { time: '09:30:01', price: 10 + ((i + k) % 3), size: 100 + i, exchange: 'NSDQ' });
            if (i % 2 === 0) batch.push('depth-update', { ...arguments[0], update_count: i });
            window.__vemo_deliver(batch);
          }, 50);`, [WIDEST.depth]);
        await waitFor('the batches', () => driver.execute('return window.__batches >= 14'));
        const boxes = await driver.execute(`
          const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom].map(Math.round); };
          return {
            dialog: box(document.querySelector('#settings-overlay .modal-dialog')),
            strips: ['book-container', 'tas-scroll'].map((id) => box(document.getElementById(id))),
          };`);
        const shot = screen.read(800, 600);
        await driver.execute('clearInterval(window.__flow)');

        // Beneath the backdrop everything is dimmed to 35 %; the dialog draws nothing light grey
        // where the book's bar would cross it. A bar painted on top breaks one or the other.
        const [dl, dt, dr, db] = boxes.dialog;
        const bright = [];
        for (const [left, top, right, bottom] of boxes.strips) {
          for (let y = top; y < bottom; y += 1) {
            for (let xx = right - 14; xx < right; xx += 1) {
              const o = (y * shot.width + xx) * 3;
              const [r, g, b] = [shot.rgb[o], shot.rgb[o + 1], shot.rgb[o + 2]];
              const inDialog = xx >= dl && xx < dr && y >= dt && y < db;
              if (inDialog ? Math.min(r, g, b) > 100 : Math.max(r, g, b) > 100) bright.push([xx, y, r, g, b]);
            }
          }
        }
        assert.deepEqual(bright.slice(0, 5), [], `${bright.length} bright pixels in the scroll bars' strips`);

        await driver.click('#settings-cancel');
        assert.deepEqual(await scrolls(), before);
      } finally {
        screen.close();
        await driver.stop();
        await x.stop();
        await nobody.release();
        fs.rmSync(fbdir, { recursive: true, force: true });
      }
    });
  }
});
