// What the trader watches for beyond the book: large size on the ladder, the
// tape's filter and the alert rules. The core keeps them (its watch settings
// file); the page reads them at start-up and sends every change whole.
import { invoke } from './bridge.js';
import { errorText } from './formats.js';

export const DEFAULT_WATCH = Object.freeze({
  highlight: { mode: 'off', shares: 10000, median_multiple: 5 },
  tape: { filter: false, min_size: 0, large_size: null },
  alerts: [],
});

const sizeOf = (level) => (level && Number.isFinite(level.total_size) ? level.total_size : 0);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// The least size the ladder marks among these levels (the ones in view), or
// null when it marks none.
export function largeSizeThreshold(settings, bids, asks) {
  const { mode, shares, median_multiple: multiple } = settings.highlight;
  if (mode === 'shares') return shares;
  if (mode !== 'median_multiple') return null;
  const sizes = [...bids, ...asks].map(sizeOf).filter((size) => size > 0);
  return sizes.length ? median(sizes) * multiple : null;
}

// Whether time and sales shows a print of `size`, and marks it large.
export const tapeShows = (settings, size) => !settings.tape.filter || size >= settings.tape.min_size;
export const tapeMarksLarge = (settings, size) =>
  settings.tape.large_size !== null && size >= settings.tape.large_size;

// Whether the core's answer is settings at all: a malformed one is passed over.
const isWhole = (settings) => Boolean(settings && settings.highlight && settings.tape && Array.isArray(settings.alerts));

// `onChange(settings)` follows every change that the core took, once: a save
// that the core also announces with its `watch-settings` event (before its
// reply) redraws once.
export function createWatch({ onChange }) {
  let current = structuredClone(DEFAULT_WATCH);

  function apply(settings) {
    if (JSON.stringify(settings) === JSON.stringify(current)) return;
    current = structuredClone(settings);
    onChange(current);
  }

  async function load() {
    try {
      // A malformed answer leaves the defaults: nothing marked, nothing hidden.
      const settings = await invoke('get_watch_settings');
      if (isWhole(settings)) apply(settings);
    } catch (e) {
      console.error('get_watch_settings failed:', errorText(e));
    }
  }

  // Sends `settings` whole; rejects with the core's error text. Settings the
  // core refused leave those in force as they were; settings it took but
  // could not write to its file are in force all the same.
  async function save(settings) {
    try {
      await invoke('set_watch_settings', { settings });
    } catch (e) {
      if (errorText(e).startsWith('Failed to save watch settings')) apply(settings);
      throw e;
    }
    apply(settings);
  }

  async function toggleFilter() {
    const next = structuredClone(current);
    next.tape.filter = !next.tape.filter;
    try {
      await save(next);
    } catch (e) {
      console.error('set_watch_settings failed:', errorText(e));
    }
  }

  // The core's `watch-settings` event: the settings in force, whoever
  // changed them.
  function take(settings) {
    if (isWhole(settings)) apply(settings);
  }

  return { current: () => current, load, save, take, toggleFilter };
}
