// The page at its edges in the real web view, where it differs from the Chromium of the page
// tests (prefixed CSS, fonts, form controls, scroll bars): text selection, the company line's
// height, and every window width from the 500 px minimum with the widest values drawn. Events
// reach the page through the shell's own delivery function, as the back end's do.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Driver, desktopEnv, freePort, guiBinary, startXvfb, tempHome, waitFor } from './support.mjs';
import { WHOLE, WIDEST, probeFit, widestEvents } from '../page/fit.mjs';

describe('the page at its edges', () => {
  let x;
  let driver;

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
    const port = await freePort();
    await driver.open(guiBinary, ['--remote', `ws://127.0.0.1:${port}/l2`]);
    await waitFor('the page', async () => (await driver.content('#status-text')) === 'Disconnected');
  });

  after(async () => {
    await driver?.stop();
    await x?.stop();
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
});
