// Every new session starts with a clean page, in the real window with trades flowing: quick symbol
// switches, a refused connect, a save that moves to another relay and one to a relay that is not
// there. The relays name themselves and the symbol in every message, so the page shows whose data
// it holds.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';

import { Driver, closedPort, desktopEnv, guiBinary, startXvfb, tempHome, waitFor } from './support.mjs';
import { startTaggedRelay } from './tagged_relay.mjs';

describe('a new session starts with a clean page', () => {
  let x;
  let driver;
  let relay1;
  let relay2;
  let nobody;

  // In the page: after every change of the tape, the rows must all come from one session. The
  // oldest row drawn first after each session's start is the first trade the page was given in
  // that session, unless a burst pushed it off the tape before it was drawn: each such row is
  // recorded with its trade number and whether it was that first trade.
  const watchTape = () => driver.execute(`
    const body = document.getElementById('tas-body');
    const w = window.__tape = { firstPending: false, firstTime: undefined, firsts: [], mixed: [] };
    window.vemo.listen('connection-status', (e) => {
      if (e.payload.connected) {
        w.firstPending = true;
        w.firstTime = null;
      }
    });
    window.vemo.listen('trade-update', (e) => { if (w.firstTime === null) w.firstTime = e.payload.time; });
    new MutationObserver(() => {
      const rows = [...body.rows];
      if (rows.length === 0) return;
      const names = new Set(rows.map((r) => r.cells[3].textContent));
      if (names.size > 1) w.mixed.push([...names]);
      if (w.firstPending) {
        w.firstPending = false;
        const oldest = rows[rows.length - 1];
        const time = oldest.cells[0].textContent;
        w.firsts.push([oldest.cells[3].textContent, oldest.className, Number(time), time === w.firstTime]);
      }
    }).observe(body, { childList: true });`);
  const tape = () => driver.execute('return window.__tape');

  // Whether a session's oldest row has its right class: flat for the session's first trade, else
  // against the trade before it, by the relay's price steps (up four times, then back down).
  const rightClass = ([name, cls, number, first]) => {
    const step = (number - 1) % 5 === 0 ? 'tas-down' : 'tas-up';
    return [name, cls === (first ? 'tas-flat' : step)];
  };

  // What the page shows of the session: the tape's and the book's exchanges, the company line.
  const shown = () => driver.execute(`
    const $ = (id) => document.getElementById(id);
    return {
      tape: [...new Set([...$('tas-body').rows].map((r) => r.cells[3].textContent))],
      book: [...new Set([...$('book-body').rows].map((r) => r.cells[1].textContent).filter(Boolean))],
      company: $('company-info').textContent,
      volume: $('stat-vol').textContent,
      bid: $('tob-bid').textContent,
    }`);
  const showsOnly = (name) => async () => {
    const s = await shown();
    return s.tape.length === 1 && s.tape[0] === name && s.book.length === 1 && s.book[0] === name;
  };

  const connect = async (symbol) => {
    await driver.clear('#symbol-input');
    await driver.type('#symbol-input', `${symbol}\uE007`);
  };

  const save = async (remote) => {
    await driver.click('#settings-btn');
    await waitFor('the settings', async () => (await driver.execute(
      'return document.getElementById("settings-remote").value')) !== '');
    await driver.clear('#settings-remote');
    await driver.type('#settings-remote', remote);
    await driver.click('#settings-save');
    await waitFor('the dialog to close', () => driver.execute(
      'return document.getElementById("settings-overlay").classList.contains("hidden")'));
  };

  before(async () => {
    x = await startXvfb();
    relay1 = await startTaggedRelay('R1');
    relay2 = await startTaggedRelay('R2');
    driver = await Driver.start({ ...desktopEnv(x.display, tempHome()), VEMO_AUTOMATION: '1', NO_COLOR: '1' });
    await driver.open(guiBinary, ['--remote', relay1.url]);
    await waitFor('the page', async () => (await driver.content('#status-text')) === 'Disconnected');
    await watchTape();
  });

  after(async () => {
    await driver?.stop();
    await relay1?.close();
    await relay2?.close();
    await nobody?.release();
    await x?.stop();
  });

  const symbols = ['AAA', 'BBB', 'CCC', 'DDD', 'EEE', 'GGG', 'HHH', 'III', 'JJJ', 'KKK', 'FFF'];

  test('quick symbol switches while trades flow leave only the new symbol\'s trades', async () => {
    for (const symbol of symbols) {
      await connect(symbol);
      // The next switch as soon as this session's trades show.
      await waitFor(`${symbol}'s trades`, async () => (await shown()).tape.includes(`R1:${symbol}`));
    }
    await waitFor('the last symbol alone', showsOnly('R1:FFF'));
    assert.equal((await shown()).company, 'R1 FFF');
    const t = await tape();
    assert.deepEqual(t.mixed, []);
    assert.deepEqual(t.firsts.map(rightClass), symbols.map((s) => [`R1:${s}`, true]));
  });

  test('a connect the back end refuses leaves the running session\'s page as it is', async () => {
    // U+0085 is white space to the back end's trim, not to the page's.
    await driver.execute(`document.getElementById('symbol-input').value = '\\u0085'`);
    await driver.type('#symbol-input', '\uE007');
    await waitFor('the refusal', async () => (await driver.content('#status-text')) === 'Error: Symbol cannot be empty');
    const s = await shown();
    assert.deepEqual([s.tape, s.book, s.company], [['R1:FFF'], ['R1:FFF'], 'R1 FFF']);
    assert.notEqual(s.volume, '--');
    assert.deepEqual((await tape()).mixed, []);
  });

  test('a save that moves to another relay shows only the new relay\'s data', async () => {
    await save(relay2.url);
    await waitFor('the second relay alone', showsOnly('R2:FFF'));
    assert.equal((await shown()).company, 'R2 FFF');
    const t = await tape();
    assert.deepEqual(t.mixed, []);
    assert.deepEqual(rightClass(t.firsts.at(-1)), ['R2:FFF', true]);
  });

  test('a save to a relay that is not there leaves nothing of the old one', async () => {
    nobody = await closedPort();
    await save(`ws://127.0.0.1:${nobody.port}/api/ws/l2`);
    const empty = { tape: [], book: [], company: '', volume: '--', bid: '--' };
    await waitFor('the cleared page', async () => isDeepStrictEqual(await shown(), empty));
    assert.equal(await driver.content('#status-text'), 'Reconnecting\u2026');
    // A depth change makes the running session draw its empty book once more. The back end's
    // events reach the page in the order they were sent, so anything of the old relay would come
    // before that picture.
    await driver.execute(`
      const seen = window.__later = [];
      for (const name of ['trade-update', 'company-info', 'depth-update']) {
        window.vemo.listen(name, (e) => seen.push([name, e.payload]));
      }`);
    assert.deepEqual(await driver.invoke('set_depth', { depth: 12 }), { ok: true, value: null });
    const later = await waitFor('the picture of the new depth', async () => {
      const seen = await driver.execute('return window.__later');
      return seen.some(([name]) => name === 'depth-update') && seen;
    });
    for (const [name, payload] of later) {
      assert.deepEqual([name, payload.bids, payload.asks], ['depth-update', [], []]);
    }
    assert.deepEqual(await shown(), empty);
    assert.equal(await driver.content('#status-text'), 'Reconnecting\u2026');
  });
});
