import assert from 'node:assert/strict';
import { pageTests } from './suite.mjs';

const pageTest = pageTests('settings');

function dialog(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      open: !$('settings-overlay').classList.contains('hidden'),
      display: getComputedStyle($('settings-overlay')).display,
      remote: $('settings-remote').value,
      luld: $('settings-luld').value,
      apikey: $('settings-apikey').value,
      saveDisabled: $('settings-save').disabled,
    };
  });
}

const openedByGear = async (p) => {
  await p.page.locator('#settings-btn').click();
  await p.waitFor(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
};

pageTest('the gear opens the dialog filled from get_settings, focus on the key', {
  settings: { remote: 'wss://relay.example/ws', api_key: 'secret', luld_ws_url: 'wss://luld.example/' },
}, async (p) => {
  assert.deepEqual(await dialog(p), {
    open: false, display: 'none', remote: '', luld: '', apikey: '', saveDisabled: false,
  });
  await openedByGear(p);
  assert.deepEqual(await dialog(p), {
    open: true, display: 'flex', remote: 'wss://relay.example/ws', luld: 'wss://luld.example/',
    apikey: 'secret', saveDisabled: false,
  });
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'settings-apikey');
  assert.equal(await p.page.locator('#settings-apikey').getAttribute('type'), 'password');
  assert.deepEqual((await p.calls('get_settings')).map((c) => c.args), [undefined]);
});

pageTest('a rejected get_settings logs and still opens the dialog with the fields as they were', {
  answers: { get_settings: { reject: 'state not registered' } },
}, async (p) => {
  await p.page.evaluate(() => {
    document.getElementById('settings-remote').value = 'ws://typed-before';
  });
  await openedByGear(p);
  await p.waitForLog((log) => log.console.some((m) => m.type === 'error'), 'the console error');
  const d = await dialog(p);
  assert.equal(d.open, true);
  assert.equal(d.remote, 'ws://typed-before');
  assert.deepEqual(
    p.log.console.filter((m) => m.type === 'error').map((m) => m.text),
    ['get_settings failed: state not registered'],
  );
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'settings-apikey');
});

pageTest('Save sends trimmed URLs and the key exactly as typed, then closes', async (p) => {
  await openedByGear(p);
  await p.page.locator('#settings-remote').fill('  ws://127.0.0.1:9001/ws \t');
  await p.page.locator('#settings-luld').fill(' ws://127.0.0.1:9002/ ');
  await p.page.locator('#settings-apikey').fill('  key with blanks ');
  await p.page.locator('#settings-save').click();
  await p.waitFor(() => document.getElementById('settings-overlay').classList.contains('hidden'));
  assert.deepEqual((await p.calls('save_settings')).map((c) => c.args), [{
    remote: 'ws://127.0.0.1:9001/ws',
    apiKey: '  key with blanks ',
    luldWsUrl: 'ws://127.0.0.1:9002/',
  }]);
  assert.equal((await dialog(p)).saveDisabled, false);
  assert.deepEqual(p.log.dialogs, []);
});

pageTest('a rejected save shows the alert and keeps the dialog open as typed', {
  answers: { save_settings: { reject: 'Permission denied (os error 13)' } },
}, async (p) => {
  await openedByGear(p);
  await p.page.locator('#settings-remote').fill(' ws://edited ');
  await p.page.locator('#settings-save').click();
  await p.waitFor(() => window.__vemo.calls.some((c) => c.command === 'save_settings' && c.settled));
  await p.waitFor(() => !document.getElementById('settings-save').disabled);
  await p.waitForLog((log) => log.dialogs.length > 0, 'the alert');
  assert.deepEqual(p.log.dialogs, [
    { type: 'alert', message: 'Failed to save settings: Permission denied (os error 13)' },
  ]);
  const d = await dialog(p);
  assert.deepEqual([d.open, d.remote, d.saveDisabled], [true, ' ws://edited ', false]);
});

pageTest('Save is disabled while its call runs, so a second press sends nothing', {
  answers: { save_settings: 'defer' },
}, async (p) => {
  await openedByGear(p);
  await p.page.locator('#settings-save').click();
  await p.page.locator('#settings-save').click({ force: true });
  assert.equal((await p.calls('save_settings')).length, 1);
  assert.equal((await dialog(p)).saveDisabled, true);
  await p.settle('save_settings', { resolve: null });
  await p.waitFor(() => document.getElementById('settings-overlay').classList.contains('hidden'));
  assert.equal((await dialog(p)).saveDisabled, false);
  assert.equal((await p.calls('save_settings')).length, 1);
});

pageTest('the key toggle switches between hidden and shown', async (p) => {
  await openedByGear(p);
  const state = () => p.page.evaluate(() => [
    document.getElementById('settings-apikey').type,
    document.getElementById('apikey-toggle').title,
  ]);
  assert.deepEqual(await state(), ['password', 'Show/hide key']);
  await p.page.locator('#apikey-toggle').click();
  assert.deepEqual(await state(), ['text', 'Hide key']);
  await p.page.locator('#apikey-toggle').click();
  assert.deepEqual(await state(), ['password', 'Show key']);
});

pageTest('Cancel and a click on the backdrop close the dialog; a click in the box does not', async (p) => {
  await openedByGear(p);
  await p.page.locator('.modal-header').click();
  await p.page.locator('#settings-remote').click();
  assert.equal((await dialog(p)).open, true);
  await p.page.locator('#settings-cancel').click();
  assert.equal((await dialog(p)).open, false);

  await openedByGear(p);
  // Top left corner of the window: the backdrop itself.
  await p.page.mouse.click(5, 5);
  assert.equal((await dialog(p)).open, false);
  assert.deepEqual(await p.calls('save_settings'), []);
});

pageTest('while the dialog is open Tab and Shift+Tab cycle its own controls and nothing beneath takes the focus', async (p) => {
  await openedByGear(p);
  const active = () => p.page.evaluate(() => document.activeElement.id);
  const walk = async (key, presses) => {
    const ids = [];
    for (let i = 0; i < presses; i++) {
      await p.page.keyboard.press(key);
      ids.push(await active());
    }
    return ids;
  };
  // The ids that `presses` steps through `ring` visit after `start`.
  const round = (ring, start, presses) =>
    Array.from({ length: presses }, (_, i) => ring[(ring.indexOf(start) + i + 1) % ring.length]);
  const order = ['settings-remote', 'settings-luld', 'settings-apikey', 'apikey-toggle', 'settings-save', 'settings-cancel'];
  assert.deepEqual(await walk('Tab', 12), round(order, 'settings-apikey', 12));
  const last = await active();
  assert.deepEqual(await walk('Shift+Tab', 12), round([...order].reverse(), last, 12));

  // Not even asked for directly.
  const beneath = await p.page.evaluate(() => [...document.querySelectorAll('input, button, #book-container, #tas-scroll')]
    .filter((e) => !e.closest('#settings-overlay'))
    .filter((e) => { e.focus(); return document.activeElement === e; })
    .map((e) => e.id));
  assert.deepEqual(beneath, []);

  // A symbol typed after a Tab from the last control, then Enter: no session.
  await p.page.locator('#settings-cancel').focus();
  await p.page.keyboard.press('Tab');
  await p.page.keyboard.type('abat');
  await p.page.keyboard.press('Enter');
  assert.deepEqual(await p.calls('connect'), []);
  assert.equal(await p.page.locator('#symbol-input').inputValue(), '');
  // Entered by the wrap as by Tab itself, with its text selected: the typing replaced it.
  assert.equal(await p.page.locator('#settings-remote').inputValue(), 'abat');

  // Closed, the page beneath takes the focus again.
  await p.page.keyboard.press('Escape');
  await p.page.locator('#symbol-input').focus();
  assert.equal(await active(), 'symbol-input');
});
