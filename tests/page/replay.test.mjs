// The replay bar: shown only while the core replays a recording; its controls
// and keys send the replay commands, and a jump of the book clears time and
// sales and asks for the chart's history again.
import { before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { repoRoot, sessionForFile } from './harness.mjs';

const artifacts = path.join(repoRoot, 'build', 'artifacts', 'page');
const view = sessionForFile();
before(() => mkdir(artifacts, { recursive: true }));

// Far from the machine's clock, so that a page reading its own clock for the
// recording's time is caught.
const START_MS = Date.UTC(2025, 5, 2, 13, 30, 0);
const HOUR_MS = 3600000;
const STATUS = {
  file: 'abat.dprec',
  symbol: 'ABAT',
  start_ms: START_MS,
  duration_ms: HOUR_MS,
  position_ms: 120500,
  playing: false,
  speed: 1,
  ended: false,
  damage: null,
  reset: false,
};
const REPLAY_COMMANDS = ['replay_play', 'replay_pause', 'replay_set_speed', 'replay_seek', 'replay_step'];

const status = (fields = {}) => view.emit('replay-status', { ...STATUS, ...fields });

async function replayCalls() {
  const calls = await view.calls();
  return calls.filter((c) => REPLAY_COMMANDS.includes(c.command)).map((c) => (c.args && Object.keys(c.args).length ? [c.command, c.args] : [c.command]));
}

// What the bar and the toolbar's connect controls show.
function readBar() {
  return view.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const speed = $('replay-speed');
    return {
      shown: $('replay-bar').getClientRects().length > 0,
      play: [$('replay-play').textContent, $('replay-play').getAttribute('aria-label')],
      speed: speed.selectedOptions[0]?.textContent ?? null,
      position: $('replay-position').textContent,
      end: $('replay-end').textContent,
      slider: [Number($('replay-slider').value), Number($('replay-slider').max)],
      note: $('replay-note').textContent,
      info: $('replay-info').textContent,
      symbol: [$('symbol-input').value, $('symbol-input').disabled],
      connectDisabled: $('connect-btn').disabled,
    };
  });
}

// The page in a zone away from UTC: the recording's times and date read in
// UTC all the same.
let zoneSet = false;
async function load(options) {
  if (!zoneSet) {
    const cdp = await view.context.newCDPSession(view.page);
    await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'America/New_York' });
    zoneSet = true;
  }
  return view.load(options);
}

const loadReplay = (fields = {}, options = {}) => load({ ...options, state: { ...options.state, replay: { ...STATUS, ...fields } } });

test('without a replay the bar stays hidden, takes no room and no key', async () => {
  for (const state of [{}, { replay: null }]) {
    await load({ state });
    const layout = () =>
      view.page.evaluate(() =>
        ['toolbar', 'company-info', 'main-content', 'book-container', 'tas-panel', 'footer'].map((id) => document.getElementById(id).getBoundingClientRect().toJSON()),
      );
    const withBar = await layout();
    const bar = await readBar();
    assert.equal(bar.shown, false);
    assert.deepEqual([bar.symbol, bar.connectDisabled], [['', false], false]);
    // The page lays out as it would without the bar in it at all.
    await view.page.evaluate(() => document.getElementById('replay-bar').remove());
    assert.deepEqual(await layout(), withBar, JSON.stringify(state));
    await view.page.evaluate(() => document.activeElement.blur());
    for (const key of ['Space', 'ArrowLeft', 'ArrowRight', 'Shift+ArrowRight', 'Home', '.', '[', ']']) await view.page.keyboard.press(key);
    assert.deepEqual(await replayCalls(), []);
    await view.expectClean();
  }
});

test('a replay at start-up or announced by its first status shows the bar and locks the connect controls', async () => {
  const ways = [
    ['get_state', () => loadReplay()],
    [
      'replay-status',
      async () => {
        await load();
        await view.page.fill('#symbol-input', 'msf');
        await status();
      },
    ],
  ];
  for (const [way, start] of ways) {
    await start();
    assert.deepEqual(
      await readBar(),
      {
        shown: true,
        play: ['▶', 'Play'],
        speed: '1x',
        position: '13:32:00.5',
        end: '14:30:00.0',
        slider: [120500, HOUR_MS],
        note: '',
        info: 'ABAT · 2025-06-02 · abat.dprec',
        symbol: ['ABAT', true],
        connectDisabled: true,
      },
      way,
    );
    assert.equal(await view.text('#status-text'), 'Replaying', way);
    // Connected to the recording, the status says whose replay it is.
    await view.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 20 });
    assert.equal(await view.text('#status-text'), 'Replay · ABAT', way);
    // The core's connection-status does not give the controls back.
    await view.emit('connection-status', { connected: false, symbol: null, ibkr_rows: 20 });
    assert.deepEqual((await readBar()).symbol, ['ABAT', true], way);
    await view.page.click('#connect-btn', { force: true });
    assert.deepEqual(await view.calls('connect'), [], way);
    assert.equal(await view.page.evaluate(() => document.activeElement.id), '', `${way}: focus left the symbol field`);
    // Every control has a name a screen reader can say.
    for (const [role, name] of [
      ['button', 'Play'],
      ['button', 'Step one message'],
      ['combobox', 'Replay speed'],
      ['slider', 'Position in the recording'],
    ]) {
      assert.equal(await view.page.getByRole(role, { name, exact: true }).count(), 1, `${way}: ${role} ${name}`);
    }
    await view.expectClean();
  }
});

test('each status moves the clock and the slider and says when the recording ended or is damaged', async () => {
  await loadReplay();
  const cases = [
    [{ position_ms: 0 }, { position: '13:30:00.0', slider: 0, play: '▶', speed: '1x', note: '' }],
    [{ position_ms: 61999, playing: true, speed: 0.25 }, { position: '13:31:01.9', slider: 61999, play: '❚❚', speed: '0.25x', note: '' }],
    [{ position_ms: 7200000, playing: true, speed: 0 }, { position: '14:30:00.0', slider: HOUR_MS, play: '❚❚', speed: 'max', note: '' }],
    [{ position_ms: HOUR_MS, ended: true }, { position: '14:30:00.0', slider: HOUR_MS, play: '▶', speed: '1x', note: 'ended' }],
    [
      { position_ms: 1800000, ended: true, speed: 3, damage: 'recording offset 4096: block cut off' },
      { position: '14:00:00.0', slider: 1800000, play: '▶', speed: '3x', note: 'ended · damaged: recording offset 4096: block cut off' },
    ],
    [{ position_ms: -5, speed: 'fast' }, { position: '13:30:00.0', slider: 0, play: '▶', speed: '1x', note: '' }],
  ];
  const noteColour = () => view.page.evaluate(() => getComputedStyle(document.getElementById('replay-note')).color);
  for (const [fields, expected] of cases) {
    await status(fields);
    const bar = await readBar();
    assert.deepEqual(
      { position: bar.position, slider: bar.slider[0], play: bar.play[0], speed: bar.speed, note: bar.note },
      expected,
      JSON.stringify(fields),
    );
    // Damage is marked in amber, the end alone in the bar's muted grey.
    assert.equal(await noteColour(), fields.damage ? 'rgb(232, 163, 58)' : 'rgb(136, 136, 136)', JSON.stringify(fields));
  }
  assert.equal((await replayCalls()).length, 0);
  await view.expectClean();
});

test('the buttons, the speed list and the keys send the replay commands', async () => {
  await loadReplay();
  const press = (key) => () => view.page.keyboard.press(key);
  const click = (id) => () => view.page.click(`#${id}`);
  const choose = (label) => () => view.page.selectOption('#replay-speed', { label });
  const seek = (positionMs) => ['replay_seek', { positionMs }];
  const speed = (value) => ['replay_set_speed', { speed: value }];
  // Each case: the status before, what the user does, the commands sent.
  const cases = [
    ['play button while paused', {}, [click('replay-play')], [['replay_play']]],
    ['play button while playing', { playing: true }, [click('replay-play')], [['replay_pause']]],
    ['Space while paused', {}, [press('Space')], [['replay_play']]],
    ['Space twice before the core answers', { playing: true }, [press('Space'), press('Space')], [['replay_pause'], ['replay_play']]],
    ['Space with the focus on the step button', {}, [() => view.page.focus('#replay-step'), press('Space')], [['replay_play']]],
    ['step button', { playing: true }, [click('replay-step')], [['replay_step']]],
    ['period', {}, [press('.')], [['replay_step']]],
    ['] from 1x', {}, [press(']')], [speed(2)]],
    ['[ from 1x', {}, [press('[')], [speed(0.5)]],
    ['] twice from 100x', { speed: 100 }, [press(']'), press(']')], [speed(1000), speed(0)]],
    ['] at max', { speed: 0 }, [press(']')], []],
    ['[ at max', { speed: 0 }, [press('[')], [speed(1000)]],
    ['[ at 0.1x', { speed: 0.1 }, [press('[')], []],
    ['[ and ] from a speed off the list', { speed: 3 }, [press('['), press(']'), press(']')], [speed(2), speed(5), speed(10)]],
    ['the list: 10x', {}, [choose('10x')], [speed(10)]],
    ['the list: max', { speed: 5 }, [choose('max')], [speed(0)]],
    ['Right', {}, [press('ArrowRight')], [seek(125500)]],
    ['Left twice', {}, [press('ArrowLeft'), press('ArrowLeft')], [seek(115500), seek(110500)]],
    ['Shift+Right', {}, [press('Shift+ArrowRight')], [seek(180500)]],
    ['Shift+Left near the start', { position_ms: 30000 }, [press('Shift+ArrowLeft')], [seek(0)]],
    ['Right near the end', { position_ms: HOUR_MS - 2000 }, [press('ArrowRight')], [seek(HOUR_MS)]],
    ['Right at the end', { position_ms: HOUR_MS, ended: true }, [press('ArrowRight')], []],
    ['Left at the start', { position_ms: 0 }, [press('ArrowLeft')], []],
    ['Home', { playing: true }, [press('Home')], [seek(0)]],
    ['Home at the start', { position_ms: 0 }, [press('Home')], []],
    ['Right with the focus on the slider', {}, [() => view.page.focus('#replay-slider'), press('ArrowRight')], [seek(125500)]],
  ];
  for (const [name, fields, actions, expected] of cases) {
    await status(fields);
    await view.page.evaluate(() => document.activeElement.blur());
    const sentBefore = (await replayCalls()).length;
    for (const action of actions) await action();
    assert.deepEqual((await replayCalls()).slice(sentBefore), expected, name);
  }
  // A seek shows its target at once, before the core has said anything.
  await status({ position_ms: 0 });
  await view.page.keyboard.press('ArrowRight');
  assert.deepEqual((await readBar()).position, '13:30:05.0');
  await view.expectClean();
});

test('keys stay with the field, the dialog or the control that uses them', async () => {
  await loadReplay();
  const cases = [
    [
      'the API key field of the open dialog',
      async () => {
        await view.page.click('#settings-btn');
        await view.page.waitForSelector('#settings-overlay:not(.hidden)');
        await view.page.focus('#settings-apikey');
      },
      ['Space', '.', '[', ']', 'ArrowLeft', 'Home'],
      async () => assert.equal(await view.page.inputValue('#settings-apikey'), ' .[]'),
    ],
    [
      'the dialog open, the focus on Save',
      async () => view.page.focus('#settings-save'),
      ['.', '[', 'ArrowRight'],
      async () => view.page.keyboard.press('Escape'),
    ],
    [
      'the depth slider',
      async () => view.page.focus('#depth-slider'),
      ['ArrowRight', 'ArrowRight'],
      async () => assert.equal(await view.text('#depth-value'), '17'),
    ],
    [
      'the Stats check box',
      async () => view.page.focus('#stats-checkbox'),
      ['Space'],
      async () => assert.equal(await view.page.isChecked('#stats-checkbox'), false),
    ],
    ['Ctrl or Alt held', async () => view.page.evaluate(() => document.activeElement.blur()), ['Control+ArrowRight', 'Alt+Home', 'Control+.'], async () => {}],
  ];
  for (const [name, setUp, keys, check] of cases) {
    await setUp();
    for (const key of keys) await view.page.keyboard.press(key);
    await check();
    assert.deepEqual(await replayCalls(), [], name);
  }
  await view.expectClean();
});

test('dragging the slider seeks once, on release, and statuses meanwhile leave the thumb alone', async () => {
  await loadReplay({ playing: true });
  const box = await view.page.locator('#replay-slider').boundingBox();
  const y = box.y + box.height / 2;
  const thumbX = box.x + (box.width * STATUS.position_ms) / HOUR_MS;
  await view.page.mouse.move(thumbX, y);
  await view.page.mouse.down();
  await view.page.mouse.move(box.x + box.width * 0.5, y, { steps: 5 });
  await view.page.mouse.move(box.x + box.width * 0.75, y, { steps: 5 });
  const dragged = (await readBar()).slider[0];
  assert.ok(dragged > HOUR_MS * 0.6 && dragged < HOUR_MS * 0.9, `dragged to ${dragged}`);
  // The core plays on while the user drags.
  await status({ playing: true, position_ms: 121000 });
  await status({ playing: true, position_ms: 121250 });
  let bar = await readBar();
  assert.equal(bar.slider[0], dragged);
  assert.equal(bar.position, new Date(START_MS + dragged).toISOString().slice(11, 21), 'the clock shows the dragged position');
  assert.deepEqual(await replayCalls(), []);
  await view.page.mouse.up();
  assert.deepEqual(await replayCalls(), [['replay_seek', { positionMs: dragged }]]);
  assert.equal((await readBar()).slider[0], dragged);
  // Answered, the seek leaves the thumb at its target; the status after the
  // jump rules from then on.
  await status({ playing: true, position_ms: dragged + 250, reset: true });
  bar = await readBar();
  assert.equal(bar.slider[0], dragged + 250);
  await view.expectClean();
});

test('a seek the core answers late keeps its target until then; a refused one says why', async () => {
  await loadReplay({}, { answers: { replay_seek: { defer: true } } });
  await view.page.keyboard.press('ArrowRight');
  await status({ playing: true, position_ms: 121000 });
  assert.equal((await readBar()).position, '13:32:05.5');
  await view.complete('replay_seek', { ok: null });
  await view.page.waitForFunction(() => document.getElementById('replay-slider').value === '125500');
  await view.setAnswer('replay_seek', { error: 'Not replaying a recording' });
  await view.page.keyboard.press('ArrowRight');
  await view.page.waitForFunction(() => document.getElementById('replay-note').textContent !== '');
  assert.equal(await view.text('#replay-note'), 'Error: Not replaying a recording');
  assert.equal((await readBar()).position, '13:32:05.5', 'back at the last known position');
  await view.expectClean();
});

test('a jump clears time and sales and asks for the chart history again at the recording time', async () => {
  const trade = (price) => view.emit('trade-update', { time: '14:31:00', price, size: 100, exchange: 'NSDQ' });
  const tradeRows = () => view.page.evaluate(() => document.querySelectorAll('#tas-body tr').length);
  const historyCalls = async () => (await view.calls('get_history')).map((c) => c.args);
  const history = { ok: { first_ms: null, last_ms: null, columns: [] } };
  // Each case: the chart open or not, and how many get_history calls a jump adds.
  for (const [chartOpen, fetches] of [
    [true, 1],
    [false, 0],
  ]) {
    await loadReplay({}, { state: { chart_visible: chartOpen }, answers: { get_history: history } });
    await view.page.waitForFunction((n) => window.__stub.calls.filter((c) => c.command === 'get_history').length === n, chartOpen ? 1 : 0);
    for (const price of [12.3, 12.31, 12.32]) await trade(price);
    assert.equal(await tradeRows(), 3);
    // A status without a jump leaves them.
    await status({ position_ms: 125000 });
    assert.equal(await tradeRows(), 3);
    const fetchedBefore = (await historyCalls()).length;
    await status({ position_ms: 1800000, reset: true });
    assert.equal(await tradeRows(), 0, `chart open: ${chartOpen}`);
    // The trades the core sends after the jump are shown, the first one flat.
    await trade(12.5);
    assert.deepEqual(await view.page.evaluate(() => [...document.querySelectorAll('#tas-body tr')].map((r) => r.className)), ['tas-flat']);
    const after = await historyCalls();
    assert.equal(after.length - fetchedBefore, fetches, `chart open: ${chartOpen}`);
    if (chartOpen) {
      const at = START_MS + 1800000;
      const { fromMs, toMs } = after[after.length - 1];
      assert.ok(fromMs < at && at < toMs && toMs - fromMs <= 10 * 60000, `asked for ${fromMs}..${toMs}, the jump is at ${at}`);
    }
  }
  await view.expectClean();
});

test('the bar fits one row down to the least window size; the name and date give way', async () => {
  const long = {
    file: 'abat-2026-12-15-full-session-with-a-long-name.dprec',
    ended: true,
    damage: 'recording offset 4096: block cut off after 120 bytes',
  };
  for (const [width, height] of [
    [500, 300],
    [760, 450],
  ]) {
    await loadReplay({ ...long, speed: 1000, position_ms: HOUR_MS }, { viewport: { width, height } });
    await view.page.screenshot({ path: path.join(artifacts, `replay-${width}x${height}.png`) });
    const m = await view.page.evaluate(() => {
      const rect = (n) => n.getBoundingClientRect();
      const bar = document.getElementById('replay-bar');
      return {
        page: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
        bar: rect(bar).toJSON(),
        items: [...bar.children].map((n) => ({ id: n.id, ...rect(n).toJSON(), cut: n.scrollWidth > n.clientWidth, title: n.title })),
        footerBottom: rect(document.getElementById('footer')).bottom,
        ladderRows: Math.floor(rect(document.getElementById('book-container')).height / 17),
      };
    });
    const size = `${width}x${height}`;
    assert.deepEqual(m.page, [width, height], size);
    assert.equal(m.footerBottom, height, size);
    assert.ok(m.bar.height <= 26, `${size}: bar ${m.bar.height} px high`);
    assert.ok(m.ladderRows >= 5, `${size}: ${m.ladderRows} ladder rows`);
    const byId = Object.fromEntries(m.items.map((item) => [item.id, item]));
    for (const item of m.items) {
      assert.ok(item.top >= m.bar.top && item.bottom <= m.bar.bottom, `${size}: ${item.id} inside the one row`);
      assert.ok(item.right <= width, `${size}: ${item.id} ends at ${item.right}`);
    }
    for (const id of ['replay-play', 'replay-step', 'replay-speed', 'replay-position', 'replay-end']) {
      assert.equal(byId[id].cut, false, `${size}: ${id} whole`);
    }
    assert.ok(byId['replay-slider'].width >= 75, `${size}: slider ${byId['replay-slider'].width} px`);
    assert.ok(byId['replay-note'].width >= 100, `${size}: note ${byId['replay-note'].width} px`);
    // What is cut is whole in its tooltip.
    assert.match(byId['replay-info'].title, /ABAT · 2025-06-02 · abat-2026-12-15-full-session-with-a-long-name\.dprec/);
    assert.equal(byId['replay-note'].title, `ended · damaged: ${long.damage}`);
    if (width === 500) assert.ok(byId['replay-info'].cut, 'the name and date give way at 500 px');
  }
  await view.expectClean();
});
