'use strict';

// The page's whole logic: it calls the back end's commands, draws what the events carry, and
// keeps the toolbar and the settings dialog working. Every figure comes from a payload; this
// script only formats, colours and lays out. Texts from the relay and the LULD feed are
// untrusted and only ever reach the page as text nodes.

const invoke = window.vemo.invoke.bind(window.vemo);
const listen = window.vemo.listen.bind(window.vemo);

const $ = (id) => document.getElementById(id);

const symbolInput = $('symbol-input');
const connectBtn = $('connect-btn');
const statusDot = $('status-dot');
const statusText = $('status-text');
const depthSlider = $('depth-slider');
const depthValue = $('depth-value');
const statsCheckbox = $('stats-checkbox');
const statsBar = $('stats-bar');
const volumeBar = $('volume-bar');
const aotCheckbox = $('aot-checkbox');
const luldCheckbox = $('luld-checkbox');
const luldDot = $('luld-dot');
const luldBar = $('luld-bar');
const luldUp = $('luld-up');
const luldDown = $('luld-down');
const companyInfo = $('company-info');
const tobBid = $('tob-bid');
const tobAsk = $('tob-ask');
const tobSpread = $('tob-spread');
const bookBody = $('book-body');
const spreadDisplay = $('spread-display');
const updateCount = $('update-count');
const tasBody = $('tas-body');
const statPressure = $('stat-pressure');
const statZscore = $('stat-zscore');
const statDelta = $('stat-delta');
const statTicks = $('stat-ticks');
const statVol = $('stat-vol');
const statVwap = $('stat-vwap');
const settingsBtn = $('settings-btn');
const settingsOverlay = $('settings-overlay');
const settingsRemote = $('settings-remote');
const settingsLuld = $('settings-luld');
const settingsApikey = $('settings-apikey');
const apikeyToggle = $('apikey-toggle');
const settingsSave = $('settings-save');
const settingsCancel = $('settings-cancel');

const MAX_TAS_ROWS = 200;
const NUM_PRICE_COLORS = 6;
const DEPTH_DEBOUNCE_MS = 300;

let connected = false;
// The running session's relay link: null until the page has heard of it (the load's get_state or
// an event), false from each session's start until its relay subscribes.
let relayLinked = null;
let sessionSymbol = null;
let lastTradePrice = null;
let lastBids = [];
let lastAsks = [];
let depthDebounceTimer = null;

// ---------------------------------------------------------------------------------------------
// Number formats

const PLACEHOLDER = '--';
const f64 = new Float64Array(1);
const f64Bits = new BigUint64Array(f64.buffer);
const POW10 = [1n, 10n, 100n, 1000n, 10000n];

function isFiniteNumber(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// Fixed-point text of `value` with `decimals` digits after the point, rounded half away from
// zero on the exact binary value of the double. Number.prototype.toFixed switches to exponent
// form from 1e21 on, and multiply-then-round shortcuts are off by one ulp on values such as
// 1.005 or -1.625, so the digits come from the double's own mantissa and exponent.
function toFixedExact(value, decimals) {
  if (!isFiniteNumber(value)) return PLACEHOLDER;
  f64[0] = value;
  const bits = f64Bits[0];
  const negative = (bits >> 63n) === 1n && value !== 0;
  const biased = Number((bits >> 52n) & 0x7ffn);
  const fraction = bits & 0xfffffffffffffn;
  // value = mantissa * 2^exponent, exactly.
  const mantissa = biased === 0 ? fraction : fraction | 0x10000000000000n;
  const exponent = (biased === 0 ? 1 : biased) - 1075;

  const scale = POW10[decimals] ?? 10n ** BigInt(decimals);
  let units;
  if (exponent >= 0) {
    units = (mantissa << BigInt(exponent)) * scale;
  } else {
    const denominator = 1n << BigInt(-exponent);
    const numerator = mantissa * scale;
    units = numerator / denominator;
    const remainder = numerator - units * denominator;
    if (remainder * 2n >= denominator) units += 1n;
  }

  let digits = units.toString();
  if (decimals > 0) {
    digits = digits.padStart(decimals + 1, '0');
    digits = digits.slice(0, digits.length - decimals) + '.' + digits.slice(digits.length - decimals);
  }
  return negative ? '-' + digits : digits;
}

function fmtPrice(p) {
  if (!isFiniteNumber(p)) return PLACEHOLDER;
  return toFixedExact(p, p >= 1 ? 2 : 4);
}

function fmtVolume(v) {
  if (!isFiniteNumber(v)) return PLACEHOLDER;
  if (v >= 1000000) return toFixedExact(v / 1000000, 1) + 'M';
  if (v >= 1000) return toFixedExact(v / 1000, 0) + 'K';
  return toFixedExact(v, 0);
}

// Plain decimal form of a number (sizes and counts arrive as integral doubles).
function plainNumber(n) {
  if (Number.isInteger(n) && Math.abs(n) >= 1e21) return BigInt(n).toString();
  return String(n);
}

function td(row, text, cls) {
  const cell = document.createElement('td');
  if (typeof text === 'number') {
    cell.textContent = plainNumber(text);
  } else if (text !== null && text !== undefined) {
    cell.textContent = text;
  }
  if (cls) cell.className = cls;
  row.appendChild(cell);
  return cell;
}

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// Commands whose answer nobody looks at; a rejection must not surface as an unhandled one.
function fireAndForget(command, args) {
  try {
    const answer = invoke(command, args);
    if (answer && typeof answer.catch === 'function') answer.catch(() => {});
  } catch (_) {
    // Nothing to show: a failed setter changes nothing on the page.
  }
}

// ---------------------------------------------------------------------------------------------
// Book, statistics, tape

function renderBook(bids, asks) {
  const count = Math.max(bids.length, asks.length);
  const fragment = document.createDocumentFragment();
  for (let i = 0; i < count; i++) {
    const bid = i < bids.length ? bids[i] : null;
    const ask = i < asks.length ? asks[i] : null;
    const bidPairs = bid ? bid.exchanges : [];
    const askPairs = ask ? ask.exchanges : [];
    const rows = Math.max(bidPairs.length, askPairs.length, 1);
    const cls = 'price-color-' + (i % NUM_PRICE_COLORS);
    for (let s = 0; s < rows; s++) {
      const row = document.createElement('tr');
      row.className = cls;
      const bp = s < bidPairs.length ? bidPairs[s] : null;
      const ap = s < askPairs.length ? askPairs[s] : null;
      td(row, bp ? bp[1] : '', 'bid-size');
      td(row, bp ? (bp[0] ? bp[0] : 'L1') : '', '');
      td(row, s === 0 && bid ? fmtPrice(bid.price) : '', 'bid-price');
      td(row, '\u2502', '');
      td(row, s === 0 && ask ? fmtPrice(ask.price) : '', 'ask-price');
      td(row, ap ? (ap[0] ? ap[0] : 'L1') : '', '');
      td(row, ap ? ap[1] : '', 'ask-size');
      fragment.appendChild(row);
    }
  }
  bookBody.replaceChildren(fragment);
}

function setStat(el, text, tone) {
  el.textContent = text;
  el.className = tone ? 'stat-value ' + tone : 'stat-value';
}

function tone(value, bullAbove, bearBelow) {
  if (!isFiniteNumber(value)) return '';
  if (value > bullAbove) return 'stat-bull';
  if (value < bearBelow) return 'stat-bear';
  return '';
}

function signed(value, decimals) {
  if (!isFiniteNumber(value)) return PLACEHOLDER;
  return (value >= 0 ? '+' : '') + toFixedExact(value, decimals);
}

function updateStats(d) {
  setStat(statPressure, toFixedExact(d.pressure, 2), tone(d.pressure, 1.05, 0.95));

  if (d.pressure_z === null || d.pressure_z === undefined) {
    setStat(statZscore, PLACEHOLDER, '');
  } else {
    setStat(statZscore, signed(d.pressure_z, 2), tone(d.pressure_z, 1, -1));
  }

  setStat(statDelta, signed(d.cumulative_delta, 1), tone(d.cumulative_delta, 0.5, -0.5));

  const up = d.upticks;
  const down = d.downticks;
  let ticksTone = '';
  if (up - down > 2) ticksTone = 'stat-bull';
  else if (down - up > 2) ticksTone = 'stat-bear';
  setStat(statTicks, '\u2191' + up + ' \u2193' + down, ticksTone);

  if (d.total_volume > 0) statVol.textContent = fmtVolume(d.total_volume);
  if (d.vwap > 0) statVwap.textContent = fmtPrice(d.vwap);
}

function resetStats() {
  for (const el of [statPressure, statZscore, statDelta, statTicks, statVol, statVwap]) {
    el.textContent = PLACEHOLDER;
    el.className = 'stat-value';
  }
}

// Trades reach the page in bursts, up to thousands in one delivery, and a table row per trade
// made the tape the page's slowest listener by far. So `renderTrade` still colours each trade
// against the one before it, in arrival order, but only remembers the newest MAX_TAS_ROWS of
// the burst; `flushTrades` draws them in one step, which leaves the tape exactly as one insertion
// per trade would have left it. Nothing is formatted for a trade that would have scrolled off the
// tape before anyone could see it.
//
// Without a GPU every frame the web view paints costs it far more than the rows themselves, so
// the tape waits for the next book picture (drawn in the same frame) or TAPE_DELAY_MS after the
// first trade it holds, whichever comes first: at most twenty tape frames a second of their own.
const TAPE_DELAY_MS = 50;
const pendingTrades = new Array(MAX_TAS_ROWS);
const pendingClasses = new Array(MAX_TAS_ROWS);
let pendingNext = 0;   // slot of the next trade; the slots form a ring, newest just before this
let pendingCount = 0;  // trades in the ring, at most MAX_TAS_ROWS
let flushTimer = 0;    // the pending TAPE_DELAY_MS timer, 0 when none

function renderTrade(t) {
  let cls;
  if (lastTradePrice === null || t.price === lastTradePrice) cls = 'tas-flat';
  else if (t.price > lastTradePrice) cls = 'tas-up';
  else cls = 'tas-down';
  lastTradePrice = t.price;

  pendingTrades[pendingNext] = t;
  pendingClasses[pendingNext] = cls;
  pendingNext = pendingNext + 1 === MAX_TAS_ROWS ? 0 : pendingNext + 1;
  if (pendingCount < MAX_TAS_ROWS) pendingCount += 1;
  if (flushTimer === 0) flushTimer = setTimeout(flushTrades, TAPE_DELAY_MS);
}

function dropPendingTrades() {
  clearTimeout(flushTimer);
  flushTimer = 0;
  pendingTrades.fill(undefined);
  pendingNext = 0;
  pendingCount = 0;
}

function flushTrades() {
  clearTimeout(flushTimer);
  flushTimer = 0;
  const count = pendingCount;
  if (count === 0) return;
  const fragment = document.createDocumentFragment();
  let slot = pendingNext;
  for (let k = 0; k < count; k++) {
    slot = slot === 0 ? MAX_TAS_ROWS - 1 : slot - 1;
    const t = pendingTrades[slot];
    const cls = pendingClasses[slot];
    pendingTrades[slot] = undefined;
    const row = document.createElement('tr');
    row.className = cls;
    td(row, t.time, '');
    td(row, fmtPrice(t.price), cls);
    td(row, t.size, cls);
    td(row, t.exchange, '');
    fragment.appendChild(row);
  }
  pendingNext = 0;
  pendingCount = 0;

  if (count === MAX_TAS_ROWS) {
    tasBody.replaceChildren(fragment);
    return;
  }
  tasBody.insertBefore(fragment, tasBody.firstChild);
  while (tasBody.rows.length > MAX_TAS_ROWS) {
    tasBody.deleteRow(-1);
  }
}

function showCompany(info) {
  const longName = info.long_name ?? '';
  const industry = info.industry ?? '';
  const category = info.category ?? '';
  let text = longName;
  if (industry !== '' || category !== '') {
    text += ' | ' + industry + ' / ' + category;
  }
  companyInfo.textContent = text;
}

function hideLuldBand() {
  luldBar.style.display = 'none';
  luldUp.textContent = PLACEHOLDER;
  luldDown.textContent = PLACEHOLDER;
}

// ---------------------------------------------------------------------------------------------
// Depth control

function scheduleSetDepth(depth) {
  clearTimeout(depthDebounceTimer);
  depthDebounceTimer = setTimeout(() => {
    depthDebounceTimer = null;
    fireAndForget('set_depth', { depth });
  }, DEPTH_DEBOUNCE_MS);
}

function adjustDepth(delta) {
  const cur = parseInt(depthSlider.value, 10);
  const min = parseInt(depthSlider.min, 10);
  const max = parseInt(depthSlider.max, 10);
  const next = Math.min(max, Math.max(min, cur + delta));
  if (next === cur) return;
  depthSlider.value = String(next);
  depthValue.textContent = String(next);
  renderBook(lastBids.slice(0, next), lastAsks.slice(0, next));
  scheduleSetDepth(next);
}

// ---------------------------------------------------------------------------------------------
// Session

// What the previous session drew (tape, statistics, book, prices, company, LULD band): gone when
// a new session begins, so that none of it stands under the new session while that one's data is
// still on its way (or never comes). The back end reports the new session once the old one's
// tasks have ended, and events reach the page in the order they were sent, so whatever the old
// session sent arrives before this and nothing of it after.
function clearSessionData() {
  lastTradePrice = null;
  dropPendingTrades();
  tasBody.replaceChildren();
  resetStats();
  lastBids = [];
  lastAsks = [];
  bookBody.replaceChildren();
  tobBid.textContent = PLACEHOLDER;
  tobAsk.textContent = PLACEHOLDER;
  tobSpread.textContent = PLACEHOLDER;
  spreadDisplay.textContent = 'Spread: --';
  updateCount.textContent = 'Updates: 0';
  companyInfo.textContent = '';
  hideLuldBand();
}

async function handleConnect() {
  const symbol = symbolInput.value.trim().toUpperCase();
  if (symbol === '') return;
  symbolInput.value = symbol;
  statusText.textContent = 'Connecting\u2026';
  connectBtn.disabled = true;
  try {
    await invoke('connect', { symbol, depth: parseInt(depthSlider.value, 10) });
  } catch (e) {
    statusText.textContent = 'Error: ' + errorText(e);
    connectBtn.disabled = false;
  }
}

async function handleDisconnect() {
  connectBtn.disabled = true;
  try {
    await invoke('disconnect');
  } catch (e) {
    statusText.textContent = 'Error: ' + errorText(e);
  }
  connectBtn.disabled = false;
}

function showConnected(symbol) {
  sessionSymbol = symbol;
  showRelayLink();
  connectBtn.textContent = 'Disconnect';
  connectBtn.className = 'connected';
}

// A running session whose relay link is down must not look live: its book is frozen meanwhile.
function showRelayLink() {
  if (relayLinked === true) {
    statusDot.className = 'connected';
    statusText.textContent = sessionSymbol ? sessionSymbol : 'Connected';
  } else {
    statusDot.className = 'disconnected';
    statusText.textContent = 'Reconnecting\u2026';
  }
}

// ---------------------------------------------------------------------------------------------
// Settings dialog

function isSettingsOpen() {
  return !settingsOverlay.classList.contains('hidden');
}

// While the dialog is open the page beneath it is out of reach: nothing there may take the focus,
// or a symbol typed and entered behind the backdrop would start a session while the dialog stays.
const beneathSettings = [...document.body.children].filter((el) => el !== settingsOverlay);

function shutBeneathSettings(shut) {
  for (const el of beneathSettings) el.inert = shut;
}

// Tab and Shift+Tab go round the dialog's own controls. With the page beneath inert, only the
// ends need help: past the last control the web view would leave the page, not wrap.
function keepFocusInSettings(e) {
  const controls = [...settingsOverlay.querySelectorAll('input, button')].filter((c) => !c.disabled);
  const first = controls[0];
  const last = controls[controls.length - 1];
  const at = document.activeElement;
  const outside = !settingsOverlay.contains(at);
  const to = e.shiftKey ? (at === first || outside ? last : null) : (at === last || outside ? first : null);
  if (!to) return;
  e.preventDefault();
  to.focus();
  // As Tab itself does, a text field is entered with its text selected.
  if (to instanceof HTMLInputElement) to.select();
}

async function openSettings() {
  try {
    const s = await invoke('get_settings');
    settingsRemote.value = s.remote;
    settingsLuld.value = s.luld_ws_url;
    settingsApikey.value = s.api_key;
  } catch (e) {
    console.error('get_settings failed:', e);
  }
  settingsOverlay.classList.remove('hidden');
  shutBeneathSettings(true);
  settingsApikey.focus();
}

function closeSettings() {
  settingsOverlay.classList.add('hidden');
  shutBeneathSettings(false);
}

// ---------------------------------------------------------------------------------------------
// Start-up

async function init() {
  try {
    const s = await invoke('get_state');
    if (s.symbol) symbolInput.value = s.symbol;
    depthSlider.value = String(s.depth);
    depthValue.textContent = String(s.depth);
    if (s.connected === true) {
      connected = true;
      // An event heard while get_state was on its way is the newer word on the link.
      if (relayLinked === null) relayLinked = s.relay_connected === true;
      showConnected(s.symbol);
    }
    if (s.company_info) showCompany(s.company_info);
    statsCheckbox.checked = !!s.stats_visible;
    const display = s.stats_visible ? 'flex' : 'none';
    statsBar.style.display = display;
    volumeBar.style.display = display;
    aotCheckbox.checked = !!s.always_on_top;
  } catch (e) {
    console.error('init failed:', e);
  }
  if (!connected) symbolInput.focus();
}

symbolInput.addEventListener('keydown', (e) => {
  if (e.ctrlKey && e.key === 'w') {
    e.preventDefault();
    fireAndForget('close_window');
    return;
  }
  if (e.key === 'Enter') {
    handleConnect();
  }
});

connectBtn.addEventListener('click', () => {
  if (connected) handleDisconnect();
  else handleConnect();
});

depthSlider.addEventListener('input', () => {
  const d = parseInt(depthSlider.value, 10);
  depthValue.textContent = String(d);
  renderBook(lastBids.slice(0, d), lastAsks.slice(0, d));
  scheduleSetDepth(d);
});

statsCheckbox.addEventListener('change', () => {
  const display = statsCheckbox.checked ? 'flex' : 'none';
  statsBar.style.display = display;
  volumeBar.style.display = display;
  fireAndForget('set_stats_visible', { visible: statsCheckbox.checked });
});

aotCheckbox.addEventListener('change', () => {
  fireAndForget('set_always_on_top', { enabled: aotCheckbox.checked });
});

luldCheckbox.addEventListener('change', () => {
  fireAndForget('set_luld_enabled', { enabled: luldCheckbox.checked });
  if (!luldCheckbox.checked) hideLuldBand();
});

document.addEventListener('keydown', (e) => {
  if (e.ctrlKey && e.key === ',') {
    e.preventDefault();
    openSettings();
    return;
  }
  if (e.key === 'Escape') {
    if (isSettingsOpen()) closeSettings();
    else openSettings();
    return;
  }
  if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey && isSettingsOpen()) {
    keepFocusInSettings(e);
    return;
  }
  const focused = document.activeElement;
  if (focused === symbolInput) return;
  const inSettingsField =
    focused === settingsRemote || focused === settingsLuld || focused === settingsApikey;
  if (!inSettingsField) {
    if (e.key === '+' || e.key === '=') {
      adjustDepth(1);
      return;
    }
    if (e.key === '-') {
      adjustDepth(-1);
      return;
    }
  }
  if (e.ctrlKey && e.key === 'w') {
    e.preventDefault();
    fireAndForget('close_window');
  }
});

listen('depth-update', (event) => {
  const d = event.payload;
  lastBids = d.bids;
  lastAsks = d.asks;
  renderBook(d.bids, d.asks);
  tobBid.textContent = d.best_bid === null || d.best_bid === undefined ? PLACEHOLDER : fmtPrice(d.best_bid);
  tobAsk.textContent = d.best_ask === null || d.best_ask === undefined ? PLACEHOLDER : fmtPrice(d.best_ask);
  const noSpread = d.spread === null || d.spread === undefined;
  tobSpread.textContent = noSpread ? PLACEHOLDER : toFixedExact(d.spread, 4);
  updateCount.textContent = 'Updates: ' + plainNumber(d.update_count);
  spreadDisplay.textContent = noSpread ? 'Spread: --' : 'Spread: $' + fmtPrice(d.spread);
  updateStats(d);
  flushTrades();  // waiting trades share the book's frame
});

listen('connection-status', (event) => {
  const d = event.payload;
  connected = d.connected === true;
  if (connected) {
    // A connect, a restart after a save and the start-up connect all begin a session here.
    clearSessionData();
    // Every session starts with its link down; the back end reports the link only after this.
    relayLinked = false;
    showConnected(d.symbol);
  } else {
    statusDot.className = 'disconnected';
    statusText.textContent = 'Disconnected';
    connectBtn.textContent = 'Connect';
    connectBtn.className = '';
  }
  connectBtn.disabled = false;
});

listen('relay-connection-status', (event) => {
  relayLinked = event.payload.connected === true;
  if (connected) showRelayLink();
});

listen('company-info', (event) => {
  showCompany(event.payload);
});

listen('trade-update', (event) => {
  renderTrade(event.payload);
});

listen('luld-connection-status', (event) => {
  const up = event.payload.connected === true;
  luldDot.className = up ? 'luld-dot connected' : 'luld-dot disconnected';
  if (!up) hideLuldBand();
});

listen('luld-update', (event) => {
  const d = event.payload;
  luldUp.textContent = fmtPrice(d.limit_up);
  luldDown.textContent = fmtPrice(d.limit_down);
  luldBar.style.display = 'flex';
});

apikeyToggle.addEventListener('click', () => {
  if (settingsApikey.type === 'password') {
    settingsApikey.type = 'text';
    apikeyToggle.title = 'Hide key';
  } else {
    settingsApikey.type = 'password';
    apikeyToggle.title = 'Show key';
  }
});

settingsBtn.addEventListener('click', () => {
  openSettings();
});

settingsCancel.addEventListener('click', () => {
  closeSettings();
});

settingsOverlay.addEventListener('click', (e) => {
  if (e.target === settingsOverlay) closeSettings();
});

settingsSave.addEventListener('click', async () => {
  settingsSave.disabled = true;
  try {
    await invoke('save_settings', {
      remote: settingsRemote.value.trim(),
      apiKey: settingsApikey.value,
      luldWsUrl: settingsLuld.value.trim(),
    });
    closeSettings();
  } catch (e) {
    alert('Failed to save settings: ' + errorText(e));
  }
  settingsSave.disabled = false;
});

init();
