// The page under the window's Content-Security-Policy, and feed texts that look
// like markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { depthPayload, level, sessionForFile, uiDir } from './harness.mjs';

const view = sessionForFile();

test('the policy is in force: an inline script is refused and reported', async () => {
  await view.load();
  const ran = await view.page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(script);
    return window.__inlineRan === true;
  });
  assert.equal(ran, false);
  const violations = await view.page.evaluate(() => window.__stub.cspViolations);
  assert.equal(violations.length, 1);
  assert.match(violations[0], /^script-src/);
});

test('the page loads and runs under the policy with nothing blocked or fetched elsewhere', async () => {
  await view.load();
  // The module ran: it asked for the state and wired the controls.
  assert.equal((await view.calls('get_state')).length, 1);
  await view.page.fill('#symbol-input', 'abc');
  await view.page.click('#connect-btn');
  await view.emit('depth-update', depthPayload({ bids: [level(1, ['A', 1])], asks: [level(2, ['B', 2])] }));
  await view.page.click('#settings-btn');
  await view.page.waitForSelector('#settings-overlay:not(.hidden)');
  const sheets = await view.page.evaluate(() => [...document.styleSheets].map((s) => s.href));
  assert.deepEqual(sheets, ['http://depthpane.test/styles.css']);
  await view.expectClean();
});

test('the page carries no inline script, handler or style and loads its script as a module', async () => {
  const html = await readFile(path.join(uiDir, 'index.html'), 'utf8');
  assert.match(html, /<script type="module" src="main.js"><\/script>/);
  assert.equal((html.match(/<script/g) || []).length, 1);
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
  assert.doesNotMatch(html, /\sstyle\s*=/i);
  assert.doesNotMatch(html, /(src|href)="(https?:)?\/\//i);
});

const HOSTILE = '<img src=x onerror="window.__pwned=1"><b>bold</b>';

test('feed texts that look like markup are shown as text and never run', async () => {
  await view.load({
    state: {
      symbol: HOSTILE,
      connected: true,
      company_info: { long_name: HOSTILE, industry: HOSTILE, category: HOSTILE },
    },
  });
  assert.equal(await view.text('#status-text'), HOSTILE);
  assert.equal(await view.page.inputValue('#symbol-input'), HOSTILE);
  assert.equal(await view.text('#company-info'), `${HOSTILE} | ${HOSTILE} / ${HOSTILE}`);

  await view.emit('connection-status', { connected: true, symbol: `${HOSTILE}!`, ibkr_rows: 20 });
  await view.emit('company-info', { long_name: HOSTILE, industry: '', category: '' });
  await view.emit(
    'depth-update',
    depthPayload({ bids: [level(10, [HOSTILE, 1], ['', 2])], asks: [level(11, [HOSTILE, 3])] }),
  );
  await view.emit('trade-update', { time: HOSTILE, price: 10, size: 5, exchange: HOSTILE });

  assert.equal(await view.text('#status-text'), `${HOSTILE}!`);
  assert.equal(await view.text('#company-info'), HOSTILE);
  const ladder = await view.page.$$eval('#book-body tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
  assert.deepEqual(ladder, [
    ['1', HOSTILE, '10.00', '│', '11.00', HOSTILE, '3'],
    ['2', 'L1', '', '│', '', '', ''],
  ]);
  const tradeCells = await view.page.$$eval('#tas-body td', (cells) => cells.map((c) => c.textContent));
  assert.deepEqual(tradeCells, [HOSTILE, '10.00', '5', HOSTILE]);

  const injected = await view.page.evaluate(() => ({
    images: document.querySelectorAll('img').length,
    bold: document.querySelectorAll('b').length,
    pwned: window.__pwned,
    elementsInTextSlots: [
      ...document.querySelectorAll('#status-text, #company-info, #book-body td, #tas-body td'),
    ].filter((n) => n.childElementCount > 0).length,
  }));
  assert.deepEqual(injected, { images: 0, bold: 0, pwned: undefined, elementsInTextSlots: 0 });
  await view.expectClean();
});
