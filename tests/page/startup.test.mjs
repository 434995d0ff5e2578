// Start-up from get_state, and the company line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sessionForFile } from './harness.mjs';

const view = sessionForFile();

async function controls() {
  return view.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      symbol: $('symbol-input').value,
      slider: $('depth-slider').value,
      depth: $('depth-value').textContent,
      dot: $('status-dot').className,
      status: $('status-text').textContent,
      button: `${$('connect-btn').textContent}|${$('connect-btn').className}`,
      company: $('company-info').textContent,
      stats: $('stats-checkbox').checked,
      bars: [getComputedStyle($('stats-bar')).display, getComputedStyle($('volume-bar')).display],
      aot: $('aot-checkbox').checked,
      luld: $('luld-checkbox').checked,
      focus: document.activeElement.id,
    };
  });
}

const INITIAL = {
  symbol: '',
  slider: '15',
  depth: '15',
  dot: 'disconnected',
  status: 'Disconnected',
  button: 'Connect|',
  company: '',
  stats: true,
  bars: ['flex', 'flex'],
  aot: false,
  luld: false,
  focus: 'symbol-input',
};

test('get_state fills the controls', async () => {
  const cases = [
    ['defaults', {}, INITIAL],
    [
      'connected with everything set',
      {
        symbol: 'ABAT',
        connected: true,
        depth: 25,
        company_info: { long_name: 'American Battery', industry: 'Materials', category: 'Metals' },
        stats_visible: false,
        always_on_top: true,
      },
      {
        ...INITIAL,
        symbol: 'ABAT',
        slider: '25',
        depth: '25',
        dot: 'connected',
        status: 'ABAT',
        button: 'Disconnect|connected',
        company: 'American Battery | Materials / Metals',
        stats: false,
        bars: ['none', 'none'],
        aot: true,
        focus: '',
      },
    ],
    ['symbol while disconnected', { symbol: 'MSFT' }, { ...INITIAL, symbol: 'MSFT' }],
    ['connected without a symbol', { connected: true, symbol: '' }, { ...INITIAL, dot: 'connected', status: 'Connected', button: 'Disconnect|connected', focus: '' }],
    ['connected, null symbol', { connected: true, symbol: null }, { ...INITIAL, dot: 'connected', status: 'Connected', button: 'Disconnect|connected', focus: '' }],
    ['depth below the range', { depth: 5 }, { ...INITIAL, slider: '10', depth: '5' }],
    ['depth above the range', { depth: 100 }, { ...INITIAL, slider: '50', depth: '100' }],
    ['depth inside', { depth: 37 }, { ...INITIAL, slider: '37', depth: '37' }],
    ['LULD display on in the core', { luld_enabled: true }, { ...INITIAL, luld: true }],
    ['a core that does not say', { luld_enabled: undefined }, INITIAL],
  ];
  for (const [name, state, expected] of cases) {
    await view.load({ state });
    assert.deepEqual(await controls(), expected, name);
    await view.expectClean();
  }
});

test('a depth outside the range shows until the next change, then follows the slider', async () => {
  await view.load({ state: { depth: 100 } });
  await view.page.evaluate(() => document.activeElement.blur());
  await view.page.keyboard.press('+'); // already at the slider's end: nothing
  assert.equal(await view.text('#depth-value'), '100');
  await view.page.keyboard.press('-');
  assert.equal(await view.text('#depth-value'), '49');
  assert.equal(await view.page.inputValue('#depth-slider'), '49');
});

test('a connect right after start-up carries the slider value, clamped', async () => {
  await view.load({ state: { depth: 3 } });
  await view.page.fill('#symbol-input', 'abc');
  await view.page.press('#symbol-input', 'Enter');
  assert.deepEqual(
    (await view.calls('connect')).map((c) => c.args),
    [{ symbol: 'ABC', depth: 10 }],
  );
});

test('a failed get_state is logged, the page keeps its look and focuses the symbol field', async () => {
  await view.load({ answers: { get_state: { error: 'core not ready' } } });
  await view.page.waitForFunction(() => document.activeElement.id === 'symbol-input');
  assert.deepEqual(await controls(), INITIAL);
  await view.expectClean({ expectedConsoleErrors: ['init failed: core not ready'] });
});

test('the page asks for the state and the watch settings once and listens to the seven events', async () => {
  await view.load();
  assert.deepEqual(
    (await view.calls()).map((c) => c.command),
    ['get_state', 'get_watch_settings'],
  );
  const counts = await view.page.evaluate(() =>
    [
      'connection-status',
      'depth-update',
      'trade-update',
      'company-info',
      'luld-update',
      'luld-connection-status',
      'feed-status',
    ].map((e) => window.__stub.listenerCount(e)),
  );
  assert.deepEqual(counts, [1, 1, 1, 1, 1, 1, 1]);
});

test('company line: the long name, then industry and category when either is set', async () => {
  const cases = [
    [{ long_name: 'Acme Corp', industry: '', category: '' }, 'Acme Corp'],
    [{ long_name: 'Acme Corp', industry: '', category: 'Widgets' }, 'Acme Corp |  / Widgets'],
    [{ long_name: 'Acme Corp', industry: 'Industrials', category: '' }, 'Acme Corp | Industrials / '],
    [{ long_name: 'Acme Corp', industry: 'Industrials', category: 'Widgets' }, 'Acme Corp | Industrials / Widgets'],
    [{ long_name: '', industry: '', category: '' }, ''],
  ];
  for (const [info, line] of cases) {
    await view.load({ state: { company_info: info } });
    assert.equal(await view.page.locator('#company-info').evaluate((n) => n.textContent), line, `state ${JSON.stringify(info)}`);
    await view.load({ state: { company_info: { long_name: 'Before', industry: 'x', category: 'y' } } });
    await view.emit('company-info', info);
    assert.equal(await view.page.locator('#company-info').evaluate((n) => n.textContent), line, `event ${JSON.stringify(info)}`);
  }
});

test('the company line is replaced, never cleared, by later events and connects', async () => {
  await view.load();
  await view.emit('company-info', { long_name: 'First', industry: '', category: '' });
  await view.page.fill('#symbol-input', 'x');
  await view.page.click('#connect-btn');
  await view.emit('connection-status', { connected: false, symbol: null, ibkr_rows: 20 });
  assert.equal(await view.text('#company-info'), 'First');
  await view.emit('company-info', { long_name: 'Second', industry: 'I', category: 'C' });
  assert.equal(await view.text('#company-info'), 'Second | I / C');
});
