// Page benchmark in Debian's Chromium: loads the page from ui/ (as the tests do,
// under the window's content-security policy, with a bridge that answers every
// command and emits nothing), runs measure.js in it and prints the figures.
//
//   node bench/page/chromium_bench.mjs [--updates N] [--trades-per-update N]
//        [--depth N] [--exchanges N] [--checkpoint-every N] [--viewport WxH]
//        [--ui DIR] [--highlight shares:N|median:M] [--json]
//
// --ui serves the page from another folder (default ui/), e.g. an earlier
// version checked out with `git worktree`, to compare two versions in one sitting.
// The page is served as the page tests serve it (tests/page/page_server.mjs,
// with playwright-core from tests/page/node_modules: scripts/install-deps.sh).
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { launchBrowser, readPageFiles, servePage, uiDir } from '../../tests/page/page_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const { values: options } = parseArgs({
  options: {
    updates: { type: 'string', default: '10000' },
    'trades-per-update': { type: 'string', default: '10' },
    depth: { type: 'string', default: '50' },
    exchanges: { type: 'string', default: '3' },
    'checkpoint-every': { type: 'string', default: '1000' },
    viewport: { type: 'string', default: '760x450' },
    ui: { type: 'string', default: uiDir },
    highlight: { type: 'string', default: '' },
    json: { type: 'boolean', default: false },
  },
});
const [width, height] = options.viewport.split('x').map(Number);

// A secure origin, so that the isolation headers below take effect.
const ORIGIN = 'https://depthpane.test';
// Cross-origin isolation gives performance.now() its fine resolution.
const ISOLATION = { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' };
// A page from before the list of files was one module and a style sheet.
const files = existsSync(path.join(options.ui, 'files.txt'))
  ? await readPageFiles(options.ui)
  : new Map([
      ['/index.html', 'text/html; charset=utf-8'],
      ['/main.js', 'text/javascript; charset=utf-8'],
      ['/styles.css', 'text/css; charset=utf-8'],
    ]);

function bridge() {
  window.depthpane = {
    invoke: (command) =>
      Promise.resolve(
        command === 'get_state'
          ? { symbol: 'ABAT', connected: true, depth: 50, ibkr_rows: 20, company_info: null, stats_visible: true, always_on_top: false }
          : null,
      ),
    listen: () => () => {},
  };
}

// --highlight shares:N marks levels of at least N shares, median:M those of
// at least M times the median level; none marks nothing.
function highlightOf(option) {
  if (!option) return null;
  const [mode, value] = option.split(':');
  if (mode === 'shares') return { mode: 'shares', shares: Number(value), median_multiple: 5 };
  if (mode === 'median') return { mode: 'median_multiple', shares: 10000, median_multiple: Number(value) };
  throw new Error(`--highlight: expected shares:N or median:M, got ${option}`);
}

const browser = await launchBrowser(['--js-flags=--expose-gc', '--enable-precise-memory-info']);
try {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  await servePage(context, { origin: ORIGIN, dir: options.ui, files, headers: ISOLATION });
  await page.addInitScript(bridge);
  await page.goto(`${ORIGIN}/index.html`);

  const source = await readFile(path.join(here, 'measure.js'), 'utf8');
  const config = {
    updates: Number(options.updates),
    tradesPerUpdate: Number(options['trades-per-update']),
    depth: Number(options.depth),
    exchangesPerLevel: Number(options.exchanges),
    checkpointEvery: Number(options['checkpoint-every']),
    highlight: highlightOf(options.highlight),
  };
  const result = await page.evaluate(`(${source})(${JSON.stringify(config)})`);
  const cdp = await context.newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  result.final_heap_bytes_cdp = usedSize;

  if (options.json) {
    console.log(JSON.stringify(result, null, 2));
  } else {
    const ms = (s) =>
      `min ${s.min.toFixed(3)}  p50 ${s.p50.toFixed(3)}  p95 ${s.p95.toFixed(3)}  p99 ${s.p99.toFixed(3)}  max ${s.max.toFixed(3)}  mean ${s.mean.toFixed(3)} ms  (n=${s.count})`;
    const mib = (b) => (b == null ? 'n/a' : `${(b / 1048576).toFixed(2)} MiB`);
    console.log(result.user_agent);
    console.log(
      `viewport ${result.viewport.join('x')}, depth ${config.depth}, ${config.exchangesPerLevel} exchanges a level, ` +
        `${config.tradesPerUpdate} trades before each update, highlight ${options.highlight || 'off'}, clock step ${result.clock_resolution_ms === null ? 'n/a' : `${(result.clock_resolution_ms * 1000).toFixed(1)} us`}`,
    );
    console.log(`ladder rows ${result.ladder_rows}, time-and-sales rows ${result.tas_rows}, run ${(result.elapsed_ms / 1000).toFixed(1)} s`);
    console.log(`depth-update, script only:        ${ms(result.depth_update_script_ms)}`);
    console.log(`depth-update, with style+layout:  ${ms(result.depth_update_with_layout_ms)}`);
    console.log(`one trade, script only:           ${ms(result.trade_script_ms)}`);
    console.log('checkpoint  updates  trades   JS heap after GC   DOM elements');
    for (const c of result.checkpoints) {
      console.log(
        `            ${String(c.updates).padStart(7)}  ${String(c.trades).padStart(7)}  ${mib(c.heap_bytes).padStart(16)}   ${c.dom_elements}`,
      );
    }
    const first = result.checkpoints[0];
    const last = result.checkpoints[result.checkpoints.length - 1];
    if (first && last && first.heap_bytes != null) {
      console.log(
        `heap growth from ${first.updates} to ${last.updates} updates: ${((last.heap_bytes - first.heap_bytes) / 1024).toFixed(1)} KiB; ` +
          `DOM elements ${first.dom_elements} -> ${last.dom_elements}`,
      );
    }
    console.log(`JS heap at the end (CDP, after GC): ${mib(result.final_heap_bytes_cdp)}`);
    const p95 = result.depth_update_script_ms.p95;
    console.log(`goal script p95 <= 2 ms: ${p95 <= 2 ? 'met' : 'missed'} (${p95.toFixed(3)} ms)`);
  }
} finally {
  await browser.close();
}
