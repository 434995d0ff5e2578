// The book's history as a heat map: time across, price up the side, each
// cell coloured by the size that rested there (a logarithmic scale, one hue
// family a side), the best bid and ask and the VWAP as lines, the LULD limits
// when the band is on, and the trades as circles whose area follows their size.
//
// The core keeps the history; this module only draws what it is given. While
// it follows the live edge, a new column shifts what is drawn and paints one
// strip, so that a column costs a strip, not the whole canvas; a zoom or a pan
// asks the core for its range at one column a pixel and paints that whole.
// One file: painting, geometry and the pointer all work on the one view (its
// span, right edge and centre price), which split files would pass around.
import { fmtPrice } from './formats.js';

const PRICE_SCALE = 10000; // price keys, as the ladder groups prices
const DEFAULT_SPAN_MS = 5 * 60 * 1000;
// Live, the view widens in these steps while the history is shorter than the
// default span, so that a new connection's first seconds fill the pane; each
// step repaints the whole view once.
const LIVE_SPANS_MS = [15, 30, 60, 120].map((s) => s * 1000);
const MIN_SPAN_MS = 10 * 1000;
const MAX_SPAN_MS = 24 * 60 * 60 * 1000;
const ROW_CSS_PX = 6;
// The live columns kept in the page: the default span at one a tick, and a
// little more. A wider view is the core's to answer.
const MAX_LIVE_COLUMNS = 3200;
const AXIS_FONT_CSS_PX = 10;
// Steps between axis labels: so many rows of prices, so many seconds.
const ROUND_STEPS = [1, 2, 5, 10, 15, 20, 30, 50, 60, 100, 120, 200, 300, 500, 600, 900, 1000, 1800, 3600, 7200];

export const priceKey = (price) => Math.round(price * PRICE_SCALE);

// Colour ramps from the page's background to a hot end, as packed RGBA words
// for an ImageData's Uint32 view (little-endian: red in the low byte).
function ramp(stops, steps = 256) {
  const table = new Uint32Array(steps);
  for (let i = 0; i < steps; i++) {
    const t = (i / (steps - 1)) * (stops.length - 1);
    const at = Math.min(stops.length - 2, Math.floor(t));
    const local = t - at;
    const mix = (c) => Math.round(stops[at][c] + (stops[at + 1][c] - stops[at][c]) * local);
    table[i] = ((255 << 24) | (mix(2) << 16) | (mix(1) << 8) | mix(0)) >>> 0;
  }
  return table;
}

// Bids in blues and cyans, asks in ambers and oranges: both families stay
// apart from the green and red of the best-price lines and the trades.
export const BID_RAMP = ramp([[14, 14, 14], [0, 60, 110], [0, 130, 190], [90, 210, 255], [225, 250, 255]]);
export const ASK_RAMP = ramp([[14, 14, 14], [100, 40, 0], [190, 90, 0], [255, 170, 40], [255, 245, 200]]);
const BACKGROUND = BID_RAMP[0];

// Where a size falls on a ramp: log(1 + size) against log(1 + the largest
// size in view), given as `logLargest`, so that a wall stands out and small
// sizes still show.
export function rampIndex(size, logLargest) {
  if (!(size > 0) || !(logLargest > 0)) return 0;
  return Math.max(1, Math.min(255, Math.round((Math.log1p(size) / logLargest) * 255)));
}

// A trade's circle: its area follows the size.
export const tradeRadius = (size) => Math.min(18, Math.max(1.5, Math.sqrt(size) / 3));

const TRADE_COLOURS = { up: 'rgba(0,224,96,0.8)', down: 'rgba(255,80,80,0.85)', flat: 'rgba(230,230,230,0.75)' };
const CLASS_MARKS = { up: '↑', down: '↓', flat: '' };

function clockText(ms) {
  const t = new Date(ms);
  return [t.getHours(), t.getMinutes(), t.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}

function largestOf(column) {
  let largest = 0;
  for (const [, size] of column.bids) if (size > largest) largest = size;
  for (const [, size] of column.asks) if (size > largest) largest = size;
  return largest;
}

export class HistoryChart {
  // `canvas` holds the cells, lines and trades; `overlay` (stacked on it) the
  // axes and the cross-hair; `tooltip` an element for the hover text;
  // `fetchRange(fromMs, toMs, columns)` resolves to the core's columns
  // (oldest first); `onFollowChange(following)` tells the page whether the
  // chart follows the live edge.
  constructor({ canvas, overlay, tooltip, fetchRange, onFollowChange }) {
    this.canvas = canvas;
    this.overlay = overlay;
    this.tooltip = tooltip;
    this.fetchRange = fetchRange;
    this.onFollowChange = onFollowChange ?? (() => {});
    this.ctx = canvas.getContext('2d');
    this.overlayCtx = overlay.getContext('2d');
    this.live = []; // the newest columns, oldest first
    this.explored = []; // the columns of a view away from the live edge
    this.following = true;
    this.autoSpan = true; // the live span follows the history's length
    this.spanMs = LIVE_SPANS_MS[0];
    this.endMs = null; // the time at the right edge; null: the newest column
    this.centerKey = null; // the price at the middle row; null: the latest mid
    this.tickKeys = 0; // price keys between rows: the book's price step
    this.largest = 1;
    this.visible = false;
    this.pending = null;
    this.drag = null;
    this.hoverAt = null;
    this.width = 0;
    this.height = 0;
    this.ratio = 1;
    this.#listen();
  }

  // ------------------------------------------------------------ inputs

  // Forgets everything: a new connection starts a new history.
  clear() {
    this.live = [];
    this.explored = [];
    this.tickKeys = 0;
    this.pending = null;
    this.followLive();
  }

  // The columns the core kept before the page asked (on opening the chart).
  // Columns that came as events meanwhile, newer than the answer, stay.
  fill(columns) {
    const lastFilled = columns.length ? columns[columns.length - 1].time_ms : -Infinity;
    const newer = this.live.filter((column) => column.time_ms > lastFilled);
    this.live = columns.concat(newer).slice(-MAX_LIVE_COLUMNS);
    this.#learnGrid(this.live);
    if (this.autoSpan) this.spanMs = this.#liveSpan();
    this.#redraw();
  }

  // One new column from the core.
  addColumn(column) {
    const before = this.live[this.live.length - 1];
    if (before && column.time_ms < before.time_ms) return;
    this.live.push(column);
    if (this.live.length > MAX_LIVE_COLUMNS) this.live.splice(0, this.live.length - MAX_LIVE_COLUMNS);
    const stepBefore = this.tickKeys;
    this.#learnGrid([column]);
    if (!this.visible || !this.following) return;
    const span = this.autoSpan ? this.#liveSpan() : this.spanMs;
    if (span !== this.spanMs) {
      this.spanMs = span;
      this.#redraw();
      return;
    }
    if (!before || stepBefore !== this.tickKeys || this.#needsRecentre(column) || largestOf(column) > this.largest) {
      this.#redraw();
      return;
    }
    this.#shiftAndPaint(before, column);
  }

  setVisible(visible) {
    this.visible = visible;
    if (visible) {
      this.#resize();
      this.#redraw();
    }
  }

  // Repaints at the pane's new size.
  resized() {
    if (this.visible && this.#resize()) this.#redraw();
  }

  // Back to the newest column at the live span.
  followLive() {
    this.following = true;
    this.autoSpan = true;
    this.endMs = null;
    this.centerKey = null;
    this.spanMs = this.#liveSpan();
    this.explored = [];
    this.pending = null;
    this.onFollowChange(true);
    this.#redraw();
  }

  // Leaves the live edge for [fromMs, toMs]; resolves once the core's
  // columns for it are painted.
  zoomTo(fromMs, toMs) {
    return this.#explore(toMs, toMs - fromMs);
  }

  isFollowing() {
    return this.following;
  }

  // Where a time and a price are drawn, in CSS pixels of the canvas: for the
  // tests and the hover.
  pointOf(timeMs, price) {
    return { x: this.#xOf(timeMs) / this.ratio, y: this.#yOf(priceKey(price)) / this.ratio };
  }

  // The span of time in view, in milliseconds.
  span() {
    return { fromMs: this.#rightMs() - this.spanMs, toMs: this.#rightMs() };
  }

  // ------------------------------------------------------------ geometry

  #resize() {
    const ratio = window.devicePixelRatio || 1;
    const rect = this.canvas.getBoundingClientRect();
    const width = Math.max(1, Math.round(rect.width * ratio));
    const height = Math.max(1, Math.round(rect.height * ratio));
    if (width === this.width && height === this.height && ratio === this.ratio) return false;
    for (const c of [this.canvas, this.overlay]) {
      c.width = width;
      c.height = height;
    }
    this.width = width;
    this.height = height;
    this.ratio = ratio;
    return true;
  }

  #columns() {
    return this.following ? this.live : this.explored;
  }

  // The smallest live step that holds the history with room to spare, and
  // the default span once the history is longer.
  #liveSpan() {
    const kept = this.live.length > 1 ? this.live[this.live.length - 1].time_ms - this.live[0].time_ms : 0;
    return LIVE_SPANS_MS.find((span) => span >= kept * 1.1) ?? DEFAULT_SPAN_MS;
  }

  #rightMs() {
    if (this.endMs !== null) return this.endMs;
    const last = this.live[this.live.length - 1];
    return last ? last.time_ms : Date.now();
  }

  #xOf(timeMs) {
    return Math.round(this.width - ((this.#rightMs() - timeMs) / this.spanMs) * this.width);
  }

  #timeAt(x) {
    return this.#rightMs() - ((this.width - x) / this.width) * this.spanMs;
  }

  #rowPx() {
    return Math.max(2, Math.round(ROW_CSS_PX * this.ratio));
  }

  #step() {
    return this.tickKeys || 100;
  }

  #yOf(key) {
    const rows = (key - this.#centre()) / this.#step();
    return Math.round(this.height / 2 - rows * this.#rowPx());
  }

  #keyAt(y) {
    const rows = Math.round((this.height / 2 - y) / this.#rowPx());
    return this.#centre() + rows * this.#step();
  }

  #centre() {
    if (this.centerKey !== null) return this.centerKey;
    const columns = this.#columns();
    for (let i = columns.length - 1; i >= 0; i--) {
      const { best_bid: bid, best_ask: ask } = columns[i];
      if (bid === null && ask === null) continue;
      const mid = bid !== null && ask !== null ? (priceKey(bid) + priceKey(ask)) / 2 : priceKey(bid ?? ask);
      return Math.round(mid / this.#step()) * this.#step();
    }
    return 0;
  }

  // The book's price step: the greatest common divisor of its price keys.
  #learnGrid(columns) {
    const gcd = (a, b) => (b ? gcd(b, a % b) : a);
    let step = this.tickKeys;
    for (const column of columns) {
      for (const [price] of column.bids) step = gcd(step, Math.abs(priceKey(price)));
      for (const [price] of column.asks) step = gcd(step, Math.abs(priceKey(price)));
    }
    this.tickKeys = step;
  }

  // A live chart keeps the best prices near the middle: once they drift to
  // an edge, it is centred again.
  #needsRecentre(column) {
    const best = column.best_bid ?? column.best_ask;
    if (this.centerKey !== null || best === null) return false;
    const y = this.#yOf(priceKey(best));
    return y < this.height * 0.15 || y > this.height * 0.85;
  }

  // ------------------------------------------------------------ painting

  // Everything in view, painted whole: cells into one ImageData, then lines
  // and trades on top.
  #redraw() {
    if (!this.visible) return;
    this.#resize();
    const inView = this.#columnsFrom(this.#timeAt(0));
    this.largest = 1;
    for (const column of inView) this.largest = Math.max(this.largest, largestOf(column));
    const image = this.ctx.createImageData(this.width, this.height);
    const pixels = new Uint32Array(image.data.buffer);
    pixels.fill(BACKGROUND);
    for (let i = 0; i < inView.length; i++) {
      const x0 = Math.max(0, this.#xOf(inView[i].time_ms));
      const next = inView[i + 1];
      const x1 = Math.min(this.width, next ? this.#xOf(next.time_ms) : this.width);
      if (x1 > x0) this.#paintCells(pixels, inView[i], x0, x1);
    }
    this.ctx.putImageData(image, 0, 0);
    this.#paintMarks(inView, 0);
    this.#paintOverlay();
  }

  // The column standing at the left edge, and everything after it.
  #columnsFrom(leftMs) {
    const columns = this.#columns();
    let first = columns.length - 1;
    while (first > 0 && columns[first].time_ms > leftMs) first--;
    return columns.slice(Math.max(0, first));
  }

  // The cells of `column` from x0 to x1 of a buffer `stride` pixels wide.
  // Zoomed out, a column is a pixel or two wide and a redraw paints hundreds
  // of thousands of cells: the loop stays free of calls where it can.
  #paintCells(pixels, column, x0, x1, stride = this.width) {
    const row = this.#rowPx();
    const height = this.height;
    const centre = this.#centre();
    const step = this.#step();
    const middle = height / 2;
    const logLargest = Math.log1p(this.largest);
    const width = x1 - x0;
    const paintSide = (levels, table) => {
      for (const [price, size] of levels) {
        const y = Math.round(middle - ((Math.round(price * PRICE_SCALE) - centre) / step) * row);
        const top = Math.max(0, y - (row >> 1));
        const bottom = Math.min(height, top + row - 1); // one pixel apart
        if (bottom <= top) continue;
        const colour = table[rampIndex(size, logLargest)];
        if (width === 1) {
          for (let at = top * stride + x0, last = bottom * stride; at < last; at += stride) pixels[at] = colour;
        } else {
          for (let y = top; y < bottom; y++) pixels.fill(colour, y * stride + x0, y * stride + x1);
        }
      }
    };
    paintSide(column.bids, BID_RAMP);
    paintSide(column.asks, ASK_RAMP);
  }

  // The lines between consecutive columns, and the trades of the columns
  // from `tradesFrom` on. Each line and each class of trade is one path,
  // stroked or filled once: a repaint of hundreds of columns costs a few
  // calls into the canvas, not thousands.
  #paintMarks(columns, tradesFrom) {
    const ctx = this.ctx;
    const series = (value, colour, dash) => {
      ctx.beginPath();
      for (let i = 1; i < columns.length; i++) {
        const a = value(columns[i - 1]);
        const b = value(columns[i]);
        if (a == null || b == null) continue;
        const x = this.#xOf(columns[i].time_ms);
        const y = this.#yOf(priceKey(a));
        ctx.moveTo(this.#xOf(columns[i - 1].time_ms), y);
        ctx.lineTo(x, y);
        ctx.lineTo(x, this.#yOf(priceKey(b)));
      }
      ctx.strokeStyle = colour;
      ctx.setLineDash(dash);
      ctx.lineWidth = this.ratio;
      ctx.stroke();
    };
    series((c) => c.best_bid, '#2ee07a', []);
    series((c) => c.best_ask, '#ff6b6b', []);
    series((c) => (c.vwap > 0 ? c.vwap : null), '#d6a8ff', [4, 3]);
    series((c) => c.luld?.limit_up, '#ffd24a', [2, 2]);
    series((c) => c.luld?.limit_down, '#ffd24a', [2, 2]);
    ctx.setLineDash([]);
    for (const [tradeClass, colour] of Object.entries(TRADE_COLOURS)) {
      ctx.beginPath();
      for (let i = tradesFrom; i < columns.length; i++) {
        for (const trade of columns[i].trades) {
          if ((trade.class in TRADE_COLOURS ? trade.class : 'flat') !== tradeClass) continue;
          const x = this.#xOf(trade.time_ms);
          const y = this.#yOf(priceKey(trade.price));
          const radius = tradeRadius(trade.size) * this.ratio;
          ctx.moveTo(x + radius, y);
          ctx.arc(x, y, radius, 0, 2 * Math.PI);
        }
      }
      ctx.fillStyle = colour;
      ctx.fill();
    }
  }

  // Following the live edge: what is drawn moves left by the new column's
  // width, and only the strip it uncovers is painted: the book of the column
  // before, which stood until now, and the marks of the last two columns.
  #shiftAndPaint(before, column) {
    const dx = Math.round(((column.time_ms - before.time_ms) / this.spanMs) * this.width);
    if (dx >= this.width) {
      this.#redraw();
      return;
    }
    if (dx > 0) {
      this.ctx.drawImage(this.canvas, -dx, 0);
      const image = this.ctx.createImageData(dx, this.height);
      const pixels = new Uint32Array(image.data.buffer);
      pixels.fill(BACKGROUND);
      this.#paintCells(pixels, before, 0, dx, dx);
      this.ctx.putImageData(image, this.width - dx, 0);
    }
    // The last two columns' lines and trades: the strip painted over them.
    const n = this.live.length;
    this.#paintMarks(this.live.slice(Math.max(0, n - 3)), n >= 3 ? 1 : 0);
    this.#paintOverlay();
  }

  // The axes (prices at the left, away from the live edge; times at the
  // bottom), each label on a round step, and the cross-hair.
  #paintOverlay() {
    const ctx = this.overlayCtx;
    ctx.clearRect(0, 0, this.width, this.height);
    const font = Math.round(AXIS_FONT_CSS_PX * this.ratio);
    ctx.font = `${font}px monospace`;
    ctx.fillStyle = 'rgba(236,236,236,0.85)';
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'left';
    const rowsApart = Math.ceil((font * 3) / this.#rowPx());
    const step = this.#step() * (ROUND_STEPS.find((n) => n >= rowsApart) ?? rowsApart);
    const top = this.#keyAt(0);
    for (let key = Math.ceil(this.#keyAt(this.height) / step) * step; key <= top; key += step)
      ctx.fillText(fmtPrice(key / PRICE_SCALE), 2, this.#yOf(key));
    ctx.textBaseline = 'bottom';
    ctx.textAlign = 'center';
    const labelWidth = ctx.measureText('00:00:00').width;
    const labelMs = (this.spanMs * labelWidth * 2) / this.width;
    const niceMs = (ROUND_STEPS.find((n) => n * 1000 >= labelMs) ?? 3600) * 1000;
    const right = this.#rightMs();
    for (let t = Math.ceil((right - this.spanMs) / niceMs) * niceMs; t <= right; t += niceMs) {
      const x = this.#xOf(t);
      if (x - labelWidth / 2 >= 0 && x + labelWidth / 2 <= this.width) ctx.fillText(clockText(t), x, this.height - 1);
    }
    if (this.hoverAt) this.#paintCrossHair(this.hoverAt.x, this.hoverAt.y);
  }

  #paintCrossHair(x, y) {
    const ctx = this.overlayCtx;
    ctx.strokeStyle = 'rgba(236,236,236,0.6)';
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(Math.round(x) + 0.5, 0);
    ctx.lineTo(Math.round(x) + 0.5, this.height);
    ctx.moveTo(0, Math.round(y) + 0.5);
    ctx.lineTo(this.width, Math.round(y) + 0.5);
    ctx.stroke();
  }

  // ------------------------------------------------------------ pointer

  #listen() {
    const c = this.overlay;
    c.addEventListener(
      'wheel',
      (e) => {
        e.preventDefault();
        const anchor = this.#timeAt(e.offsetX * this.ratio);
        const factor = e.deltaY > 0 ? 1.25 : 0.8;
        const span = Math.min(MAX_SPAN_MS, Math.max(MIN_SPAN_MS, this.spanMs * factor));
        this.#explore(anchor + ((this.#rightMs() - anchor) * span) / this.spanMs, span);
      },
      { passive: false },
    );
    c.addEventListener('pointerdown', (e) => {
      this.drag = { x: e.offsetX, y: e.offsetY, right: this.#rightMs(), centre: this.#centre() };
      c.setPointerCapture(e.pointerId);
    });
    c.addEventListener('pointermove', (e) => {
      if (this.drag) {
        const dt = ((e.offsetX - this.drag.x) * this.ratio * this.spanMs) / this.width;
        const rows = Math.round(((e.offsetY - this.drag.y) * this.ratio) / this.#rowPx());
        this.centerKey = this.drag.centre + rows * this.#step();
        this.#explore(this.drag.right - dt, this.spanMs, false);
      }
      this.#hover(e.offsetX * this.ratio, e.offsetY * this.ratio, e.offsetX, e.offsetY);
    });
    c.addEventListener('pointerup', (e) => {
      if (this.drag && (e.offsetX !== this.drag.x || e.offsetY !== this.drag.y))
        this.#explore(this.#rightMs(), this.spanMs);
      this.drag = null;
      c.releasePointerCapture(e.pointerId);
    });
    c.addEventListener('pointerleave', () => this.#clearHover());
  }

  // Leaves the live edge for a view of [right - span, right]; `fetch` asks
  // the core for the range at one column a pixel (not while dragging, which
  // repaints what is in hand at once).
  #explore(rightMs, spanMs, fetch = true) {
    if (this.following) {
      this.following = false;
      this.autoSpan = false;
      this.explored = this.live.slice();
      this.onFollowChange(false);
    }
    this.centerKey = this.#centre();
    this.endMs = rightMs;
    this.spanMs = spanMs;
    if (!fetch || !this.fetchRange) {
      this.#redraw();
      return Promise.resolve();
    }
    // The core answers within milliseconds: the view is painted once, with
    // its answer.
    const request = { from: Math.floor(rightMs - spanMs), to: Math.ceil(rightMs), columns: this.width };
    this.pending = request;
    return this.fetchRange(request.from, request.to, request.columns).then(
      (columns) => {
        if (this.pending !== request || this.following) return;
        this.pending = null;
        this.explored = columns;
        this.#learnGrid(columns);
        this.#redraw();
      },
      // Without an answer, what is in hand is shown.
      () => {
        if (this.pending === request && !this.following) this.#redraw();
      },
    );
  }

  #hover(x, y, cssX, cssY) {
    this.hoverAt = { x, y };
    this.#paintOverlay();
    const time = this.#timeAt(x);
    const key = this.#keyAt(y);
    const columns = this.#columns();
    const at = this.#indexAt(time);
    const column = columns[at];
    const sizeAt = (levels) => levels?.find(([price]) => priceKey(price) === key)?.[1] ?? 0;
    // A column's trades came while the book of the column before stood: they
    // are drawn, and counted, in that column's cells.
    const trades = (columns[at + 1]?.trades ?? []).filter((t) => priceKey(t.price) === key);
    this.tooltip.textContent = [
      clockText(time),
      fmtPrice(key / PRICE_SCALE),
      `bid ${sizeAt(column?.bids)}`,
      `ask ${sizeAt(column?.asks)}`,
      trades.length ? `trades ${trades.map((t) => `${t.size}${CLASS_MARKS[t.class] ?? ''}`).join(' ')}` : '',
    ]
      .filter(Boolean)
      .join('  ');
    this.tooltip.hidden = false;
    // Beside the pointer, on whichever side the pane has room for it.
    const paneWidth = this.width / this.ratio;
    const paneHeight = this.height / this.ratio;
    const { offsetWidth: tipWidth, offsetHeight: tipHeight } = this.tooltip;
    const left = cssX + 12 + tipWidth <= paneWidth ? cssX + 12 : Math.max(0, cssX - 12 - tipWidth);
    const top = cssY + 12 + tipHeight <= paneHeight ? cssY + 12 : Math.max(0, cssY - 12 - tipHeight);
    this.tooltip.style.left = `${left}px`;
    this.tooltip.style.top = `${top}px`;
  }

  #clearHover() {
    this.hoverAt = null;
    this.tooltip.hidden = true;
    if (this.visible) this.#paintOverlay();
  }

  // The index of the column that stood at a time (the last one at or before
  // it), -1 before the first.
  #indexAt(timeMs) {
    const columns = this.#columns();
    let lo = 0;
    let hi = columns.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (columns[mid].time_ms <= timeMs) lo = mid + 1;
      else hi = mid;
    }
    return lo - 1;
  }
}
