// Shared fixture of the page tests: the page served as the window serves it
// (page_server.mjs) in Debian's Chromium driven by playwright-core, and a stub
// of the window's bridge (window.depthpane) that records every command and
// lets a test answer them and emit events.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, readPageFiles, servePage } from './page_server.mjs';

export { repoRoot, uiDir } from './page_server.mjs';
const ORIGIN = 'http://depthpane.test';

// Runs in the page before its own scripts. The answer table maps a command name
// to {ok: value}, {error: text} or {defer: true}; unlisted commands succeed with null.
function installBridgeStub() {
  const calls = [];
  const listeners = new Map();
  let table = new Map();
  const deferred = [];
  const cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  const settle = (answer, resolve, reject) => {
    if ('error' in answer) reject(answer.error);
    else resolve(answer.ok === undefined ? null : answer.ok);
  };

  window.depthpane = {
    invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args ?? null)), time: Date.now() });
      const answer = table.get(command) || { ok: null };
      return new Promise((resolve, reject) => {
        if (answer.defer) deferred.push({ command, resolve, reject });
        else settle(answer, resolve, reject);
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  };

  window.__stub = {
    calls,
    cspViolations,
    replaceAnswers(answers) {
      table = new Map(Object.entries(answers));
    },
    setAnswer(command, answer) {
      table.set(command, answer);
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) || [])]) handler({ event, payload });
    },
    pending(command) {
      return deferred.filter((d) => d.command === command).length;
    },
    // Answers the oldest deferred call of `command`.
    complete(command, answer) {
      const index = deferred.findIndex((d) => d.command === command);
      if (index < 0) throw new Error(`no deferred ${command} call`);
      const [call] = deferred.splice(index, 1);
      settle(answer, call.resolve, call.reject);
    },
    listenerCount(event) {
      return listeners.has(event) ? listeners.get(event).size : 0;
    },
  };
}

export const DEFAULT_WATCH = {
  highlight: { mode: 'off', shares: 10000, median_multiple: 5 },
  tape: { filter: false, min_size: 0, large_size: null },
  alerts: [],
};

export const DEFAULT_STATE = {
  symbol: null,
  connected: false,
  depth: 15,
  ibkr_rows: 20,
  company_info: null,
  stats_visible: true,
  always_on_top: false,
  luld_enabled: false,
};

// One browser context and page, reused by the tests of a file: a fresh context
// per test costs seconds on a busy machine, a reload a fraction of that.
// Options: clock installs Playwright's fake clock (paused by every load).
export async function openSession(browser, { clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 760, height: 450 } });
  const page = await context.newPage();
  let consoleErrors = [];
  let pageErrors = [];
  let foreignRequests = [];
  let dialogs = [];
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => pageErrors.push(error.message));
  page.on('dialog', (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() });
    dialog.accept();
  });
  await servePage(context, {
    origin: ORIGIN,
    files: await readPageFiles(),
    refused: (url) => foreignRequests.push(url),
  });
  await page.addInitScript(installBridgeStub);
  if (clock) await page.clock.install({ time: new Date('2024-03-04T14:30:00Z') });

  // Loads the page anew. Options:
  //   state: the get_state result, merged over DEFAULT_STATE
  //   answers: command answers (see installBridgeStub), over those of get_state
  //   and get_settings
  //   viewport: defaults to the window's initial size, 760 x 450
  async function load({ state = {}, answers = {}, viewport } = {}) {
    consoleErrors = [];
    pageErrors = [];
    foreignRequests = [];
    dialogs = [];
    await page.setViewportSize(viewport || { width: 760, height: 450 });
    // Init scripts run in the order they were added, so this load's answers,
    // added last, replace those of earlier loads.
    const table = {
      get_state: { ok: { ...DEFAULT_STATE, ...state } },
      get_settings: { ok: { remote: '', api_key: '', luld_ws_url: '' } },
      get_watch_settings: { ok: DEFAULT_WATCH },
      ...answers,
    };
    await page.addInitScript((t) => window.__stub.replaceAnswers(t), table);
    await page.goto(`${ORIGIN}/index.html`);
    if (clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.waitForFunction(() =>
      ['get_state', 'get_watch_settings'].every((name) => window.__stub.calls.some((c) => c.command === name)),
    );
    return view;
  }

  const view = {
    page,
    context,
    load,
    get consoleErrors() {
      return consoleErrors;
    },
    get dialogs() {
      return dialogs;
    },
    get foreignRequests() {
      return foreignRequests;
    },
    calls: (command) => page.evaluate((name) => window.__stub.calls.filter((c) => !name || c.command === name), command),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]),
    setAnswer: (command, answer) => page.evaluate(([c, a]) => window.__stub.setAnswer(c, a), [command, answer]),
    complete: (command, answer) => page.evaluate(([c, a]) => window.__stub.complete(c, a), [command, answer]),
    pending: (command) => page.evaluate((c) => window.__stub.pending(c), command),
    text: (selector) => page.locator(selector).textContent(),
    classes: (selector) => page.locator(selector).evaluate((node) => node.className),
    // Asserts that nothing went wrong that the test did not expect: no CSP
    // violation, no script error, no request beyond the page's own files, and
    // exactly the expected console errors.
    async expectClean({ expectedConsoleErrors = [] } = {}) {
      const violations = await page.evaluate(() => window.__stub.cspViolations);
      assert.deepEqual(violations, [], 'CSP violations');
      assert.deepEqual(pageErrors, [], 'uncaught page errors');
      assert.deepEqual(foreignRequests, [], 'requests outside the page files');
      assert.deepEqual(consoleErrors, expectedConsoleErrors, 'console errors');
    },
    close: () => context.close(),
  };
  return view;
}

// One browser and one session for the tests of a file, opened before them and
// closed after them. What it returns stands for the session's view (see
// openSession) once the tests run.
export function sessionForFile(options) {
  let browser;
  let view;
  before(async () => {
    browser = await launchBrowser();
    view = await openSession(browser, options);
  });
  after(() => browser.close());
  return new Proxy({}, { get: (_, name) => view[name] });
}

// One level as the core sends it.
export const level = (price, ...pairs) => ({
  price,
  total_size: pairs.reduce((sum, [, size]) => sum + size, 0),
  exchanges: pairs,
});

export function depthPayload(fields = {}) {
  return {
    bids: [],
    asks: [],
    spread: null,
    best_bid: null,
    best_ask: null,
    update_count: 1,
    pressure: 1,
    pressure_z: null,
    cumulative_delta: 0,
    upticks: 0,
    downticks: 0,
    total_volume: 0,
    vwap: 0,
    ...fields,
  };
}

// The ladder as text: one array of seven cell texts per sub-row, with its class.
export function readLadder(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#book-body tr')].map((row) => ({
      className: row.className,
      cells: [...row.children].map((cell) => cell.textContent),
    })),
  );
}
