// Stand-in page of the shell probe: records what the bridge delivers so the window tests can read
// it back through WebDriver.
const { invoke, listen } = window.vemo;

window.probe = { events: [], batches: 0, evalRan: null };

try {
  // eslint-disable-next-line no-eval
  eval('1');
  window.probe.evalRan = true;
} catch (e) {
  window.probe.evalRan = false;
}

// Events of one script call arrive synchronously one after the other; the microtask that runs
// after the call counts it once.
let batchOpen = false;
const record = (event) => {
  window.probe.events.push({ event: event.event, payload: event.payload });
  if (!batchOpen) {
    batchOpen = true;
    queueMicrotask(() => {
      batchOpen = false;
      window.probe.batches += 1;
    });
  }
};
for (const name of ['seq', 'text', 'raw']) listen(name, record);
listen('seq', () => { throw new Error('a failing listener must not stop the others'); });

window.probe.invoke = invoke;
document.getElementById('status').textContent = 'ready';
