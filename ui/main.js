// The Depthpane page: toolbar, settings dialog, book ladder, statistics, LULD band
// and time and sales. It holds no market logic: it shows what the core's events
// carry and sends the user's choices as commands through window.depthpane.
// This module gives each part of the page its elements, ties the parts
// together and starts the page.
import { invoke, invokeIgnoringOutcome, listen } from './bridge.js';
import { createChartPane } from './chart_pane.js';
import { createConnection } from './connection.js';
import { createDepthControl } from './depth_control.js';
import { createSettingsDialog } from './dialog.js';
import { setText } from './dom.js';
import { createFeedStatus } from './feed_status.js';
import { errorText, text } from './formats.js';
import { createLadder } from './ladder.js';
import { createLuldBand } from './luld_band.js';
import { createReplayBar } from './replay_bar.js';
import { createStatistics } from './statistics.js';
import { createTimeAndSales } from './time_and_sales.js';
import { createTopOfBook } from './top_of_book.js';
import { createAlertList } from './alert_list.js';
import { createWatch, largeSizeThreshold, tapeMarksLarge, tapeShows } from './watch.js';
import { createWatchDialog } from './watch_dialog.js';

const byId = (id) => document.getElementById(id);

const symbolInput = byId('symbol-input');
const statsCheckbox = byId('stats-checkbox');
const aotCheckbox = byId('aot-checkbox');
const luldCheckbox = byId('luld-checkbox');
const companyInfo = byId('company-info');

// Large size, the tape's filter and the alerts: kept by the core, read at
// start-up; a change redraws the ladder's marks and lists time and sales again.
const watch = createWatch({
  onChange: () => {
    ladder.showDepth(depthControl.current());
    trades.relist();
  },
});
const ladder = createLadder(
  { bookSide: byId('book-side'), container: byId('book-container'), body: byId('book-body') },
  { largeSize: (bids, asks) => largeSizeThreshold(watch.current(), bids, asks) },
);
const topOfBook = createTopOfBook({
  bid: byId('tob-bid'),
  spread: byId('tob-spread'),
  ask: byId('tob-ask'),
  spreadDisplay: byId('spread-display'),
  updateCount: byId('update-count'),
});
const statistics = createStatistics({
  statsBar: byId('stats-bar'),
  volumeBar: byId('volume-bar'),
  pressure: byId('stat-pressure'),
  zscore: byId('stat-zscore'),
  delta: byId('stat-delta'),
  ticks: byId('stat-ticks'),
  volume: byId('stat-vol'),
  vwap: byId('stat-vwap'),
});
const luldBand = createLuldBand({ bar: byId('luld-bar'), up: byId('luld-up'), down: byId('luld-down') });
const trades = createTimeAndSales(
  { scroll: byId('tas-scroll'), body: byId('tas-body'), newTrades: byId('tas-new') },
  {
    shows: (size) => tapeShows(watch.current(), size),
    marksLarge: (size) => tapeMarksLarge(watch.current(), size),
  },
);
const alertList = createAlertList({
  panel: byId('alert-panel'),
  count: byId('alert-count'),
  list: byId('alert-list'),
  clear: byId('alert-clear'),
});
const depthControl = createDepthControl(
  { slider: byId('depth-slider'), value: byId('depth-value') },
  { onChange: (depth) => ladder.showDepth(depth) },
);
const connection = createConnection(
  { symbolInput, button: byId('connect-btn'), statusText: byId('status-text') },
  {
    depth: () => depthControl.current(),
    onConnecting: () => {
      trades.clear();
      statistics.reset();
      ladder.resetColumns();
      chartPane.clear();
      feedStatus.forgetLoss();
      feedStatus.show();
    },
    onStatus: () => feedStatus.show(),
  },
);
const chartPane = createChartPane(
  {
    pane: byId('chart-pane'),
    mainContent: byId('main-content'),
    button: byId('chart-btn'),
    live: byId('chart-live'),
    canvas: byId('chart-canvas'),
    overlay: byId('chart-overlay'),
    tooltip: byId('chart-tooltip'),
  },
  { clock: () => replayBar.recordingNowMs() ?? Date.now() },
);
// After a jump the core sends the trades time and sales shows at the new
// position, and has rebuilt the chart's history from there.
const replayBar = createReplayBar(
  {
    bar: byId('replay-bar'),
    play: byId('replay-play'),
    step: byId('replay-step'),
    speed: byId('replay-speed'),
    position: byId('replay-position'),
    end: byId('replay-end'),
    slider: byId('replay-slider'),
    note: byId('replay-note'),
    info: byId('replay-info'),
  },
  {
    onStatus: (status) => connection.lockForReplay(status.symbol),
    onReset: () => {
      trades.clear();
      chartPane.reload();
    },
  },
);
// The chart itself, for the page benchmark and tests.
export const historyChart = chartPane.chart;
const feedStatus = createFeedStatus(
  {
    statusDot: byId('status-dot'),
    luldDot: byId('luld-dot'),
    bookSide: byId('book-side'),
    notice: byId('feed-notice'),
    age: byId('feed-age'),
  },
  { isConnected: () => connection.isConnected(), luldWanted: () => luldCheckbox.checked },
);
// The focus goes back where the user types most: the symbol field.
const dialog = createSettingsDialog(
  {
    overlay: byId('settings-overlay'),
    remote: byId('settings-remote'),
    luld: byId('settings-luld'),
    apiKey: byId('settings-apikey'),
    keyToggle: byId('apikey-toggle'),
    save: byId('settings-save'),
    cancel: byId('settings-cancel'),
    opener: byId('settings-btn'),
  },
  { onClosed: () => symbolInput.focus() },
);
const watchDialog = createWatchDialog(
  {
    overlay: byId('watch-overlay'),
    highlightMode: byId('watch-highlight-mode'),
    highlightValue: byId('watch-highlight-value'),
    tapeFilter: byId('watch-tape-filter'),
    tapeMin: byId('watch-tape-min'),
    tapeLarge: byId('watch-tape-large'),
    alerts: byId('watch-alerts'),
    addAlert: byId('watch-add-alert'),
    error: byId('watch-error'),
    save: byId('watch-save'),
    cancel: byId('watch-cancel'),
    opener: byId('watch-btn'),
  },
  {
    watch,
    symbol: () => (connection.isConnected() ? symbolInput.value.trim().toUpperCase() || null : null),
    onClosed: () => symbolInput.focus(),
  },
);

// The page's handlers of the core's depth and trade events (the page
// benchmark calls them directly), and of the statistics alone.
export function handleDepthUpdate(payload) {
  ladder.show(payload);
  topOfBook.show(payload);
  statistics.update(payload);
}
export const renderTrade = (trade) => trades.add(trade);
// Watch settings as the core's event brings them, for the page benchmark.
export const applyWatchSettings = (settings) => watch.take(settings);
export const updateStats = (payload) => statistics.update(payload);
export const resetStats = () => statistics.reset();

function setCompanyLine(info) {
  const name = text(info.long_name);
  const industry = text(info.industry);
  const category = text(info.category);
  setText(companyInfo, industry || category ? `${name} | ${industry} / ${category}` : name);
}

// ---------------------------------------------------------------- keyboard

function onSymbolKey(event) {
  if (event.ctrlKey && event.key === 'w') {
    event.preventDefault();
    invokeIgnoringOutcome('close_window');
  } else if (event.key === 'Enter') {
    connection.connect();
  }
}

function onDocumentKey(event) {
  if (event.ctrlKey && event.key === ',') {
    event.preventDefault();
    dialog.open();
    return;
  }
  if (event.key === 'Escape') {
    // The alerts' dialog, when open, is the one Escape closes.
    if (watchDialog.isOpen()) watchDialog.close();
    else if (dialog.isOpen()) dialog.close();
    else dialog.open();
    return;
  }
  const focused = document.activeElement;
  if (focused === symbolInput) return;
  if (!dialog.holdsField(focused) && !watchDialog.isOpen()) {
    if (!dialog.isOpen() && replayBar.handleKey(event)) return;
    const plain = !event.ctrlKey && !event.altKey && !event.metaKey;
    const letter = plain ? event.key.toLowerCase() : '';
    if (event.key === '+' || event.key === '=') depthControl.step(1);
    else if (event.key === '-') depthControl.step(-1);
    else if (letter === 'h') chartPane.toggle();
    else if (event.key === 'End' && chartPane.isOpen()) chartPane.followLive();
    else if (letter === 'f') watch.toggleFilter();
    else if (letter === 'c') alertList.clear();
    else if (letter === 'a' && !dialog.isOpen()) {
      // The letter is not typed into the field that takes the focus.
      event.preventDefault();
      watchDialog.open();
    }
  }
  if (event.ctrlKey && event.key === 'w') {
    event.preventDefault();
    invokeIgnoringOutcome('close_window');
  }
}

// ---------------------------------------------------------------- start-up

function wireControls() {
  symbolInput.addEventListener('keydown', onSymbolKey);
  document.addEventListener('keydown', onDocumentKey);
  statsCheckbox.addEventListener('change', () => {
    const visible = statsCheckbox.checked;
    statistics.show(visible);
    invokeIgnoringOutcome('set_stats_visible', { visible });
  });
  aotCheckbox.addEventListener('change', () => {
    invokeIgnoringOutcome('set_always_on_top', { enabled: aotCheckbox.checked });
  });
  luldCheckbox.addEventListener('change', () => {
    const enabled = luldCheckbox.checked;
    invokeIgnoringOutcome('set_luld_enabled', { enabled });
    if (!enabled) luldBand.hide();
    feedStatus.show();
  });
}

function listenToCore() {
  listen('connection-status', (p) => connection.apply(Boolean(p.connected), p.symbol));
  listen('company-info', setCompanyLine);
  listen('luld-connection-status', (p) => {
    feedStatus.setLuldConnected(Boolean(p.connected));
    if (!p.connected) luldBand.hide();
  });
  listen('feed-status', feedStatus.onEvent);
  listen('depth-update', handleDepthUpdate);
  listen('trade-update', renderTrade);
  listen('luld-update', luldBand.show);
  listen('history-column', chartPane.addColumn);
  listen('replay-status', replayBar.onEvent);
  listen('alert', alertList.add);
  listen('watch-settings', watch.take);
}

async function loadState() {
  try {
    const state = await invoke('get_state');
    if (state.replay) replayBar.takeSnapshot(state.replay);
    if (state.symbol) symbolInput.value = text(state.symbol);
    depthControl.showCoreValue(state.depth);
    if (state.connected) connection.apply(true, state.symbol);
    if (state.company_info) setCompanyLine(state.company_info);
    statsCheckbox.checked = Boolean(state.stats_visible);
    statistics.show(statsCheckbox.checked);
    aotCheckbox.checked = Boolean(state.always_on_top);
    luldCheckbox.checked = Boolean(state.luld_enabled);
    feedStatus.takeSnapshot(state.feeds && typeof state.feeds === 'object' ? state.feeds : {});
    feedStatus.show();
    if (state.chart_visible) chartPane.show(true, { tellCore: false });
  } catch (e) {
    console.error('init failed:', errorText(e));
  }
  if (!connection.isConnected()) symbolInput.focus();
}

wireControls();
listenToCore();
loadState();
watch.load();
