import assert from 'node:assert/strict';
import { pageTests } from './suite.mjs';
import { DEFAULT_STATE, depthPayload, level, tapeSettled, trade } from './harness.mjs';

const pageTest = pageTests('session');

function toolbar(p) {
  return p.page.evaluate(() => {
    const btn = document.getElementById('connect-btn');
    return {
      button: btn.textContent,
      buttonClass: btn.className,
      disabled: btn.disabled,
      status: document.getElementById('status-text').textContent,
      dot: document.getElementById('status-dot').className,
    };
  });
}

const RECONNECTING = 'Reconnecting\u2026';
const IDLE = { button: 'Connect', buttonClass: '', disabled: false, status: 'Disconnected', dot: 'disconnected' };

async function tapeRows(page) {
  await tapeSettled(page);
  return page.evaluate(() =>
    [...document.getElementById('tas-body').rows].map((r) => ({
      cls: r.className,
      cells: [...r.cells].map((c) => c.textContent),
      cellClasses: [...r.cells].map((c) => c.className),
    })),
  );
}

pageTest('connect and disconnect through the button, with the status events', { answers: { connect: 'defer', disconnect: 'defer' } }, async (p) => {
  assert.deepEqual(await toolbar(p), IDLE);
  await p.page.locator('#symbol-input').fill(' abat  ');
  await p.page.locator('#connect-btn').click();
  await p.waitFor(() => window.__vemo.calls.some((c) => c.command === 'connect'));
  assert.deepEqual((await p.calls('connect')).map((c) => c.args), [{ symbol: 'ABAT', depth: 15 }]);
  assert.equal(await p.page.locator('#symbol-input').inputValue(), 'ABAT');
  assert.deepEqual(await toolbar(p), { ...IDLE, disabled: true, status: 'Connecting\u2026' });

  // The back end emits the status before it answers; the relay link follows.
  await p.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
  const up = { button: 'Disconnect', buttonClass: 'connected', disabled: false, status: 'ABAT', dot: 'connected' };
  assert.deepEqual(await toolbar(p), { ...up, status: RECONNECTING, dot: 'disconnected' });
  await p.emit('relay-connection-status', { connected: true });
  assert.deepEqual(await toolbar(p), up);
  await p.settle('connect', { resolve: null });
  await p.waitFor(() => window.__vemo.calls.find((c) => c.command === 'connect').settled);
  assert.deepEqual(await toolbar(p), up);

  await p.page.locator('#connect-btn').click();
  await p.waitFor(() => window.__vemo.calls.some((c) => c.command === 'disconnect'));
  assert.deepEqual((await p.calls('disconnect')).map((c) => c.args), [undefined]);
  assert.deepEqual(await toolbar(p), { ...up, disabled: true });
  await p.emit('connection-status', { connected: false, symbol: 'ABAT', ibkr_rows: 10 });
  await p.settle('disconnect', { resolve: null });
  await p.waitFor(() => window.__vemo.calls.find((c) => c.command === 'disconnect').settled);
  assert.deepEqual(await toolbar(p), IDLE);
  assert.equal((await p.calls('connect')).length, 1);
});

pageTest('a blank symbol does nothing at all', async (p) => {
  await p.page.locator('#symbol-input').fill('   ');
  await p.page.locator('#connect-btn').click();
  await p.page.locator('#symbol-input').press('Enter');
  assert.deepEqual(await p.calls('connect'), []);
  assert.deepEqual(await toolbar(p), IDLE);
  assert.equal(await p.page.locator('#symbol-input').inputValue(), '   ');
});

pageTest('Enter while a session runs switches to the field\'s symbol', async (p) => {
  await p.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
  await p.page.locator('#symbol-input').fill('msft');
  await p.page.locator('#symbol-input').press('Enter');
  await p.waitFor(() => window.__vemo.calls.some((c) => c.command === 'connect'));
  assert.deepEqual((await p.calls('connect')).map((c) => c.args), [{ symbol: 'MSFT', depth: 15 }]);
  assert.deepEqual(await p.calls('disconnect'), []);
});

pageTest('a rejected connect shows the error and leaves the page disconnected', { answers: { connect: { reject: 'relay unreachable' } } }, async (p) => {
  await p.page.locator('#symbol-input').fill('abat');
  await p.page.locator('#connect-btn').click();
  await p.waitFor(() => window.__vemo.calls.some((c) => c.command === 'connect' && c.settled));
  assert.deepEqual(await toolbar(p), { ...IDLE, status: 'Error: relay unreachable' });
  // Still disconnected: the button connects again.
  await p.page.locator('#connect-btn').click();
  await p.waitFor(() => window.__vemo.calls.filter((c) => c.command === 'connect').length === 2);
  assert.deepEqual(await p.calls('disconnect'), []);
});

pageTest('a rejected disconnect shows the error and keeps the session', { state: { connected: true, symbol: 'ABAT', relay_connected: true }, answers: { disconnect: { reject: 'window gone' } } }, async (p) => {
  await p.page.locator('#connect-btn').click();
  await p.waitFor(() => window.__vemo.calls.some((c) => c.command === 'disconnect' && c.settled));
  assert.deepEqual(await toolbar(p), {
    button: 'Disconnect', buttonClass: 'connected', disabled: false, status: 'Error: window gone', dot: 'connected',
  });
  await p.page.locator('#connect-btn').click();
  await p.waitFor(() => window.__vemo.calls.filter((c) => c.command === 'disconnect').length === 2);
  assert.deepEqual(await p.calls('connect'), []);
});

pageTest('connection-status without a symbol says Connected; false resets the toolbar', async (p) => {
  for (const symbol of [null, '', undefined]) {
    await p.emit('connection-status', { connected: true, symbol, ibkr_rows: 10 });
    await p.emit('relay-connection-status', { connected: true });
    assert.equal(await p.text('status-text'), 'Connected');
    await p.emit('connection-status', { connected: false, symbol: null, ibkr_rows: 10 });
    assert.deepEqual(await toolbar(p), IDLE);
  }
});

// A running session shows its symbol and the green dot only while its relay link is up.
pageTest('the status follows the relay link of the running session', async (p) => {
  const live = (symbol) => ({ button: 'Disconnect', buttonClass: 'connected', disabled: false, status: symbol, dot: 'connected' });
  const down = { ...live(''), status: RECONNECTING, dot: 'disconnected' };
  const steps = [
    ['connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 }, down],  // not yet subscribed
    ['relay-connection-status', { connected: true }, live('ABAT')],
    ['relay-connection-status', { connected: false }, down],
    ['relay-connection-status', { connected: true }, live('ABAT')],
    // A switch starts the new session's link down, whatever the old one's was.
    ['connection-status', { connected: true, symbol: 'MSFT', ibkr_rows: 10 }, down],
    ['relay-connection-status', { connected: true }, live('MSFT')],
    ['connection-status', { connected: false, symbol: 'MSFT', ibkr_rows: 10 }, IDLE],
    // Without a session, a link report changes nothing.
    ['relay-connection-status', { connected: true }, IDLE],
  ];
  for (const [event, payload, expected] of steps) {
    await p.emit(event, payload);
    assert.deepEqual(await toolbar(p), expected, `${event} ${JSON.stringify(payload)}`);
  }
  // The button still disconnects while the link is down.
  await p.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
  await p.page.locator('#connect-btn').click();
  await p.waitFor(() => window.__vemo.calls.some((c) => c.command === 'disconnect'));
  assert.deepEqual(await p.calls('connect'), []);
});

// The connect answer carries nothing of the link: the page shows the link whichever comes first.
for (const answerFirst of [true, false]) {
  pageTest(`the link shows with the connect answer ${answerFirst ? 'before' : 'after'} the events`, { answers: { connect: 'defer' } }, async (p) => {
    await p.page.locator('#symbol-input').fill('abat');
    await p.page.locator('#connect-btn').click();
    await p.waitFor(() => window.__vemo.calls.some((c) => c.command === 'connect'));
    const answer = async () => {
      await p.settle('connect', { resolve: null });
      await p.waitFor(() => window.__vemo.calls.find((c) => c.command === 'connect').settled);
    };
    if (answerFirst) await answer();
    await p.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
    assert.equal(await p.text('status-text'), RECONNECTING);
    await p.emit('relay-connection-status', { connected: true });
    if (!answerFirst) await answer();
    assert.deepEqual(await toolbar(p), { button: 'Disconnect', buttonClass: 'connected', disabled: false, status: 'ABAT', dot: 'connected' });
  });
}

// At load the page learns the link from get_state, unless a report came in while it waited.
const loadCases = [
  { name: 'down', relay: false, early: null, status: RECONNECTING, dot: 'disconnected' },
  { name: 'up', relay: true, early: null, status: 'ABAT', dot: 'connected' },
  { name: 'up, reported while get_state was on its way', relay: false, early: true, status: 'ABAT', dot: 'connected' },
  { name: 'down, reported while get_state was on its way', relay: true, early: false, status: RECONNECTING, dot: 'disconnected' },
];
for (const c of loadCases) {
  pageTest(`at load a running session's link is ${c.name}`, { answers: { get_state: 'defer' } }, async (p) => {
    await p.waitFor(() => window.__vemo.calls.some((r) => r.command === 'get_state'));
    if (c.early !== null) await p.emit('relay-connection-status', { connected: c.early });
    await p.settle('get_state', { resolve: { ...DEFAULT_STATE, symbol: 'ABAT', connected: true, relay_connected: c.relay } });
    await p.waitFor(() => window.__vemo.calls.find((r) => r.command === 'get_state').settled);
    assert.deepEqual(await toolbar(p), { button: 'Disconnect', buttonClass: 'connected', disabled: false, status: c.status, dot: c.dot });
  });
}

// A new session (to another symbol or the same one) wipes what the previous session drew: the new
// symbol's data may be slow to come, or never come. It begins with the back end's
// connection-status, which comes after everything the old session sent; the connect itself
// clears nothing, so a refused one leaves the running session's page alone.
pageTest('a new session clears everything the previous session drew', { answers: { connect: 'defer' } }, async (p) => {
  await p.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
  await p.emit('depth-update', depthPayload({
    bids: [level(10, [['NSDQ', 100]])], asks: [level(10.01, [['ARCA', 200]])],
    spread: 0.01, best_bid: 10, best_ask: 10.01, update_count: 5,
    pressure: 1.2, pressure_z: 2, cumulative_delta: 3, upticks: 5, downticks: 0,
    total_volume: 5000, vwap: 10.005,
  }));
  await p.emit('trade-update', trade(10));
  await p.emit('trade-update', trade(10.5));
  await p.emit('company-info', { long_name: 'Abat Corp', industry: 'Tech', category: 'Batteries' });
  await p.emit('luld-connection-status', { connected: true });
  await p.emit('luld-update', { symbol: 'ABAT', limit_up: 11, limit_down: 9, indicator: null });

  const drawn = () => p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const ids = ['tob-bid', 'tob-spread', 'tob-ask', 'spread-display', 'update-count', 'company-info', 'luld-up', 'luld-down'];
    return {
      texts: Object.fromEntries(ids.map((id) => [id, $(id).textContent])),
      stats: ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks', 'stat-vol', 'stat-vwap']
        .map((id) => [$(id).textContent, $(id).className]),
      book: $('book-body').rows.length,
      tape: $('tas-body').rows.length,
      band: getComputedStyle($('luld-bar')).display,
      luldDot: $('luld-dot').className,
    };
  });
  const cleared = {
    texts: {
      'tob-bid': '--', 'tob-spread': '--', 'tob-ask': '--', 'spread-display': 'Spread: --',
      'update-count': 'Updates: 0', 'company-info': '', 'luld-up': '--', 'luld-down': '--',
    },
    stats: Array(6).fill(['--', 'stat-value']),
    book: 0,
    tape: 0,
    band: 'none',
    // The dot is the LULD feed's own state: only its events change it.
    luldDot: 'luld-dot connected',
  };
  await tapeSettled(p.page);
  const before = await drawn();
  assert.notDeepEqual(before, cleared);

  // Enter switches to another symbol while the session runs; until the new session begins, the
  // old one's trades still come and are drawn.
  await p.page.locator('#symbol-input').fill('msft');
  await p.page.locator('#symbol-input').press('Enter');
  await p.waitFor(() => window.__vemo.calls.some((c) => c.command === 'connect'));
  await tapeSettled(p.page);
  assert.deepEqual(await drawn(), before);
  await p.emit('trade-update', trade(10.25));
  assert.equal((await tapeRows(p.page)).length, 3);
  await p.emit('connection-status', { connected: true, symbol: 'MSFT', ibkr_rows: 10 });
  assert.deepEqual(await drawn(), cleared);
  await p.settle('connect', { resolve: null });

  // The slider has no old levels left to redraw.
  await p.page.locator('#depth-slider').fill('20');
  assert.equal(await p.page.evaluate(() => document.getElementById('book-body').rows.length), 0);

  // The new session's data draws as usual; its first trade is flat, whatever came before.
  await p.emit('trade-update', trade(11));
  assert.equal((await tapeRows(p.page))[0].cls, 'tas-flat');
  await p.emit('depth-update', depthPayload({ bids: [level(20, [['EDGX', 300]])], best_bid: 20, update_count: 1 }));
  assert.equal(await p.text('tob-bid'), '20.00');
  assert.equal(await p.page.evaluate(() => document.getElementById('book-body').rows.length), 1);
});

pageTest('a refused connect leaves the running session\'s page as it is', { answers: { connect: { reject: 'Symbol cannot be empty' } } }, async (p) => {
  await p.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
  await p.emit('relay-connection-status', { connected: true });
  await p.emit('depth-update', depthPayload({ bids: [level(10, [['NSDQ', 100]])], best_bid: 10, update_count: 7 }));
  await p.emit('trade-update', trade(10));
  await p.emit('company-info', { long_name: 'Abat Corp', industry: '', category: '' });
  // Blank only to the back end (U+0085 is white space to it, not to the page's trim).
  await p.page.locator('#symbol-input').fill('\u0085');
  await p.page.locator('#symbol-input').press('Enter');
  await p.waitFor(() => window.__vemo.calls.some((c) => c.command === 'connect' && c.settled));
  assert.equal(await p.text('status-text'), 'Error: Symbol cannot be empty');
  assert.deepEqual(await p.page.evaluate(() => [
    document.getElementById('book-body').rows.length, document.getElementById('tob-bid').textContent,
    document.getElementById('update-count').textContent, document.getElementById('company-info').textContent]),
  [1, '10.00', 'Updates: 7', 'Abat Corp']);
  assert.equal((await tapeRows(p.page)).length, 1);
});

pageTest('trades are coloured against the one before and drawn newest first', async (p) => {
  const prices = [10, 10.5, 10.5, 10.25, 0.5, 0.5001];
  for (const [i, price] of prices.entries()) {
    await p.emit('trade-update', trade(price, { time: `09:30:0${i}`, size: 100 + i, exchange: i === 3 ? '' : 'EX' + i }));
  }
  const rows = await tapeRows(p.page);
  const classes = ['tas-flat', 'tas-up', 'tas-flat', 'tas-down', 'tas-down', 'tas-up'];
  assert.deepEqual(rows.map((r) => r.cls), [...classes].reverse());
  assert.deepEqual(rows.map((r) => r.cells).reverse(), [
    ['09:30:00', '10.00', '100', 'EX0'],
    ['09:30:01', '10.50', '101', 'EX1'],
    ['09:30:02', '10.50', '102', 'EX2'],
    ['09:30:03', '10.25', '103', ''],
    ['09:30:04', '0.5000', '104', 'EX4'],
    ['09:30:05', '0.5001', '105', 'EX5'],
  ]);
  for (const r of rows) assert.deepEqual(r.cellClasses, ['', r.cls, r.cls, '']);

  const looks = await p.page.evaluate(() =>
    [...document.getElementById('tas-body').rows].map((r) => [
      getComputedStyle(r.cells[1]).backgroundColor,
      getComputedStyle(r.cells[1]).color,
    ]),
  );
  const expected = {
    'tas-up': ['rgba(0, 200, 80, 0.4)', 'rgb(0, 200, 80)'],
    'tas-down': ['rgba(220, 50, 50, 0.4)', 'rgb(220, 50, 50)'],
    'tas-flat': ['rgba(0, 0, 0, 0)', 'rgb(236, 236, 236)'],
  };
  assert.deepEqual(looks, rows.map((r) => expected[r.cls]));
});

// A painted frame is what costs: trades that wait for their row go into the frame of the next
// book picture rather than one of their own.
pageTest('waiting trades are drawn together with the next book picture', async (p) => {
  const rows = await p.page.evaluate((picture) => {
    const count = () => document.getElementById('tas-body').rows.length;
    window.__vemo.emit('trade-update', { time: 't1', price: 10, size: 1, exchange: 'X' });
    window.__vemo.emit('trade-update', { time: 't2', price: 11, size: 2, exchange: 'X' });
    const beforePicture = count();
    window.__vemo.emit('depth-update', picture);
    return [beforePicture, count(), document.getElementById('book-body').rows.length];
  }, depthPayload({ bids: [level(10, [['NSDQ', 100]])] }));
  assert.deepEqual(rows, [0, 2, 1]);
  assert.deepEqual((await tapeRows(p.page)).map((r) => [r.cells[0], r.cls]), [['t2', 'tas-up'], ['t1', 'tas-flat']]);
});

pageTest('the tape keeps the newest 200 trades', async (p) => {
  await p.page.evaluate(() => {
    for (let i = 1; i <= 201; i++) {
      window.__vemo.emit('trade-update', { time: 't' + i, price: 10, size: i, exchange: 'X' });
    }
  });
  const rows = await tapeRows(p.page);
  assert.equal(rows.length, 200);
  assert.equal(rows[0].cells[0], 't201');
  assert.equal(rows[199].cells[0], 't2');
  await p.emit('trade-update', trade(10, { time: 't202' }));
  const after = await tapeRows(p.page);
  assert.equal(after.length, 200);
  assert.deepEqual([after[0].cells[0], after[199].cells[0]], ['t202', 't3']);
});

// The trades of one delivery arrive in one task; the tape must end up as if each had been
// drawn on its own: coloured against the trade before it (across the delivery's edge too), the
// newest on top, at most 200 rows.
pageTest('a burst of trades in one task leaves the tape as trade-by-trade drawing would', async (p) => {
  // Prices that rise, fall and repeat, so every colour occurs on both sides of each edge.
  const price = (i) => (1000 + [0, 1, 1, -2, 3, 3, -1][i % 7] + Math.floor(i / 7)) / 100;
  const tradeAt = (i) => ({ time: 't' + i, price: price(i), size: i, exchange: i % 3 === 0 ? '' : 'X' + (i % 3) });
  const deliver = (from, to) =>
    p.page.evaluate((list) => {
      for (const t of list) window.__vemo.emit('trade-update', t);
    }, Array.from({ length: to - from }, (_, k) => tradeAt(from + k)));

  const cases = [
    // trades drawn before the burst (in deliveries of 50), trades in the burst
    { before: 0, burst: 250 },
    { before: 3, burst: 5 },
    { before: 150, burst: 100 },
    { before: 199, burst: 200 },
  ];
  for (const [n, { before, burst }] of cases.entries()) {
    const what = `${before} then ${burst}`;
    // Each case starts with a new session, which empties the tape and forgets the last price.
    await p.page.locator('#symbol-input').fill('abat');
    await p.page.locator('#symbol-input').press('Enter');
    await p.waitFor((count) => window.__vemo.calls.filter((c) => c.command === 'connect').length === count, n + 1);
    await p.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
    assert.equal((await tapeRows(p.page)).length, 0, what);

    for (let i = 0; i < before; i += 50) await deliver(i, Math.min(before, i + 50));
    assert.equal((await tapeRows(p.page)).length, before, what);
    await deliver(before, before + burst);

    const total = before + burst;
    const expected = [];
    for (let i = total - 1; i >= Math.max(0, total - 200); i--) {
      const prev = i === 0 ? null : price(i - 1);
      const cls = prev === null || price(i) === prev ? 'tas-flat' : price(i) > prev ? 'tas-up' : 'tas-down';
      const t = tradeAt(i);
      expected.push({ cls, cells: [t.time, t.price.toFixed(2), String(t.size), t.exchange], cellClasses: ['', cls, cls, ''] });
    }
    assert.deepEqual(await tapeRows(p.page), expected, what);
  }
});

pageTest('a new session in the middle of a delivery drops the trades that came before it', async (p) => {
  await p.emit('trade-update', trade(9, { time: 'old' }));
  await p.page.evaluate(() => {
    for (let i = 0; i < 10; i++) window.__vemo.emit('trade-update', { time: 'b' + i, price: 10 + i, size: 1, exchange: 'X' });
    window.__vemo.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
    window.__vemo.emit('trade-update', { time: 'after', price: 20, size: 2, exchange: 'Y' });
  });
  assert.deepEqual(await tapeRows(p.page), [
    { cls: 'tas-flat', cells: ['after', '20.00', '2', 'Y'], cellClasses: ['', 'tas-flat', 'tas-flat', ''] },
  ]);
});

pageTest('company line', async (p) => {
  const cases = [
    [{ long_name: 'Abat Corp', industry: 'Tech', category: 'Batteries' }, 'Abat Corp | Tech / Batteries'],
    [{ long_name: 'Abat Corp', industry: '', category: '' }, 'Abat Corp'],
    [{ long_name: 'Abat Corp', industry: '', category: 'Batteries' }, 'Abat Corp |  / Batteries'],
    [{ long_name: 'Abat Corp', industry: 'Tech', category: '' }, 'Abat Corp | Tech / '],
    [{ long_name: '', industry: '', category: '' }, ''],
  ];
  for (const [info, text] of cases) {
    await p.emit('company-info', info);
    assert.equal(await p.text('company-info'), text, JSON.stringify(info));
  }
});

pageTest('init restores the page from get_state', {
  state: {
    symbol: 'ABAT', connected: true, depth: 30, ibkr_rows: 10,
    company_info: { long_name: 'Abat Corp', industry: 'Tech', category: 'Batteries' },
    stats_visible: false, always_on_top: true, relay_connected: true,
  },
}, async (p) => {
  const seen = await p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      symbol: $('symbol-input').value,
      slider: $('depth-slider').value,
      depth: $('depth-value').textContent,
      company: $('company-info').textContent,
      stats: $('stats-checkbox').checked,
      bars: [$('stats-bar'), $('volume-bar')].map((e) => getComputedStyle(e).display),
      aot: $('aot-checkbox').checked,
      luld: $('luld-checkbox').checked,
      focus: document.activeElement.id,
    };
  });
  assert.deepEqual(seen, {
    symbol: 'ABAT', slider: '30', depth: '30', company: 'Abat Corp | Tech / Batteries',
    stats: false, bars: ['none', 'none'], aot: true, luld: false, focus: '',
  });
  assert.deepEqual(await toolbar(p), {
    button: 'Disconnect', buttonClass: 'connected', disabled: false, status: 'ABAT', dot: 'connected',
  });
  assert.deepEqual((await p.calls('get_state')).map((c) => c.args), [undefined]);
  // The button now disconnects.
  await p.page.locator('#connect-btn').click();
  await p.waitFor(() => window.__vemo.calls.some((c) => c.command === 'disconnect'));
});

pageTest('init with no session puts the focus into the symbol field', async (p) => {
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'symbol-input');
  assert.deepEqual(await toolbar(p), IDLE);
  assert.equal(await p.page.locator('#symbol-input').inputValue(), '');
});

for (const [depth, slider] of [[5, '10'], [0, '10'], [80, '50']]) {
  pageTest(`a get_state depth of ${depth} rests the slider at ${slider} and shows ${depth}`, { state: { depth } }, async (p) => {
    assert.equal(await p.page.locator('#depth-slider').inputValue(), slider);
    assert.equal(await p.text('depth-value'), String(depth));
    await p.page.locator('#symbol-input').fill('abat');
    await p.page.locator('#symbol-input').press('Enter');
    await p.waitFor(() => window.__vemo.calls.some((c) => c.command === 'connect'));
    assert.deepEqual((await p.calls('connect'))[0].args, { symbol: 'ABAT', depth: Number(slider) });
  });
}

pageTest('a rejected get_state logs "init failed:" and keeps the initial page', { answers: { get_state: { reject: 'state not registered' } } }, async (p) => {
  await p.waitFor(() => document.activeElement.id === 'symbol-input');
  await p.waitForLog((log) => log.console.some((m) => m.type === 'error'), 'the console error');
  const errors = p.log.console.filter((m) => m.type === 'error').map((m) => m.text);
  assert.deepEqual(errors, ['init failed: state not registered']);
  assert.deepEqual(await toolbar(p), IDLE);
  assert.equal(await p.text('depth-value'), '15');
  assert.equal(await p.page.locator('#stats-checkbox').isChecked(), true);
});

pageTest('the check boxes send their commands; Stats also shows or hides both bars', async (p) => {
  const bars = () => p.page.evaluate(() =>
    ['stats-bar', 'volume-bar'].map((id) => getComputedStyle(document.getElementById(id)).display));
  assert.deepEqual(await bars(), ['flex', 'flex']);
  await p.page.locator('#stats-checkbox').click();
  assert.deepEqual(await bars(), ['none', 'none']);
  await p.page.locator('#stats-checkbox').click();
  assert.deepEqual(await bars(), ['flex', 'flex']);
  await p.page.locator('#aot-checkbox').click();
  await p.page.locator('#aot-checkbox').click();
  await p.page.locator('#luld-checkbox').click();
  const sent = (await p.calls()).filter((c) => c.command.startsWith('set_'));
  assert.deepEqual(sent.map((c) => [c.command, c.args]), [
    ['set_stats_visible', { visible: false }],
    ['set_stats_visible', { visible: true }],
    ['set_always_on_top', { enabled: true }],
    ['set_always_on_top', { enabled: false }],
    ['set_luld_enabled', { enabled: true }],
  ]);
});

pageTest('rejected setters show nothing', { answers: {
  set_stats_visible: { reject: 'x' }, set_always_on_top: { reject: 'no window' },
  set_luld_enabled: { reject: 'x' }, set_depth: { reject: 'x' },
} }, async (p) => {
  await p.page.locator('#stats-checkbox').click();
  await p.page.locator('#aot-checkbox').click();
  await p.page.locator('#luld-checkbox').click();
  await p.page.locator('#depth-slider').fill('20');
  await p.waitFor(() => window.__vemo.calls.filter((c) => c.command.startsWith('set_') && c.settled).length === 4);
  assert.deepEqual(await toolbar(p), IDLE);
  assert.deepEqual(p.log.dialogs, []);
  assert.deepEqual(p.log.console.filter((m) => m.type === 'error'), []);
});

pageTest('the LULD band and dot follow the two LULD events and the LULD box', async (p) => {
  const luld = () => p.page.evaluate(() => ({
    dot: document.getElementById('luld-dot').className,
    band: getComputedStyle(document.getElementById('luld-bar')).display,
    up: document.getElementById('luld-up').textContent,
    down: document.getElementById('luld-down').textContent,
  }));
  const off = { dot: 'luld-dot disconnected', band: 'none', up: '--', down: '--' };
  assert.deepEqual(await luld(), off);

  // Shown although the box is unchecked (LULD switched on from the command line).
  await p.emit('luld-connection-status', { connected: true });
  await p.emit('luld-update', { symbol: 'ABAT', limit_up: 12.5, limit_down: 0.75, indicator: null });
  const on = { dot: 'luld-dot connected', band: 'flex', up: '12.50', down: '0.7500' };
  assert.deepEqual(await luld(), on);

  // A disconnect leaves it alone; a new session hides the old band, and the dot stays the feed's.
  await p.emit('connection-status', { connected: false, symbol: 'ABAT', ibkr_rows: 10 });
  assert.deepEqual(await luld(), on);
  await p.emit('connection-status', { connected: true, symbol: 'MSFT', ibkr_rows: 10 });
  assert.deepEqual(await luld(), { ...off, dot: 'luld-dot connected' });

  await p.emit('luld-connection-status', { connected: false });
  assert.deepEqual(await luld(), off);

  // Ticking the box sends true; unticking hides the band and resets it, the dot stays.
  await p.emit('luld-connection-status', { connected: true });
  await p.emit('luld-update', { symbol: 'ABAT', limit_up: 12.5, limit_down: 0.75, indicator: 'X' });
  await p.page.locator('#luld-checkbox').click();
  assert.deepEqual(await luld(), on);
  await p.page.locator('#luld-checkbox').click();
  assert.deepEqual(await luld(), { ...off, dot: 'luld-dot connected' });
  assert.deepEqual((await p.calls('set_luld_enabled')).map((c) => c.args), [{ enabled: true }, { enabled: false }]);
});

pageTest('relay and LULD texts with markup appear as literal text', { answers: { connect: { reject: '<b id="x">bad</b>' } } }, async (p) => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  // The rejected connect first; the session's texts come after its start.
  await p.page.locator('#symbol-input').fill('abat');
  await p.page.locator('#connect-btn').click();
  await p.waitFor(() => window.__vemo.calls.some((c) => c.command === 'connect' && c.settled));
  assert.equal(await p.text('status-text'), 'Error: <b id="x">bad</b>');

  await p.emit('connection-status', { connected: true, symbol: '<em>SYM</em>', ibkr_rows: 10 });
  await p.emit('relay-connection-status', { connected: true });
  await p.emit('trade-update', { time: evil, price: 1, size: 1, exchange: evil + 'E' });
  await p.emit('company-info', { long_name: evil, industry: '<i>ind</i>', category: '<script>c</script>' });
  await p.emit('depth-update', depthPayload({ bids: [level(1, [[evil, 5]])], asks: [level(2, [['<u>ask</u>', 6]])] }));
  assert.equal(await p.text('status-text'), '<em>SYM</em>');

  const tape = (await tapeRows(p.page))[0].cells;
  assert.deepEqual([tape[0], tape[3]], [evil, evil + 'E']);
  assert.equal(await p.text('company-info'), `${evil} | <i>ind</i> / <script>c</script>`);
  const book = await p.page.evaluate(() => [...document.getElementById('book-body').rows[0].cells].map((c) => c.textContent));
  assert.deepEqual([book[1], book[5]], [evil, '<u>ask</u>']);

  const injected = await p.page.evaluate(() =>
    document.querySelectorAll('img, i, u, em, b, script:not([src])').length);
  assert.equal(injected, 0);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
});
