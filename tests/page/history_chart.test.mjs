// The history chart: opening and closing it, what it paints from the core's
// columns (cells, lines, trades), zoom, pan, the way back to live, the hover
// text, and a new connection starting it empty.
import { beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { depthPayload, repoRoot, sessionForFile } from './harness.mjs';
import { ASK_RAMP, BID_RAMP, rampIndex, tradeRadius } from '../../ui/history_chart.js';

const view = sessionForFile();

const T0 = Date.parse('2024-03-04T14:30:00Z');
// A column as the core sends it; levels are [price, size], lowest price first.
const column = (timeMs, fields = {}) => ({
  time_ms: timeMs,
  bids: [
    [10.0, 200],
    [10.01, 300],
  ],
  asks: [
    [10.02, 100],
    [10.03, 400],
  ],
  best_bid: 10.01,
  best_ask: 10.02,
  trades: [],
  total_volume: 1000,
  vwap: 10.015,
  luld: null,
  ...fields,
});
const history = (columns) => ({
  first_ms: columns.length ? columns[0].time_ms : null,
  last_ms: columns.length ? columns[columns.length - 1].time_ms : null,
  columns,
});
// One column a second over a minute; the ask at 10.05 holds a wall.
const MINUTE = Array.from({ length: 60 }, (_, i) =>
  column(T0 + i * 1000, {
    asks: [
      [10.02, 100],
      [10.03, 400],
      [10.05, 50000],
    ],
  }),
);

const unpack = (word) => [word & 0xff, (word >>> 8) & 0xff, (word >>> 16) & 0xff];

// The colour of the chart's canvas at a time and a price (CSS pixels through
// the chart's own geometry), and the chart's state.
function pixelAt(timeMs, price) {
  return view.page.evaluate(
    async ([t, p]) => {
      const { historyChart } = await import('/main.js');
      const { x, y } = historyChart.pointOf(t, p);
      const canvas = document.getElementById('chart-canvas');
      const ratio = canvas.width / canvas.getBoundingClientRect().width;
      return [...canvas.getContext('2d').getImageData(Math.round(x * ratio), Math.round(y * ratio), 1, 1).data].slice(0, 3);
    },
    [timeMs, price],
  );
}
const chartState = () =>
  view.page.evaluate(async () => {
    const { historyChart } = await import('/main.js');
    return { following: historyChart.isFollowing(), ...historyChart.span() };
  });
const paneShown = () => view.page.locator('#chart-pane').isVisible();

async function openWith(columns, load = {}) {
  await view.load({ answers: { get_history: { ok: history(columns) } }, ...load });
  await view.page.click('#chart-btn');
  await view.page.waitForFunction(() => document.getElementById('chart-canvas').width > 1);
}

describe('opening and closing', () => {
  test('the toolbar button and the H key show and hide the pane, telling the core', async () => {
    await view.load({ answers: { get_history: { ok: history(MINUTE) } } });
    assert.equal(await paneShown(), false, 'closed by default');
    assert.equal(await view.page.getAttribute('#chart-btn', 'aria-pressed'), 'false');

    await view.page.click('#chart-btn');
    assert.equal(await paneShown(), true);
    assert.equal(await view.page.getAttribute('#chart-btn', 'aria-pressed'), 'true');
    assert.deepEqual(
      (await view.calls('set_chart_visible')).map((c) => c.args),
      [{ visible: true }],
    );
    // Opening fills in what the core kept, at one column a pixel.
    const [asked] = await view.calls('get_history');
    const width = await view.page.$eval('#chart-canvas', (c) => c.width);
    assert.equal(asked.args.columns, width);
    assert.ok(asked.args.toMs > asked.args.fromMs);

    await view.page.click('#depth-value'); // the focus out of the symbol field
    await view.page.keyboard.press('h');
    assert.equal(await paneShown(), false);
    assert.deepEqual(
      (await view.calls('set_chart_visible')).map((c) => c.args),
      [{ visible: true }, { visible: false }],
    );
    await view.page.keyboard.press('h');
    assert.equal(await paneShown(), true);
    await view.expectClean();
  });

  test('typing an h into the symbol field does not touch the chart', async () => {
    await view.load();
    await view.page.click('#symbol-input');
    await view.page.keyboard.type('hh');
    assert.match(await view.page.inputValue('#symbol-input'), /^hh$/i);
    assert.equal(await paneShown(), false);
    assert.deepEqual(await view.calls('set_chart_visible'), []);
  });

  test('a core started with the chart on (--chart) opens the pane at once', async () => {
    await view.load({ state: { chart_visible: true }, answers: { get_history: { ok: history(MINUTE) } } });
    await view.page.waitForFunction(() => !document.getElementById('chart-pane').hidden);
    assert.equal(await paneShown(), true);
    assert.equal((await view.calls('get_history')).length, 1);
    assert.deepEqual(await view.calls('set_chart_visible'), [], 'the core already shows it');
  });
});

describe('painting', () => {
  beforeEach(() => openWith(MINUTE));

  test('a wall of size is the hottest ask colour; a small bid a cool blue', async () => {
    const t = T0 + 30500;
    assert.deepEqual(await pixelAt(t, 10.05), unpack(ASK_RAMP[255]));
    assert.deepEqual(await pixelAt(t, 10.0), unpack(BID_RAMP[rampIndex(200, Math.log1p(50000))]));
    const [r, g, b] = await pixelAt(t, 10.0);
    assert.ok(b > r && b > 40, `a bid is blue: ${[r, g, b]}`);
  });

  test('a price where nothing rests stays the background', async () => {
    assert.deepEqual(await pixelAt(T0 + 30500, 10.04), unpack(BID_RAMP[0]));
  });

  test('a trade is a circle at its time and price, coloured by its class', async () => {
    const tradeTime = T0 + 60400;
    await view.emit(
      'history-column',
      column(T0 + 60500, { trades: [{ time_ms: tradeTime, price: 10.03, size: 2500, class: 'up' }], asks: MINUTE[0].asks }),
    );
    // Ten seconds on, the circle stands inside the view.
    await view.emit('history-column', column(T0 + 70500, { asks: MINUTE[0].asks }));
    const [r, g] = await pixelAt(tradeTime, 10.03);
    assert.ok(g > 150 && r < 80, `an up trade is green: ${[r, g]}`);
    // Its area follows its size: a point just inside its radius is in it.
    const centre = await view.page.evaluate(async ([t]) => (await import('/main.js')).historyChart.pointOf(t, 10.03), [tradeTime]);
    const inside = await view.page.evaluate(
      ([x, y]) => {
        const canvas = document.getElementById('chart-canvas');
        const ratio = canvas.width / canvas.getBoundingClientRect().width;
        return [...canvas.getContext('2d').getImageData(Math.round(x * ratio), Math.round(y * ratio), 1, 1).data];
      },
      [centre.x, centre.y - tradeRadius(2500) + 2],
    );
    assert.ok(inside[1] > 150 && inside[0] < 80, `inside the circle: ${inside}`);
  });

  test('the chart follows the live edge: a new column moves the view', async () => {
    const before = await chartState();
    await view.emit('history-column', column(T0 + 61000));
    const after = await chartState();
    assert.equal(after.following, true);
    assert.equal(after.toMs, T0 + 61000);
    assert.equal(after.toMs - before.toMs, 2000);
  });
});

describe('exploring', () => {
  beforeEach(() => openWith(MINUTE));

  test('the wheel zooms time around the pointer and asks the core for the range; Live returns', async () => {
    const box = await view.page.locator('#chart-overlay').boundingBox();
    const before = await chartState();
    await view.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await view.page.mouse.wheel(0, -100);
    const zoomed = await chartState();
    assert.equal(zoomed.following, false);
    assert.ok(zoomed.toMs - zoomed.fromMs < before.toMs - before.fromMs, 'zoomed in');
    assert.equal(await view.page.locator('#chart-live').isVisible(), true);
    const asked = (await view.calls('get_history')).at(-1).args;
    assert.deepEqual([asked.fromMs, asked.toMs], [Math.floor(zoomed.fromMs), Math.ceil(zoomed.toMs)]);

    // Away from the live edge, new columns do not move the view.
    await view.emit('history-column', column(T0 + 62000));
    assert.deepEqual(await chartState(), zoomed);

    await view.page.click('#chart-live');
    const live = await chartState();
    assert.equal(live.following, true);
    assert.equal(live.toMs, T0 + 62000);
    assert.equal(await view.page.locator('#chart-live').isVisible(), false);
  });

  test('dragging to the right pans back in time', async () => {
    const box = await view.page.locator('#chart-overlay').boundingBox();
    const before = await chartState();
    await view.page.mouse.move(box.x + 100, box.y + 50);
    await view.page.mouse.down();
    await view.page.mouse.move(box.x + 200, box.y + 50, { steps: 4 });
    await view.page.mouse.up();
    const after = await chartState();
    assert.equal(after.following, false);
    const span = before.toMs - before.fromMs;
    const expected = before.toMs - (100 / box.width) * span;
    assert.ok(Math.abs(after.toMs - expected) < span / 100, `${after.toMs} near ${expected}`);
  });

  test('hovering names the time, the price, both sizes and the trades of the cell', async () => {
    // Columns 20 s apart: each cell is many pixels wide. The trade came while
    // the book of the column before it stood, so it belongs to that cell.
    const columns = Array.from({ length: 15 }, (_, i) => column(T0 + i * 20000));
    columns.push(column(T0 + 300000, { trades: [{ time_ms: T0 + 290000, price: 10.03, size: 700, class: 'down' }] }));
    await openWith(columns);
    const at = T0 + 285000;
    const point = await view.page.evaluate(async ([t]) => (await import('/main.js')).historyChart.pointOf(t, 10.03), [at]);
    const box = await view.page.locator('#chart-overlay').boundingBox();
    await view.page.mouse.move(box.x + point.x, box.y + point.y);
    const tip = await view.text('#chart-tooltip');
    const fields = tip.match(/^(\d\d):(\d\d):(\d\d)  (.*)$/);
    assert.ok(fields, tip);
    assert.equal(fields[4], '10.03  bid 0  ask 400  trades 700↓');
    const shown = new Date(at);
    shown.setHours(Number(fields[1]), Number(fields[2]), Number(fields[3]));
    assert.ok(Math.abs(shown.getTime() - at) <= 3000, `${tip} is about ${new Date(at).toTimeString()}`);
    await view.page.mouse.move(0, 0);
    assert.equal(await view.page.locator('#chart-tooltip').isVisible(), false);
  });
});

test('a new connection starts an empty chart', async () => {
  await openWith(MINUTE);
  const paintedPixels = () =>
    view.page.evaluate((background) => {
      const canvas = document.getElementById('chart-canvas');
      const image = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      return new Uint32Array(image.data.buffer).filter((word) => word !== background).length;
    }, BID_RAMP[0]);
  assert.ok((await paintedPixels()) > 100);
  await view.page.fill('#symbol-input', 'ABAT');
  await view.page.click('#connect-btn');
  assert.equal((await view.calls('connect')).length, 1);
  assert.equal(await paintedPixels(), 0);
  await view.emit('depth-update', depthPayload());
  await view.expectClean();
});

// Each size with the chart open: how the chart sits beside the book ('row')
// or under it ('column'), and whether time and sales keeps its column.
const CHART_SIZES = [
  [500, 300, 'column', false],
  [660, 400, 'column', false],
  [760, 450, 'row', false],
  [1099, 700, 'row', false],
  [1100, 700, 'row', true],
  [1280, 800, 'row', true],
  [1920, 1080, 'row', true],
];

test('what gives way when the window is small: time and sales first, then the chart goes under the book', async () => {
  const artifacts = path.join(repoRoot, 'build', 'artifacts', 'page');
  await mkdir(artifacts, { recursive: true });
  for (const [width, height, arrangement, tasShown] of CHART_SIZES) {
    const size = `${width}x${height}`;
    await view.load({ viewport: { width, height }, state: { chart_visible: true }, answers: { get_history: { ok: history(MINUTE) } } });
    await view.page.waitForFunction(() => document.getElementById('chart-canvas').width > 1);
    const m = await view.page.evaluate(() => {
      const rect = (id) => document.getElementById(id).getBoundingClientRect().toJSON();
      const shown = (id) => document.getElementById(id).getClientRects().length > 0;
      return {
        page: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
        toolbar: rect('toolbar'),
        items: [...document.getElementById('toolbar').children].map((n) => ({ id: n.id || n.className, ...n.getBoundingClientRect().toJSON() })),
        book: rect('book-side'),
        chart: rect('chart-pane'),
        canvas: [document.getElementById('chart-canvas').width, document.getElementById('chart-canvas').height],
        canvasBox: rect('chart-canvas'),
        tas: shown('tas-panel'),
      };
    });
    await view.page.screenshot({ path: path.join(artifacts, `chart-${size}.png`) });
    assert.deepEqual(m.page, [width, height], `${size}: the page does not scroll`);
    for (const item of m.items) {
      assert.ok(item.top >= m.toolbar.top && item.bottom <= m.toolbar.bottom, `${size}: ${item.id} on the toolbar's one row`);
      assert.ok(item.right <= width, `${size}: ${item.id} inside the window`);
    }
    if (arrangement === 'row') {
      assert.ok(Math.abs(m.chart.left - m.book.right) <= 1, `${size}: the chart beside the book`);
      assert.ok(m.chart.width >= 250, `${size}: chart ${m.chart.width} px wide`);
    } else {
      assert.ok(Math.abs(m.chart.top - m.book.bottom) <= 1, `${size}: the chart under the book`);
      assert.equal(m.chart.width, width, size);
      assert.ok(m.chart.height >= 90, `${size}: chart ${m.chart.height} px high`);
    }
    assert.equal(m.tas, tasShown, `${size}: time and sales ${tasShown ? 'kept' : 'gives way'}`);
    // The canvas holds one pixel per device pixel of the pane.
    assert.deepEqual(m.canvas, [Math.round(m.canvasBox.width), Math.round(m.canvasBox.height)], size);
    await view.expectClean();
  }
});
