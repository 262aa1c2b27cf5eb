import assert from 'node:assert/strict';
import { pageTests } from './suite.mjs';
import { depthPayload, level } from './harness.mjs';

const pageTest = pageTests('book');

const SEP = '\u2502';
const CELL_CLASSES = ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'];

function bookRows(page) {
  return page.evaluate(() =>
    [...document.getElementById('book-body').rows].map((r) => ({
      cls: r.className,
      cells: [...r.cells].map((c) => c.textContent),
      cellClasses: [...r.cells].map((c) => c.className),
    })),
  );
}

function ladder(n, first, step, exchanges = [['NSDQ', 100]]) {
  return Array.from({ length: n }, (_, i) => level(first + i * step, exchanges));
}

pageTest('a level takes as many rows as its side with more pairs', async (p) => {
  await p.emit(
    'depth-update',
    depthPayload({
      bids: [
        { price: 10.5, total_size: 12345, exchanges: [['NSDQ', 300], ['ARCA', 200], ['', 100]] },
        level(10.49, [['EDGX', 50]]),
      ],
      asks: [
        { price: 10.52, total_size: 54321, exchanges: [['EDGX', 400]] },
        level(10.53, [['', 70], ['BATS', 60]]),
      ],
    }),
  );
  const rows = await bookRows(p.page);
  assert.deepEqual(
    rows.map((r) => [r.cls, ...r.cells]),
    [
      ['price-color-0', '300', 'NSDQ', '10.50', SEP, '10.52', 'EDGX', '400'],
      ['price-color-0', '200', 'ARCA', '', SEP, '', '', ''],
      ['price-color-0', '100', 'L1', '', SEP, '', '', ''],
      ['price-color-1', '50', 'EDGX', '10.49', SEP, '10.53', 'L1', '70'],
      ['price-color-1', '', '', '', SEP, '', 'BATS', '60'],
    ],
  );
  for (const r of rows) assert.deepEqual(r.cellClasses, CELL_CLASSES);
  const all = rows.flatMap((r) => r.cells).join(' ');
  assert.ok(!all.includes('12345') && !all.includes('54321'), 'level totals are never shown');
});

pageTest('colour bands cycle every six levels and extra levels leave the other side empty', async (p) => {
  await p.emit(
    'depth-update',
    depthPayload({
      bids: ladder(8, 20, -0.01),
      asks: [level(20.01, [['NSDQ', 5]]), level(20.02, [])],
    }),
  );
  const rows = await bookRows(p.page);
  assert.deepEqual(
    rows.map((r) => r.cls),
    [0, 1, 2, 3, 4, 5, 0, 1].map((i) => `price-color-${i}`),
  );
  // A level without pairs still takes one row with its price.
  assert.deepEqual(rows[1].cells, ['100', 'NSDQ', '19.99', SEP, '20.02', '', '']);
  for (const r of rows.slice(2)) {
    assert.deepEqual(r.cells.slice(3), [SEP, '', '', ''], 'ask cells of extra bid levels');
  }
  // Asks only: bid cells empty.
  await p.emit('depth-update', depthPayload({ asks: [level(0.5, [['ARCA', 9]])] }));
  assert.deepEqual((await bookRows(p.page)).map((r) => r.cells), [
    ['', '', '', SEP, '0.5000', 'ARCA', '9'],
  ]);
  // An empty book empties the table.
  await p.emit('depth-update', depthPayload());
  assert.equal((await bookRows(p.page)).length, 0);
});

pageTest('the band colours reach every cell of a row, black text on them', async (p) => {
  const colours = [
    'rgb(47, 151, 85)',
    'rgb(56, 94, 199)',
    'rgb(199, 170, 37)',
    'rgb(160, 56, 151)',
    'rgb(37, 161, 179)',
    'rgb(199, 94, 47)',
  ];
  await p.emit('depth-update', depthPayload({ bids: ladder(6, 5, -0.01), asks: ladder(6, 5.01, 0.01) }));
  const seen = await p.page.evaluate(() =>
    [...document.getElementById('book-body').rows].map((r) => ({
      backgrounds: [...new Set([...r.cells].map((c) => getComputedStyle(c).backgroundColor))],
      price: getComputedStyle(r.cells[2]).color,
      size: getComputedStyle(r.cells[6]).color,
    })),
  );
  assert.deepEqual(seen.map((s) => s.backgrounds), colours.map((c) => [c]));
  for (const s of seen) assert.deepEqual([s.price, s.size], ['rgb(0, 0, 0)', 'rgb(0, 0, 0)']);
});

pageTest('each depth update replaces the book in one step', async (p) => {
  await p.emit('depth-update', depthPayload({ bids: ladder(3, 10, -0.01), asks: ladder(3, 10.01, 0.01) }));
  await p.page.evaluate(() => {
    window.__bookMutations = [];
    new MutationObserver((records) => window.__bookMutations.push(...records)).observe(
      document.getElementById('book-body'),
      { childList: true, subtree: true, characterData: true, attributes: true },
    );
  });
  await p.emit('depth-update', depthPayload({ bids: ladder(40, 10, -0.01), asks: ladder(40, 10.01, 0.01) }));
  const records = await p.page.evaluate(() =>
    window.__bookMutations.map((m) => ({
      type: m.type,
      target: m.target.id,
      added: m.addedNodes.length,
      removed: m.removedNodes.length,
    })),
  );
  assert.deepEqual(records, [{ type: 'childList', target: 'book-body', added: 40, removed: 3 }]);
});

pageTest('the slider redraws the levels already received, cut to its value', async (p) => {
  await p.emit('depth-update', depthPayload({ bids: ladder(15, 10, -0.01), asks: ladder(15, 10.01, 0.01) }));
  await p.page.locator('#depth-slider').fill('12');
  assert.equal((await bookRows(p.page)).length, 12);
  assert.equal(await p.text('depth-value'), '12');
  // Deeper than what was received: the 15 levels, until the back end sends more.
  await p.page.locator('#depth-slider').fill('30');
  assert.equal((await bookRows(p.page)).length, 15);
  assert.equal(await p.text('depth-value'), '30');
  // A depth update is drawn whole, whatever the slider says.
  await p.page.locator('#depth-slider').fill('10');
  await p.emit('depth-update', depthPayload({ bids: ladder(20, 10, -0.01) }));
  assert.equal((await bookRows(p.page)).length, 20);
});
