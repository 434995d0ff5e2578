// The statistics and volume bars: texts, signs and colours from depth updates.
import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { depthPayload, sessionForFile } from './harness.mjs';

const view = sessionForFile();

describe('statistics bar', () => {
  before(() => view.load());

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
