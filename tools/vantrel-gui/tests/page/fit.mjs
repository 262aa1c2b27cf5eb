// The page at its edges, shared by the page tests (Chromium) and the window tests (the real web
// view, where fonts, form controls and CSS support differ): the widest values the page must show
// in full, and a probe that lists everything on screen that is cut, off screen or unreachable.
// Both run inside the page and take their data as arguments, so either driver can execute them.

// Ordinary levels behind the widest ones: a book deeper than its area, so that its scroll bar
// takes its share of the width as it does in use.
const filler = (first, step) => Array.from({ length: 30 }, (_, i) => ({
  price: Math.round((first + i * step) * 100) / 100, total_size: 200, exchanges: [['NSDQ', 200]],
}));

// Sizes up to 9,999,999 and prices up to 99,999.99 must show in full at every window width;
// statistics of realistic extent beside them.
export const WIDEST = {
  symbol: 'GOOGL',
  depth: {
    bids: [
      { price: 99999.99, total_size: 9999999, exchanges: [['NSDQ', 9999999], ['ARCA', 1000000]] },
      { price: 16.08, total_size: 100, exchanges: [['ARCA', 100]] },
      ...filler(16.07, -0.01),
    ],
    asks: [
      { price: 99999.99, total_size: 9999999, exchanges: [['EDGX', 9999999]] },
      { price: 612345.5, total_size: 10000000, exchanges: [['NSDQ', 10000000]] },
      ...filler(16.09, 0.01),
    ],
    spread: 0.01,
    best_bid: 99999.98,
    best_ask: 99999.99,
    update_count: 1234567,
    pressure: 10.5,
    pressure_z: -10.25,
    cumulative_delta: -12345.5,
    upticks: 10,
    downticks: 10,
    total_volume: 123456789,
    vwap: 99999.99,
  },
  trades: [
    { time: '09:30:00', price: 99999.99, size: 9999999, exchange: 'NSDQ' },
    { time: '09:30:01', price: 612345.5, size: 10000000, exchange: 'ARCA' },
  ],
  company: { long_name: 'Alphabet Inc. Class A', industry: 'Communication Services', category: 'Internet' },
  luld: { symbol: 'GOOGL', limit_up: 99999.99, limit_down: 99999.98, indicator: null },
};

// Values that must show whole wherever they appear; longer ones must end in an ellipsis when cut.
export const WHOLE = ['99999.99', '99999.98', '9999999', '1000000', '16.08', '100'];

// The events that draw WIDEST, in order, as [name, payload].
export function widestEvents(w = WIDEST) {
  return [
    ['connection-status', { connected: true, symbol: w.symbol, ibkr_rows: 10 }],
    ['relay-connection-status', { connected: true }],
    ['depth-update', w.depth],
    ...w.trades.map((t) => ['trade-update', t]),
    ['company-info', w.company],
    ['luld-connection-status', { connected: true }],
    ['luld-update', w.luld],
  ];
}

// Lists what is wrong with the page as drawn: a control off screen, under something else or
// hidden by an ancestor's clip; a text cut without an ellipsis; a whole value cut at all; the page
// scrolled. Focusing each control on the way, as Tab would, must not scroll the page either.
// Returns [] when all is well. Async: the tape draws the trades it holds at most 50 ms after the
// first of them, so this waits past that (timers fire in order of their due times), then a frame.
export async function probeFit(whole) {
  await new Promise((resolve) => setTimeout(resolve, 60));
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const problems = [];
  const $ = (id) => document.getElementById(id);
  const name = (el) => el.id || (el.className && String(el.className)) || el.tagName.toLowerCase();
  const W = innerWidth;
  const H = innerHeight;
  const slack = 0.5;

  // The rectangle of `el` must lie inside the viewport and every clipping ancestor.
  const clippedBy = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return 'nothing (zero size)';
    if (r.left < -slack || r.right > W + slack || r.top < -slack || r.bottom > H + slack) return 'the window';
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const cs = getComputedStyle(a);
      if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
      const ar = a.getBoundingClientRect();
      if (r.left < ar.left - slack || r.right > ar.right + slack
          || r.top < ar.top - slack || r.bottom > ar.bottom + slack) return name(a);
    }
    return null;
  };
  const cut = (el) => el.scrollWidth > el.clientWidth + slack;
  const pageScroll = () => [document.documentElement.scrollLeft, document.documentElement.scrollTop,
    document.body.scrollLeft, document.body.scrollTop, scrollX, scrollY].some((v) => v !== 0);

  // Toolbar controls: on screen, not covered, and Tab-focusable without scrolling the page.
  const controls = ['symbol-input', 'connect-btn', 'status-dot', 'status-text', 'depth-slider',
    'depth-value', 'stats-checkbox', 'aot-checkbox', 'luld-checkbox', 'luld-dot', 'settings-btn'];
  for (const id of controls) {
    const el = $(id);
    const where = clippedBy(el);
    if (where) problems.push(`${id} is cut by ${where}`);
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!where && hit !== el && !el.contains(hit) && !(hit && hit.contains(el) && hit.tagName === 'LABEL')) {
      problems.push(`${id} is covered by ${hit ? name(hit) : 'nothing'}`);
    }
    if (el.tabIndex >= 0 && el.matches('input, button')) {
      el.focus();
      if (pageScroll()) problems.push(`focusing ${id} scrolls the page`);
      document.documentElement.scrollLeft = 0;
      document.body.scrollLeft = 0;
    }
  }
  document.activeElement?.blur?.();
  if (cut($('status-text'))) problems.push(`status-text "${$('status-text').textContent}" is cut`);

  // Statistics, volume, top of book, LULD band, footer: every label and value whole and on screen.
  for (const sel of ['#stats-bar > *', '#volume-bar > *', '#tob-area > *', '#luld-bar > *', '#footer > *']) {
    for (const el of document.querySelectorAll(sel)) {
      if (getComputedStyle(el).display === 'none' || el.getBoundingClientRect().height === 0) continue;
      const where = clippedBy(el);
      if (where) problems.push(`"${el.textContent}" (${name(el)}) is cut by ${where}`);
      for (const part of [el, ...el.children]) {
        if (part.clientWidth > 0 && cut(part)) problems.push(`"${part.textContent}" (${name(part)}) is cut`);
      }
    }
  }

  // Tape and book: whole values fit their cells; longer ones end in an ellipsis.
  for (const cell of document.querySelectorAll('#tas-body td, #book-body td')) {
    const text = cell.textContent;
    // The book's separator glyph is drawn over its narrow cell's padding by design.
    if (text === '' || text === '\u2502') continue;
    const cs = getComputedStyle(cell);
    const where = cell.closest('#tas-body') ? 'tape' : 'book';
    if (cut(cell)) {
      if (whole.includes(text)) problems.push(`${where} cell "${text}" is cut`);
      if (cs.textOverflow !== 'ellipsis' || cs.overflowX === 'visible') {
        problems.push(`${where} cell "${text}" overflows without an ellipsis`);
      }
    }
  }

  if (pageScroll()) problems.push('the page is scrolled');
  if (document.documentElement.scrollWidth > W + slack) problems.push(`the page is ${document.documentElement.scrollWidth} px wide`);
  return problems;
}
