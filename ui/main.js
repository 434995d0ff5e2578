// The Depthpane page: toolbar, settings dialog, book ladder, statistics, LULD band
// and time and sales. It holds no market logic: it shows what the core's events
// carry and sends the user's choices as commands through window.depthpane.

const NUM_PRICE_COLORS = 6;
const MAX_TAS_ROWS = 200;
const DEPTH_MIN = 10;
const DEPTH_MAX = 50;
const DEPTH_DEBOUNCE_MS = 300;
// A feed whose last message is older than this shows its age.
const QUIET_AFTER_MS = 1000;
// Scrolled further than this from the top, time and sales holds its rows still.
const TAS_HOLD_AFTER_PX = 2;
// Time and sales folds away in a window this narrow (the style sheet's rule);
// folded, it gets no rows until it shows again.
const tasFolded = window.matchMedia('(max-width: 659px)');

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
  bookSide: byId('book-side'),
  feedNotice: byId('feed-notice'),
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
  bookContainer: byId('book-container'),
  bookBody: byId('book-body'),
  tasNew: byId('tas-new'),
  tasScroll: byId('tas-scroll'),
  tasBody: byId('tas-body'),
  spreadDisplay: byId('spread-display'),
  feedAge: byId('feed-age'),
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

// ---------------------------------------------------------------- text

// Writes into the element's one Text node when it has one: a Text node's value
// changes in place, where textContent would replace the node and dirty more.
function setText(element, value) {
  const node = element.firstChild;
  if (node !== null && node.nodeType === Node.TEXT_NODE && node.nextSibling === null) {
    if (node.nodeValue !== value) node.nodeValue = value;
  } else if (element.textContent !== value) {
    element.textContent = value;
  }
}

function setClass(element, className) {
  if (element.className !== className) element.className = className;
}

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

const SEPARATOR = '│';
const LADDER_CELL_CLASSES = ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'];
const SIZE_CELLS = [0, 6];
const EXCHANGE_CELLS = [1, 5];
const PRICE_CELLS = [2, 4];

// The ladder's rows are kept and rewritten in place: each row keeps its seven
// Text nodes and the values they show, and an update writes only what
// changed. Rows beyond the current count leave the table but stay here for
// the next update that needs them. All of it happens in one task, so no frame
// ever shows a half-written ladder.
const ladderRows = [];
let ladderRowsShown = 0;

function ladderRow(index) {
  if (index < ladderRows.length) return ladderRows[index];
  const row = document.createElement('tr');
  const texts = [];
  for (const cellClass of LADDER_CELL_CLASSES) {
    const cell = document.createElement('td');
    if (cellClass) cell.className = cellClass;
    const node = document.createTextNode('');
    cell.appendChild(node);
    row.appendChild(cell);
    texts.push(node);
  }
  texts[3].nodeValue = SEPARATOR;
  const entry = { row, texts, values: ['', '', '', SEPARATOR, '', '', ''], colorClass: '' };
  ladderRows.push(entry);
  return entry;
}

function writeCell(entry, cell, value) {
  if (entry.values[cell] !== value) {
    entry.values[cell] = value;
    entry.texts[cell].nodeValue = value;
  }
}

// Column widths in characters: at least what a usual book needs, widened at
// once when a longer text arrives so that nothing is ever cut, up to a bound
// past which a text is no market figure (it is cut then). Narrowed again only
// by a connect, so the columns do not jump while one symbol is shown.
const LADDER_COLUMNS = {
  size: { property: '--ladder-size-ch', least: 5, most: 12 },
  exch: { property: '--ladder-exch-ch', least: 4, most: 8 },
  price: { property: '--ladder-price-ch', least: 6, most: 12 },
};
const ladderWidths = { size: 0, exch: 0, price: 0 };

function fitLadderColumns(wanted) {
  for (const name of ['size', 'exch', 'price']) {
    const column = LADDER_COLUMNS[name];
    const chars = Math.min(column.most, Math.max(column.least, wanted[name]));
    if (chars > ladderWidths[name]) {
      ladderWidths[name] = chars;
      el.bookSide.style.setProperty(column.property, String(chars));
    }
  }
}

function resetLadderColumns() {
  for (const name of ['size', 'exch', 'price']) ladderWidths[name] = 0;
  fitLadderColumns({ size: 0, exch: 0, price: 0 });
}

const NO_PAIRS = [];
const exchangeName = (name) => (name ? String(name) : 'L1');
const pairsOf = (level) => (level && Array.isArray(level.exchanges) ? level.exchanges : NO_PAIRS);

// Bids and asks are paired by position, not by price; each position gets one
// sub-row per exchange pair of its longer side.
export function renderBook(bids, asks) {
  const levelCount = Math.max(bids.length, asks.length);
  const wanted = { size: 0, exch: 0, price: 0 };
  const widen = (name, value) => {
    if (value.length > wanted[name]) wanted[name] = value.length;
  };
  const added = document.createDocumentFragment();
  let rowIndex = 0;
  for (let i = 0; i < levelCount; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const bidPairs = pairsOf(bid);
    const askPairs = pairsOf(ask);
    const subRowCount = Math.max(bidPairs.length, askPairs.length, 1);
    const colorClass = `price-color-${i % NUM_PRICE_COLORS}`;
    for (let j = 0; j < subRowCount; j++, rowIndex++) {
      const entry = ladderRow(rowIndex);
      if (entry.colorClass !== colorClass) {
        entry.colorClass = colorClass;
        entry.row.className = colorClass;
      }
      const bidPair = j < bidPairs.length ? bidPairs[j] : null;
      const askPair = j < askPairs.length ? askPairs[j] : null;
      const values = [
        bidPair ? text(bidPair[1]) : '',
        bidPair ? exchangeName(bidPair[0]) : '',
        j === 0 && bid ? fmtPrice(bid.price) : '',
        SEPARATOR,
        j === 0 && ask ? fmtPrice(ask.price) : '',
        askPair ? exchangeName(askPair[0]) : '',
        askPair ? text(askPair[1]) : '',
      ];
      for (let cell = 0; cell < 7; cell++) writeCell(entry, cell, values[cell]);
      for (const cell of SIZE_CELLS) widen('size', values[cell]);
      for (const cell of EXCHANGE_CELLS) widen('exch', values[cell]);
      for (const cell of PRICE_CELLS) widen('price', values[cell]);
      if (rowIndex >= ladderRowsShown) added.appendChild(entry.row);
    }
  }
  for (let r = ladderRowsShown - 1; r >= rowIndex; r--) ladderRows[r].row.remove();
  if (rowIndex > ladderRowsShown) el.bookBody.appendChild(added);
  ladderRowsShown = rowIndex;
  fitLadderColumns(wanted);
}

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

// The header above the ladder leaves free the width of the ladder's scroll
// bar, whatever the web view makes it (overlay scroll bars take none), so that
// both tables share their columns exactly.
function followLadderGutter() {
  const measure = () => {
    const gutter = el.bookContainer.offsetWidth - el.bookContainer.clientWidth;
    el.bookSide.style.setProperty('--ladder-gutter', `${gutter}px`);
  };
  new ResizeObserver(measure).observe(el.bookContainer);
  measure();
}

// ---------------------------------------------------------------- statistics

const BULL = 'stat-bull';
const BEAR = 'stat-bear';

function setStat(element, value, colorClass) {
  setText(element, value);
  setClass(element, colorClass ? `stat-value ${colorClass}` : 'stat-value');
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

// At most MAX_TAS_ROWS rows: a new trade reuses the bottom row once the list
// is full, moved to the top with its four texts rewritten.
function tradeRow() {
  const body = el.tasBody;
  if (body.rows.length >= MAX_TAS_ROWS) return body.lastElementChild;
  const row = document.createElement('tr');
  for (let i = 0; i < 4; i++) row.appendChild(document.createElement('td')).appendChild(document.createTextNode(''));
  return row;
}

function showTrade(trade) {
  const row = tradeRow();
  setClass(row, trade.direction);
  const cells = row.cells;
  setText(cells[0], trade.time);
  setClass(cells[1], trade.direction);
  setText(cells[1], trade.price);
  setClass(cells[2], trade.direction);
  setText(cells[2], trade.size);
  setText(cells[3], trade.exchange);
  const body = el.tasBody;
  if (body.firstChild !== row) body.insertBefore(row, body.firstChild);
  while (body.rows.length > MAX_TAS_ROWS) body.lastElementChild.remove();
}

// While the user reads further down the list, new trades wait here instead of
// pushing the rows under the eye; a button tells how many and brings the list
// back to the top, where they are shown.
let tasHeld = false;
let tasWaiting = [];
let tasWaitingCount = 0;

function showWaitingCount() {
  if (tasWaitingCount === 0) {
    el.tasNew.classList.add('hidden');
    return;
  }
  setText(el.tasNew, `↑ ${tasWaitingCount} new ${tasWaitingCount === 1 ? 'trade' : 'trades'}`);
  el.tasNew.classList.remove('hidden');
}

function releaseTrades() {
  tasHeld = false;
  const waiting = tasWaiting;
  tasWaiting = [];
  tasWaitingCount = 0;
  for (const trade of waiting) showTrade(trade);
  showWaitingCount();
}

function onTradesScrolled() {
  const away = el.tasScroll.scrollTop > TAS_HOLD_AFTER_PX;
  if (away && !tasHeld) tasHeld = true;
  else if (!away && tasHeld) releaseTrades();
}

function onTradesFolded() {
  if (!tasFolded.matches && !tasHeld) releaseTrades();
}

function backToNewestTrades() {
  el.tasScroll.scrollTop = 0;
  releaseTrades();
}

export function renderTrade(trade) {
  const price = trade.price;
  let direction = 'tas-flat';
  if (lastTradePrice !== null && price > lastTradePrice) direction = 'tas-up';
  else if (lastTradePrice !== null && price < lastTradePrice) direction = 'tas-down';
  lastTradePrice = price;

  const shown = {
    direction,
    time: text(trade.time),
    price: fmtPrice(price),
    size: text(trade.size),
    exchange: text(trade.exchange),
  };
  if (!tasHeld && !tasFolded.matches) {
    showTrade(shown);
    return;
  }
  tasWaiting.push(shown);
  if (tasWaiting.length > MAX_TAS_ROWS) tasWaiting.shift();
  tasWaitingCount++;
  showWaitingCount();
}

function clearTrades() {
  lastTradePrice = null;
  tasWaiting = [];
  tasWaitingCount = 0;
  tasHeld = false;
  showWaitingCount();
  el.tasBody.replaceChildren();
}

// ---------------------------------------------------------------- LULD band

function showLuldBand(payload) {
  setText(el.luldUp, fmtPrice(payload.limit_up));
  setText(el.luldDown, fmtPrice(payload.limit_down));
  el.luldBar.style.display = 'flex';
}

function hideLuldBand() {
  el.luldBar.style.display = 'none';
  setText(el.luldUp, '--');
  setText(el.luldDown, '--');
}

// ---------------------------------------------------------------- feed status

// What the core last said of each feed ({state, last_message_ms,
// next_attempt_ms, error}), or null while it has said nothing: a core that does
// not report its feeds leaves the page as the connection status alone has it.
const feeds = { l2: null, luld: null };
// The L2 feed was lost (reconnecting) since it was last live: the book stays
// marked through the attempts that follow until data flows again. A feed
// closed on purpose (a disconnect, a connect replacing it) is not lost.
let l2Lost = false;
let luldConnected = false;
let feedClock = null;

const isFeedState = (state) => ['connecting', 'live', 'reconnecting', 'closed'].includes(state);

function secondsText(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 100) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 100) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h`;
}

function l2NoticeText(l2, now) {
  const parts = [l2.last_message_ms == null ? 'no data yet' : `no data for ${secondsText(now - l2.last_message_ms)}`];
  if (l2.state === 'reconnecting' && isNumber(l2.next_attempt_ms)) {
    parts.push(l2.next_attempt_ms > now ? `retry in ${secondsText(l2.next_attempt_ms - now + 999)}` : 'retrying');
  } else if (l2.state === 'connecting') {
    parts.push('connecting…');
  }
  if (l2.error) parts.push(text(l2.error));
  return `Not live: ${parts.join(' · ')}`;
}

function showFeedStatus() {
  const now = Date.now();
  const l2 = feeds.l2;
  const l2Live = l2 === null || l2.state === 'live';
  setClass(el.statusDot, connected ? (l2Live ? 'connected' : 'connected stale') : 'disconnected');
  el.statusDot.title = connected && l2 !== null ? `L2 feed ${l2.state}${l2.error ? `: ${text(l2.error)}` : ''}` : '';

  const marked = connected && l2 !== null && !l2Live && l2Lost;
  el.bookSide.classList.toggle('stale', marked);
  if (marked) setText(el.feedNotice, l2NoticeText(l2, now));
  el.feedNotice.classList.toggle('hidden', !marked);

  const age = connected && l2 !== null && l2.last_message_ms != null ? now - l2.last_message_ms : null;
  setText(el.feedAge, age !== null && age > QUIET_AFTER_MS ? `last message ${secondsText(age)} ago` : '');
  setClass(el.feedAge, connected && !l2Live ? 'stale' : '');

  const luld = feeds.luld;
  const luldWaiting = el.luldCheckbox.checked && connected && luld !== null && luld.state !== 'live';
  setClass(el.luldDot, `luld-dot ${luldConnected ? 'connected' : 'disconnected'}${luldWaiting ? ' stale' : ''}`);

  // Ages move on while nothing arrives: the texts are refreshed every second
  // for as long as they can change.
  const ticking = connected && l2 !== null;
  if (ticking && feedClock === null) feedClock = setInterval(showFeedStatus, 1000);
  else if (!ticking && feedClock !== null) {
    clearInterval(feedClock);
    feedClock = null;
  }
}

function takeFeedStatus(feed, status) {
  if ((feed !== 'l2' && feed !== 'luld') || !status || !isFeedState(status.state)) return;
  feeds[feed] = {
    state: status.state,
    last_message_ms: isNumber(status.last_message_ms) ? status.last_message_ms : null,
    next_attempt_ms: isNumber(status.next_attempt_ms) ? status.next_attempt_ms : null,
    error: status.error == null ? null : text(status.error),
  };
  if (feed === 'l2') {
    if (status.state === 'live') l2Lost = false;
    else if (status.state === 'reconnecting') l2Lost = true;
  } else if (status.state === 'live') {
    luldConnected = true;
  }
}

function onFeedStatus(payload) {
  takeFeedStatus(payload.feed, payload);
  showFeedStatus();
}

// ---------------------------------------------------------------- company line

function setCompanyLine(info) {
  const name = text(info.long_name);
  const industry = text(info.industry);
  const category = text(info.category);
  setText(el.companyInfo, industry || category ? `${name} | ${industry} / ${category}` : name);
}

// ---------------------------------------------------------------- connection

// A narrow window cuts the status text; its tooltip keeps all of it.
function showStatus(value) {
  setText(el.statusText, value);
  el.statusText.title = value;
}

function applyConnectionStatus(isConnected, symbol) {
  connected = isConnected;
  showStatus(isConnected ? text(symbol) || 'Connected' : 'Disconnected');
  setText(el.connectBtn, isConnected ? 'Disconnect' : 'Connect');
  el.connectBtn.classList.toggle('connected', isConnected);
  el.connectBtn.disabled = false;
  showFeedStatus();
}

async function connectFlow() {
  const symbol = el.symbolInput.value.trim().toUpperCase();
  if (!symbol) {
    showStatus('Type a symbol to connect');
    el.symbolInput.focus();
    return;
  }
  el.symbolInput.value = symbol;
  showStatus('Connecting…');
  el.connectBtn.disabled = true;
  clearTrades();
  resetStats();
  resetLadderColumns();
  l2Lost = false;
  showFeedStatus();
  try {
    await invoke('connect', { symbol, depth: Number(el.depthSlider.value) });
    // The button stays disabled until connection-status reports the outcome.
  } catch (e) {
    showStatus(`Error: ${errorText(e)}`);
    el.connectBtn.disabled = false;
  }
}

async function disconnectFlow() {
  el.connectBtn.disabled = true;
  try {
    await invoke('disconnect');
  } catch (e) {
    showStatus(`Error: ${errorText(e)}`);
  }
  el.connectBtn.disabled = false;
}

// ---------------------------------------------------------------- depth

function changeDepth(depth) {
  el.depthSlider.value = String(depth);
  setText(el.depthValue, String(depth));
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

// The focus goes back where the user types most: the symbol field.
function closeSettings() {
  el.overlay.classList.add('hidden');
  el.symbolInput.focus();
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

// Feed events that arrive while get_state is on its way are newer than its
// snapshot and win over it.
const feedsHeardOf = new Set();

async function loadState() {
  try {
    const state = await invoke('get_state');
    if (state.symbol) el.symbolInput.value = text(state.symbol);
    // The slider clamps to its range; the number shows the core's value as is.
    el.depthSlider.value = text(state.depth);
    setText(el.depthValue, text(state.depth));
    if (state.connected) applyConnectionStatus(true, state.symbol);
    if (state.company_info) setCompanyLine(state.company_info);
    el.statsCheckbox.checked = Boolean(state.stats_visible);
    showStatsBars(el.statsCheckbox.checked);
    el.aotCheckbox.checked = Boolean(state.always_on_top);
    el.luldCheckbox.checked = Boolean(state.luld_enabled);
    const known = state.feeds && typeof state.feeds === 'object' ? state.feeds : {};
    for (const feed of ['l2', 'luld']) {
      if (!feedsHeardOf.has(feed) && known[feed]) takeFeedStatus(feed, known[feed]);
    }
    showFeedStatus();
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
    showFeedStatus();
  });

  el.tasScroll.addEventListener('scroll', onTradesScrolled, { passive: true });
  tasFolded.addEventListener('change', onTradesFolded);
  el.tasNew.addEventListener('click', backToNewestTrades);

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
    luldConnected = Boolean(p.connected);
    showFeedStatus();
    if (!p.connected) hideLuldBand();
  });
  listen('feed-status', (p) => {
    feedsHeardOf.add(p.feed);
    onFeedStatus(p);
  });
  listen('depth-update', handleDepthUpdate);
  listen('trade-update', renderTrade);
  listen('luld-update', showLuldBand);
}

resetLadderColumns();
followLadderGutter();
wireControls();
listenToCore();
loadState();
