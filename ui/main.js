// The Depthpane page: toolbar, settings dialog, book ladder, statistics, LULD band
// and time and sales. It holds no market logic: it shows what the core's events
// carry and sends the user's choices as commands through window.depthpane.

const NUM_PRICE_COLORS = 6;
const MAX_TAS_ROWS = 200;
const DEPTH_MIN = 10;
const DEPTH_MAX = 50;
const DEPTH_DEBOUNCE_MS = 300;

const byId = (id) => document.getElementById(id);

const el = {
  symbolInput: byId('symbol-input'),
  connectBtn: byId('connect-btn'),
  statusDot: byId('status-dot'),
  statusText: byId('status-text'),
  depthSlider: byId('depth-slider'),
  depthValue: byId('depth-value'),
  statsCheckbox: byId('stats-checkbox'),
  aotCheckbox: byId('aot-checkbox'),
  luldCheckbox: byId('luld-checkbox'),
  luldDot: byId('luld-dot'),
  settingsBtn: byId('settings-btn'),
  overlay: byId('settings-overlay'),
  settingsRemote: byId('settings-remote'),
  settingsLuld: byId('settings-luld'),
  settingsApiKey: byId('settings-apikey'),
  apiKeyToggle: byId('apikey-toggle'),
  settingsSave: byId('settings-save'),
  settingsCancel: byId('settings-cancel'),
  companyInfo: byId('company-info'),
  statsBar: byId('stats-bar'),
  volumeBar: byId('volume-bar'),
  statPressure: byId('stat-pressure'),
  statZscore: byId('stat-zscore'),
  statDelta: byId('stat-delta'),
  statTicks: byId('stat-ticks'),
  statVol: byId('stat-vol'),
  statVwap: byId('stat-vwap'),
  tobBid: byId('tob-bid'),
  tobSpread: byId('tob-spread'),
  tobAsk: byId('tob-ask'),
  luldBar: byId('luld-bar'),
  luldUp: byId('luld-up'),
  luldDown: byId('luld-down'),
  bookBody: byId('book-body'),
  tasBody: byId('tas-body'),
  spreadDisplay: byId('spread-display'),
  updateCount: byId('update-count'),
};

let connected = false;
let lastBids = [];
let lastAsks = [];
let lastTradePrice = null;
let depthDebounceTimer = null;

// ---------------------------------------------------------------- formats

const float64 = new Float64Array(1);
const float64Bits = new BigUint64Array(float64.buffer);
const POWERS_OF_TEN = [1n, 10n, 100n, 1000n, 10000n];

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

// Writes `value` with exactly `decimals` decimals (0 to 4), rounding the binary
// value itself: the nearer decimal wins and an exact half goes away from zero.
// So -3.25 (exact in binary) gives -3.3, while 1.005, stored as
// 1.00499999999999989..., gives 1.00. A negative value that rounds to zero keeps
// its minus sign ("-0.00"); negative zero itself is zero and has none.
export function formatFixed(value, decimals) {
  if (!isNumber(value)) return '--';
  float64[0] = value;
  const bits = float64Bits[0];
  const biasedExponent = Number((bits >> 52n) & 0x7ffn);
  const fraction = bits & 0xfffffffffffffn;
  // value = ±significand × 2^exponent, exactly.
  const significand = biasedExponent === 0 ? fraction : fraction | (1n << 52n);
  const exponent = (biasedExponent === 0 ? 1 : biasedExponent) - 1075;
  const scaled = significand * POWERS_OF_TEN[decimals];
  let units;
  if (exponent >= 0) {
    units = scaled << BigInt(exponent);
  } else {
    const shift = BigInt(-exponent);
    units = scaled >> shift;
    const twiceRemainder = (scaled - (units << shift)) << 1n;
    if (twiceRemainder >= 1n << shift) units += 1n;
  }
  const digits = units.toString().padStart(decimals + 1, '0');
  const fixed = decimals === 0 ? digits : `${digits.slice(0, -decimals)}.${digits.slice(-decimals)}`;
  return value < 0 ? `-${fixed}` : fixed;
}

export function fmtPrice(value) {
  return formatFixed(value, value >= 1 ? 2 : 4);
}

export function fmtVolume(value) {
  if (value >= 1000000) return `${formatFixed(value / 1000000, 1)}M`;
  if (value >= 1000) return `${formatFixed(value / 1000, 0)}K`;
  return formatFixed(value, 0);
}

const signed = (value, decimals) => (value >= 0 ? '+' : '') + formatFixed(value, decimals);

// Feed texts may be absent or null in a malformed payload; they are shown as text.
const text = (value) => (value == null ? '' : String(value));

const errorText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

// ---------------------------------------------------------------- bridge

function invoke(command, args = {}) {
  try {
    return Promise.resolve(window.depthpane.invoke(command, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// For commands whose outcome the page neither waits for nor reports.
function invokeIgnoringOutcome(command, args) {
  invoke(command, args).catch(() => {});
}

// ---------------------------------------------------------------- ladder

const ladderRowTemplate = (() => {
  const row = document.createElement('tr');
  for (const cellClass of ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size']) {
    const cell = document.createElement('td');
    if (cellClass) cell.className = cellClass;
    row.appendChild(cell);
  }
  row.children[3].textContent = '│';
  return row;
})();

const NO_PAIRS = [];
const exchangeName = (name) => (name ? String(name) : 'L1');
const pairsOf = (level) => (level && Array.isArray(level.exchanges) ? level.exchanges : NO_PAIRS);

// Bids and asks are paired by position, not by price; each position gets one
// sub-row per exchange pair of its longer side. The rows are built off-screen
// and swapped in with one replacement.
export function renderBook(bids, asks) {
  const rows = document.createDocumentFragment();
  const levelCount = Math.max(bids.length, asks.length);
  for (let i = 0; i < levelCount; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const bidPairs = pairsOf(bid);
    const askPairs = pairsOf(ask);
    const subRowCount = Math.max(bidPairs.length, askPairs.length, 1);
    const colorClass = `price-color-${i % NUM_PRICE_COLORS}`;
    for (let j = 0; j < subRowCount; j++) {
      const row = ladderRowTemplate.cloneNode(true);
      row.className = colorClass;
      const cells = row.children;
      if (j < bidPairs.length) {
        cells[0].textContent = text(bidPairs[j][1]);
        cells[1].textContent = exchangeName(bidPairs[j][0]);
      }
      if (j === 0 && bid) cells[2].textContent = fmtPrice(bid.price);
      if (j === 0 && ask) cells[4].textContent = fmtPrice(ask.price);
      if (j < askPairs.length) {
        cells[5].textContent = exchangeName(askPairs[j][0]);
        cells[6].textContent = text(askPairs[j][1]);
      }
      rows.appendChild(row);
    }
  }
  el.bookBody.replaceChildren(rows);
}

const setText = (element, value) => {
  if (element.textContent !== value) element.textContent = value;
};

export function handleDepthUpdate(payload) {
  lastBids = Array.isArray(payload.bids) ? payload.bids : [];
  lastAsks = Array.isArray(payload.asks) ? payload.asks : [];
  renderBook(lastBids, lastAsks);
  const { best_bid: bestBid, best_ask: bestAsk, spread } = payload;
  setText(el.tobBid, bestBid == null ? '--' : fmtPrice(bestBid));
  setText(el.tobSpread, spread == null ? '--' : formatFixed(spread, 4));
  setText(el.tobAsk, bestAsk == null ? '--' : fmtPrice(bestAsk));
  setText(el.updateCount, `Updates: ${text(payload.update_count)}`);
  setText(el.spreadDisplay, spread == null ? 'Spread: --' : `Spread: $${fmtPrice(spread)}`);
  updateStats(payload);
}

// ---------------------------------------------------------------- statistics

const BULL = 'stat-bull';
const BEAR = 'stat-bear';

function setStat(element, value, colorClass) {
  setText(element, value);
  const className = colorClass ? `stat-value ${colorClass}` : 'stat-value';
  if (element.className !== className) element.className = className;
}

// The colour bounds are strict and compare the values as received, not as shown.
function colorOf(value, bullAbove, bearBelow) {
  if (value > bullAbove) return BULL;
  if (value < bearBelow) return BEAR;
  return '';
}

export function updateStats(payload) {
  const { pressure, pressure_z: z, cumulative_delta: delta, upticks, downticks } = payload;

  if (isNumber(pressure)) setStat(el.statPressure, formatFixed(pressure, 2), colorOf(pressure, 1.05, 0.95));
  else setStat(el.statPressure, '--', '');

  if (isNumber(z)) setStat(el.statZscore, signed(z, 2), colorOf(z, 1, -1));
  else setStat(el.statZscore, '--', '');

  if (isNumber(delta)) setStat(el.statDelta, signed(delta, 1), colorOf(delta, 0.5, -0.5));
  else setStat(el.statDelta, '--', '');

  const up = Number(upticks) || 0;
  const down = Number(downticks) || 0;
  setStat(el.statTicks, `↑${up} ↓${down}`, colorOf(up - down, 2, -2));

  // Zero or less means nothing traded yet: the last figure stays.
  if (payload.total_volume > 0) setStat(el.statVol, fmtVolume(payload.total_volume), '');
  if (payload.vwap > 0) setStat(el.statVwap, fmtPrice(payload.vwap), '');
}

export function resetStats() {
  for (const element of [el.statPressure, el.statZscore, el.statDelta, el.statTicks, el.statVol, el.statVwap]) {
    setStat(element, '--', '');
  }
}

// ---------------------------------------------------------------- time and sales

const tradeRowTemplate = (() => {
  const row = document.createElement('tr');
  for (let i = 0; i < 4; i++) row.appendChild(document.createElement('td'));
  return row;
})();

export function renderTrade(trade) {
  const price = trade.price;
  let direction = 'tas-flat';
  if (lastTradePrice !== null && price > lastTradePrice) direction = 'tas-up';
  else if (lastTradePrice !== null && price < lastTradePrice) direction = 'tas-down';
  lastTradePrice = price;

  const row = tradeRowTemplate.cloneNode(true);
  row.className = direction;
  const cells = row.children;
  cells[0].textContent = text(trade.time);
  cells[1].className = direction;
  cells[1].textContent = fmtPrice(price);
  cells[2].className = direction;
  cells[2].textContent = text(trade.size);
  cells[3].textContent = text(trade.exchange);

  const body = el.tasBody;
  body.insertBefore(row, body.firstChild);
  while (body.childElementCount > MAX_TAS_ROWS) body.lastElementChild.remove();
}

function clearTrades() {
  lastTradePrice = null;
  el.tasBody.replaceChildren();
}

// ---------------------------------------------------------------- LULD band

function showLuldBand(payload) {
  el.luldUp.textContent = fmtPrice(payload.limit_up);
  el.luldDown.textContent = fmtPrice(payload.limit_down);
  el.luldBar.style.display = 'flex';
}

function hideLuldBand() {
  el.luldBar.style.display = 'none';
  el.luldUp.textContent = '--';
  el.luldDown.textContent = '--';
}

// ---------------------------------------------------------------- company line

function setCompanyLine(info) {
  const name = text(info.long_name);
  const industry = text(info.industry);
  const category = text(info.category);
  el.companyInfo.textContent = industry || category ? `${name} | ${industry} / ${category}` : name;
}

// ---------------------------------------------------------------- connection

function applyConnectionStatus(isConnected, symbol) {
  connected = isConnected;
  el.statusDot.className = isConnected ? 'connected' : 'disconnected';
  el.statusText.textContent = isConnected ? text(symbol) || 'Connected' : 'Disconnected';
  el.connectBtn.textContent = isConnected ? 'Disconnect' : 'Connect';
  el.connectBtn.classList.toggle('connected', isConnected);
  el.connectBtn.disabled = false;
}

async function connectFlow() {
  const symbol = el.symbolInput.value.trim().toUpperCase();
  if (!symbol) return;
  el.symbolInput.value = symbol;
  el.statusText.textContent = 'Connecting…';
  el.connectBtn.disabled = true;
  clearTrades();
  resetStats();
  try {
    await invoke('connect', { symbol, depth: Number(el.depthSlider.value) });
    // The button stays disabled until connection-status reports the outcome.
  } catch (e) {
    el.statusText.textContent = `Error: ${errorText(e)}`;
    el.connectBtn.disabled = false;
  }
}

async function disconnectFlow() {
  el.connectBtn.disabled = true;
  try {
    await invoke('disconnect');
  } catch (e) {
    el.statusText.textContent = `Error: ${errorText(e)}`;
  }
  el.connectBtn.disabled = false;
}

// ---------------------------------------------------------------- depth

function changeDepth(depth) {
  el.depthSlider.value = String(depth);
  el.depthValue.textContent = String(depth);
  renderBook(lastBids.slice(0, depth), lastAsks.slice(0, depth));
  clearTimeout(depthDebounceTimer);
  depthDebounceTimer = setTimeout(() => {
    depthDebounceTimer = null;
    invokeIgnoringOutcome('set_depth', { depth });
  }, DEPTH_DEBOUNCE_MS);
}

function stepDepth(step) {
  const current = Number(el.depthSlider.value);
  const next = Math.min(DEPTH_MAX, Math.max(DEPTH_MIN, current + step));
  if (next !== current) changeDepth(next);
}

// ---------------------------------------------------------------- toolbar check boxes

function showStatsBars(visible) {
  const display = visible ? 'flex' : 'none';
  el.statsBar.style.display = display;
  el.volumeBar.style.display = display;
}

// ---------------------------------------------------------------- settings dialog

const settingsOpen = () => !el.overlay.classList.contains('hidden');

async function openSettings() {
  try {
    const settings = await invoke('get_settings');
    el.settingsRemote.value = text(settings.remote);
    el.settingsLuld.value = text(settings.luld_ws_url);
    el.settingsApiKey.value = text(settings.api_key);
  } catch (e) {
    console.error('get_settings failed:', errorText(e));
  }
  el.overlay.classList.remove('hidden');
  el.settingsApiKey.focus();
}

function closeSettings() {
  el.overlay.classList.add('hidden');
}

async function saveSettings() {
  el.settingsSave.disabled = true;
  try {
    await invoke('save_settings', {
      remote: el.settingsRemote.value.trim(),
      apiKey: el.settingsApiKey.value,
      luldWsUrl: el.settingsLuld.value.trim(),
    });
    closeSettings();
  } catch (e) {
    window.alert(`Failed to save settings: ${errorText(e)}`);
  }
  el.settingsSave.disabled = false;
}

function toggleKeyVisibility() {
  const hidden = el.settingsApiKey.type === 'password';
  el.settingsApiKey.type = hidden ? 'text' : 'password';
  el.apiKeyToggle.title = hidden ? 'Hide key' : 'Show key';
}

// ---------------------------------------------------------------- keyboard

// Text typed into the dialog's fields (URLs, keys) often holds "-" and "=",
// which must not move the depth while the user types.
const isDialogField = (element) =>
  element === el.settingsRemote || element === el.settingsLuld || element === el.settingsApiKey;

function onSymbolKey(event) {
  if (event.ctrlKey && event.key === 'w') {
    event.preventDefault();
    invokeIgnoringOutcome('close_window');
  } else if (event.key === 'Enter') {
    connectFlow();
  }
}

function onDocumentKey(event) {
  if (event.ctrlKey && event.key === ',') {
    event.preventDefault();
    openSettings();
    return;
  }
  if (event.key === 'Escape') {
    if (settingsOpen()) closeSettings();
    else openSettings();
    return;
  }
  const focused = document.activeElement;
  if (focused === el.symbolInput) return;
  if (!isDialogField(focused)) {
    if (event.key === '+' || event.key === '=') stepDepth(1);
    else if (event.key === '-') stepDepth(-1);
  }
  if (event.ctrlKey && event.key === 'w') {
    event.preventDefault();
    invokeIgnoringOutcome('close_window');
  }
}

// ---------------------------------------------------------------- start-up

async function loadState() {
  try {
    const state = await invoke('get_state');
    if (state.symbol) el.symbolInput.value = text(state.symbol);
    // The slider clamps to its range; the number shows the core's value as is.
    el.depthSlider.value = text(state.depth);
    el.depthValue.textContent = text(state.depth);
    if (state.connected) applyConnectionStatus(true, state.symbol);
    if (state.company_info) setCompanyLine(state.company_info);
    el.statsCheckbox.checked = Boolean(state.stats_visible);
    showStatsBars(el.statsCheckbox.checked);
    el.aotCheckbox.checked = Boolean(state.always_on_top);
  } catch (e) {
    console.error('init failed:', errorText(e));
  }
  if (!connected) el.symbolInput.focus();
}

function wireControls() {
  el.connectBtn.addEventListener('click', () => (connected ? disconnectFlow() : connectFlow()));
  el.symbolInput.addEventListener('keydown', onSymbolKey);
  document.addEventListener('keydown', onDocumentKey);
  el.depthSlider.addEventListener('input', () => changeDepth(Number(el.depthSlider.value)));

  el.statsCheckbox.addEventListener('change', () => {
    const visible = el.statsCheckbox.checked;
    showStatsBars(visible);
    invokeIgnoringOutcome('set_stats_visible', { visible });
  });
  el.aotCheckbox.addEventListener('change', () => {
    invokeIgnoringOutcome('set_always_on_top', { enabled: el.aotCheckbox.checked });
  });
  el.luldCheckbox.addEventListener('change', () => {
    const enabled = el.luldCheckbox.checked;
    invokeIgnoringOutcome('set_luld_enabled', { enabled });
    if (!enabled) hideLuldBand();
  });

  el.settingsBtn.addEventListener('click', openSettings);
  el.settingsCancel.addEventListener('click', closeSettings);
  el.settingsSave.addEventListener('click', saveSettings);
  el.apiKeyToggle.addEventListener('click', toggleKeyVisibility);
  // Only a press that also started on the dimmed area closes the dialog, so a
  // text selection dragged out of a field does not throw the edits away.
  let pressOnOverlay = false;
  el.overlay.addEventListener('mousedown', (event) => {
    pressOnOverlay = event.target === el.overlay;
  });
  el.overlay.addEventListener('click', (event) => {
    if (event.target === el.overlay && pressOnOverlay) closeSettings();
    pressOnOverlay = false;
  });
}

function listenToCore() {
  const listen = (name, handler) => window.depthpane.listen(name, (event) => handler(event.payload));
  listen('connection-status', (p) => applyConnectionStatus(Boolean(p.connected), p.symbol));
  listen('company-info', setCompanyLine);
  listen('luld-connection-status', (p) => {
    el.luldDot.className = p.connected ? 'luld-dot connected' : 'luld-dot disconnected';
    if (!p.connected) hideLuldBand();
  });
  listen('depth-update', handleDepthUpdate);
  listen('trade-update', renderTrade);
  listen('luld-update', showLuldBand);
}

wireControls();
listenToCore();
loadState();
