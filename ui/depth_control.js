// The depth slider and its number: the display depth, sent to the core once
// the user pauses.
import { invokeIgnoringOutcome } from './bridge.js';
import { setText } from './dom.js';
import { text } from './formats.js';

const DEPTH_MIN = 10;
const DEPTH_MAX = 50;
const DEPTH_DEBOUNCE_MS = 300;

// `onChange` redraws at the new depth at once.
export function createDepthControl({ slider, value }, { onChange }) {
  let debounceTimer = null;

  function change(depth) {
    slider.value = String(depth);
    setText(value, String(depth));
    onChange(depth);
    clearTimeout(debounceTimer);
    debounceTimer = setTimeout(() => {
      debounceTimer = null;
      invokeIgnoringOutcome('set_depth', { depth });
    }, DEPTH_DEBOUNCE_MS);
  }

  slider.addEventListener('input', () => change(Number(slider.value)));
  return {
    current: () => Number(slider.value),
    // One step up or down from the slider's value, within its range.
    step(step) {
      const current = Number(slider.value);
      const next = Math.min(DEPTH_MAX, Math.max(DEPTH_MIN, current + step));
      if (next !== current) change(next);
    },
    // The core's value, shown as it is: the slider clamps it to its range,
    // the number does not.
    showCoreValue(depth) {
      slider.value = text(depth);
      setText(value, text(depth));
    },
  };
}
