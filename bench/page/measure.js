// In-page half of the page benchmark: one self-contained async function
// expression, to be run in a page that has loaded the Depthpane page (the
// window's own view through bench/page/window_page_bench.py, or Chromium
// through bench/page/chromium_bench.mjs).
//
// Run it with the config as its one argument, for example
//   Playwright:          page.evaluate(`(${source})(${JSON.stringify(config)})`)
//   WebDriver, execute/async with args [config]:
//     const done = arguments[arguments.length - 1];
//     (SOURCE)(arguments[0]).then(done, (e) => done({ error: String(e) }));
//
// It applies `updates` depth-updates (depth levels a side, exchangesPerLevel
// exchanges a level) through the page's own handler, with tradesPerUpdate trades
// into time and sales before each one (10 per update is 100 trades a second at
// the core's 10 publications a second). For each update it times the handler
// alone ("script") and the handler plus the style and layout it causes, forced
// by reading offsetHeight ("with_layout"); the trades' own layout is settled
// before the update so that it is not counted. Every checkpointEvery updates it
// records the JS heap (performance.memory, Chromium only; after a collection
// when window.gc exists) and the number of DOM elements. `highlight` (the
// watch settings' highlight object, e.g. {mode: 'shares', shares: 2000,
// median_multiple: 5}) marks large size while it runs; by default nothing is.
// The result is plain JSON: times in milliseconds, heap in bytes.
async function measureDepthpanePage(config = {}) {
  const {
    moduleUrl = 'main.js',
    updates = 10000,
    depth = 50,
    exchangesPerLevel = 3,
    tradesPerUpdate = 10,
    warmup = 100,
    checkpointEvery = 1000,
    variants = 64,
    highlight = null,
  } = config;

  const page = await import(new URL(moduleUrl, document.baseURI).href);
  if (typeof page.handleDepthUpdate !== 'function' || typeof page.renderTrade !== 'function') {
    throw new Error(`${moduleUrl} does not export handleDepthUpdate and renderTrade`);
  }
  if (highlight !== null) {
    if (typeof page.applyWatchSettings !== 'function') throw new Error(`${moduleUrl} does not export applyWatchSettings`);
    page.applyWatchSettings({ highlight, tape: { filter: false, min_size: 0, large_size: null }, alerts: [] });
  }

  // Deterministic pseudo-random numbers, so that every engine gets the same input.
  let seed = 12345;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const EXCHANGES = ['NSDQ', 'ARCA', 'BATS', 'EDGX', 'IEX', 'MEMX', 'NYSE', 'BYX', 'EDGA', 'PHLX'];
  const round2 = (x) => Math.round(x * 100) / 100;

  // Payloads are kept as JSON text and parsed per update, as the bridge hands
  // the page fresh objects each time; the parse is not timed.
  const depthTexts = [];
  for (let v = 0; v < variants; v++) {
    const mid = 12.35 + round2((random() - 0.5) * 0.2);
    const side = (start, step) =>
      Array.from({ length: depth }, (_, i) => {
        const exchanges = Array.from({ length: exchangesPerLevel }, (_, k) => [
          EXCHANGES[Math.floor(random() * EXCHANGES.length)],
          100 * (1 + Math.floor(random() * 50)),
        ]);
        return {
          price: round2(start + step * i),
          total_size: exchanges.reduce((s, [, size]) => s + size, 0),
          exchanges,
        };
      });
    const bestBid = round2(mid - 0.01);
    const bestAsk = round2(mid + 0.01);
    depthTexts.push(
      JSON.stringify({
        bids: side(bestBid, -0.01),
        asks: side(bestAsk, 0.01),
        spread: round2(bestAsk - bestBid),
        best_bid: bestBid,
        best_ask: bestAsk,
        update_count: v,
        pressure: 0.8 + random() * 0.4,
        pressure_z: random() < 0.1 ? null : (random() - 0.5) * 4,
        cumulative_delta: (random() - 0.5) * 5000,
        upticks: Math.floor(random() * 100),
        downticks: Math.floor(random() * 100),
        total_volume: Math.floor(random() * 5e6),
        vwap: mid,
      }),
    );
  }
  const tradeTexts = Array.from({ length: variants * 4 }, (_, i) =>
    JSON.stringify({
      time: `10:${String(Math.floor(i / 60) % 60).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}`,
      price: round2(12.3 + random() * 0.1),
      size: 100 * (1 + Math.floor(random() * 20)),
      exchange: EXCHANGES[i % EXCHANGES.length],
    }),
  );

  const now = () => performance.now();
  // One channel for the whole run, closed at the end: a port with a listener
  // lives until it is closed, and a channel a task would be the benchmark's
  // own memory in the page's figures.
  const channel = new MessageChannel();
  let wake = null;
  channel.port1.onmessage = () => wake();
  const nextTask = () =>
    new Promise((resolve) => {
      wake = resolve;
      channel.port2.postMessage(null);
    });
  const forceLayout = () => document.body.offsetHeight;
  const heap = () => {
    if (typeof window.gc === 'function') window.gc();
    return performance.memory ? performance.memory.usedJSHeapSize : null;
  };

  // Samples go into buffers allocated up front, so that the heap figures show
  // the page's memory and not the benchmark's own growing lists.
  const timed = Math.max(0, updates - warmup);
  const script = new Float64Array(timed);
  const withLayout = new Float64Array(timed);
  const trade = new Float64Array(updates * tradesPerUpdate);
  let timedCount = 0;
  const checkpoints = [];
  let tradeIndex = 0;
  const started = now();

  for (let u = 1; u <= updates; u++) {
    for (let t = 0; t < tradesPerUpdate; t++) {
      const payload = JSON.parse(tradeTexts[tradeIndex++ % tradeTexts.length]);
      const t0 = now();
      page.renderTrade(payload);
      trade[tradeIndex - 1] = now() - t0;
    }
    forceLayout();
    const payload = JSON.parse(depthTexts[u % variants]);
    const t0 = now();
    page.handleDepthUpdate(payload);
    const t1 = now();
    forceLayout();
    const t2 = now();
    if (u > warmup) {
      script[timedCount] = t1 - t0;
      withLayout[timedCount] = t2 - t0;
      timedCount++;
    }
    if (u % checkpointEvery === 0) {
      checkpoints.push({
        updates: u,
        trades: tradeIndex,
        heap_bytes: heap(),
        dom_elements: document.getElementsByTagName('*').length,
      });
    }
    await nextTask();
  }

  channel.port1.close();

  const summary = (samples) => {
    const sorted = samples.slice().sort();
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    const total = sorted.reduce((s, x) => s + x, 0);
    return {
      count: sorted.length,
      mean: total / sorted.length,
      min: sorted[0],
      p50: at(0.5),
      p95: at(0.95),
      p99: at(0.99),
      max: sorted[sorted.length - 1],
    };
  };
  // The smallest step performance.now() shows, which bounds what the
  // percentiles can resolve (engines coarsen the clock differently).
  let resolution = null;
  for (let ticks = 0, last = now(), end = last + 100; ticks < 20 && last < end; ) {
    const t = now();
    if (t > last) {
      if (ticks++ > 0) resolution = resolution === null ? t - last : Math.min(resolution, t - last);
      last = t;
    }
  }

  return {
    config: { updates, depth, exchangesPerLevel, tradesPerUpdate, warmup, checkpointEvery },
    user_agent: navigator.userAgent,
    viewport: [innerWidth, innerHeight],
    clock_resolution_ms: resolution,
    ladder_rows: document.getElementById('book-body').rows.length,
    tas_rows: document.getElementById('tas-body').rows.length,
    elapsed_ms: now() - started,
    depth_update_script_ms: summary(script),
    depth_update_with_layout_ms: summary(withLayout),
    trade_script_ms: summary(trade),
    checkpoints,
  };
}
