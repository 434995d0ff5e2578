// What the page shows of the core's feed-status events and of the feeds in
// get_state: the status and LULD dots, the book marked as not live with the
// age of its data, and the footer's age of the last message. On Playwright's
// fake clock, so that ages are exact.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { depthPayload, level, sessionForFile } from './harness.mjs';

const view = sessionForFile({ clock: true });

const CONNECTED = { symbol: 'ABAT', connected: true };

// A feed-status payload; ages and next attempts are in seconds from now.
function status(feed, state, { age = null, retryIn = null, error = null } = {}, now) {
  return {
    feed,
    state,
    last_message_ms: age === null ? null : now - age * 1000,
    next_attempt_ms: retryIn === null ? null : now + retryIn * 1000,
    error,
  };
}

async function shown() {
  return view.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const notice = $('feed-notice');
    return {
      dot: $('status-dot').className,
      marked: $('book-side').classList.contains('stale'),
      notice: notice.classList.contains('hidden') ? null : notice.textContent,
      age: $('feed-age').textContent,
      ageClass: $('feed-age').className,
      luld: $('luld-dot').className,
    };
  });
}

const LIVE = { dot: 'connected', marked: false, notice: null, age: '', ageClass: '', luld: 'luld-dot disconnected' };
const AMBER = { ...LIVE, dot: 'connected stale', ageClass: 'stale' };

test('feed states and what the page shows', async () => {
  // Each case: the get_state fields over a connected ABAT, the feed-status
  // events in order, then what the page shows.
  const cases = [
    ['a core that reports no feeds', {}, [], LIVE],
    ['live, last message just now', {}, [['l2', 'live', { age: 0.2 }]], LIVE],
    ['live and quiet for 5 s: its age, no failure', {}, [['l2', 'live', { age: 5 }]], { ...LIVE, age: 'last message 5 s ago' }],
    ['live, exactly one second', {}, [['l2', 'live', { age: 1 }]], LIVE],
    ['first connecting: amber, the book not marked yet', {}, [['l2', 'connecting']], { ...AMBER }],
    [
      'reconnecting after data',
      {},
      [
        ['l2', 'live', { age: 0 }],
        ['l2', 'reconnecting', { age: 12, retryIn: 3, error: 'connection refused' }],
      ],
      {
        ...AMBER,
        marked: true,
        notice: 'Not live: no data for 12 s · retry in 3 s · connection refused',
        age: 'last message 12 s ago',
      },
    ],
    [
      'relay never reached',
      {},
      [
        ['l2', 'connecting'],
        ['l2', 'reconnecting', { retryIn: 5, error: 'Connection refused' }],
      ],
      { ...AMBER, marked: true, notice: 'Not live: no data yet · retry in 5 s · Connection refused' },
    ],
    [
      'the next attempt keeps the book marked',
      {},
      [
        ['l2', 'reconnecting', { age: 14, retryIn: 0.5 }],
        ['l2', 'connecting', { age: 15 }],
      ],
      { ...AMBER, marked: true, notice: 'Not live: no data for 15 s · connecting…', age: 'last message 15 s ago' },
    ],
    [
      'live again',
      {},
      [
        ['l2', 'reconnecting', { age: 20, retryIn: 1 }],
        ['l2', 'connecting', { age: 21 }],
        ['l2', 'live', { age: 0 }],
      ],
      LIVE,
    ],
    [
      'a switch to another symbol: the old feed closed, the new one connecting',
      {},
      [
        ['l2', 'live', { age: 0 }],
        ['l2', 'closed', { age: 0.5 }],
        ['l2', 'connecting'],
      ],
      AMBER,
    ],
    ['a next attempt already due', {}, [['l2', 'reconnecting', { age: 7, retryIn: -1 }]], {
      ...AMBER,
      marked: true,
      notice: 'Not live: no data for 7 s · retrying',
      age: 'last message 7 s ago',
    }],
    ['minutes without data', {}, [['l2', 'reconnecting', { age: 600, retryIn: 2 }]], {
      ...AMBER,
      marked: true,
      notice: 'Not live: no data for 10 min · retry in 2 s',
      age: 'last message 10 min ago',
    }],
    ['LULD on and reconnecting: amber', { luld_enabled: true }, [['luld', 'reconnecting', { retryIn: 5 }]], {
      ...LIVE,
      luld: 'luld-dot disconnected stale',
    }],
    ['LULD on and live', { luld_enabled: true }, [['luld', 'live', { age: 0 }]], { ...LIVE, luld: 'luld-dot connected' }],
    ['LULD off: grey whatever its feed', { luld_enabled: false }, [['luld', 'reconnecting', { retryIn: 5 }]], LIVE],
    ['an unknown feed or state is ignored', {}, [['quote', 'reconnecting'], ['l2', 'sleeping']], LIVE],
  ];
  for (const [name, state, events, expected] of cases) {
    await view.load({ state: { ...CONNECTED, ...state } });
    const now = await view.page.evaluate(() => Date.now());
    for (const [feed, feedState, fields] of events) await view.emit('feed-status', status(feed, feedState, fields, now));
    assert.deepEqual(await shown(), expected, name);
    await view.expectClean();
  }
});

test('while disconnected nothing is amber or marked, whatever the feeds said last', async () => {
  await view.load({ state: { ...CONNECTED, luld_enabled: true } });
  const now = await view.page.evaluate(() => Date.now());
  await view.emit('feed-status', status('l2', 'reconnecting', { age: 12, retryIn: 3 }, now));
  await view.emit('feed-status', status('luld', 'reconnecting', { retryIn: 3 }, now));
  await view.emit('connection-status', { connected: false, symbol: null, ibkr_rows: 20 });
  assert.deepEqual(await shown(), { ...LIVE, dot: 'disconnected' });
  await view.emit('feed-status', status('l2', 'closed', {}, now));
  assert.deepEqual(await shown(), { ...LIVE, dot: 'disconnected' });
});

test('the ages count on every second while no event comes', async () => {
  await view.load({ state: CONNECTED });
  const now = await view.page.evaluate(() => Date.now());
  await view.emit('feed-status', status('l2', 'live', { age: 0.5 }, now));
  assert.equal((await shown()).age, '');
  await view.page.clock.runFor(1000);
  assert.equal((await shown()).age, 'last message 1 s ago');
  await view.page.clock.runFor(3000);
  assert.equal((await shown()).age, 'last message 4 s ago');
  await view.emit('feed-status', status('l2', 'reconnecting', { age: 4, retryIn: 2, error: 'reset' }, now + 4000));
  assert.equal((await shown()).notice, 'Not live: no data for 4 s · retry in 2 s · reset');
  await view.page.clock.runFor(1000);
  assert.equal((await shown()).notice, 'Not live: no data for 5 s · retry in 1 s · reset');
  await view.page.clock.runFor(1000);
  assert.equal((await shown()).notice, 'Not live: no data for 6 s · retrying · reset');
  // Disconnected: the texts go and stay gone.
  await view.emit('connection-status', { connected: false, symbol: null, ibkr_rows: 20 });
  await view.page.clock.runFor(5000);
  assert.deepEqual(await shown(), { ...LIVE, dot: 'disconnected' });
});

test('the book, top of book and statistics keep their last values while marked, and come back whole', async () => {
  await view.load({ state: CONNECTED });
  const now = await view.page.evaluate(() => Date.now());
  await view.emit(
    'depth-update',
    depthPayload({ bids: [level(12.34, ['NSDQ', 100])], asks: [level(12.36, ['ARCA', 200])], best_bid: 12.34, best_ask: 12.36, spread: 0.02, pressure: 1.2 }),
  );
  await view.emit('feed-status', status('l2', 'reconnecting', { age: 3, retryIn: 5 }, now));
  const marked = await view.page.evaluate(() =>
    ['stats-bar', 'volume-bar', 'book-fixed', 'book-container', 'feed-notice'].map((id) => {
      const style = getComputedStyle(document.getElementById(id));
      return [id, style.opacity, style.filter];
    }),
  );
  assert.deepEqual(marked, [
    ['stats-bar', '0.5', 'grayscale(1)'],
    ['volume-bar', '0.5', 'grayscale(1)'],
    ['book-fixed', '0.5', 'grayscale(1)'],
    ['book-container', '0.5', 'grayscale(1)'],
    ['feed-notice', '1', 'none'],
  ]);
  assert.equal(await view.text('#tob-bid'), '12.34');
  assert.equal(await view.text('#stat-pressure'), '1.20');
  await view.emit('feed-status', status('l2', 'live', { age: 0 }, now));
  const restored = await view.page.evaluate(() => getComputedStyle(document.getElementById('book-container')).opacity);
  assert.equal(restored, '1');
});

test('start-up takes the feeds and the LULD display from get_state', async () => {
  const cases = [
    [
      'L2 reconnecting, LULD live',
      { l2: { state: 'reconnecting', last_message_ms: -9000, next_attempt_ms: 2000, error: 'timed out' }, luld: { state: 'live', last_message_ms: -100, next_attempt_ms: null, error: null } },
      { ...AMBER, marked: true, notice: 'Not live: no data for 9 s · retry in 2 s · timed out', age: 'last message 9 s ago', luld: 'luld-dot connected' },
    ],
    [
      'both live',
      { l2: { state: 'live', last_message_ms: -300, next_attempt_ms: null, error: null }, luld: { state: 'live', last_message_ms: -2000, next_attempt_ms: null, error: null } },
      { ...LIVE, luld: 'luld-dot connected' },
    ],
    [
      'LULD connecting',
      { l2: { state: 'live', last_message_ms: -300, next_attempt_ms: null, error: null }, luld: { state: 'connecting', last_message_ms: null, next_attempt_ms: null, error: null } },
      { ...LIVE, luld: 'luld-dot disconnected stale' },
    ],
  ];
  for (const [name, relative, expected] of cases) {
    // Times in the table are relative to the page's clock at load.
    await view.load({ state: CONNECTED, answers: { get_state: { defer: true } } });
    const now = await view.page.evaluate(() => Date.now());
    const feeds = {};
    for (const [feed, s] of Object.entries(relative)) {
      feeds[feed] = {
        ...s,
        last_message_ms: s.last_message_ms === null ? null : now + s.last_message_ms,
        next_attempt_ms: s.next_attempt_ms === null ? null : now + s.next_attempt_ms,
      };
    }
    await view.complete('get_state', { ok: { ...CONNECTED, depth: 15, ibkr_rows: 20, company_info: null, stats_visible: true, always_on_top: false, luld_enabled: true, feeds } });
    await view.page.waitForFunction(() => document.getElementById('status-text').textContent === 'ABAT');
    assert.deepEqual(await shown(), expected, name);
    assert.equal(await view.page.isChecked('#luld-checkbox'), true, name);
  }
});

test('a feed-status that comes while get_state is on its way wins over the older snapshot', async () => {
  await view.load({ state: CONNECTED, answers: { get_state: { defer: true } } });
  const now = await view.page.evaluate(() => Date.now());
  await view.emit('feed-status', status('l2', 'live', { age: 0 }, now));
  const stale = { state: 'connecting', last_message_ms: null, next_attempt_ms: null, error: null };
  await view.complete('get_state', {
    ok: { ...CONNECTED, depth: 15, ibkr_rows: 20, company_info: null, stats_visible: true, always_on_top: false, luld_enabled: false, feeds: { l2: stale, luld: stale } },
  });
  await view.page.waitForFunction(() => document.getElementById('status-text').textContent === 'ABAT');
  assert.deepEqual(await shown(), LIVE);
});

test('the status dot is amber and says why in its tooltip', async () => {
  await view.load({ state: CONNECTED });
  const now = await view.page.evaluate(() => Date.now());
  await view.emit('feed-status', status('l2', 'reconnecting', { age: 2, retryIn: 5, error: 'connection refused' }, now));
  const look = await view.page.evaluate(() => {
    const dot = document.getElementById('status-dot');
    return [getComputedStyle(dot).backgroundColor, dot.title];
  });
  assert.deepEqual(look, ['rgb(232, 163, 58)', 'L2 feed reconnecting: connection refused']);
});
