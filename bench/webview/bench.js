// Loaded after the page's own script in the benchmark build only: counts the empty events and
// reports each round's closing mark back to the benchmark through the bridge. Kept in a closure:
// the page's script already holds the global names.
(() => {
  const bridge = window.vemo;
  let empties = 0;
  bridge.listen('bench-empty', () => { empties += 1; });
  bridge.listen('bench-trade', () => { empties += 1; });
  bridge.listen('bench-mark', (event) => {
    bridge.invoke('bench_mark', {
      round: event.payload.round,
      empties,
      tape_rows: document.querySelectorAll('#tas-body tr').length,
    });
  });
  bridge.invoke('bench_ready', {});
})();
