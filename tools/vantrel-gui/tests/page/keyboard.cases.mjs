import assert from 'node:assert/strict';
import { pageTests } from './suite.mjs';
import { depthPayload, level } from './harness.mjs';

// The page clock stands still: only runFor moves it, so the debounce is checked to the
// millisecond without waiting for real time.
const pageTest = pageTests('keyboard', { clock: true });

async function blur(p) {
  await p.page.evaluate(() => document.activeElement?.blur());
}

async function depthShown(p) {
  return p.page.evaluate(() => [
    document.getElementById('depth-slider').value,
    document.getElementById('depth-value').textContent,
  ]);
}

pageTest('three depth keys within 300 ms send one set_depth with the final value', async (p) => {
  await blur(p);
  await p.emit('depth-update', depthPayload({
    bids: Array.from({ length: 30 }, (_, i) => level(10 - i / 100, [['NSDQ', 1]])),
  }));
  await p.page.keyboard.press('+');
  await p.page.clock.runFor(100);
  await p.page.keyboard.press('=');
  await p.page.clock.runFor(100);
  await p.page.keyboard.press('+');
  const lastPress = await p.page.evaluate(() => Date.now());
  assert.deepEqual(await depthShown(p), ['18', '18']);
  assert.equal(await p.page.evaluate(() => document.getElementById('book-body').rows.length), 18);

  await p.page.clock.runFor(299);
  assert.deepEqual(await p.calls('set_depth'), []);
  await p.page.clock.runFor(1);
  const sent = await p.calls('set_depth');
  assert.deepEqual(sent.map((c) => c.args), [{ depth: 18 }]);
  assert.equal(sent[0].time - lastPress, 300);

  await p.page.clock.runFor(2000);
  assert.equal((await p.calls('set_depth')).length, 1);
});

pageTest('the slider and the depth keys share one timer', async (p) => {
  await p.page.locator('#depth-slider').fill('20');
  await p.page.clock.runFor(200);
  await blur(p);
  await p.page.keyboard.press('-');
  await p.page.clock.runFor(299);
  assert.deepEqual(await p.calls('set_depth'), []);
  await p.page.clock.runFor(1);
  assert.deepEqual((await p.calls('set_depth')).map((c) => c.args), [{ depth: 19 }]);
  assert.deepEqual(await depthShown(p), ['19', '19']);
});

for (const [start, key] of [[50, '+'], [50, '='], [10, '-']]) {
  pageTest(`"${key}" at depth ${start} changes nothing and schedules nothing`, { state: { depth: start } }, async (p) => {
    await blur(p);
    await p.emit('depth-update', depthPayload({ bids: [level(1, [['A', 1]])] }));
    await p.page.evaluate(() => {
      window.__bookMutations = 0;
      new MutationObserver(() => { window.__bookMutations++; })
        .observe(document.getElementById('book-body'), { childList: true });
    });
    await p.page.keyboard.press(key);
    await p.page.clock.runFor(1000);
    assert.deepEqual(await depthShown(p), [String(start), String(start)]);
    assert.deepEqual(await p.calls('set_depth'), []);
    assert.equal(await p.page.evaluate(() => window.__bookMutations), 0, 'no redraw');
  });
}

pageTest('depth keys act with Ctrl held too', async (p) => {
  await blur(p);
  await p.page.keyboard.press('Control+=');
  await p.page.keyboard.press('Control+=');
  await p.page.keyboard.press('Control+-');
  await p.page.clock.runFor(300);
  assert.deepEqual(await depthShown(p), ['16', '16']);
  assert.deepEqual((await p.calls('set_depth')).map((c) => c.args), [{ depth: 16 }]);
});

pageTest('depth keys typed into the symbol field or a settings field are text there', async (p) => {
  await p.page.locator('#symbol-input').click();
  await p.page.keyboard.type('a+b=c-');
  assert.equal(await p.page.locator('#symbol-input').inputValue(), 'a+b=c-');

  await p.page.keyboard.press('Escape');
  await p.waitFor(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
  for (const id of ['settings-remote', 'settings-luld', 'settings-apikey']) {
    await p.page.locator('#' + id).fill('');
    await p.page.locator('#' + id).click();
    await p.page.keyboard.type('x-y=z+');
    assert.equal(await p.page.locator('#' + id).inputValue(), 'x-y=z+', id);
  }
  await p.page.clock.runFor(1000);
  assert.deepEqual(await depthShown(p), ['15', '15']);
  assert.deepEqual(await p.calls('set_depth'), []);

  // The dialog's buttons are not text fields: the keys step the depth there.
  await p.page.locator('#settings-save').focus();
  await p.page.keyboard.press('+');
  assert.deepEqual(await depthShown(p), ['16', '16']);
});

pageTest('Escape toggles the settings dialog from anywhere', async (p) => {
  const isOpen = () => p.page.evaluate(
    () => !document.getElementById('settings-overlay').classList.contains('hidden'));
  // The symbol field has the focus at load.
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'symbol-input');
  await p.page.keyboard.press('Escape');
  await p.waitFor(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
  assert.equal((await p.calls('get_settings')).length, 1);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'settings-apikey');
  await p.page.keyboard.press('Escape');
  assert.equal(await isOpen(), false);
  await blur(p);
  await p.page.keyboard.press('Escape');
  await p.waitFor(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
  assert.equal((await p.calls('get_settings')).length, 2);
});

pageTest('Ctrl+, opens the dialog and, when open, fetches the settings again over unsaved edits', async (p) => {
  await p.page.keyboard.press('Control+,');
  await p.waitFor(() => document.getElementById('settings-remote').value === 'ws://127.0.0.1:8765/ws');
  await p.page.locator('#settings-remote').fill('ws://edited');
  await p.page.evaluate(() => {
    window.__vemo.answers.get_settings = {
      resolve: { remote: 'ws://fresh', api_key: 'k2', luld_ws_url: 'ws://luld2' },
    };
  });
  await p.page.keyboard.press('Control+,');
  await p.waitFor(() => document.getElementById('settings-remote').value === 'ws://fresh');
  assert.equal(await p.page.locator('#settings-apikey').inputValue(), 'k2');
  assert.equal(await p.page.locator('#settings-luld').inputValue(), 'ws://luld2');
  assert.equal((await p.calls('get_settings')).length, 2);
  assert.equal(
    await p.page.evaluate(() => document.getElementById('settings-overlay').classList.contains('hidden')),
    false,
  );
});

pageTest('Ctrl+W closes the window from anywhere, the text fields included', async (p) => {
  await p.page.evaluate(() => {
    window.__prevented = [];
    window.addEventListener('keydown', (e) => {
      if (e.key === 'w') window.__prevented.push(e.defaultPrevented);
    });
  });
  const places = ['symbol-input', null, 'settings-remote', 'settings-apikey', 'depth-slider'];
  for (const [i, id] of places.entries()) {
    // The dialog opened as a user opens it, so that the page beneath is shut off as in use.
    const open = await p.page.evaluate(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
    if (open !== Boolean(id && id.startsWith('settings-'))) {
      await p.page.keyboard.press('Escape');
      await p.waitFor((o) => document.getElementById('settings-overlay').classList.contains('hidden') === o, open);
    }
    if (id) await p.page.locator('#' + id).focus();
    else await blur(p);
    await p.page.keyboard.press('Control+w');
    assert.equal((await p.calls('close_window')).length, i + 1, `from ${id ?? 'the page'}`);
  }
  assert.deepEqual(await p.page.evaluate(() => window.__prevented), places.map(() => true));
  // Plain "w" is just a letter.
  await p.page.locator('#symbol-input').focus();
  await p.page.keyboard.press('w');
  assert.equal((await p.calls('close_window')).length, places.length);
  assert.deepEqual((await p.calls('close_window')).map((c) => c.args), places.map(() => undefined));
});

pageTest('Enter in the symbol field connects with the trimmed, upper-cased symbol', async (p) => {
  await p.page.locator('#symbol-input').fill('  abat ');
  await p.page.keyboard.press('Enter');
  await p.waitFor(() => window.__vemo.calls.some((c) => c.command === 'connect'));
  assert.deepEqual((await p.calls('connect')).map((c) => c.args), [{ symbol: 'ABAT', depth: 15 }]);
  assert.equal(await p.page.locator('#symbol-input').inputValue(), 'ABAT');
  // Enter elsewhere does not connect.
  await blur(p);
  await p.page.keyboard.press('Enter');
  assert.equal((await p.calls('connect')).length, 1);
});
