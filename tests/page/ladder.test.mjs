// The book ladder, the top-of-book line and the footer, drawn from depth-update.
import { beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { depthPayload, level, readLadder, sessionForFile } from './harness.mjs';

const view = sessionForFile();
beforeEach(() => view.load());

const SEP = '│';

test('two exchanges facing one unnamed exchange give two sub-rows of colour 0', async () => {
  await view.emit(
    'depth-update',
    depthPayload({
      bids: [level(12.34, ['NSDQ', 300], ['ARCA', 100])],
      asks: [level(12.36, ['', 500])],
    }),
  );
  assert.deepEqual(await readLadder(view.page), [
    { className: 'price-color-0', cells: ['300', 'NSDQ', '12.34', SEP, '12.36', 'L1', '500'] },
    { className: 'price-color-0', cells: ['100', 'ARCA', '', SEP, '', '', ''] },
  ]);
  const cellClasses = await view.page.$$eval('#book-body tr:first-child td', (cells) => cells.map((c) => c.className));
  assert.deepEqual(cellClasses, ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size']);
  await view.expectClean();
});

test('sides of unequal length leave the missing side empty', async () => {
  await view.emit(
    'depth-update',
    depthPayload({
      bids: [level(10.5, ['A', 1]), level(10.4, ['B', 2]), level(10.3, ['C', 3])],
      asks: [],
      best_bid: 10.5,
      best_ask: null,
      spread: null,
      update_count: 42,
    }),
  );
  assert.deepEqual(
    (await readLadder(view.page)).map((r) => r.cells),
    [
      ['1', 'A', '10.50', SEP, '', '', ''],
      ['2', 'B', '10.40', SEP, '', '', ''],
      ['3', 'C', '10.30', SEP, '', '', ''],
    ],
  );
  assert.equal(await view.text('#tob-bid'), '10.50');
  assert.equal(await view.text('#tob-ask'), '--');
  assert.equal(await view.text('#tob-spread'), '--');
  assert.equal(await view.text('#spread-display'), 'Spread: --');
  assert.equal(await view.text('#update-count'), 'Updates: 42');

  await view.emit(
    'depth-update',
    depthPayload({ bids: [], asks: [level(0.5, ['X', 7]), level(0.51, ['Y', 8], ['Z', 9])] }),
  );
  assert.deepEqual(
    (await readLadder(view.page)).map((r) => r.cells),
    [
      ['', '', '', SEP, '0.5000', 'X', '7'],
      ['', '', '', SEP, '0.5100', 'Y', '8'],
      ['', '', '', SEP, '', 'Z', '9'],
    ],
  );
});

test('three bid exchanges facing one ask fill prices on the first sub-row only', async () => {
  await view.emit(
    'depth-update',
    depthPayload({
      bids: [level(20, ['A', 1], ['B', 2], ['C', 3])],
      asks: [level(20.01, ['D', 4])],
    }),
  );
  assert.deepEqual(
    (await readLadder(view.page)).map((r) => r.cells),
    [
      ['1', 'A', '20.00', SEP, '20.01', 'D', '4'],
      ['2', 'B', '', SEP, '', '', ''],
      ['3', 'C', '', SEP, '', '', ''],
    ],
  );
});

test('a level without exchanges still shows its price on one sub-row', async () => {
  await view.emit('depth-update', depthPayload({ bids: [level(5.25)], asks: [level(5.3, ['', 10])] }));
  assert.deepEqual(
    (await readLadder(view.page)).map((r) => r.cells),
    [['', '', '5.25', SEP, '5.30', 'L1', '10']],
  );
});

test('positions 0 to 7 take colour classes 0 to 5, then 0 and 1 again', async () => {
  const bids = Array.from({ length: 8 }, (_, i) => level(100 - i, ['A', i + 1], ['B', 1]));
  const asks = Array.from({ length: 8 }, (_, i) => level(101 + i, ['C', i + 1]));
  await view.emit('depth-update', depthPayload({ bids, asks }));
  const rows = await readLadder(view.page);
  assert.equal(rows.length, 16);
  const expected = [0, 1, 2, 3, 4, 5, 0, 1].flatMap((c) => [`price-color-${c}`, `price-color-${c}`]);
  assert.deepEqual(
    rows.map((r) => r.className),
    expected,
  );
  // Each position's cells take its colour; the backgrounds are the six named ones.
  const backgrounds = await view.page.$$eval('#book-body tr', (trs) =>
    trs.filter((_, i) => i % 2 === 0).map((tr) => getComputedStyle(tr.cells[0]).backgroundColor),
  );
  assert.deepEqual(backgrounds, [
    'rgb(50, 162, 91)',
    'rgb(105, 139, 232)',
    'rgb(199, 170, 37)',
    'rgb(212, 98, 201)',
    'rgb(37, 161, 179)',
    'rgb(212, 117, 74)',
    'rgb(50, 162, 91)',
    'rgb(105, 139, 232)',
  ]);
});

test('top of book and footer show the payload, the spread with four decimals on top', async () => {
  const cases = [
    [{ best_bid: 12.34, best_ask: 12.36, spread: 0.02, update_count: 7 }, ['12.34', '0.0200', '12.36', 'Spread: $0.0200', 'Updates: 7']],
    [{ best_bid: 0.5, best_ask: 2, spread: 1.5, update_count: 8 }, ['0.5000', '1.5000', '2.00', 'Spread: $1.50', 'Updates: 8']],
    [{ best_bid: null, best_ask: null, spread: null, update_count: 9 }, ['--', '--', '--', 'Spread: --', 'Updates: 9']],
    [{ best_bid: 1, best_ask: 1.00005, spread: 0.00005, update_count: 0 }, ['1.00', '0.0001', '1.00', 'Spread: $0.0001', 'Updates: 0']],
  ];
  for (const [fields, expected] of cases) {
    await view.emit('depth-update', depthPayload(fields));
    const shown = [];
    for (const id of ['#tob-bid', '#tob-spread', '#tob-ask', '#spread-display', '#update-count']) {
      shown.push(await view.text(id));
    }
    assert.deepEqual(shown, expected, JSON.stringify(fields));
  }
});

test('the footer and top of book read their initial texts before any update', async () => {
  assert.equal(await view.text('#spread-display'), 'Spread: --');
  assert.equal(await view.text('#update-count'), 'Updates: 0');
  for (const id of ['#tob-bid', '#tob-spread', '#tob-ask']) assert.equal(await view.text(id), '--');
  assert.equal(await view.page.locator('#book-body tr').count(), 0);
});

test('a depth-update rewrites the kept rows in place, whole within the one event, with every level it carries', async () => {
  const many = (n, base, exchanges = ['A', 'B']) =>
    Array.from({ length: n }, (_, i) => level(base + i / 100, ...exchanges.map((e, k) => [e, i + k + 1])));
  // Each step: the levels of one update and the sub-rows it must show. Between
  // steps the rows grow, keep their count, shrink and grow again.
  const steps = [
    ['3 levels of 2 exchanges', many(3, 10), many(3, 11), 6],
    ['60 levels', many(60, 20), many(60, 21), 120],
    ['60 levels, other prices and sizes', many(60, 30, ['C', 'D']), many(60, 31, ['E', 'F']), 120],
    ['5 levels of 1 exchange', many(5, 40, ['G']), many(4, 41, ['H']), 5],
    ['40 levels of 3 exchanges', many(40, 50, ['I', 'J', 'K']), many(40, 51, ['L']), 120],
  ];
  let last = [];
  for (const [name, bids, asks, subRows] of steps) {
    const seen = await view.page.evaluate(
      ([b, a]) => {
        const body = document.getElementById('book-body');
        const before = [...body.rows];
        const observer = new MutationObserver(() => {});
        observer.observe(body, { childList: true, subtree: true, characterData: true, attributes: true });
        window.__stub.emit('depth-update', {
          bids: b, asks: a, spread: null, best_bid: null, best_ask: null, update_count: 2, pressure: 1,
          pressure_z: null, cumulative_delta: 0, upticks: 0, downticks: 0, total_volume: 0, vwap: 0,
        });
        // Read in the same task as the event: what any frame could show.
        const ladder = [...body.rows].map((row) => [...row.cells].map((c) => c.textContent));
        const records = observer.takeRecords().length;
        return new Promise((resolve) =>
          requestAnimationFrame(() =>
            setTimeout(() => {
              resolve({
                ladder,
                records,
                laterRecords: observer.takeRecords().length,
                reused: [...body.rows].filter((row) => before.includes(row)).length,
                before: before.length,
              });
            }, 0),
          ),
        );
      },
      [bids, asks],
    );
    // The whole ladder is there at the end of the event's own task, and
    // nothing changes after it: no frame sees a half-written ladder.
    assert.deepEqual(seen.ladder, await readLadder(view.page).then((rows) => rows.map((r) => r.cells)), name);
    assert.equal(seen.ladder.length, subRows, name);
    assert.deepEqual([seen.ladder[0][2], seen.ladder[0][4]], [bids[0].price.toFixed(2), asks[0].price.toFixed(2)], name);
    assert.ok(seen.records > 0, name);
    assert.equal(seen.laterRecords, 0, name);
    // Rows that were shown and are still needed are the same nodes.
    assert.equal(seen.reused, Math.min(seen.before, subRows), name);
    last = seen.ladder;
  }
  assert.deepEqual(last[2], ['3', 'K', '', SEP, '', '', '']);
  assert.deepEqual(last[3], ['2', 'I', '50.01', SEP, '51.01', 'L', '2']);
});

test('a level that gains or loses an exchange adds or takes one row: the rows below keep their nodes and texts', async () => {
  const book = (firstLevelExchanges) =>
    depthPayload({
      bids: [
        level(10, ...firstLevelExchanges.map((e, k) => [e, 100 * (k + 1)])),
        level(9.99, ['ARCA', 300]),
        level(9.98, ['EDGX', 400], ['BATS', 500]),
      ],
      asks: [level(10.01, ['IEX', 200]), level(10.02, ['MEMX', 600]), level(10.03, ['NSDQ', 700])],
    });
  // Each step: the first bid level's exchanges, and the rows it must show.
  const steps = [
    ['one more exchange at the top level', ['NSDQ', 'ARCA', 'BYX'], 6],
    ['two fewer', ['NSDQ'], 4],
    ['one more again', ['NSDQ', 'ARCA'], 5],
  ];
  await view.emit('depth-update', book(['NSDQ', 'ARCA']));
  for (const [name, exchanges, rowCount] of steps) {
    const seen = await view.page.evaluate((payload) => {
      const body = document.getElementById('book-body');
      // The rows of the second and third levels.
      const lower = [...body.rows].slice(body.rows.length - 3);
      const observer = new MutationObserver(() => {});
      observer.observe(body, { subtree: true, childList: true, characterData: true });
      window.__stub.emit('depth-update', payload);
      const writes = observer.takeRecords().map(({ target }) => (target.parentElement || target).closest('tr'));
      observer.disconnect();
      return {
        kept: lower.every((row) => row.isConnected),
        lowerWritten: lower.filter((row) => writes.includes(row)).length,
        rows: body.rows.length,
      };
    }, book(exchanges));
    assert.equal(seen.rows, rowCount, name);
    assert.ok(seen.kept, `${name}: the lower levels' rows stay`);
    assert.equal(seen.lowerWritten, 0, `${name}: the lower levels' rows are not written`);
  }
  const ladder = await readLadder(view.page);
  assert.deepEqual(
    ladder.map((row) => [row.className, ...row.cells]),
    [
      ['price-color-0', '100', 'NSDQ', '10.00', SEP, '10.01', 'IEX', '200'],
      ['price-color-0', '200', 'ARCA', '', SEP, '', '', ''],
      ['price-color-1', '300', 'ARCA', '9.99', SEP, '10.02', 'MEMX', '600'],
      ['price-color-2', '400', 'EDGX', '9.98', SEP, '10.03', 'NSDQ', '700'],
      ['price-color-2', '500', 'BATS', '', SEP, '', '', ''],
    ],
  );
});

test('a text longer than the usual widens its column at once, and a connect narrows it again', async () => {
  const widths = () =>
    view.page.evaluate(() => {
      const cell = (selector) => document.querySelector(selector);
      const cut = [...document.querySelectorAll('#book-body td')].filter((c) => c.scrollWidth > c.clientWidth).length;
      return { price: cell('#book-body td.bid-price').clientWidth, cut };
    });
  await view.emit('depth-update', depthPayload({ bids: [level(12.34, ['NSDQ', 100])], asks: [level(12.35, ['ARCA', 200])] }));
  const usual = await widths();
  assert.equal(usual.cut, 0);
  await view.emit(
    'depth-update',
    depthPayload({ bids: [level(123456.78, ['NSDQ', 123456789])], asks: [level(123456.79, ['MEMX', 1])] }),
  );
  const wide = await widths();
  assert.ok(wide.price > usual.price, `${wide.price} > ${usual.price}`);
  assert.equal(wide.cut, 0);
  // The width stays for the same symbol, so the columns do not jump back and forth.
  await view.emit('depth-update', depthPayload({ bids: [level(12.34, ['NSDQ', 100])], asks: [level(12.35, ['ARCA', 200])] }));
  assert.equal((await widths()).price, wide.price);
  await view.page.fill('#symbol-input', 'next');
  await view.page.click('#connect-btn');
  await view.emit('depth-update', depthPayload({ bids: [level(12.34, ['NSDQ', 100])], asks: [level(12.35, ['ARCA', 200])] }));
  assert.equal((await widths()).price, usual.price);
});

test('ladder prices and sizes are black while the top of book is green and red', async () => {
  await view.emit(
    'depth-update',
    depthPayload({ bids: [level(10, ['A', 1])], asks: [level(11, ['B', 2])], best_bid: 10, best_ask: 11, spread: 1 }),
  );
  const colors = await view.page.evaluate(() =>
    ['#book-body .bid-price', '#book-body .ask-size', '#tob-bid', '#tob-ask'].map(
      (s) => getComputedStyle(document.querySelector(s)).color,
    ),
  );
  assert.deepEqual(colors, ['rgb(0, 0, 0)', 'rgb(0, 0, 0)', 'rgb(0, 200, 80)', 'rgb(240, 85, 85)']);
});

test('a changed text is the spare Text node of its element swapped in: none changes in place, none is made once each has two', async () => {
  // In WebKitGTK a Text node changed in place in the document keeps the
  // display's refresh clock running while the page updates; a new Text node
  // for every change leaves garbage. The page must do neither.
  const book = (bid, size, count) =>
    depthPayload({
      bids: [level(bid, ['NSDQ', size], ['ARCA', size + 100])],
      asks: [level(bid + 0.01, ['EDGX', size])],
      best_bid: bid,
      best_ask: bid + 0.01,
      spread: 0.01,
      update_count: count,
      pressure: size / 100,
      pressure_z: count / 10,
      cumulative_delta: count * 10,
      upticks: count,
      downticks: count * 2,
      total_volume: count * 100,
      vwap: bid,
    });
  await view.page.evaluate(() => {
    window.changes = { inPlace: 0, added: [], removed: new Set() };
    new MutationObserver((records) => {
      for (const record of records) {
        if (record.type === 'characterData') window.changes.inPlace++;
        for (const node of record.addedNodes) if (node.nodeType === Node.TEXT_NODE) window.changes.added.push(node);
        for (const node of record.removedNodes) if (node.nodeType === Node.TEXT_NODE) window.changes.removed.add(node);
      }
    }).observe(document.body, { subtree: true, characterData: true, childList: true });
  });
  // Two updates give every changing text its second node.
  await view.emit('depth-update', book(10, 100, 1));
  await view.emit('depth-update', book(10.5, 200, 2));
  const warm = await view.page.evaluate(() => {
    const known = new Set(window.changes.removed);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) known.add(walker.currentNode);
    window.known = known;
    window.changes.added = [];
    return window.changes.inPlace;
  });
  await view.emit('depth-update', book(11, 300, 3));
  await view.emit('depth-update', book(11.5, 400, 4));
  const after = await view.page.evaluate(() => ({
    inPlace: window.changes.inPlace,
    swapped: window.changes.added.length,
    made: window.changes.added.filter((node) => !window.known.has(node)).length,
  }));
  assert.deepEqual((await readLadder(view.page))[0].cells, ['400', 'NSDQ', '11.50', SEP, '11.51', 'EDGX', '400']);
  assert.equal(await view.text('#update-count'), 'Updates: 4');
  assert.equal(await view.text('#stat-pressure'), '4.00');
  assert.equal(warm, 0);
  assert.equal(after.inPlace, 0);
  assert.ok(after.swapped > 10, `${after.swapped} texts swapped`);
  assert.equal(after.made, 0);
});
