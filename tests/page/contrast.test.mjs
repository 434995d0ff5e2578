// Every text the page shows against what it is drawn on, from the computed
// styles of the live page: at least 4.5:1, or 3:1 for large text (bold at
// 18.66 px or more, or 24 px and more), as WCAG AA asks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { depthPayload, level, sessionForFile } from './harness.mjs';

const view = sessionForFile();

// Runs in the page. Walks every visible text node (and the text and
// placeholder of every visible field), resolves the colour behind it by
// compositing the backgrounds of its ancestors up to the first opaque one,
// and returns each text with its contrast and the ratio it needs. Elements
// under `skip` are left out.
function measureContrast(skip) {
  const parse = (color) => {
    const parts = color.match(/[\d.]+/g).map(Number);
    return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
  };
  const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
  const channel = (c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const backgroundOf = (element) => {
    const layers = [];
    for (let node = element; node; node = node.parentElement) {
      const color = parse(getComputedStyle(node).backgroundColor);
      if (color[3] > 0) layers.push(color);
      if (color[3] >= 1) break;
    }
    // The web view's own background under a page that paints none.
    let result = [255, 255, 255, 1];
    for (const layer of layers.reverse()) result = over(layer, result);
    return result;
  };
  const opacityOf = (element) => {
    let opacity = 1;
    for (let node = element; node; node = node.parentElement) opacity *= Number(getComputedStyle(node).opacity);
    return opacity;
  };
  const visible = (element) =>
    element.getClientRects().length > 0 && getComputedStyle(element).visibility === 'visible' && !element.closest(skip || null);
  const entry = (element, label, color) => {
    const style = getComputedStyle(element);
    const size = parseFloat(style.fontSize);
    const bold = Number(style.fontWeight) >= 700;
    const background = backgroundOf(element);
    // An element drawn translucent shows the page behind it through its text.
    const text = over([...parse(color).slice(0, 3), parse(color)[3] * opacityOf(element)], background);
    return {
      text: label,
      where: element.id || element.className || element.tagName.toLowerCase(),
      ratio: Math.round(ratio(text, background) * 100) / 100,
      needs: size >= 24 || (bold && size >= 18.66) ? 3 : 4.5,
    };
  };
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const element = node.parentElement;
    if (node.nodeValue.trim() === '' || !visible(element)) continue;
    // A disabled control is exempt: it says it cannot be used.
    if (element.closest('button:disabled')) continue;
    found.push(entry(element, node.nodeValue.trim(), getComputedStyle(element).color));
  }
  for (const field of document.querySelectorAll('input[type=text], input[type=password]')) {
    if (!visible(field)) continue;
    if (field.value) found.push(entry(field, field.value, getComputedStyle(field).color));
    if (field.placeholder) found.push(entry(field, `placeholder ${field.placeholder}`, getComputedStyle(field, '::placeholder').color));
  }
  return found;
}

const EXCHANGES = ['NSDQ', 'ARCA', 'BATS', 'EDGX', 'IEX', 'MEMX'];

// A live book with every kind of text: six position colours, bull and bear
// statistics, up, down and flat trades, the LULD band and the company line.
async function liveBook({ symbol = 'ABAT', answers = {} } = {}) {
  await view.load({
    answers,
    state: {
      symbol,
      connected: true,
      luld_enabled: true,
      company_info: { long_name: 'American Battery Technology Co', industry: 'Basic Materials', category: 'Metals & Mining' },
    },
  });
  const side = (start, step) =>
    Array.from({ length: 8 }, (_, i) => level(start + step * i, [EXCHANGES[i % 6], 100 * (i + 1)], ['', 50]));
  await view.emit(
    'depth-update',
    depthPayload({
      bids: side(12.34, -0.01),
      asks: side(12.36, 0.01),
      best_bid: 12.34,
      best_ask: 12.36,
      spread: 0.02,
      update_count: 77,
      pressure: 0.8,
      pressure_z: 1.5,
      cumulative_delta: -12.5,
      upticks: 9,
      downticks: 2,
      total_volume: 123456,
      vwap: 12.35,
    }),
  );
  await view.emit('luld-update', { symbol: 'ABAT', limit_up: 13.58, limit_down: 11.12, indicator: null });
  await view.emit('luld-connection-status', { connected: true });
  for (const price of [12.35, 12.36, 12.34, 12.34]) {
    await view.emit('trade-update', { time: '10:41:23', price, size: 300, exchange: 'NSDQ' });
  }
}

const now = () => view.page.evaluate(() => Date.now());

test('every text reads against its background', async () => {
  // Each case: how to bring the page into the state, and what to leave out.
  const cases = [
    ['start-up, nothing connected', () => view.load(), null],
    ['a live book', () => liveBook(), null],
    ['a live book with the placeholder showing', () => liveBook({ symbol: '' }), null],
    [
      'the statistics the other way round',
      async () => {
        await liveBook();
        await view.emit('depth-update', depthPayload({ pressure: 1.2, pressure_z: -1.5, cumulative_delta: 3, upticks: 1, downticks: 9 }));
      },
      null,
    ],
    [
      'the settings dialog open',
      async () => {
        await liveBook();
        await view.setAnswer('get_settings', { ok: { remote: 'ws://127.0.0.1:30083/api/ws/l2', api_key: 'k', luld_ws_url: 'ws://x' } });
        await view.page.click('#settings-btn');
        await view.page.waitForSelector('#settings-overlay:not(.hidden)');
      },
      null,
    ],
    [
      // The marked book is dimmed on purpose; the notice and the footer say why.
      'the feed lost',
      async () => {
        await liveBook();
        const t = await now();
        await view.emit('feed-status', { feed: 'l2', state: 'reconnecting', last_message_ms: t - 12000, next_attempt_ms: t + 3000, error: 'connection refused' });
      },
      '#book-side.stale > :not(#feed-notice)',
    ],
    [
      'trades waiting while the list is scrolled',
      async () => {
        await liveBook();
        for (let i = 0; i < 40; i++) await view.emit('trade-update', { time: '10:41:24', price: 12.35, size: 1, exchange: 'X' });
        await view.page.evaluate(() => {
          document.getElementById('tas-scroll').scrollTop = 100;
        });
        await view.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
        await view.emit('trade-update', { time: '10:41:25', price: 12.36, size: 1, exchange: 'X' });
        await view.page.waitForSelector('#tas-new:not(.hidden)');
      },
      null,
    ],
    [
      'large size marked, large prints, alerts listed',
      async () => {
        await liveBook({
          answers: {
            get_watch_settings: {
              ok: {
                highlight: { mode: 'shares', shares: 300, median_multiple: 5 },
                tape: { filter: false, min_size: 0, large_size: 300 },
                alerts: [],
              },
            },
          },
        });
        await view.emit('alert', { time_ms: await now(), kind: 'print', symbol: 'ABAT', text: 'ABAT print of 300 at 12.34 on NSDQ' });
        await view.page.waitForSelector('#book-body td.large');
        await view.page.waitForSelector('#tas-body tr.tas-large');
      },
      null,
    ],
    [
      'the alerts dialog open with a rule of each kind',
      async () => {
        await view.load({
          state: { symbol: 'ABAT', connected: true },
          answers: {
            get_watch_settings: {
              ok: {
                highlight: { mode: 'median_multiple', shares: 300, median_multiple: 5 },
                tape: { filter: true, min_size: 100, large_size: null },
                alerts: [
                  { kind: 'price', symbol: 'ABAT', price: 12.5, direction: 'above' },
                  { kind: 'print', symbol: null, size: 5000 },
                  { kind: 'resting', symbol: null, size: 20000, levels: 3 },
                  { kind: 'luld', symbol: null, percent: 1 },
                ],
              },
            },
          },
        });
        await view.page.click('#watch-btn');
        await view.page.waitForSelector('#watch-overlay:not(.hidden) .watch-alert');
      },
      null,
    ],
    [
      'a damaged recording replayed to its end',
      async () => {
        await view.load({
          state: {
            replay: {
              file: 'abat.dprec',
              symbol: 'ABAT',
              start_ms: 1797317190000,
              duration_ms: 3600000,
              position_ms: 1800000,
              playing: false,
              speed: 0,
              ended: true,
              damage: 'recording offset 4096: block cut off',
              reset: false,
            },
          },
        });
        await view.page.waitForSelector('#replay-bar:not([hidden])');
      },
      null,
    ],
  ];
  for (const [name, setUp, skip] of cases) {
    await setUp();
    const texts = await view.page.evaluate(measureContrast, skip);
    assert.ok(texts.length > 10, `${name}: only ${texts.length} texts found`);
    const failing = texts.filter((t) => t.ratio < t.needs).map((t) => `${t.where} "${t.text}" ${t.ratio}:1 < ${t.needs}:1`);
    assert.deepEqual([...new Set(failing)], [], name);
  }
  await view.expectClean();
});

test('the measure finds what it must: a text made too faint fails', async () => {
  await liveBook();
  await view.page.addStyleTag({ content: '#book-body td:nth-child(2) { color: #555 !important; }' });
  const texts = await view.page.evaluate(measureContrast, null);
  const exchanges = texts.filter((t) => EXCHANGES.includes(t.text) && t.ratio < t.needs);
  // #555 on the six position colours: 1.25 to 3.27:1.
  assert.ok(exchanges.length >= 6, JSON.stringify(exchanges));
});
