// The book ladder: bids and asks side by side, one sub-row per exchange pair.
import { setText } from './dom.js';
import { fmtPrice, text } from './formats.js';

const NUM_PRICE_COLORS = 6;
const SEPARATOR = '│';
const LADDER_CELL_CLASSES = ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'];
const EMPTY_ROW = ['', '', '', SEPARATOR, '', '', ''];
const SIZE_CELLS = [0, 6];
const EXCHANGE_CELLS = [1, 5];
const PRICE_CELLS = [2, 4];
// A row's key is level * MAX_SUB_ROWS + pair; keys grow down the ladder while a
// level has fewer pairs than this (there are about twenty exchanges). Were
// they not to, rows would only be reused less.
const MAX_SUB_ROWS = 1000;

// Column widths in characters: at least what a usual book needs, widened at
// once when a longer text arrives so that nothing is ever cut, up to a bound
// past which a text is no market figure (it is cut then). Narrowed again only
// by a connect, so the columns do not jump while one symbol is shown.
const LADDER_COLUMNS = {
  size: { property: '--ladder-size-ch', least: 5, most: 12 },
  exch: { property: '--ladder-exch-ch', least: 4, most: 8 },
  price: { property: '--ladder-price-ch', least: 6, most: 12 },
};

const NO_PAIRS = [];
const exchangeName = (name) => (name ? String(name) : 'L1');
const pairsOf = (level) => (level && Array.isArray(level.exchanges) ? level.exchanges : NO_PAIRS);

// The cells a level's size marks as large: its price (for the level's total)
// and its sizes (for each exchange's part).
const MARKED_CELLS = [0, 2, 4, 6];

// `bookSide` carries the column widths that the header above shares;
// `container` scrolls `body`, the ladder's rows. `largeSize(bids, asks)`
// gives the least size marked as large among the levels shown, or null.
export function createLadder({ bookSide, container, body }, { largeSize = () => null } = {}) {
  // The ladder's rows are kept and rewritten in place, each keyed by its place
  // in the book: level i's j-th exchange pair. A level that gains or loses a
  // pair inserts or removes that one row, and the rows below keep their texts,
  // where rows kept by position would all be rewritten one row down (most of
  // an update's writes on a live book). Each row keeps the values its seven
  // cells show, and an update writes only what changed. Rows no longer needed
  // leave the table but stay here for the next update that needs them. All of
  // it happens in one task, so no frame ever shows a half-written ladder.
  let shown = [];
  const spare = [];
  const widths = { size: 0, exch: 0, price: 0 };

  function newRow() {
    const tr = document.createElement('tr');
    LADDER_CELL_CLASSES.forEach((cellClass, cell) => {
      const td = document.createElement('td');
      if (cellClass) td.className = cellClass;
      // An empty cell keeps its Text node too, for setText to swap.
      td.appendChild(document.createTextNode(EMPTY_ROW[cell]));
      tr.appendChild(td);
    });
    return {
      key: -1,
      row: tr,
      values: [...EMPTY_ROW],
      colorClass: '',
      large: [false, false, false, false, false, false, false],
    };
  }

  function writeCell(entry, cell, value) {
    if (entry.values[cell] !== value) {
      entry.values[cell] = value;
      setText(entry.row.cells[cell], value);
    }
  }

  function markCell(entry, cell, large) {
    if (entry.large[cell] !== large) {
      entry.large[cell] = large;
      entry.row.cells[cell].classList.toggle('large', large);
    }
  }

  function fitColumns(wanted) {
    for (const name of ['size', 'exch', 'price']) {
      const column = LADDER_COLUMNS[name];
      const chars = Math.min(column.most, Math.max(column.least, wanted[name]));
      if (chars > widths[name]) {
        widths[name] = chars;
        bookSide.style.setProperty(column.property, String(chars));
      }
    }
  }

  function resetColumns() {
    for (const name of ['size', 'exch', 'price']) widths[name] = 0;
    fitColumns({ size: 0, exch: 0, price: 0 });
  }

  // Bids and asks are paired by position, not by price; each position gets one
  // sub-row per exchange pair of its longer side.
  function render(bids, asks) {
    const threshold = largeSize(bids, asks);
    const isLarge = (size) => threshold !== null && Number.isFinite(size) && size >= threshold;
    const levelCount = Math.max(bids.length, asks.length);
    const wanted = { size: 0, exch: 0, price: 0 };
    const widen = (name, value) => {
      if (value.length > wanted[name]) wanted[name] = value.length;
    };
    const next = [];
    let old = 0;
    const retireBefore = (key) => {
      for (; old < shown.length && shown[old].key < key; old++) {
        shown[old].row.remove();
        spare.push(shown[old]);
      }
    };
    for (let i = 0; i < levelCount; i++) {
      const bid = bids[i];
      const ask = asks[i];
      const bidPairs = pairsOf(bid);
      const askPairs = pairsOf(ask);
      const subRowCount = Math.max(bidPairs.length, askPairs.length, 1);
      const colorClass = `price-color-${i % NUM_PRICE_COLORS}`;
      for (let j = 0; j < subRowCount; j++) {
        const key = i * MAX_SUB_ROWS + j;
        retireBefore(key);
        let entry;
        if (old < shown.length && shown[old].key === key) {
          entry = shown[old++];
        } else {
          entry = spare.pop() || newRow();
          entry.key = key;
          body.insertBefore(entry.row, old < shown.length ? shown[old].row : null);
        }
        next.push(entry);
        if (entry.colorClass !== colorClass) {
          entry.colorClass = colorClass;
          entry.row.className = colorClass;
        }
        const bidPair = j < bidPairs.length ? bidPairs[j] : null;
        const askPair = j < askPairs.length ? askPairs[j] : null;
        const values = [
          bidPair ? text(bidPair[1]) : '',
          bidPair ? exchangeName(bidPair[0]) : '',
          j === 0 && bid ? fmtPrice(bid.price) : '',
          SEPARATOR,
          j === 0 && ask ? fmtPrice(ask.price) : '',
          askPair ? exchangeName(askPair[0]) : '',
          askPair ? text(askPair[1]) : '',
        ];
        for (let cell = 0; cell < 7; cell++) writeCell(entry, cell, values[cell]);
        const marks = [
          Boolean(bidPair) && isLarge(bidPair[1]),
          false,
          j === 0 && Boolean(bid) && isLarge(bid.total_size),
          false,
          j === 0 && Boolean(ask) && isLarge(ask.total_size),
          false,
          Boolean(askPair) && isLarge(askPair[1]),
        ];
        for (const cell of MARKED_CELLS) markCell(entry, cell, marks[cell]);
        for (const cell of SIZE_CELLS) widen('size', values[cell]);
        for (const cell of EXCHANGE_CELLS) widen('exch', values[cell]);
        for (const cell of PRICE_CELLS) widen('price', values[cell]);
      }
    }
    retireBefore(Infinity);
    shown = next;
    fitColumns(wanted);
  }

  // The header above the ladder leaves free the width of the ladder's scroll
  // bar, whatever the web view makes it (overlay scroll bars take none), so that
  // both tables share their columns exactly.
  function followGutter() {
    const measure = () => {
      const gutter = container.offsetWidth - container.clientWidth;
      bookSide.style.setProperty('--ladder-gutter', `${gutter}px`);
    };
    new ResizeObserver(measure).observe(container);
    measure();
  }

  // The levels of the latest depth update, so that a change of the display
  // depth redraws at once, before the core sends levels cut to it.
  let lastBids = [];
  let lastAsks = [];

  // Draws every level the update carries.
  function show(payload) {
    lastBids = Array.isArray(payload.bids) ? payload.bids : [];
    lastAsks = Array.isArray(payload.asks) ? payload.asks : [];
    render(lastBids, lastAsks);
  }

  function showDepth(depth) {
    render(lastBids.slice(0, depth), lastAsks.slice(0, depth));
  }

  resetColumns();
  followGutter();
  return { render, show, showDepth, resetColumns };
}
