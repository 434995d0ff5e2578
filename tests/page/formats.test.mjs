// Number formats and the colouring of the statistics bars.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { depthPayload, launchBrowser, openSession } from './harness.mjs';

let browser;
let view;
before(async () => {
  browser = await launchBrowser();
  view = await openSession(browser);
  await view.load();
});
after(() => browser.close());

// Runs the page's own exported functions on a list of inputs.
const apply = (fn, inputs) =>
  view.page.evaluate(
    async ([name, values]) => {
      const page = await import('/main.js');
      return values.map((args) => page[name](...args));
    },
    [fn, inputs],
  );

function checkTable(actual, cases) {
  cases.forEach(([args, expected], i) => assert.equal(actual[i], expected, `input ${JSON.stringify(args)}`));
}

describe('rounding to a fixed number of decimals', () => {
  // Expected texts come from the exact binary value of each input, rounded with
  // halves away from zero (checked against Python's decimal module).
  const cases = [
    [[1.005, 2], '1.00'], // stored as 1.00499999999999989...
    [[1.015, 2], '1.01'],
    [[1.025, 2], '1.02'],
    [[2.675, 2], '2.67'],
    [[12.345, 2], '12.35'], // stored as 12.34500000000000063...
    [[123456.785, 2], '123456.79'],
    [[1.125, 2], '1.13'], // exact half
    [[0.125, 2], '0.13'],
    [[-0.125, 2], '-0.13'],
    [[-3.25, 1], '-3.3'],
    [[-3.35, 1], '-3.4'],
    [[1.45, 1], '1.4'], // stored below the half
    [[1.35, 1], '1.4'], // stored above the half
    [[0.25, 1], '0.3'],
    [[2.5, 0], '3'],
    [[-2.5, 0], '-3'],
    [[0.5, 0], '1'],
    [[0.00005, 4], '0.0001'],
    [[0.00015, 4], '0.0001'],
    [[-0.00005, 4], '-0.0001'],
    [[-0.001, 2], '-0.00'], // a negative value that rounds to zero keeps its sign
    [[-0.004999, 2], '-0.00'],
    [[-0.005, 2], '-0.01'],
    [[-0, 2], '0.00'], // negative zero is zero
    [[5e-324, 4], '0.0000'],
    [[1e21, 2], '1000000000000000000000.00'],
    [[Number.NaN, 2], '--'],
    [[Number.POSITIVE_INFINITY, 2], '--'],
  ];
  test('exact halves away from zero, of the value as stored', async () => {
    checkTable(
      await apply(
        'formatFixed',
        cases.map(([args]) => args),
      ),
      cases,
    );
  });
});

describe('fmtPrice and fmtVolume', () => {
  test('fmtPrice: two decimals from 1 up, four below', async () => {
    const cases = [
      [[1], '1.00'],
      [[12.3], '12.30'],
      [[12.345], '12.35'],
      [[1.005], '1.00'],
      [[0.5], '0.5000'],
      [[0], '0.0000'],
      [[0.9999], '0.9999'],
      [[0.99999], '1.0000'], // just below 1 keeps four decimals
      [[-3.25], '-3.2500'],
      [[-12.3], '-12.3000'],
      [[-0.00001], '-0.0000'],
      [[-0], '0.0000'],
      [[1234.5], '1234.50'],
    ];
    checkTable(
      await apply(
        'fmtPrice',
        cases.map(([args]) => args),
      ),
      cases,
    );
  });

  test('fmtVolume: M from a million, K from a thousand', async () => {
    const cases = [
      [[0], '0'],
      [[999], '999'],
      [[999.5], '1000'],
      [[1000], '1K'],
      [[1500], '2K'],
      [[2500], '3K'],
      [[999999], '1000K'],
      [[1000000], '1.0M'],
      [[1150000], '1.1M'], // 1.15 is stored below the half
      [[1250000], '1.3M'],
      [[1234567], '1.2M'],
      [[98765432101], '98765.4M'],
    ];
    checkTable(
      await apply(
        'fmtVolume',
        cases.map(([args]) => args),
      ),
      cases,
    );
  });
});

describe('statistics bar', () => {
  // [id, payload fields, expected text, expected colour class ('' for none)]
  const cases = [
    ['stat-pressure', { pressure: 1.05 }, '1.05', ''],
    ['stat-pressure', { pressure: 1.0501 }, '1.05', 'stat-bull'],
    ['stat-pressure', { pressure: 0.95 }, '0.95', ''],
    ['stat-pressure', { pressure: 0.9499 }, '0.95', 'stat-bear'],
    ['stat-pressure', { pressure: 1.005 }, '1.00', ''],
    ['stat-pressure', { pressure: null }, '--', ''],
    ['stat-zscore', { pressure_z: null }, '--', ''],
    ['stat-zscore', { pressure_z: 0 }, '+0.00', ''],
    ['stat-zscore', { pressure_z: -0 }, '+0.00', ''],
    ['stat-zscore', { pressure_z: -0.001 }, '-0.00', ''],
    ['stat-zscore', { pressure_z: -0.005 }, '-0.01', ''],
    ['stat-zscore', { pressure_z: 1 }, '+1.00', ''],
    ['stat-zscore', { pressure_z: 1.0001 }, '+1.00', 'stat-bull'],
    ['stat-zscore', { pressure_z: -1 }, '-1.00', ''],
    ['stat-zscore', { pressure_z: -1.0001 }, '-1.00', 'stat-bear'],
    ['stat-zscore', { pressure_z: 2.345 }, '+2.35', 'stat-bull'],
    ['stat-delta', { cumulative_delta: -3.25 }, '-3.3', 'stat-bear'],
    ['stat-delta', { cumulative_delta: 0 }, '+0.0', ''],
    ['stat-delta', { cumulative_delta: -0.04 }, '-0.0', ''],
    ['stat-delta', { cumulative_delta: 0.05 }, '+0.1', ''],
    ['stat-delta', { cumulative_delta: 0.5 }, '+0.5', ''],
    ['stat-delta', { cumulative_delta: 0.5001 }, '+0.5', 'stat-bull'],
    ['stat-delta', { cumulative_delta: -0.5 }, '-0.5', ''],
    ['stat-delta', { cumulative_delta: -0.5001 }, '-0.5', 'stat-bear'],
    ['stat-delta', { cumulative_delta: 1234.25 }, '+1234.3', 'stat-bull'],
    ['stat-ticks', { upticks: 8, downticks: 4 }, '↑8 ↓4', 'stat-bull'],
    ['stat-ticks', { upticks: 8, downticks: 5 }, '↑8 ↓5', 'stat-bull'],
    ['stat-ticks', { upticks: 7, downticks: 5 }, '↑7 ↓5', ''],
    ['stat-ticks', { upticks: 5, downticks: 7 }, '↑5 ↓7', ''],
    ['stat-ticks', { upticks: 5, downticks: 8 }, '↑5 ↓8', 'stat-bear'],
    ['stat-ticks', { upticks: 0, downticks: 0 }, '↑0 ↓0', ''],
    ['stat-ticks', { upticks: 12345, downticks: 0 }, '↑12345 ↓0', 'stat-bull'],
  ];

  test('texts, signs and strict colour bounds', async () => {
    const results = await view.page.evaluate(
      async ([rows, base]) => {
        const page = await import('/main.js');
        return rows.map(([id, fields]) => {
          page.updateStats({ ...base, ...fields });
          const node = document.getElementById(id);
          return [node.textContent, node.className];
        });
      },
      [cases, depthPayload()],
    );
    cases.forEach(([id, fields, text, color], i) => {
      const label = `${id} ${JSON.stringify(fields)}`;
      assert.equal(results[i][0], text, label);
      assert.equal(results[i][1], color ? `stat-value ${color}` : 'stat-value', label);
    });
  });

  test('volume and VWAP keep their last figure while zero, resetStats clears all six', async () => {
    const steps = await view.page.evaluate(async (base) => {
      const page = await import('/main.js');
      const read = () =>
        ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks', 'stat-vol', 'stat-vwap'].map((id) => {
          const node = document.getElementById(id);
          return `${node.textContent}|${node.className}`;
        });
      const out = [];
      page.updateStats({ ...base, total_volume: 999999, vwap: 12.3 });
      out.push(read());
      page.updateStats({ ...base, total_volume: 0, vwap: 0 });
      out.push(read());
      page.updateStats({ ...base, total_volume: 1000000, vwap: 0.5 });
      out.push(read());
      page.updateStats({ ...base, total_volume: -5, vwap: -1 });
      out.push(read());
      page.updateStats({ ...base, pressure: 2, pressure_z: 3, cumulative_delta: 9, upticks: 9, downticks: 0 });
      page.resetStats();
      out.push(read());
      page.updateStats({ ...base, total_volume: 0, vwap: 0 });
      out.push(read());
      return out;
    }, depthPayload());
    const volVwap = steps.map((s) => s.slice(4));
    assert.deepEqual(volVwap, [
      ['1000K|stat-value', '12.30|stat-value'],
      ['1000K|stat-value', '12.30|stat-value'],
      ['1.0M|stat-value', '0.5000|stat-value'],
      ['1.0M|stat-value', '0.5000|stat-value'],
      ['--|stat-value', '--|stat-value'],
      ['--|stat-value', '--|stat-value'],
    ]);
    assert.deepEqual(steps[4], Array(6).fill('--|stat-value'));
  });

  test('every value reads "--" at start', async () => {
    await view.load();
    const texts = await view.page.$$eval('.stat-value', (nodes) => nodes.map((n) => [n.id, n.textContent]));
    assert.equal(texts.length, 6);
    for (const [id, value] of texts) assert.equal(value, '--', id);
    await view.expectClean();
  });
});
