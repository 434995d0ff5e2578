// Large size on the ladder, the tape's filter, the alert list and the dialog
// of the watch settings, with the stub bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_WATCH, depthPayload, level, sessionForFile } from './harness.mjs';

const view = sessionForFile();

const watchWith = (changes) => ({ ...JSON.parse(JSON.stringify(DEFAULT_WATCH)), ...changes });

async function loadWatching(settings) {
  await view.load({ state: { symbol: 'ABAT', connected: true }, answers: { get_watch_settings: { ok: settings } } });
}

// The texts of the ladder's cells marked large, row by row ("row:cell=text").
const markedCells = () =>
  view.page.evaluate(() =>
    [...document.querySelectorAll('#book-body tr')].flatMap((row, r) =>
      [...row.cells].flatMap((cell, c) => (cell.classList.contains('large') ? [`${r}:${c}=${cell.textContent}`] : [])),
    ),
  );

const tapeRows = () =>
  view.page.evaluate(() =>
    [...document.querySelectorAll('#tas-body tr')].map((row) => `${row.cells[2].textContent}${row.classList.contains('tas-large') ? ' large' : ''}`),
  );

// Bids of 100, 400 (two exchanges: 300 and 100) and 2000; asks of 50, 600, 900.
const BOOK = depthPayload({
  bids: [level(10.0, ['NSDQ', 100]), level(9.99, ['ARCA', 300], ['EDGX', 100]), level(9.98, ['BATS', 2000])],
  asks: [level(10.01, ['IEX', 50]), level(10.02, ['NSDQ', 600]), level(10.03, ['ARCA', 900])],
});

test('the ladder marks the levels and the exchanges of large size, by shares or by the median', async () => {
  const cases = [
    ['off', { mode: 'off', shares: 1, median_multiple: 1 }, []],
    // Level 9.99 totals 400: its price is marked, neither of its exchanges.
    ['400 shares', { mode: 'shares', shares: 400, median_multiple: 5 }, ['1:2=9.99', '1:4=10.02', '1:6=600', '3:0=2000', '3:2=9.98', '3:4=10.03', '3:6=900']],
    ['2000 shares', { mode: 'shares', shares: 2000, median_multiple: 5 }, ['3:0=2000', '3:2=9.98']],
    // The median of 100, 400, 2000, 50, 600 and 900 is 500: twice is 1000.
    ['twice the median', { mode: 'median_multiple', shares: 1, median_multiple: 2 }, ['3:0=2000', '3:2=9.98']],
    ['the median itself', { mode: 'median_multiple', shares: 1, median_multiple: 1 }, ['1:4=10.02', '1:6=600', '3:0=2000', '3:2=9.98', '3:4=10.03', '3:6=900']],
  ];
  for (const [name, highlight, marked] of cases) {
    await loadWatching(watchWith({ highlight }));
    await view.emit('depth-update', BOOK);
    assert.deepEqual(await markedCells(), marked, name);
  }
  // A change of the settings marks the book shown at once.
  await view.setAnswer('set_watch_settings', { ok: null });
  await view.page.click('#watch-btn');
  await view.page.selectOption('#watch-highlight-mode', 'shares');
  await view.page.fill('#watch-highlight-value', '900');
  await view.page.click('#watch-save');
  await view.page.waitForSelector('#watch-overlay.hidden', { state: 'attached' });
  assert.deepEqual(await markedCells(), ['3:0=2000', '3:2=9.98', '3:4=10.03', '3:6=900']);
  await view.expectClean();
});

test('time and sales hides small prints, marks large ones, and F lists them again unfiltered', async () => {
  await loadWatching(watchWith({ tape: { filter: true, min_size: 200, large_size: 1000 } }));
  for (const size of [100, 200, 1500, 50])
    await view.emit('trade-update', { time: '10:00:00', price: 10, size, exchange: 'NSDQ' });
  assert.deepEqual(await tapeRows(), ['1500 large', '200']);

  await view.setAnswer('set_watch_settings', { ok: null });
  await view.page.locator('body').press('f');
  await view.page.waitForFunction(() => document.querySelectorAll('#tas-body tr').length === 4);
  assert.deepEqual(await tapeRows(), ['50', '1500 large', '200', '100']);
  const sent = await view.calls('set_watch_settings');
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].args.settings.tape, { filter: false, min_size: 200, large_size: 1000 });
  // A core that refuses the change leaves the filter as it was.
  await view.setAnswer('set_watch_settings', { error: 'invalid watch settings: no' });
  await view.page.locator('body').press('F');
  assert.deepEqual(await tapeRows(), ['50', '1500 large', '200', '100']);
});

test('alerts are listed newest first until cleared, by the button or C, with one tone a burst', async () => {
  // Counts the tones the page makes (two notes each), without a sound file.
  await view.page.addInitScript(() => {
    window.__notes = 0;
    const Real = window.AudioContext;
    window.AudioContext = class extends Real {
      createOscillator() {
        window.__notes++;
        return super.createOscillator();
      }
    };
  });
  await loadWatching(DEFAULT_WATCH);
  assert.equal(await view.page.isHidden('#alert-panel'), true);
  const at = Date.UTC(2026, 0, 5, 14, 30, 5);
  await view.emit('alert', { time_ms: at, kind: 'print', symbol: 'ABAT', text: 'ABAT print of 12000 at 12.48 on NSDQ' });
  await view.emit('alert', { time_ms: at + 2000, kind: 'price', symbol: 'ABAT', text: 'ABAT traded at 12.50, at or above 12.50' });
  assert.equal(await view.page.isVisible('#alert-panel'), true);
  assert.equal(await view.text('#alert-count'), '2 alerts');
  assert.equal(await view.page.evaluate(() => window.__notes), 2, 'one tone for the two');
  assert.equal(await view.page.locator('audio, source').count(), 0);
  const listed = await view.page.evaluate(() => [...document.querySelectorAll('#alert-list li')].map((li) => li.textContent));
  const local = await view.page.evaluate((ms) => new Date(ms).toTimeString().slice(0, 8), at + 2000);
  assert.deepEqual(listed, [`${local}ABAT traded at 12.50, at or above 12.50`, listed[1]]);
  assert.match(listed[1], /ABAT print of 12000 at 12\.48 on NSDQ$/);
  // An alert's text is text, never markup.
  await view.emit('alert', { time_ms: at, kind: 'print', symbol: 'ABAT', text: '<img src=x onerror=alert(1)>' });
  assert.equal(await view.page.locator('#alert-list img').count(), 0);

  await view.page.click('#alert-clear');
  assert.equal(await view.page.isHidden('#alert-panel'), true);
  await view.emit('alert', { time_ms: at, kind: 'luld', symbol: 'ABAT', text: 'near the limit' });
  assert.equal(await view.text('#alert-count'), '1 alert');
  await view.page.locator('body').press('c');
  assert.equal(await view.page.isHidden('#alert-panel'), true);
  await view.expectClean();
});

test('the dialog shows the settings, edits the rules and sends them whole; a refusal keeps it open', async () => {
  await loadWatching(
    watchWith({
      alerts: [
        { kind: 'price', symbol: 'ABAT', price: 12.5, direction: 'below' },
        { kind: 'resting', symbol: null, size: 20000, levels: 3 },
      ],
    }),
  );
  await view.page.locator('body').press('a');
  await view.page.waitForSelector('#watch-overlay:not(.hidden)');
  assert.equal(await view.page.locator('.watch-alert').count(), 2);
  // Keys typed into its fields do not reach the page's keys.
  await view.page.fill('#watch-tape-min', '');
  await view.page.press('#watch-tape-min', 'f');
  assert.deepEqual(await view.calls('set_watch_settings'), []);

  await view.page.fill('#watch-tape-min', '300');
  await view.page.check('#watch-tape-filter');
  await view.page.locator('.watch-alert').nth(1).locator('.watch-remove').click();
  await view.page.click('#watch-add-alert');
  const added = view.page.locator('.watch-alert').nth(1);
  await added.locator('.watch-kind').selectOption('luld');
  await added.locator('input[type="number"]').fill('0.5');
  await added.locator('.watch-only').check();

  await view.setAnswer('set_watch_settings', { error: 'invalid watch settings: `alerts[1].percent`: expected a number above 0 and at most 100' });
  await view.page.click('#watch-save');
  await view.page.waitForFunction(() => document.getElementById('watch-error').textContent !== '');
  assert.match(await view.text('#watch-error'), /^Not saved: invalid watch settings: `alerts\[1\]\.percent`/);
  assert.equal(await view.page.isVisible('#watch-overlay'), true);

  await view.setAnswer('set_watch_settings', { ok: null });
  await view.page.click('#watch-save');
  await view.page.waitForSelector('#watch-overlay.hidden', { state: 'attached' });
  const sent = (await view.calls('set_watch_settings')).map((c) => c.args.settings);
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[1], {
    highlight: DEFAULT_WATCH.highlight,
    tape: { filter: true, min_size: 300, large_size: null },
    alerts: [
      { kind: 'price', symbol: 'ABAT', price: 12.5, direction: 'below' },
      { kind: 'luld', symbol: 'ABAT', percent: 0.5 },
    ],
  });
  // Escape closes it (and does not open the connection settings).
  await view.page.click('#watch-btn');
  await view.page.keyboard.press('Escape');
  assert.equal(await view.page.isHidden('#watch-overlay'), true);
  assert.equal(await view.page.isHidden('#settings-overlay'), true);
  await view.expectClean();
});
