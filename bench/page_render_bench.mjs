// Cost of redrawing the book on the page: renderBook at depth 50 with three exchanges per level
// on both sides (150 table rows of seven cells), measured inside Debian's Chromium, as a share of
// a 16.7 ms frame.
//
//   node bench/page_render_bench.mjs [renders]
//
// Three figures: renderBook alone (building the rows and swapping them in), renderBook followed
// by a forced style and layout pass (what the next frame has to pay for it), and the whole
// "depth-update" handler (book, top of book, footer, statistics) with layout.

import { launchBrowser, createHost, depthPayload, level } from '../tools/vantrel-gui/tests/page/harness.mjs';

const FRAME_MS = 1000 / 60;
const DEPTH = 50;
const RENDERS = Number(process.argv[2] ?? 300);

function side(first, step, variant) {
  return Array.from({ length: DEPTH }, (_, i) =>
    level(first + i * step, [
      ['NSDQ', 300 + i + variant],
      ['ARCA', 200 + variant],
      [i % 7 === 0 ? '' : 'EDGX', 100 + i],
    ]),
  );
}

// Two pictures that differ in every size, so that no redraw repeats the one before.
const pictures = [0, 1].map((v) =>
  depthPayload({
    bids: side(3.45, -0.01, v),
    asks: side(3.46, 0.01, v),
    spread: 0.01,
    best_bid: 3.45,
    best_ask: 3.46,
    update_count: 1000 + v,
    pressure: 1.07,
    pressure_z: 1.2,
    cumulative_delta: -3.5,
    upticks: 6,
    downticks: 2,
    total_volume: 1_250_000,
    vwap: 3.4512,
  }),
);

const browser = await launchBrowser();
try {
  const host = await createHost(browser);
  const p = await host.open();
  const result = await p.page.evaluate(
    async ([pics, renders]) => {
      const container = document.getElementById('book-container');
      const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      // One redraw per animation frame, as the page sees them (at most ten a second): the
      // browser gets its idle time between redraws, as it would in the window.
      const run = async (label, body) => {
        for (let i = 0; i < 30; i++) {
          await nextFrame();
          body(i);
        }
        const samples = [];
        for (let i = 0; i < renders; i++) {
          await nextFrame();
          const t0 = performance.now();
          body(i);
          samples.push(performance.now() - t0);
        }
        const sorted = [...samples].sort((a, b) => a - b);
        const mean = samples.reduce((a, b) => a + b, 0) / renders;
        return { label, mean, median: sorted[Math.floor(renders / 2)], p95: sorted[Math.floor(renders * 0.95)] };
      };
      const renderOnly = (i) => renderBook(pics[i % 2].bids, pics[i % 2].asks);
      const withLayout = (i) => {
        renderOnly(i);
        void container.scrollHeight;
      };
      const handler = (i) => {
        window.__vemo.emit('depth-update', pics[i % 2]);
        void container.scrollHeight;
      };
      renderOnly(0);
      const rows = document.getElementById('book-body').rows.length;
      return {
        rows,
        figures: [
          await run('renderBook', renderOnly),
          await run('renderBook + style/layout', withLayout),
          await run('depth-update handler + style/layout', handler),
        ],
      };
    },
    [pictures, RENDERS],
  );

  console.log(`book: depth ${DEPTH}, 3 exchanges per level, ${result.rows} rows; ${RENDERS} renders each`);
  for (const f of result.figures) {
    const share = (100 * f.mean) / FRAME_MS;
    console.log(
      `${f.label.padEnd(38)} mean ${f.mean.toFixed(3)} ms = ${share.toFixed(1)} % of a 16.7 ms frame` +
        `  (median ${f.median.toFixed(3)} ms, p95 ${f.p95.toFixed(3)} ms)`,
    );
  }
  const main = result.figures[0];
  console.log(`goal: renderBook under 25 % of a frame: ${(100 * main.mean) / FRAME_MS < 25 ? 'met' : 'NOT met'}`);
  await host.close();
} finally {
  await browser.close();
}
