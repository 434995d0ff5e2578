// In-page half of the history chart benchmark: one self-contained async
// function expression, run in a page that has loaded the Depthpane page (the
// window's own view through bench/page/window_chart_bench.py). It opens the
// chart and then, per phase:
//
// - live: `columns` new columns, each in the same task as a depth-update of
//   the ladder at `depth` levels a side (the core's tick publishes both). The
//   chart's part is timed alone ("add_column"), and with a one-pixel read of
//   the canvas that makes the engine finish its drawing ("add_column_drawn").
// - zoom: `zooms` times, a zoom to a span of `zoomHours` hours answered with
//   `zoomColumns` columns (as the core merges them), timed from the wheel's
//   call to the painted view, with the read.
// The whole book is `levels` prices a side around a drifting mid, 0 to 3
// trades a column. Numbers come from a fixed seed. Times in milliseconds.
// With `zoom: false` only the live phase runs (the memory soak's steps);
// `ladder: false` leaves out the ladder's updates, `chart: false` the chart
// (its pane stays closed), to tell which one a soak's memory follows;
// `pauseMs` waits that long between columns (the core's real pace is 100).
async function measureHistoryChart(config = {}) {
  const { columns = 3000, warmup = 100, depth = 50, levels = 100, zooms = 20, zoomHours = 4, zoomColumns = 800, zoom: zoomPhase = true } = config;
  const { ladder = true, chart: withChart = true, pauseMs = 0 } = config;
  const page = await import(new URL('main.js', document.baseURI).href);
  const chart = page.historyChart;
  if (!chart) throw new Error('main.js does not export historyChart');
  if (withChart === document.getElementById('chart-pane').hidden) document.getElementById('chart-btn').click();
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  await frame();
  await frame();

  let seed = 12345;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const cents = (n) => Math.round(n) / 100;
  let mid = 10000; // in cents
  const makeColumn = (timeMs) => {
    mid += Math.round((random() - 0.5) * 3);
    const side = (from, step) => Array.from({ length: levels }, (_, i) => [cents(from + step * i), 100 * (1 + Math.floor(random() * (i % 17 === 0 ? 400 : 40)))]);
    const bids = side(mid - 1 - (levels - 1), 1);
    const asks = side(mid + 1, 1);
    const trades = Array.from({ length: Math.floor(random() * 4) }, () => ({
      time_ms: timeMs - Math.floor(random() * 100),
      price: cents(mid + (random() < 0.5 ? -1 : 1)),
      size: 100 * (1 + Math.floor(random() * 30)),
      class: ['up', 'down', 'flat'][Math.floor(random() * 3)],
    }));
    return { time_ms: timeMs, bids, asks, best_bid: cents(mid - 1), best_ask: cents(mid + 1), trades, total_volume: 1e6, vwap: cents(mid), luld: null };
  };
  const depthUpdate = (column) => ({
    bids: column.bids.slice(-depth).reverse().map(([price, size]) => ({ price, total_size: size, exchanges: [['NSDQ', size]] })),
    asks: column.asks.slice(0, depth).map(([price, size]) => ({ price, total_size: size, exchanges: [['ARCA', size]] })),
    spread: 0.02,
    best_bid: column.best_bid,
    best_ask: column.best_ask,
    update_count: 1,
    pressure: 1,
    pressure_z: 0.5,
    cumulative_delta: 10,
    upticks: 1,
    downticks: 1,
    total_volume: 1e6,
    vwap: column.vwap,
  });
  const canvas = document.getElementById('chart-canvas');
  const readPixel = () => canvas.getContext('2d').getImageData(0, 0, 1, 1).data[0];
  const now = () => performance.now();
  // One channel for the whole run, its ports closed at the end: WebKit keeps
  // a port with a listener alive until it is closed, so a channel per task
  // would be memory the benchmark itself holds.
  const channel = new MessageChannel();
  let wake = null;
  channel.port1.onmessage = () => wake();
  const nextTask = () =>
    new Promise((resolve) => {
      wake = resolve;
      channel.port2.postMessage(null);
    });

  // Live: one column every 100 ms of chart time, with the ladder's update.
  const start = Date.now();
  const script = new Float64Array(columns);
  const drawn = new Float64Array(columns);
  for (let i = 0; i < columns + warmup; i++) {
    const column = makeColumn(start + i * 100);
    if (ladder) page.handleDepthUpdate(depthUpdate(column));
    const t0 = now();
    if (withChart) chart.addColumn(column);
    const t1 = now();
    if (withChart) readPixel();
    const t2 = now();
    if (i >= warmup) {
      script[i - warmup] = t1 - t0;
      drawn[i - warmup] = t2 - t0;
    }
    if (pauseMs > 0) await new Promise((resolve) => setTimeout(resolve, pauseMs));
    else if (i % 10 === 0) await nextTask();
  }

  // Zoom: the core's answer for hours at one column a pixel, painted whole.
  const spanMs = zoomHours * 3600 * 1000;
  const end = start + (columns + warmup) * 100;
  const answer = Array.from({ length: zoomColumns }, (_, i) => makeColumn(end - spanMs + (i * spanMs) / zoomColumns));
  chart.fetchRange = async () => answer;
  const zoom = new Float64Array(zoomPhase ? zooms : 0);
  for (let z = 0; z < zoom.length; z++) {
    chart.followLive();
    await frame();
    const t0 = now();
    await chart.zoomTo(end - spanMs, end);
    readPixel();
    zoom[z] = now() - t0;
    await frame();
  }
  chart.followLive();
  channel.port1.close();

  const summary = (samples) => {
    const sorted = Array.from(samples).sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    return { count: sorted.length, p50: at(0.5), p95: at(0.95), p99: at(0.99), max: sorted[sorted.length - 1], mean: sorted.reduce((s, x) => s + x, 0) / sorted.length };
  };
  return {
    user_agent: navigator.userAgent,
    canvas: [canvas.width, canvas.height],
    config: { columns, warmup, depth, levels, zooms, zoomHours, zoomColumns },
    add_column_ms: summary(script),
    add_column_drawn_ms: summary(drawn),
    zoom_redraw_ms: zoom.length ? summary(zoom) : null,
  };
}
