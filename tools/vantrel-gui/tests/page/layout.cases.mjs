import assert from 'node:assert/strict';
import { pageTests } from './suite.mjs';
import { depthPayload, level, tapeSettled, trade, ORIGIN } from './harness.mjs';
import { WHOLE, WIDEST, probeFit, widestEvents } from './fit.mjs';

const pageTest = pageTests('layout');

pageTest('at load: empty book and tape, placeholders everywhere, band and dialog not shown', async (p) => {
  const seen = await p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const ids = ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks', 'stat-vol', 'stat-vwap',
      'tob-bid', 'tob-spread', 'tob-ask', 'luld-up', 'luld-down'];
    return {
      title: document.title,
      placeholders: ids.map((id) => $(id).textContent),
      footer: [$('spread-display').textContent, $('update-count').textContent],
      book: $('book-body').rows.length,
      tape: $('tas-body').rows.length,
      band: getComputedStyle($('luld-bar')).display,
      overlay: getComputedStyle($('settings-overlay')).display,
      slider: [$('depth-slider').min, $('depth-slider').max, $('depth-slider').value, $('depth-value').textContent],
      boxes: ['stats-checkbox', 'aot-checkbox', 'luld-checkbox'].map((id) => $(id).checked),
      company: $('company-info').textContent,
      placeholder: $('symbol-input').placeholder,
      gear: [$('settings-btn').textContent, $('settings-btn').title],
      headers: [...$('book-fixed-table').rows[0].cells].map((c) => c.textContent),
      tapeHeaders: [...document.querySelectorAll('#tas-table th')].map((c) => c.textContent),
    };
  });
  assert.deepEqual(seen, {
    title: 'Vemo',
    placeholders: Array(11).fill('--'),
    footer: ['Spread: --', 'Updates: 0'],
    book: 0,
    tape: 0,
    band: 'none',
    overlay: 'none',
    slider: ['10', '50', '15', '15'],
    boxes: [true, false, false],
    company: '',
    placeholder: 'ABAT',
    gear: ['\u2699', 'Connection Settings (Ctrl+,)'],
    headers: ['Size', 'Exch', 'Bid', '', 'Ask', 'Exch', 'Size'],
    tapeHeaders: ['Time', 'Price', 'Size', 'Exch'],
  });
});

pageTest('the page loads its three assets only and breaks none of the policy', async (p) => {
  const listeners = await p.page.evaluate(() => window.__vemo.listeners());
  assert.deepEqual(listeners, {
    'depth-update': 1, 'connection-status': 1, 'company-info': 1,
    'trade-update': 1, 'luld-connection-status': 1, 'luld-update': 1, 'relay-connection-status': 1,
  });
  // Exercise every drawing path before looking for violations.
  await p.emit('depth-update', depthPayload({ bids: [level(1, [['A', 1]])], spread: 0.1, best_bid: 1 }));
  await p.emit('trade-update', trade(1));
  await p.emit('luld-update', { symbol: 'A', limit_up: 2, limit_down: 0.5, indicator: null });
  await p.page.locator('#settings-btn').click();
  await p.waitFor(() => !document.getElementById('settings-overlay').classList.contains('hidden'));

  const requests = p.log.requests.filter((u) => !u.endsWith('/favicon.ico'));
  assert.deepEqual(requests.map((u) => new URL(u).pathname).sort(), ['/index.html', '/main.js', '/styles.css']);
  assert.ok(requests.every((u) => u.startsWith(ORIGIN + '/')));
  assert.deepEqual(await p.page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(p.log.console.filter((m) => m.type === 'error'), []);
});

pageTest('at the minimum window size the tape keeps 240 px and the book side narrows', { viewport: { width: 500, height: 300 } }, async (p) => {
  const widths = await p.page.evaluate(() => ({
    tape: document.getElementById('tas-panel').getBoundingClientRect().width,
    book: document.getElementById('book-side').getBoundingClientRect().width,
    main: document.getElementById('main-content').scrollWidth,
    bodyScroll: [document.scrollingElement.scrollLeft, document.body.scrollLeft],
  }));
  assert.equal(widths.tape, 240);
  assert.equal(widths.book, 260);
  assert.equal(widths.main, 500);
  assert.deepEqual(widths.bodyScroll, [0, 0]);
});

// The widest values at window sizes from the minimum up, across each width where the layout
// compacts; the window tests repeat this in the real web view.
pageTest('from 500 px up every control is reachable and no value is cut', async (p) => {
  for (const [event, payload] of widestEvents()) await p.emit(event, payload);
  const sizes = [[500, 300], [530, 300], [599, 300], [600, 300], [659, 300], [660, 300], [700, 340],
    [749, 450], [750, 450], [760, 450], [1200, 700]];
  for (const [width, height] of sizes) {
    await p.page.setViewportSize({ width, height });
    assert.deepEqual(await p.page.evaluate(probeFit, WHOLE), [], `${width}x${height}`);
  }
  // Longer values are cut with an ellipsis, in the tape at every width.
  const tape = await p.page.evaluate(() => [...document.querySelectorAll('#tas-body td')]
    .filter((c) => c.scrollWidth > c.clientWidth).map((c) => [c.textContent, getComputedStyle(c).textOverflow]));
  assert.deepEqual(tape, [['612345.50', 'ellipsis'], ['10000000', 'ellipsis']]);
});

pageTest('the company line is as tall empty as with text', async (p) => {
  const height = () => p.page.evaluate(() => document.getElementById('company-info').getBoundingClientRect().height);
  const empty = await height();
  await p.emit('company-info', WIDEST.company);
  const full = await height();
  await p.emit('company-info', { long_name: '', industry: '', category: '' });
  assert.ok(full > 12, String(full));
  assert.deepEqual([empty, await height()], [full, full]);
});

pageTest('a deep book scrolls inside the book area only; the long tape scrolls under its header', async (p) => {
  const levels = (n, first, step) => Array.from({ length: n }, (_, i) => level(first + i * step, [['NSDQ', 100], ['ARCA', 50]]));
  await p.emit('depth-update', depthPayload({ bids: levels(50, 10, -0.01), asks: levels(50, 10.01, 0.01) }));
  await p.page.evaluate(() => {
    for (let i = 0; i < 150; i++) window.__vemo.emit('trade-update', { time: 't' + i, price: 10, size: 1, exchange: 'X' });
  });
  await tapeSettled(p.page);
  const before = await p.page.evaluate(() => {
    const top = (id) => document.getElementById(id).getBoundingClientRect().top;
    return ['toolbar', 'stats-bar', 'book-fixed', 'tob-area', 'footer'].map(top);
  });
  const scrolled = await p.page.evaluate(() => {
    const book = document.getElementById('book-container');
    const tape = document.getElementById('tas-scroll');
    book.scrollTop = 400;
    tape.scrollTop = 400;
    const top = (id) => document.getElementById(id).getBoundingClientRect().top;
    return {
      book: [book.scrollTop, book.scrollHeight > book.clientHeight, book.scrollWidth <= book.clientWidth],
      tape: tape.scrollTop,
      page: [document.scrollingElement.scrollTop, document.scrollingElement.scrollHeight <= innerHeight],
      fixed: ['toolbar', 'stats-bar', 'book-fixed', 'tob-area', 'footer'].map(top),
      header: document.querySelector('#tas-table th').getBoundingClientRect().top - tape.getBoundingClientRect().top,
    };
  });
  assert.deepEqual(scrolled.book, [400, true, true]);
  assert.equal(scrolled.tape, 400);
  assert.deepEqual(scrolled.page, [0, true]);
  assert.deepEqual(scrolled.fixed, before);
  assert.equal(scrolled.header, 0);
});

pageTest('a long company description stays on one line ending in an ellipsis', async (p) => {
  await p.emit('company-info', { long_name: 'A very long company name '.repeat(20), industry: 'Industry', category: 'Category' });
  const seen = await p.page.evaluate(() => {
    const el = document.getElementById('company-info');
    const cs = getComputedStyle(el);
    return [el.scrollWidth > el.clientWidth, cs.textOverflow, cs.whiteSpace, el.getClientRects().length,
      el.getBoundingClientRect().height < 25];
  });
  assert.deepEqual(seen, [true, 'ellipsis', 'nowrap', 1, true]);
});

pageTest('theme colours and fonts', async (p) => {
  await p.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
  await p.emit('relay-connection-status', { connected: true });
  await p.emit('depth-update', depthPayload({ pressure: 2, cumulative_delta: -3 }));
  await p.emit('luld-update', { symbol: 'A', limit_up: 2, limit_down: 1, indicator: null });
  const looks = await p.page.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    return {
      root: ['--bid-color', '--ask-color', '--bg-primary', '--bg-secondary', '--bg-toolbar',
        '--text-primary', '--text-muted', '--border-color']
        .map((v) => getComputedStyle(document.documentElement).getPropertyValue(v).trim()),
      body: [cs('body').backgroundColor, cs('body').color, cs('body').fontSize, cs('body').fontFamily, cs('body').userSelect, cs('body').webkitUserSelect],
      controlsFont: [cs('#symbol-input').fontFamily, cs('#connect-btn').fontFamily],
      symbol: [cs('#symbol-input').textTransform, cs('#symbol-input').fontSize, cs('#symbol-input').width],
      bull: cs('#stat-pressure').color,
      bear: cs('#stat-delta').color,
      tob: [cs('#tob-bid').color, cs('#tob-ask').color, cs('#tob-bid').fontSize],
      luld: [cs('#luld-up').color, cs('#luld-down').color],
      dots: [cs('#status-dot').backgroundColor, cs('#luld-dot').backgroundColor, cs('#status-dot').width],
      button: [cs('#connect-btn').color, cs('#connect-btn').borderTopColor],
      company: cs('#company-info').color,
      bookGround: cs('#book-container').backgroundColor,
      toolbar: cs('#toolbar').backgroundColor,
      overlayZ: cs('#settings-overlay').zIndex,
    };
  });
  assert.deepEqual(looks, {
    root: ['#00c850', '#dc3232', '#0e0e0e', '#141414', '#1c1c1c', '#ececec', '#888', '#2a2a2a'],
    body: ['rgb(14, 14, 14)', 'rgb(236, 236, 236)', '13px', "Consolas, \"Courier New\", monospace", 'none', 'none'],
    controlsFont: ["Consolas, \"Courier New\", monospace", "Consolas, \"Courier New\", monospace"],
    symbol: ['uppercase', '18px', '80px'],
    bull: 'rgb(0, 200, 80)',
    bear: 'rgb(220, 50, 50)',
    tob: ['rgb(0, 200, 80)', 'rgb(220, 50, 50)', '15px'],
    luld: ['rgb(0, 200, 80)', 'rgb(220, 50, 50)'],
    dots: ['rgb(0, 200, 80)', 'rgb(136, 136, 136)', '8px'],
    button: ['rgb(220, 50, 50)', 'rgb(220, 50, 50)'],
    company: 'rgb(200, 144, 42)',
    bookGround: 'rgb(170, 170, 170)',
    toolbar: 'rgb(28, 28, 28)',
    overlayZ: '100',
  });
});
