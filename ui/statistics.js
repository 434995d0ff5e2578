// The statistics bar (pressure, its z-score, cumulative delta, ticks) and the
// volume bar (volume, VWAP).
import { setClass, setText } from './dom.js';
import { fmtPrice, fmtVolume, formatFixed, isNumber, signed } from './formats.js';

const BULL = 'stat-bull';
const BEAR = 'stat-bear';

function setStat(element, value, colorClass) {
  setText(element, value);
  setClass(element, colorClass ? `stat-value ${colorClass}` : 'stat-value');
}

// The colour bounds are strict and compare the values as received, not as shown.
function colorOf(value, bullAbove, bearBelow) {
  if (value > bullAbove) return BULL;
  if (value < bearBelow) return BEAR;
  return '';
}

// The two bars, and the six value elements in them.
export function createStatistics({ statsBar, volumeBar, pressure, zscore, delta, ticks, volume, vwap }) {
  function update(payload) {
    const { pressure: p, pressure_z: z, cumulative_delta: d, upticks, downticks } = payload;

    if (isNumber(p)) setStat(pressure, formatFixed(p, 2), colorOf(p, 1.05, 0.95));
    else setStat(pressure, '--', '');

    if (isNumber(z)) setStat(zscore, signed(z, 2), colorOf(z, 1, -1));
    else setStat(zscore, '--', '');

    if (isNumber(d)) setStat(delta, signed(d, 1), colorOf(d, 0.5, -0.5));
    else setStat(delta, '--', '');

    const up = Number(upticks) || 0;
    const down = Number(downticks) || 0;
    setStat(ticks, `↑${up} ↓${down}`, colorOf(up - down, 2, -2));

    // Zero or less means nothing traded yet: the last figure stays.
    if (payload.total_volume > 0) setStat(volume, fmtVolume(payload.total_volume), '');
    if (payload.vwap > 0) setStat(vwap, fmtPrice(payload.vwap), '');
  }

  function reset() {
    for (const element of [pressure, zscore, delta, ticks, volume, vwap]) setStat(element, '--', '');
  }

  function show(visible) {
    const display = visible ? 'flex' : 'none';
    statsBar.style.display = display;
    volumeBar.style.display = display;
  }

  return { update, reset, show };
}
