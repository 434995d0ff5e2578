// Layout of a full book at the window's initial size and at a larger one, with
// screenshots kept under build/artifacts/page/ for a look by eye.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { depthPayload, launchBrowser, level, openSession, repoRoot } from './harness.mjs';

const artifacts = path.join(repoRoot, 'build', 'artifacts', 'page');

let browser;
let view;
before(async () => {
  await mkdir(artifacts, { recursive: true });
  browser = await launchBrowser();
  view = await openSession(browser);
});
after(() => browser.close());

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
    const toolbar = rect($('toolbar'));
    const toolbarItems = [...$('toolbar').children].map((n) => ({ id: n.id || n.className, ...rect(n).toJSON() }));
    const headerCells = [...document.querySelectorAll('#book-fixed-table th')].map((c) => [rect(c).left, rect(c).right]);
    const bodyCells = [...$('book-body').rows[0].cells].map((c) => [rect(c).left, rect(c).right]);
    return {
      viewport: [innerWidth, innerHeight],
      scrolled: [scrollX, scrollY, document.body.scrollLeft, document.body.scrollTop],
      page: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
      toolbar: toolbar.toJSON(),
      toolbarItems,
      headerCells,
      bodyCells,
      book: [$('book-container').scrollHeight, $('book-container').clientHeight],
      bookOverflow: getComputedStyle($('book-container')).overflowY,
      tasWidth: rect($('tas-panel')).width,
      footerBottom: rect($('footer')).bottom,
      ladderBottom: rect($('book-container')).bottom,
      tasBottom: rect($('tas-scroll')).bottom,
    };
  });
}

for (const viewport of [
  { width: 760, height: 450 },
  { width: 1280, height: 800 },
]) {
  test(`a full book at ${viewport.width}x${viewport.height}`, async () => {
    await showFullBook(viewport);
    const m = await measure();
    await view.page.screenshot({ path: path.join(artifacts, `book-${viewport.width}x${viewport.height}.png`) });

    // The page itself never scrolls; the footer sits at the bottom.
    assert.deepEqual(m.page, m.viewport);
    assert.deepEqual(m.scrolled, [0, 0, 0, 0]);
    assert.equal(m.footerBottom, viewport.height);
    assert.equal(m.ladderBottom, m.tasBottom);
    // Every toolbar item on one row inside the window.
    for (const item of m.toolbarItems) {
      assert.ok(item.right <= viewport.width - 10 + 0.5, `${item.id} ends at ${item.right}`);
      assert.ok(item.top >= m.toolbar.top && item.bottom <= m.toolbar.bottom, `${item.id} inside the toolbar row`);
    }
    // Header and ladder share their columns.
    assert.equal(m.headerCells.length, 7);
    m.headerCells.forEach(([left, right], i) => {
      assert.ok(Math.abs(left - m.bodyCells[i][0]) < 0.5 && Math.abs(right - m.bodyCells[i][1]) < 0.5, `column ${i + 1}`);
    });
    // Only the ladder scrolls, and 50 levels of three exchanges need it.
    assert.equal(m.bookOverflow, 'scroll');
    assert.ok(m.book[0] > m.book[1]);
    assert.equal(m.tasWidth, 240);
    await view.expectClean();
  });
}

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

test('the minimum window size keeps the page inside the window', async () => {
  await showFullBook({ width: 500, height: 300 });
  await view.page.screenshot({ path: path.join(artifacts, 'book-500x300.png') });
  const m = await measure();
  assert.deepEqual(m.page, m.viewport);
  assert.deepEqual(m.scrolled, [0, 0, 0, 0]);
  assert.equal(m.footerBottom, 300);
  // The toolbar wraps rather than pushing controls out of the window.
  for (const item of m.toolbarItems) assert.ok(item.right <= 500 - 10 + 0.5, `${item.id} ends at ${item.right}`);
  await view.expectClean();
});
