// The history chart's pane: its toolbar button, opening and closing (the
// core sends new columns only while it is open), the history kept before it
// opened, and the way back to the live edge.
import { invoke, invokeIgnoringOutcome } from './bridge.js';
import { errorText } from './formats.js';
import { HistoryChart } from './history_chart.js';

// What the pane shows when it opens: the last five minutes, with a minute to
// spare for a core whose clock runs ahead of the page's.
const OPENING_SPAN_MS = 5 * 60 * 1000;
const CLOCK_SLACK_MS = 60 * 1000;

// `clock` gives the time the book shows: the wall clock live, the recording's
// time in a replay.
export function createChartPane({ pane, mainContent, button, live, canvas, overlay, tooltip }, { clock = Date.now } = {}) {
  const fetchRange = (fromMs, toMs, columns) =>
    invoke('get_history', { fromMs: Math.max(0, fromMs), toMs: Math.max(0, toMs), columns: Math.max(1, columns) }).then(
      (answer) => answer.columns,
    );
  const chart = new HistoryChart({
    canvas,
    overlay,
    tooltip,
    fetchRange,
    onFollowChange: (following) => {
      live.hidden = following;
    },
  });
  let opened = 0; // which opening a fill answers

  async function fill() {
    const opening = ++opened;
    const now = clock();
    try {
      const columns = await fetchRange(now - OPENING_SPAN_MS, now + CLOCK_SLACK_MS, canvas.width);
      if (opening === opened && !pane.hidden) chart.fill(columns);
    } catch (e) {
      console.error('get_history failed:', errorText(e));
    }
  }

  // `tellCore`: false when the core already knows (it started with the chart).
  function show(visible, { tellCore = true } = {}) {
    pane.hidden = !visible;
    mainContent.classList.toggle('chart-open', visible);
    button.setAttribute('aria-pressed', String(visible));
    if (tellCore) invokeIgnoringOutcome('set_chart_visible', { visible });
    chart.setVisible(visible);
    if (visible) fill();
  }

  button.addEventListener('click', () => show(pane.hidden));
  live.addEventListener('click', () => chart.followLive());
  new ResizeObserver(() => chart.resized()).observe(canvas);

  return {
    chart,
    show,
    toggle: () => show(pane.hidden),
    isOpen: () => !pane.hidden,
    followLive: () => chart.followLive(),
    addColumn: (column) => chart.addColumn(column),
    // A new connection starts a new history.
    clear: () => chart.clear(),
    // The core's history was rebuilt (a replay jumped): what the page holds is
    // forgotten and, while the pane is open, asked for again.
    reload() {
      chart.clear();
      if (!pane.hidden) fill();
    },
  };
}
