import assert from 'node:assert/strict';
import { pageTests } from './suite.mjs';
import { depthPayload } from './harness.mjs';

const pageTest = pageTests('formats');

// Expected texts follow the exact binary value of each double: 1.005 is 1.00499999999999989...,
// 2.675 is 2.67499999999999982..., while 1.125, 2.875, 0.03125 and 999.5 are exact halves.
const PRICE_CASES = [
  [1, '1.00'],
  [12.5, '12.50'],
  [1.005, '1.00'],
  [2.675, '2.67'],
  [1.125, '1.13'],
  [2.875, '2.88'],
  [123456789.125, '123456789.13'],
  [0.5, '0.5000'],
  [0.03125, '0.0313'],
  [0.96875, '0.9688'],
  [0.9999999, '1.0000'],
  [0, '0.0000'],
  [-0, '0.0000'],
  [-0.02, '-0.0200'],
  [-0.03125, '-0.0313'],
  [-1.03125, '-1.0313'],
  [-25, '-25.0000'],
  [1e21, '1000000000000000000000.00'],
  [2 ** 70, '1180591620717411303424.00'],
  [null, '--'],
  [NaN, '--'],
  [Infinity, '--'],
];

const VOLUME_CASES = [
  [0, '0'],
  [999, '999'],
  [999.5, '1000'],
  [1000, '1K'],
  [1500, '2K'],
  [2500, '3K'],
  [999999, '1000K'],
  [1000000, '1.0M'],
  [1250000, '1.3M'],
  [1350000, '1.4M'],
  [1450000, '1.4M'],
  [1e12, '1000000.0M'],
  [5e15, '5000000000.0M'],
  [null, '--'],
  [NaN, '--'],
];

pageTest('prices and volumes are rounded half away from zero on the exact double', async (p) => {
  const got = await p.page.evaluate(
    ([prices, volumes]) => ({
      prices: prices.map(([v]) => fmtPrice(v)),
      volumes: volumes.map(([v]) => fmtVolume(v)),
    }),
    [PRICE_CASES, VOLUME_CASES],
  );
  assert.deepEqual(
    PRICE_CASES.map(([v], i) => [v, got.prices[i]]),
    PRICE_CASES,
  );
  assert.deepEqual(
    VOLUME_CASES.map(([v], i) => [v, got.volumes[i]]),
    VOLUME_CASES,
  );
});

pageTest('spread, top of book and update count of a depth update', async (p) => {
  const cases = [
    // spread, best bid, best ask, tob-spread, footer spread, tob-bid, tob-ask
    [0.0123, 10.125, 10.1373, '0.0123', 'Spread: $0.0123', '10.13', '10.14'],
    [1.5, 0.5, 2, '1.5000', 'Spread: $1.50', '0.5000', '2.00'],
    [-0.02, 10.02, 10, '-0.0200', 'Spread: $-0.0200', '10.02', '10.00'],
    [null, 9.875, null, '--', 'Spread: --', '9.88', '--'],
    [null, null, null, '--', 'Spread: --', '--', '--'],
  ];
  let count = 0;
  for (const [spread, bid, ask, tobSpread, footer, tobBid, tobAsk] of cases) {
    count += 7;
    await p.emit(
      'depth-update',
      depthPayload({ spread, best_bid: bid, best_ask: ask, update_count: count }),
    );
    assert.deepEqual(
      [
        await p.text('tob-spread'),
        await p.text('spread-display'),
        await p.text('tob-bid'),
        await p.text('tob-ask'),
        await p.text('update-count'),
      ],
      [tobSpread, footer, tobBid, tobAsk, `Updates: ${count}`],
      `spread ${spread}`,
    );
  }
});

pageTest('statistics values and their colours', async (p) => {
  // field overrides, element, text, classes
  const cases = [
    [{ pressure: 1.05 }, 'stat-pressure', '1.05', 'stat-value'],
    [{ pressure: 1.0500001 }, 'stat-pressure', '1.05', 'stat-value stat-bull'],
    [{ pressure: 0.95 }, 'stat-pressure', '0.95', 'stat-value'],
    [{ pressure: 0.9499 }, 'stat-pressure', '0.95', 'stat-value stat-bear'],
    [{ pressure: 2.675 }, 'stat-pressure', '2.67', 'stat-value stat-bull'],
    [{ pressure: null }, 'stat-pressure', '--', 'stat-value'],
    [{ pressure_z: null }, 'stat-zscore', '--', 'stat-value'],
    [{ pressure_z: 0 }, 'stat-zscore', '+0.00', 'stat-value'],
    [{ pressure_z: 1 }, 'stat-zscore', '+1.00', 'stat-value'],
    [{ pressure_z: 1.004 }, 'stat-zscore', '+1.00', 'stat-value stat-bull'],
    [{ pressure_z: -1 }, 'stat-zscore', '-1.00', 'stat-value'],
    [{ pressure_z: -1.625 }, 'stat-zscore', '-1.63', 'stat-value stat-bear'],
    [{ cumulative_delta: 0 }, 'stat-delta', '+0.0', 'stat-value'],
    [{ cumulative_delta: 0.5 }, 'stat-delta', '+0.5', 'stat-value'],
    [{ cumulative_delta: 0.55 }, 'stat-delta', '+0.6', 'stat-value stat-bull'],
    [{ cumulative_delta: -0.5 }, 'stat-delta', '-0.5', 'stat-value'],
    [{ cumulative_delta: -0.75 }, 'stat-delta', '-0.8', 'stat-value stat-bear'],
    [{ cumulative_delta: -0.04 }, 'stat-delta', '-0.0', 'stat-value'],
    [{ cumulative_delta: 12345.25 }, 'stat-delta', '+12345.3', 'stat-value stat-bull'],
    [{ cumulative_delta: null }, 'stat-delta', '--', 'stat-value'],
    [{ upticks: 6, downticks: 3 }, 'stat-ticks', '\u21916 \u21933', 'stat-value stat-bull'],
    [{ upticks: 5, downticks: 3 }, 'stat-ticks', '\u21915 \u21933', 'stat-value'],
    [{ upticks: 3, downticks: 6 }, 'stat-ticks', '\u21913 \u21936', 'stat-value stat-bear'],
    [{ upticks: 3, downticks: 5 }, 'stat-ticks', '\u21913 \u21935', 'stat-value'],
  ];
  for (const [fields, id, text, cls] of cases) {
    await p.emit('depth-update', depthPayload(fields));
    assert.deepEqual(
      [await p.text(id), await p.className(id)],
      [text, cls],
      JSON.stringify(fields),
    );
  }
});

pageTest('volume and VWAP change only with values above zero', async (p) => {
  const steps = [
    [{ total_volume: 0, vwap: 0 }, '--', '--'],
    [{ total_volume: 1250000, vwap: 12.5 }, '1.3M', '12.50'],
    [{ total_volume: 0, vwap: 0 }, '1.3M', '12.50'],
    [{ total_volume: 999999, vwap: 0.5 }, '1000K', '0.5000'],
    [{ total_volume: null, vwap: null }, '1000K', '0.5000'],
  ];
  for (const [fields, vol, vwap] of steps) {
    await p.emit('depth-update', depthPayload(fields));
    assert.deepEqual([await p.text('stat-vol'), await p.text('stat-vwap')], [vol, vwap]);
  }
  // A stale bull colour must not survive on the volume values: their classes stay untouched.
  assert.equal(await p.className('stat-vol'), 'stat-value');
});
