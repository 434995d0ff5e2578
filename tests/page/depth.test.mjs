// The depth control: slider and keys, the redraw from the kept levels and the
// 300 ms debounce of set_depth, on Playwright's fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { depthPayload, level, sessionForFile } from './harness.mjs';

const view = sessionForFile({ clock: true });

const depthShown = async () => [await view.page.inputValue('#depth-slider'), await view.text('#depth-value')];
const positionsShown = () =>
  view.page.$$eval('#book-body tr', (rows) => rows.filter((r) => r.cells[2].textContent || r.cells[4].textContent).length);
// Focus somewhere that is neither the symbol field nor a dialog field.
const focusBook = () => view.page.evaluate(() => document.activeElement.blur());

test('five key steps within 300 ms send one set_depth with the last value, 300 ms after it', async () => {
  await view.load();
  await focusBook();
  for (const key of ['+', '+', '=', '+', '-']) {
    await view.page.keyboard.press(key);
    await view.page.clock.runFor(50);
  }
  assert.deepEqual(await depthShown(), ['18', '18']);
  const lastChange = await view.page.evaluate(() => Date.now() - 50);
  await view.page.clock.runFor(249);
  assert.deepEqual(await view.calls('set_depth'), []);
  await view.page.clock.runFor(1);
  const calls = await view.calls('set_depth');
  assert.deepEqual(
    calls.map((c) => c.args),
    [{ depth: 18 }],
  );
  assert.equal(calls[0].time - lastChange, 300);
  await view.page.clock.runFor(1000);
  assert.equal((await view.calls('set_depth')).length, 1);
  await view.expectClean();
});

test('slider movements are debounced the same way', async () => {
  await view.load();
  for (const value of ['20', '30', '42']) {
    await view.page.locator('#depth-slider').fill(value);
    await view.page.clock.runFor(100);
  }
  assert.deepEqual(await depthShown(), ['42', '42']);
  assert.deepEqual(await view.calls('set_depth'), []);
  await view.page.clock.runFor(200);
  assert.deepEqual(
    (await view.calls('set_depth')).map((c) => c.args),
    [{ depth: 42 }],
  );
});

test('"+" at 50 and "-" at 10 change nothing and send nothing', async () => {
  for (const [depth, key] of [
    [50, '+'],
    [50, '='],
    [10, '-'],
  ]) {
    await view.load({ state: { depth } });
    await view.emit('depth-update', depthPayload({ bids: [level(1, ['A', 1])] }));
    await focusBook();
    const firstRow = await view.page.evaluateHandle(() => document.getElementById('book-body').firstChild);
    await view.page.keyboard.press(key);
    await view.page.clock.runFor(1000);
    assert.deepEqual(await depthShown(), [String(depth), String(depth)], key);
    assert.deepEqual(await view.calls('set_depth'), [], key);
    // Not even a redraw.
    assert.ok(
      await view.page.evaluate((row) => document.getElementById('book-body').firstChild === row, firstRow),
      'ladder untouched',
    );
  }
});

test('with the focus in the symbol field the keys type and the depth stays', async () => {
  await view.load();
  await view.page.focus('#symbol-input');
  await view.page.keyboard.type('a+b=c-');
  await view.page.clock.runFor(1000);
  assert.equal(await view.page.inputValue('#symbol-input'), 'a+b=c-');
  assert.deepEqual(await depthShown(), ['15', '15']);
  assert.deepEqual(await view.calls('set_depth'), []);
  // Escape and Ctrl+, still reach the dialog.
  await view.page.keyboard.press('Escape');
  await view.page.clock.runFor(0);
  await view.page.waitForSelector('#settings-overlay:not(.hidden)');
  await view.page.focus('#symbol-input');
  await view.page.keyboard.press('Escape');
  await view.page.waitForSelector('#settings-overlay.hidden', { state: 'attached' });
  await view.page.focus('#symbol-input');
  await view.page.keyboard.press('Control+Comma');
  await view.page.waitForSelector('#settings-overlay:not(.hidden)');
  assert.equal((await view.calls('get_settings')).length, 2);
});

test('typing "-" or "=" into a dialog field does not move the depth', async () => {
  await view.load();
  await view.page.click('#settings-btn');
  await view.page.waitForSelector('#settings-overlay:not(.hidden)');
  for (const field of ['#settings-remote', '#settings-luld', '#settings-apikey']) {
    await view.page.fill(field, '');
    await view.page.focus(field);
    await view.page.keyboard.type('ws://relay-1/x?a=b+c-');
    assert.equal(await view.page.inputValue(field), 'ws://relay-1/x?a=b+c-');
  }
  await view.page.clock.runFor(1000);
  assert.deepEqual(await depthShown(), ['15', '15']);
  assert.deepEqual(await view.calls('set_depth'), []);
});

test('a depth change redraws at once from the kept levels, cut to the new depth', async () => {
  await view.load({ state: { depth: 20 } });
  const levels = (n, base) => Array.from({ length: n }, (_, i) => level(base + i, ['A', i + 1], ['B', 1]));
  await view.emit('depth-update', depthPayload({ bids: levels(20, 100), asks: levels(18, 200) }));
  assert.equal(await positionsShown(), 20);

  await view.page.locator('#depth-slider').fill('15');
  // Drawn before the core has been asked.
  assert.deepEqual(await view.calls('set_depth'), []);
  assert.equal(await positionsShown(), 15);
  assert.equal(await view.page.locator('#book-body tr').count(), 30);

  await focusBook();
  await view.page.keyboard.press('-');
  assert.equal(await positionsShown(), 14);
  // Raising again redraws from the kept lists, which still hold all 20 levels.
  for (let i = 0; i < 4; i++) await view.page.keyboard.press('+');
  assert.equal(await positionsShown(), 18);
  const firstCells = await view.page.$$eval('#book-body tr:nth-child(35) td', (c) => c.map((x) => x.textContent));
  assert.deepEqual(firstCells, ['18', 'A', '117.00', '│', '217.00', 'A', '18']);
});

test('connect within 300 ms of a depth change carries the new depth', async () => {
  await view.load();
  await focusBook();
  await view.page.keyboard.press('+');
  await view.page.keyboard.press('+');
  await view.page.fill('#symbol-input', 'abc');
  await view.page.click('#connect-btn');
  assert.deepEqual(
    (await view.calls('connect')).map((c) => c.args),
    [{ symbol: 'ABC', depth: 17 }],
  );
  await view.page.clock.runFor(300);
  assert.deepEqual(
    (await view.calls('set_depth')).map((c) => c.args),
    [{ depth: 17 }],
  );
});

test('a failing set_depth is not reported', async () => {
  await view.load({ answers: { set_depth: { error: 'refused' } } });
  await focusBook();
  await view.page.keyboard.press('+');
  await view.page.clock.runFor(300);
  assert.equal((await view.calls('set_depth')).length, 1);
  assert.equal(await view.text('#status-text'), 'Disconnected');
  await view.expectClean();
});
