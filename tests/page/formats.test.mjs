// The page's number and text formats, run in node on ui/formats.js itself:
// no browser, no page.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { errorText, fmtPrice, fmtVolume, formatFixed, secondsText, signed, text } from '../../ui/formats.js';

// Each case is [arguments, expected text].
function checkTable(format, cases) {
  for (const [args, expected] of cases) assert.equal(format(...args), expected, `input ${JSON.stringify(args)}`);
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
  test('exact halves away from zero, of the value as stored', () => {
    checkTable(formatFixed, cases);
  });
});

describe('fmtPrice and fmtVolume', () => {
  test('fmtPrice: two decimals from 1 up, four below', () => {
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
    checkTable(fmtPrice, cases);
  });

  test('fmtVolume: M from a million, K from a thousand', () => {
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
    checkTable(fmtVolume, cases);
  });
});

describe('signs, feed texts, errors and ages', () => {
  test('signed: a plus from zero up, the minus of a negative value that rounds to zero', () => {
    checkTable(signed, [
      [[0, 2], '+0.00'],
      [[-0, 2], '+0.00'],
      [[2.345, 2], '+2.35'],
      [[-0.001, 2], '-0.00'],
      [[-0.04, 1], '-0.0'],
      [[-3.25, 1], '-3.3'],
      [[1234.25, 1], '+1234.3'],
    ]);
  });

  test('text: absent values are empty, anything else is its string', () => {
    checkTable(text, [
      [[null], ''],
      [[undefined], ''],
      [[0], '0'],
      [[false], 'false'],
      [['<b>x</b>'], '<b>x</b>'],
    ]);
  });

  test('errorText: the text itself, an error\'s message, else the value as text', () => {
    checkTable(errorText, [
      [['refused'], 'refused'],
      [[new Error('bad key')], 'bad key'],
      [[new Error('')], 'Error'],
      [[null], 'null'],
      [[{ code: 1 }], '[object Object]'],
    ]);
  });

  test('secondsText: seconds below 100, then minutes below 100, then hours, rounded down', () => {
    checkTable(secondsText, [
      [[-5000], '0 s'],
      [[0], '0 s'],
      [[999], '0 s'],
      [[1000], '1 s'],
      [[99999], '99 s'],
      [[100000], '1 min'],
      [[5999999], '99 min'],
      [[6000000], '1 h'],
      [[90000000], '25 h'],
    ]);
  });
});
