// The toolbar: connect and disconnect flows, connection-status, Ctrl+W and the
// three check boxes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { depthPayload, level, sessionForFile } from './harness.mjs';

const view = sessionForFile();

async function toolbar() {
  return view.page.evaluate(() => {
    const button = document.getElementById('connect-btn');
    return {
      dot: document.getElementById('status-dot').className,
      status: document.getElementById('status-text').textContent,
      button: button.textContent,
      buttonClass: button.className,
      enabled: !button.disabled,
    };
  });
}

const DISCONNECTED = { dot: 'disconnected', status: 'Disconnected', button: 'Connect', buttonClass: '', enabled: true };
const connectedAs = (status) => ({ dot: 'connected', status, button: 'Disconnect', buttonClass: 'connected', enabled: true });

test('Connect cleans the symbol, shows progress and waits for connection-status', async () => {
  await view.load({ answers: { connect: { defer: true } } });
  assert.deepEqual(await toolbar(), DISCONNECTED);
  await view.page.fill('#symbol-input', '  abat \t');
  await view.page.click('#connect-btn');
  assert.equal(await view.page.inputValue('#symbol-input'), 'ABAT');
  assert.deepEqual(
    (await view.calls('connect')).map((c) => c.args),
    [{ symbol: 'ABAT', depth: 15 }],
  );
  assert.deepEqual(await toolbar(), { ...DISCONNECTED, status: 'Connecting…', enabled: false });
  await view.complete('connect', { ok: null });
  // Success alone changes nothing: the button waits for the event.
  assert.deepEqual(await toolbar(), { ...DISCONNECTED, status: 'Connecting…', enabled: false });
  await view.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 20 });
  assert.deepEqual(await toolbar(), connectedAs('ABAT'));
  await view.expectClean();
});

test('Enter in the symbol field connects, also while connected; the button then disconnects', async () => {
  await view.load();
  await view.page.fill('#symbol-input', 'abat');
  await view.page.press('#symbol-input', 'Enter');
  await view.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 20 });
  await view.page.fill('#symbol-input', ' msft');
  await view.page.press('#symbol-input', 'Enter');
  assert.deepEqual(
    (await view.calls()).map((c) => [c.command, c.args]),
    [
      ['get_state', {}],
      ['get_watch_settings', {}],
      ['connect', { symbol: 'ABAT', depth: 15 }],
      ['connect', { symbol: 'MSFT', depth: 15 }],
    ],
  );
  await view.emit('connection-status', { connected: true, symbol: 'MSFT', ibkr_rows: 20 });
  await view.page.click('#connect-btn');
  assert.equal((await view.calls('disconnect')).length, 1);
  assert.equal((await view.calls('connect')).length, 2);
});

test('an empty or blank symbol sends nothing and says why, with the focus in the symbol field', async () => {
  const ways = [
    ['Connect', () => view.page.click('#connect-btn')],
    ['Enter', () => view.page.press('#symbol-input', 'Enter')],
  ];
  for (const [name, attempt] of ways) {
    for (const typed of ['', '   ', '\t \t']) {
      await view.load();
      await view.page.fill('#symbol-input', typed);
      await view.page.evaluate(() => document.activeElement.blur());
      await attempt();
      const label = `${name} with ${JSON.stringify(typed)}`;
      assert.deepEqual(await toolbar(), { ...DISCONNECTED, status: 'Type a symbol to connect' }, label);
      assert.equal(await view.page.evaluate(() => document.activeElement.id), 'symbol-input', label);
    }
  }
  assert.deepEqual(await view.calls('connect'), []);
});

test('a failed connect shows the error and enables the button, still not connected', async () => {
  const failures = [
    ['Symbol cannot be empty', 'Error: Symbol cannot be empty'],
    [{ message: 'bridge gone' }, 'Error: bridge gone'],
  ];
  for (const [error, shown] of failures) {
    await view.load({ answers: { connect: { error } } });
    await view.page.fill('#symbol-input', 'x');
    await view.page.click('#connect-btn');
    await view.page.waitForFunction(() => !document.getElementById('connect-btn').disabled);
    assert.deepEqual(await toolbar(), { ...DISCONNECTED, status: shown });
    // Still disconnected: the button connects again.
    await view.page.click('#connect-btn');
    assert.equal((await view.calls('connect')).length, 2);
    assert.deepEqual(await view.calls('disconnect'), []);
    await view.expectClean();
  }
});

test('connection-status sets dot, text and button; an empty or null symbol reads "Connected"', async () => {
  await view.load();
  const cases = [
    [{ connected: true, symbol: 'ABAT', ibkr_rows: 20 }, connectedAs('ABAT')],
    [{ connected: false, symbol: 'ABAT', ibkr_rows: 20 }, DISCONNECTED],
    [{ connected: true, symbol: '', ibkr_rows: 20 }, connectedAs('Connected')],
    [{ connected: false, symbol: null, ibkr_rows: 20 }, DISCONNECTED],
    [{ connected: true, symbol: null, ibkr_rows: 20 }, connectedAs('Connected')],
  ];
  for (const [payload, expected] of cases) {
    await view.emit('connection-status', payload);
    assert.deepEqual(await toolbar(), expected, JSON.stringify(payload));
  }
  const colors = await view.page.evaluate(() => [
    getComputedStyle(document.getElementById('status-dot')).backgroundColor,
    getComputedStyle(document.getElementById('connect-btn')).color,
  ]);
  assert.deepEqual(colors, ['rgb(0, 200, 80)', 'rgb(240, 85, 85)']);
});

test('a connection that comes up takes the focus out of the symbol field, unless it was edited', async () => {
  const focusedId = () => view.page.evaluate(() => document.activeElement.id);
  // [name, what the field holds when the connection comes up, where the focus is then]
  const cases = [
    ['connected as typed', 'abat', ''],
    ['connected as typed, blanks around', ' abat ', ''],
    ['edited to another symbol meanwhile', 'MSFT', 'symbol-input'],
  ];
  for (const [name, typed, expected] of cases) {
    await view.load();
    assert.equal(await focusedId(), 'symbol-input', `${name}: start-up focus`);
    await view.page.fill('#symbol-input', typed);
    await view.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 20 });
    assert.equal(await focusedId(), expected, name);
    // With the focus on the page, its own keys work at once.
    if (expected === '') {
      await view.page.keyboard.press('-');
      assert.equal(await view.text('#depth-value'), '14', name);
    }
  }
  // A disconnect leaves the focus where it was.
  await view.load({ state: { symbol: 'ABAT', connected: true } });
  await view.page.focus('#symbol-input');
  await view.emit('connection-status', { connected: false, symbol: 'ABAT', ibkr_rows: 20 });
  assert.equal(await focusedId(), 'symbol-input', 'disconnected');
});

test('connection-status re-enables a button left disabled by a pending connect', async () => {
  await view.load({ answers: { connect: { defer: true } } });
  await view.page.fill('#symbol-input', 'abat');
  await view.page.click('#connect-btn');
  await view.emit('connection-status', { connected: false, symbol: null, ibkr_rows: 20 });
  assert.deepEqual(await toolbar(), DISCONNECTED);
});

test('Disconnect disables the button until the command returns; texts wait for the event', async () => {
  for (const answer of [{ ok: null }, { error: 'not running' }]) {
    await view.load({ state: { symbol: 'ABAT', connected: true }, answers: { disconnect: { defer: true } } });
    assert.deepEqual(await toolbar(), connectedAs('ABAT'));
    await view.page.click('#connect-btn');
    assert.deepEqual(await toolbar(), { ...connectedAs('ABAT'), enabled: false });
    await view.complete('disconnect', answer);
    await view.page.waitForFunction(() => !document.getElementById('connect-btn').disabled);
    const status = answer.error ? `Error: ${answer.error}` : 'ABAT';
    assert.deepEqual(await toolbar(), { ...connectedAs('ABAT'), status });
    await view.emit('connection-status', { connected: false, symbol: null, ibkr_rows: 20 });
    assert.deepEqual(await toolbar(), DISCONNECTED);
  }
});

test('connecting empties time and sales and the statistics, and keeps the rest', async () => {
  await view.load();
  await view.emit('company-info', { long_name: 'Old Co', industry: '', category: '' });
  await view.emit(
    'depth-update',
    depthPayload({
      bids: [level(10, ['A', 1])],
      asks: [level(11, ['B', 1])],
      best_bid: 10,
      best_ask: 11,
      spread: 1,
      update_count: 5,
      pressure: 2,
      pressure_z: 2,
      cumulative_delta: 4,
      upticks: 9,
      total_volume: 5000,
      vwap: 10.5,
    }),
  );
  await view.emit('trade-update', { time: '09:30:00', price: 10, size: 100, exchange: 'A' });
  await view.emit('luld-update', { symbol: 'OLD', limit_up: 12, limit_down: 9, indicator: null });
  const keep = () =>
    view.page.evaluate(() =>
      ['company-info', 'book-body', 'tob-area', 'footer', 'luld-bar'].map((id) => document.getElementById(id).textContent),
    );
  const kept = await keep();

  await view.page.fill('#symbol-input', 'new');
  await view.page.click('#connect-btn');
  assert.equal(await view.page.locator('#tas-body tr').count(), 0);
  const stats = await view.page.$$eval('.stat-value', (nodes) => nodes.map((n) => `${n.textContent}|${n.className}`));
  assert.deepEqual(stats, Array(6).fill('--|stat-value'));
  assert.deepEqual(await keep(), kept);
  assert.equal(await view.page.locator('#luld-bar').evaluate((n) => getComputedStyle(n).display), 'flex');
});

test('Ctrl+W closes the window from the symbol field and elsewhere; Ctrl+Shift+W does not', async () => {
  await view.load();
  await view.page.focus('#symbol-input');
  await view.page.keyboard.press('Control+KeyW');
  await view.page.evaluate(() => document.activeElement.blur());
  await view.page.keyboard.press('Control+KeyW');
  await view.page.keyboard.press('Control+Shift+KeyW');
  await view.page.focus('#symbol-input');
  await view.page.keyboard.press('Control+Shift+KeyW');
  assert.equal((await view.calls('close_window')).length, 2);
  // The key's own action is suppressed at both places.
  const prevented = await view.page.evaluate(() =>
    ['symbol-input', 'book-container'].map((id) => {
      const target = document.getElementById(id);
      if (id === 'symbol-input') target.focus();
      else document.activeElement.blur();
      const event = new KeyboardEvent('keydown', { key: 'w', ctrlKey: true, bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    }),
  );
  assert.deepEqual(prevented, [true, true]);
  assert.equal((await view.calls('close_window')).length, 4);
});

test('the Stats box shows or hides both bars at once and tells the core', async () => {
  await view.load();
  const display = () =>
    view.page.evaluate(() => ['stats-bar', 'volume-bar'].map((id) => getComputedStyle(document.getElementById(id)).display));
  assert.deepEqual(await display(), ['flex', 'flex']);
  await view.page.click('#stats-checkbox');
  assert.deepEqual(await display(), ['none', 'none']);
  await view.page.click('#stats-checkbox');
  assert.deepEqual(await display(), ['flex', 'flex']);
  assert.deepEqual(
    (await view.calls('set_stats_visible')).map((c) => c.args),
    [{ visible: false }, { visible: true }],
  );
});

test('AOT and LULD boxes send their commands; failures are not reported', async () => {
  await view.load({
    answers: {
      set_always_on_top: { error: 'no window manager' },
      set_luld_enabled: { error: 'nope' },
      set_stats_visible: { error: 'nope' },
    },
  });
  await view.page.click('#aot-checkbox');
  await view.page.click('#aot-checkbox');
  await view.page.click('#luld-checkbox');
  await view.page.click('#stats-checkbox');
  assert.deepEqual(
    (await view.calls()).slice(2).map((c) => [c.command, c.args]),
    [
      ['set_always_on_top', { enabled: true }],
      ['set_always_on_top', { enabled: false }],
      ['set_luld_enabled', { enabled: true }],
      ['set_stats_visible', { visible: false }],
    ],
  );
  assert.equal(await view.page.isChecked('#aot-checkbox'), false);
  assert.equal(await view.page.isChecked('#luld-checkbox'), true);
  assert.equal(await view.text('#status-text'), 'Disconnected');
  await view.expectClean();
});

test('luld-connection-status colours the LULD dot', async () => {
  await view.load();
  const dot = () => view.classes('#luld-dot');
  assert.equal(await dot(), 'luld-dot disconnected');
  await view.emit('luld-connection-status', { connected: true });
  assert.equal(await dot(), 'luld-dot connected');
  await view.emit('luld-connection-status', { connected: false });
  assert.equal(await dot(), 'luld-dot disconnected');
  const grey = await view.page.locator('#luld-dot').evaluate((n) => getComputedStyle(n).backgroundColor);
  assert.equal(grey, 'rgb(136, 136, 136)');
});
