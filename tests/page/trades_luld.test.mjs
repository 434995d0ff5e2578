// Time and sales, and the LULD band bar.
import { beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { sessionForFile } from './harness.mjs';

const view = sessionForFile();
beforeEach(() => view.load());

const trade = (price, fields = {}) => ({ time: '09:30:00', price, size: 100, exchange: 'NSDQ', ...fields });

function readTrades() {
  return view.page.$$eval('#tas-body tr', (rows) =>
    rows.map((row) => ({
      className: row.className,
      cells: [...row.cells].map((c) => c.textContent),
      cellClasses: [...row.cells].map((c) => c.className),
    })),
  );
}

test('rows go on top, classed against the previous trade; the first is flat', async () => {
  const prices = [10, 10.01, 10.01, 9.99, 10.5, 0.5];
  for (const [i, price] of prices.entries()) {
    await view.emit('trade-update', trade(price, { time: `09:30:0${i}`, size: 100 + i }));
  }
  const rows = await readTrades();
  assert.deepEqual(
    rows.map((r) => [r.className, ...r.cells]),
    [
      ['tas-down', '09:30:05', '0.5000', '105', 'NSDQ'],
      ['tas-up', '09:30:04', '10.50', '104', 'NSDQ'],
      ['tas-down', '09:30:03', '9.99', '103', 'NSDQ'],
      ['tas-flat', '09:30:02', '10.01', '102', 'NSDQ'],
      ['tas-up', '09:30:01', '10.01', '101', 'NSDQ'],
      ['tas-flat', '09:30:00', '10.00', '100', 'NSDQ'],
    ],
  );
  for (const row of rows) assert.deepEqual(row.cellClasses, ['', row.className, row.className, '']);
  await view.expectClean();
});

test('prices are compared exactly as received, not as shown', async () => {
  await view.emit('trade-update', trade(10.001));
  await view.emit('trade-update', trade(10.002));
  await view.emit('trade-update', trade(10.0019));
  const rows = await readTrades();
  assert.deepEqual(
    rows.map((r) => [r.className, r.cells[1]]),
    [
      ['tas-down', '10.00'],
      ['tas-up', '10.00'],
      ['tas-flat', '10.00'],
    ],
  );
});

test('time is shown unchanged, a missing exchange as empty, sizes without grouping', async () => {
  await view.emit('trade-update', { time: '2024-03-04T09:30:00.123456Z', price: 1234.5, size: 1234567 });
  await view.emit('trade-update', trade(1, { exchange: '', time: '' }));
  const rows = await readTrades();
  assert.deepEqual(rows[1].cells, ['2024-03-04T09:30:00.123456Z', '1234.50', '1234567', '']);
  assert.deepEqual(rows[0].cells, ['', '1.00', '100', '']);
});

test('the 201st trade removes the oldest; the list never holds more than 200', async () => {
  const counts = await view.page.evaluate(() => {
    const out = [];
    for (let i = 1; i <= 205; i++) {
      window.__stub.emit('trade-update', { time: `t${i}`, price: 10 + (i % 3), size: i, exchange: 'X' });
      if (i >= 199) out.push(document.getElementById('tas-body').rows.length);
    }
    return out;
  });
  assert.deepEqual(counts, [199, 200, 200, 200, 200, 200, 200]);
  const rows = await readTrades();
  assert.equal(rows[0].cells[0], 't205');
  assert.equal(rows[199].cells[0], 't6');
});

test('the first trade after a connect is flat, whatever the previous symbol traded at', async () => {
  await view.emit('trade-update', trade(10));
  await view.emit('trade-update', trade(11));
  await view.page.fill('#symbol-input', 'next');
  await view.page.click('#connect-btn');
  await view.emit('connection-status', { connected: true, symbol: 'NEXT', ibkr_rows: 20 });
  await view.emit('trade-update', trade(50));
  await view.emit('trade-update', trade(49));
  assert.deepEqual(
    (await readTrades()).map((r) => r.className),
    ['tas-down', 'tas-flat'],
  );
});

test('trade rows are coloured green up, red down, plain flat', async () => {
  await view.emit('trade-update', trade(10));
  await view.emit('trade-update', trade(11));
  await view.emit('trade-update', trade(10));
  const styles = await view.page.$$eval('#tas-body tr', (rows) =>
    rows.map((r) => [getComputedStyle(r).backgroundColor, getComputedStyle(r.cells[1]).color]),
  );
  assert.deepEqual(styles, [
    ['rgba(220, 50, 50, 0.2)', 'rgb(240, 85, 85)'],
    ['rgba(0, 200, 80, 0.2)', 'rgb(0, 200, 80)'],
    ['rgba(0, 0, 0, 0)', 'rgb(236, 236, 236)'],
  ]);
});

// The list as the user sees it: the first row's time, the row count, where it
// is scrolled to and what the new-trades button says (null when hidden).
const tasView = () =>
  view.page.evaluate(() => {
    const button = document.getElementById('tas-new');
    const rows = document.getElementById('tas-body').rows;
    return {
      first: rows.length ? rows[0].cells[0].textContent : null,
      rows: rows.length,
      scrolled: document.getElementById('tas-scroll').scrollTop > 0,
      button: button.classList.contains('hidden') ? null : button.textContent,
    };
  });

async function scrollTradesTo(top) {
  await view.page.evaluate((y) => {
    document.getElementById('tas-scroll').scrollTop = y;
  }, top);
  // The page hears of it through the scroll event, which comes with the next frame.
  await view.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
}

const tradesAt = (from, count) =>
  view.page.evaluate(
    ([first, n]) => {
      for (let i = first; i < first + n; i++) {
        window.__stub.emit('trade-update', { time: `t${i}`, price: 10 + (i % 5) / 100, size: i, exchange: 'X' });
      }
    },
    [from, count],
  );

test('time and sales holds its rows while scrolled down and counts the trades that wait', async () => {
  // Each case: trades waiting while scrolled away, how the user returns, and
  // the list afterwards (newest first; never more than 200 rows).
  const cases = [
    ['one trade, the button', 1, 'button', { first: 't60', rows: 61, button: '↑ 1 new trade' }],
    ['three trades, the button', 3, 'button', { first: 't62', rows: 63, button: '↑ 3 new trades' }],
    ['three trades, scrolled back by hand', 3, 'scroll', { first: 't62', rows: 63, button: '↑ 3 new trades' }],
    ['250 trades: the count says 250, the list keeps 200', 250, 'button', { first: 't309', rows: 200, button: '↑ 250 new trades' }],
  ];
  for (const [name, waiting, back, expected] of cases) {
    await view.load();
    await tradesAt(0, 60);
    await scrollTradesTo(300);
    const before = await tasView();
    assert.deepEqual(before, { first: 't59', rows: 60, scrolled: true, button: null }, name);
    await tradesAt(60, waiting);
    // Nothing moves under the eye; the button tells how many wait.
    assert.deepEqual(await tasView(), { ...before, button: expected.button }, name);
    if (back === 'button') await view.page.click('#tas-new');
    else await scrollTradesTo(0);
    assert.deepEqual(await tasView(), { first: expected.first, rows: expected.rows, scrolled: false, button: null }, name);
    // At the top, trades go straight in again.
    await tradesAt(1000, 1);
    assert.deepEqual(await tasView(), { first: 't1000', rows: Math.min(200, expected.rows + 1), scrolled: false, button: null }, name);
    await view.expectClean();
  }
});

test('trades that waited are classed in the order they came', async () => {
  await view.emit('trade-update', trade(10, { time: 'a' }));
  for (let i = 0; i < 40; i++) await view.emit('trade-update', trade(10, { time: `f${i}` }));
  await scrollTradesTo(200);
  for (const [time, price] of [['b', 11], ['c', 11], ['d', 9]]) await view.emit('trade-update', trade(price, { time }));
  await view.page.click('#tas-new');
  const rows = (await readTrades()).slice(0, 4).map((r) => [r.cells[0], r.className]);
  assert.deepEqual(rows, [
    ['d', 'tas-down'],
    ['c', 'tas-flat'],
    ['b', 'tas-up'],
    ['f39', 'tas-flat'],
  ]);
});

test('folded away in a narrow window, time and sales takes its trades when it shows again', async () => {
  await tradesAt(0, 3);
  await view.page.setViewportSize({ width: 600, height: 400 });
  await view.page.waitForFunction(() => getComputedStyle(document.getElementById('tas-panel')).display === 'none');
  await tradesAt(3, 4);
  // No work for the hidden list: the rows wait in the page.
  assert.equal((await tasView()).first, 't2');
  await view.page.setViewportSize({ width: 760, height: 450 });
  await view.page.waitForFunction(() => document.getElementById('tas-body').rows[0].cells[0].textContent === 't6');
  assert.deepEqual(await tasView(), { first: 't6', rows: 7, scrolled: false, button: null });
  assert.deepEqual(
    (await readTrades()).map((r) => r.cells[0]),
    ['t6', 't5', 't4', 't3', 't2', 't1', 't0'],
  );
});

test('a connect drops the trades that wait and the held view', async () => {
  await tradesAt(0, 60);
  await scrollTradesTo(300);
  await tradesAt(60, 5);
  await view.page.fill('#symbol-input', 'next');
  await view.page.click('#connect-btn');
  assert.deepEqual(await tasView(), { first: null, rows: 0, scrolled: false, button: null });
  await view.emit('trade-update', trade(5, { time: 'new' }));
  assert.deepEqual(await tasView(), { first: 'new', rows: 1, scrolled: false, button: null });
});

const band = () =>
  view.page.evaluate(() => [
    getComputedStyle(document.getElementById('luld-bar')).display,
    document.getElementById('luld-up').textContent,
    document.getElementById('luld-down').textContent,
  ]);

test('luld-update shows the band; luld-connection-status false hides it and resets', async () => {
  assert.deepEqual(await band(), ['none', '--', '--']);
  await view.emit('luld-update', { symbol: 'ABAT', limit_up: 12.5, limit_down: 0.75, indicator: 'A' });
  assert.deepEqual(await band(), ['flex', '12.50', '0.7500']);
  await view.emit('luld-connection-status', { connected: true });
  assert.deepEqual(await band(), ['flex', '12.50', '0.7500']);
  await view.emit('luld-connection-status', { connected: false });
  assert.deepEqual(await band(), ['none', '--', '--']);
  await view.emit('luld-connection-status', { connected: true });
  assert.deepEqual(await band(), ['none', '--', '--']);
  await view.emit('luld-update', { symbol: 'ABAT', limit_up: 13, limit_down: 11, indicator: null });
  assert.deepEqual(await band(), ['flex', '13.00', '11.00']);
});

test('clearing the LULD box hides the band; a later luld-update shows it again', async () => {
  await view.page.click('#luld-checkbox');
  await view.emit('luld-update', { symbol: 'ABAT', limit_up: 12, limit_down: 10, indicator: null });
  assert.deepEqual(await band(), ['flex', '12.00', '10.00']);
  await view.page.click('#luld-checkbox');
  assert.deepEqual(await band(), ['none', '--', '--']);
  await view.emit('luld-update', { symbol: 'ABAT', limit_up: 12, limit_down: 10, indicator: null });
  assert.deepEqual(await band(), ['flex', '12.00', '10.00']);
  assert.deepEqual(
    (await view.calls('set_luld_enabled')).map((c) => c.args),
    [{ enabled: true }, { enabled: false }],
  );
});
