// How the page writes numbers and feed values: pure functions, no page needed.

const float64 = new Float64Array(1);
const float64Bits = new BigUint64Array(float64.buffer);
const POWERS_OF_TEN = [1n, 10n, 100n, 1000n, 10000n];

export const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

// Writes `value` with exactly `decimals` decimals (0 to 4), rounding the binary
// value itself: the nearer decimal wins and an exact half goes away from zero.
// So -3.25 (exact in binary) gives -3.3, while 1.005, stored as
// 1.00499999999999989..., gives 1.00. A negative value that rounds to zero keeps
// its minus sign ("-0.00"); negative zero itself is zero and has none.
export function formatFixed(value, decimals) {
  if (!isNumber(value)) return '--';
  float64[0] = value;
  const bits = float64Bits[0];
  const biasedExponent = Number((bits >> 52n) & 0x7ffn);
  const fraction = bits & 0xfffffffffffffn;
  // value = ±significand × 2^exponent, exactly.
  const significand = biasedExponent === 0 ? fraction : fraction | (1n << 52n);
  const exponent = (biasedExponent === 0 ? 1 : biasedExponent) - 1075;
  const scaled = significand * POWERS_OF_TEN[decimals];
  let units;
  if (exponent >= 0) {
    units = scaled << BigInt(exponent);
  } else {
    const shift = BigInt(-exponent);
    units = scaled >> shift;
    const twiceRemainder = (scaled - (units << shift)) << 1n;
    if (twiceRemainder >= 1n << shift) units += 1n;
  }
  const digits = units.toString().padStart(decimals + 1, '0');
  const fixed = decimals === 0 ? digits : `${digits.slice(0, -decimals)}.${digits.slice(-decimals)}`;
  return value < 0 ? `-${fixed}` : fixed;
}

export function fmtPrice(value) {
  return formatFixed(value, value >= 1 ? 2 : 4);
}

export function fmtVolume(value) {
  if (value >= 1000000) return `${formatFixed(value / 1000000, 1)}M`;
  if (value >= 1000) return `${formatFixed(value / 1000, 0)}K`;
  return formatFixed(value, 0);
}

// A "+" before zero and positive values; negative ones have their minus.
export const signed = (value, decimals) => (value >= 0 ? '+' : '') + formatFixed(value, decimals);

// Feed texts may be absent or null in a malformed payload; they are shown as text.
export const text = (value) => (value == null ? '' : String(value));

// What the core (or the bridge) rejected a command with, as text.
export const errorText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

// An age or a wait, rounded down: seconds up to 99 s, then minutes up to
// 99 min, then hours.
export function secondsText(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 100) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 100) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h`;
}
