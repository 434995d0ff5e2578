// The connection settings dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sessionForFile } from './harness.mjs';

const view = sessionForFile();

const SETTINGS = { remote: 'ws://10.1.2.3:30083/api/ws/l2', api_key: ' key with blanks ', luld_ws_url: 'ws://10.1.2.3:30083/api/ws/luld' };
const isOpen = () => view.page.evaluate(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
const waitOpen = () => view.page.waitForSelector('#settings-overlay:not(.hidden)');
const fields = () =>
  Promise.all(['#settings-remote', '#settings-luld', '#settings-apikey'].map((f) => view.page.inputValue(f)));
const focusedId = () => view.page.evaluate(() => document.activeElement.id);

test('the gear, Ctrl+, and Escape open the dialog filled from get_settings, focus on the key', async () => {
  const openers = [
    ['gear', () => view.page.click('#settings-btn')],
    ['Ctrl+,', () => view.page.keyboard.press('Control+Comma')],
    ['Escape', () => view.page.keyboard.press('Escape')],
  ];
  for (const [name, open] of openers) {
    await view.load({ answers: { get_settings: { ok: SETTINGS } } });
    assert.equal(await isOpen(), false);
    await open();
    await waitOpen();
    assert.deepEqual(await fields(), [SETTINGS.remote, SETTINGS.luld_ws_url, SETTINGS.api_key], name);
    assert.equal(await focusedId(), 'settings-apikey', name);
    assert.equal((await view.calls('get_settings')).length, 1, name);
    await view.expectClean();
  }
});

test('the overlay is shown once get_settings has answered', async () => {
  await view.load({ answers: { get_settings: { defer: true } } });
  await view.page.click('#settings-btn');
  assert.equal(await view.pending('get_settings'), 1);
  assert.equal(await isOpen(), false);
  await view.complete('get_settings', { ok: SETTINGS });
  await waitOpen();
  assert.deepEqual(await fields(), [SETTINGS.remote, SETTINGS.luld_ws_url, SETTINGS.api_key]);
});

test('opening again while open fetches again and overwrites unsaved edits', async () => {
  await view.load({ answers: { get_settings: { ok: SETTINGS } } });
  await view.page.click('#settings-btn');
  await waitOpen();
  await view.page.fill('#settings-remote', 'edited');
  await view.page.keyboard.press('Control+Comma');
  await view.page.waitForFunction(() => document.getElementById('settings-remote').value !== 'edited');
  assert.equal(await view.page.inputValue('#settings-remote'), SETTINGS.remote);
  assert.equal((await view.calls('get_settings')).length, 2);
  assert.equal(await isOpen(), true);
});

test('a failing get_settings is logged, the fields keep their values and the dialog opens', async () => {
  await view.load({ answers: { get_settings: { ok: SETTINGS } } });
  await view.page.click('#settings-btn');
  await waitOpen();
  await view.page.fill('#settings-luld', 'typed by hand');
  await view.page.click('#settings-cancel');
  await view.setAnswer('get_settings', { error: 'settings locked' });
  await view.page.click('#settings-btn');
  await waitOpen();
  assert.deepEqual(await fields(), [SETTINGS.remote, 'typed by hand', SETTINGS.api_key]);
  await view.expectClean({ expectedConsoleErrors: ['get_settings failed: settings locked'] });
});

test('the key toggle switches the field and its tooltip, and the choice stays', async () => {
  await view.load();
  const state = () =>
    view.page.evaluate(() => [document.getElementById('settings-apikey').type, document.getElementById('apikey-toggle').title]);
  assert.deepEqual(await state(), ['password', 'Show/hide key']);
  await view.page.click('#settings-btn');
  await waitOpen();
  await view.page.click('#apikey-toggle');
  assert.deepEqual(await state(), ['text', 'Hide key']);
  await view.page.click('#settings-cancel');
  await view.page.click('#settings-btn');
  await waitOpen();
  assert.deepEqual(await state(), ['text', 'Hide key']);
  await view.page.click('#apikey-toggle');
  assert.deepEqual(await state(), ['password', 'Show key']);
});

test('Cancel, Escape and a click on the dimmed area close without saving; clicks inside do not', async () => {
  const closers = [
    ['Cancel', () => view.page.click('#settings-cancel')],
    ['Escape', () => view.page.keyboard.press('Escape')],
    ['dimmed area', () => view.page.mouse.click(5, 5)],
  ];
  for (const [name, close] of closers) {
    await view.load({ answers: { get_settings: { ok: SETTINGS } } });
    await view.page.click('#settings-btn');
    await waitOpen();
    for (const inside of ['.modal-header', '.modal-body', '.modal-footer', '#settings-remote']) {
      await view.page.click(inside, { position: { x: 2, y: 2 } });
      assert.equal(await isOpen(), true, `click on ${inside}`);
    }
    await view.page.fill('#settings-remote', 'unsaved');
    await close();
    assert.equal(await isOpen(), false, name);
    assert.equal(await focusedId(), 'symbol-input', name);
    assert.deepEqual(await view.calls('save_settings'), [], name);
    // Edits stay in the fields until the next opening refills them.
    assert.equal(await view.page.inputValue('#settings-remote'), 'unsaved', name);
  }
});

test('a text selection dragged out of a field onto the dimmed area keeps the dialog open', async () => {
  await view.load({ answers: { get_settings: { ok: SETTINGS } } });
  await view.page.click('#settings-btn');
  await waitOpen();
  const box = await view.page.locator('#settings-remote').boundingBox();
  await view.page.mouse.move(box.x + box.width - 5, box.y + box.height / 2);
  await view.page.mouse.down();
  await view.page.mouse.move(5, 5, { steps: 5 });
  await view.page.mouse.up();
  assert.equal(await isOpen(), true);
});

test('Save trims the URLs, sends the key as typed, and closes on success', async () => {
  await view.load({ answers: { get_settings: { ok: SETTINGS } } });
  await view.page.click('#settings-btn');
  await waitOpen();
  await view.page.fill('#settings-remote', '  ws://127.0.0.1:1/l2 \t');
  await view.page.fill('#settings-luld', '\n ws://127.0.0.1:1/luld  ');
  await view.page.fill('#settings-apikey', '  secret = key  ');
  await view.page.click('#settings-save');
  await view.page.waitForSelector('#settings-overlay.hidden', { state: 'attached' });
  assert.equal(await focusedId(), 'symbol-input');
  assert.deepEqual(
    (await view.calls('save_settings')).map((c) => c.args),
    [{ remote: 'ws://127.0.0.1:1/l2', apiKey: '  secret = key  ', luldWsUrl: 'ws://127.0.0.1:1/luld' }],
  );
  // The page neither reconnects nor touches the toolbar.
  assert.deepEqual(
    (await view.calls()).map((c) => c.command),
    ['get_state', 'get_watch_settings', 'get_settings', 'save_settings'],
  );
  assert.equal(await view.page.isEnabled('#settings-save'), true);
  assert.equal(await view.text('#status-text'), 'Disconnected');
  await view.expectClean();
});

test('Save is disabled while pending; a failure alerts and keeps the dialog and its fields', async () => {
  await view.load({ answers: { get_settings: { ok: SETTINGS }, save_settings: { defer: true } } });
  await view.page.click('#settings-btn');
  await waitOpen();
  await view.page.fill('#settings-remote', 'ws://127.0.0.1:2/l2');
  await view.page.click('#settings-save');
  assert.equal(await view.page.isDisabled('#settings-save'), true);
  await view.complete('save_settings', { error: 'Permission denied' });
  await view.page.waitForSelector('#settings-save:enabled');
  assert.deepEqual(view.dialogs, [{ type: 'alert', message: 'Failed to save settings: Permission denied' }]);
  assert.equal(await isOpen(), true);
  assert.deepEqual(await fields(), ['ws://127.0.0.1:2/l2', SETTINGS.luld_ws_url, SETTINGS.api_key]);

  // A second try that succeeds closes it.
  await view.page.click('#settings-save');
  assert.equal(await view.page.isDisabled('#settings-save'), true);
  await view.complete('save_settings', { ok: null });
  await view.page.waitForSelector('#settings-overlay.hidden', { state: 'attached' });
  assert.equal(await view.page.isEnabled('#settings-save'), true);
  assert.equal(view.dialogs.length, 1);
  await view.expectClean();
});

test('the dialog is laid out over everything, 420 px wide, centred', async () => {
  await view.load({ answers: { get_settings: { ok: SETTINGS } } });
  await view.page.click('#settings-btn');
  await waitOpen();
  const layout = await view.page.evaluate(() => {
    const overlay = document.getElementById('settings-overlay').getBoundingClientRect();
    const dialog = document.querySelector('.modal-dialog').getBoundingClientRect();
    const topAtCentre = document.elementFromPoint(innerWidth / 2, 10);
    return {
      overlay: [overlay.x, overlay.y, overlay.width, overlay.height],
      dialogWidth: dialog.width,
      dialogCentre: [dialog.x + dialog.width / 2, dialog.y + dialog.height / 2],
      topAtCentre: topAtCentre.id,
      background: getComputedStyle(document.getElementById('settings-overlay')).backgroundColor,
    };
  });
  assert.deepEqual(layout.overlay, [0, 0, 760, 450]);
  assert.equal(layout.dialogWidth, 420);
  assert.ok(Math.abs(layout.dialogCentre[0] - 380) <= 1 && Math.abs(layout.dialogCentre[1] - 225) <= 1, `${layout.dialogCentre}`);
  assert.equal(layout.topAtCentre, 'settings-overlay');
  assert.equal(layout.background, 'rgba(0, 0, 0, 0.65)');
});
