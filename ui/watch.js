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

const copy = (settings) => JSON.parse(JSON.stringify(settings));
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

// `onChange(settings)` follows every change that the core took.
export function createWatch({ onChange }) {
  let current = copy(DEFAULT_WATCH);

  async function load() {
    try {
      const settings = await invoke('get_watch_settings');
      // A malformed answer leaves the defaults: nothing marked, nothing hidden.
      const whole = settings && settings.highlight && settings.tape && Array.isArray(settings.alerts);
      current = whole ? settings : copy(DEFAULT_WATCH);
    } catch (e) {
      console.error('get_watch_settings failed:', errorText(e));
    }
    onChange(current);
  }

  // Sends `settings` whole; rejects with the core's error text. Settings the
  // core refused leave those in force as they were; settings it took but
  // could not write to its file are in force all the same.
  async function save(settings) {
    const taken = () => {
      current = copy(settings);
      onChange(current);
    };
    try {
      await invoke('set_watch_settings', { settings });
    } catch (e) {
      if (errorText(e).startsWith('Failed to save watch settings')) taken();
      throw e;
    }
    taken();
  }

  async function toggleFilter() {
    const next = copy(current);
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
    if (settings && settings.highlight && settings.tape && Array.isArray(settings.alerts)) {
      current = settings;
      onChange(current);
    }
  }

  return { current: () => current, load, save, take, toggleFilter };
}
