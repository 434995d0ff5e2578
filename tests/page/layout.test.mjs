// Layout of a full book at window sizes from the least (500 x 300) up, with
// screenshots kept under build/artifacts/page/ for a look by eye.
import { before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { depthPayload, level, repoRoot, sessionForFile } from './harness.mjs';

const artifacts = path.join(repoRoot, 'build', 'artifacts', 'page');

const view = sessionForFile();
before(() => mkdir(artifacts, { recursive: true }));

const EXCHANGES = ['NSDQ', 'ARCA', 'BATS', 'EDGX', 'IEX', 'MEMX', 'NYSE', 'BYX'];

function fullBook(depth) {
  const side = (start, step) =>
    Array.from({ length: depth }, (_, i) =>
      level(
        Math.round((start + step * i) * 100) / 100,
        ...[0, 1, 2].map((k) => [EXCHANGES[(i + k * 3) % EXCHANGES.length], 100 * (((i * 7 + k * 5) % 23) + 1)]),
      ),
    );
  return depthPayload({
    bids: side(12.34, -0.01),
    asks: side(12.36, 0.01),
    best_bid: 12.34,
    best_ask: 12.36,
    spread: 0.02,
    update_count: 18342,
    pressure: 1.1234,
    pressure_z: -1.37,
    cumulative_delta: 1523.45,
    upticks: 48,
    downticks: 31,
    total_volume: 3456789,
    vwap: 12.3187,
  });
}

async function showFullBook(viewport) {
  await view.load({
    viewport,
    state: {
      symbol: 'ABAT',
      connected: true,
      depth: 50,
      company_info: { long_name: 'American Battery Technology Co', industry: 'Basic Materials', category: 'Metals & Mining' },
    },
  });
  await view.page.click('#luld-checkbox');
  await view.emit('luld-connection-status', { connected: true });
  await view.emit('luld-update', { symbol: 'ABAT', limit_up: 13.58, limit_down: 11.12, indicator: null });
  const prices = [12.35, 12.35, 12.36, 12.34, 12.34, 12.35, 12.37, 12.36, 12.36, 12.33];
  for (let i = 0; i < 60; i++) {
    const second = String(i % 60).padStart(2, '0');
    await view.emit('trade-update', {
      time: `10:4${Math.floor(i / 60)}:${second}`,
      price: prices[i % prices.length],
      size: 100 * ((i % 9) + 1),
      exchange: EXCHANGES[i % EXCHANGES.length],
    });
  }
  await view.emit('depth-update', fullBook(50));
}

async function measure() {
  return view.page.evaluate(() => {
    const rect = (n) => n.getBoundingClientRect();
    const $ = (id) => document.getElementById(id);
    const shown = (n) => n.getClientRects().length > 0;
    const cut = (selector) =>
      [...document.querySelectorAll(selector)].filter((n) => shown(n) && n.scrollWidth > n.clientWidth).map((n) => `${n.id || n.className} "${n.textContent}"`);
    const toolbarItems = [...$('toolbar').children].map((n) => ({ id: n.id || n.className, ...rect(n).toJSON() }));
    const headerCells = [...document.querySelectorAll('#book-fixed-table th')].map((c) => [rect(c).left, rect(c).right]);
    const bodyCells = [...$('book-body').rows[0].cells].map((c) => [rect(c).left, rect(c).right]);
    const bookSide = rect($('book-side'));
    // A figure outside its bar (or the bar outside the book side) is cut too.
    const outside = [...document.querySelectorAll('.stat-value, .tob-price, #luld-up, #luld-down')]
      .filter((n) => shown(n) && (rect(n).right > rect(n.closest('.stats-row, #tob-area, #luld-bar')).right + 0.5 || rect(n).right > bookSide.right + 0.5))
      .map((n) => n.id);
    const tasShown = shown($('tas-panel'));
    const tasColumns = tasShown ? [...document.querySelectorAll('#tas-table th')].filter(shown).map((c) => c.textContent) : [];
    return {
      viewport: [innerWidth, innerHeight],
      scrolled: [scrollX, scrollY, document.body.scrollLeft, document.body.scrollTop],
      page: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
      toolbar: rect($('toolbar')).toJSON(),
      toolbarItems,
      headerCells,
      bodyCells,
      cut: [
        ...cut('#book-body td, .stat-value, .stats-row, #tob-area, #luld-bar'),
        ...(tasShown ? cut('#tas-body td:not(:last-child)') : []),
        ...outside,
      ],
      ladderWidth: rect($('book-table')).width,
      bookSideWidth: bookSide.width,
      tasColumns,
      tasRight: tasShown ? rect($('tas-panel')).right : null,
      footerBottom: rect($('footer')).bottom,
      ladderRowsInView: Math.floor(rect($('book-container')).height / 17),
      ladderBottom: rect($('book-container')).bottom,
      tasBottom: tasShown ? rect($('tas-scroll')).bottom : rect($('book-container')).bottom,
    };
  });
}

const TAS_ALL = ['Time', 'Price', 'Size', 'Exch'];
const TAS_NARROW = ['Time', 'Price', 'Size'];

// Each size: the columns time and sales shows (none: folded away) and the
// least number of ladder rows in view.
const SIZES = [
  [500, 300, [], 7],
  [560, 340, [], 9],
  [640, 400, [], 12],
  [660, 400, TAS_NARROW, 12],
  [700, 420, TAS_ALL, 13],
  [760, 450, TAS_ALL, 15],
  [1000, 600, TAS_ALL, 24],
  [1280, 800, TAS_ALL, 36],
  [1920, 1080, TAS_ALL, 52],
];

test('every window size from the least up: one toolbar row, nothing cut, columns lined up', async () => {
  let compactWidth = null;
  for (const [width, height, tasColumns, rows] of SIZES) {
    const size = `${width}x${height}`;
    await showFullBook({ width, height });
    const m = await measure();
    await view.page.screenshot({ path: path.join(artifacts, `book-${size}.png`) });

    // The page itself never scrolls; the footer sits at the bottom.
    assert.deepEqual(m.page, m.viewport, size);
    assert.deepEqual(m.scrolled, [0, 0, 0, 0], size);
    assert.equal(m.footerBottom, height, size);
    assert.equal(m.ladderBottom, m.tasBottom, size);
    // One toolbar row: every item inside the toolbar's one line, and the last
    // one inside the window.
    for (const item of m.toolbarItems) {
      assert.ok(item.top >= m.toolbar.top && item.bottom <= m.toolbar.bottom, `${size}: ${item.id} inside the toolbar`);
      assert.ok(item.right <= width - 6 + 0.5, `${size}: ${item.id} ends at ${item.right}`);
    }
    assert.ok(m.toolbar.height <= 45, `${size}: toolbar ${m.toolbar.height} px high`);
    // No price, size, exchange or statistic cut.
    assert.deepEqual(m.cut, [], size);
    // Header and ladder share their columns exactly.
    assert.equal(m.headerCells.length, 7, size);
    m.headerCells.forEach(([left, right], i) => {
      assert.ok(Math.abs(left - m.bodyCells[i][0]) < 0.5 && Math.abs(right - m.bodyCells[i][1]) < 0.5, `${size}: column ${i + 1}`);
    });
    assert.deepEqual(m.tasColumns, tasColumns, size);
    assert.ok(m.ladderRowsInView >= rows, `${size}: ${m.ladderRowsInView} ladder rows in view`);
    if (tasColumns.length > 0) {
      // Time and sales takes what the book leaves; the book keeps one width.
      assert.equal(m.tasRight, width, size);
      compactWidth ??= m.bookSideWidth;
      assert.equal(m.bookSideWidth, compactWidth, size);
    }
    await view.expectClean();
  }
  // Compact: at 1920 px the book side is as wide as at 700 px, under 500 px.
  assert.ok(compactWidth < 500, `book side ${compactWidth} px`);
});

test('the time-and-sales titles stay pinned while the list scrolls', async () => {
  await showFullBook({ width: 760, height: 450 });
  const offsets = await view.page.evaluate(() => {
    const scroller = document.getElementById('tas-scroll');
    scroller.scrollTop = scroller.scrollHeight;
    const head = document.querySelector('#tas-table th').getBoundingClientRect().top;
    return [scroller.scrollTop > 0, head - scroller.getBoundingClientRect().top];
  });
  assert.deepEqual(offsets, [true, 0]);
});

test('the settings dialog over the book', async () => {
  await showFullBook({ width: 760, height: 450 });
  await view.setAnswer('get_settings', {
    ok: { remote: 'ws://127.0.0.1:30083/api/ws/l2', api_key: 'secret', luld_ws_url: 'ws://127.0.0.1:30083/api/ws/luld' },
  });
  await view.page.click('#settings-btn');
  await view.page.waitForSelector('#settings-overlay:not(.hidden)');
  await view.page.screenshot({ path: path.join(artifacts, 'settings-760x450.png') });
  await view.expectClean();
});
