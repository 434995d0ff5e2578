// Time and sales: the newest trade on top, at most MAX_TAS_ROWS rows.
import { setClass, setText } from './dom.js';
import { fmtPrice, text } from './formats.js';

const MAX_TAS_ROWS = 200;
// Scrolled further than this from the top, time and sales holds its rows still.
const TAS_HOLD_AFTER_PX = 2;
// Time and sales folds away in a window this narrow (the style sheet's rule);
// folded, it gets no rows until it shows again.
const FOLDED_QUERY = '(max-width: 659px)';

// `scroll` scrolls `body`, the rows; `newTrades` is the button that says how
// many trades wait while the list is held. `shows(size)` says whether a print
// of that size is listed (the tape's filter; volume and VWAP count it all the
// same) and `marksLarge(size)` whether it is marked large.
export function createTimeAndSales(
  { scroll, body, newTrades },
  { shows = () => true, marksLarge = () => false } = {},
) {
  const folded = window.matchMedia(FOLDED_QUERY);
  let lastTradePrice = null;
  // The last trades, listed or not, so that a change of the filter lists them
  // again as it now says.
  let recent = [];

  // At most MAX_TAS_ROWS rows: a new trade reuses the bottom row once the list
  // is full, moved to the top with its four texts rewritten.
  function tradeRow() {
    if (body.rows.length >= MAX_TAS_ROWS) return body.lastElementChild;
    const row = document.createElement('tr');
    for (let i = 0; i < 4; i++) row.appendChild(document.createElement('td')).appendChild(document.createTextNode(''));
    return row;
  }

  function showTrade(trade) {
    const row = tradeRow();
    setClass(row, marksLarge(trade.sizeValue) ? `${trade.direction} tas-large` : trade.direction);
    const cells = row.cells;
    setText(cells[0], trade.time);
    setClass(cells[1], trade.direction);
    setText(cells[1], trade.price);
    setClass(cells[2], trade.direction);
    setText(cells[2], trade.size);
    setText(cells[3], trade.exchange);
    if (body.firstChild !== row) body.insertBefore(row, body.firstChild);
    while (body.rows.length > MAX_TAS_ROWS) body.lastElementChild.remove();
  }

  // While the user reads further down the list, new trades wait here instead of
  // pushing the rows under the eye; a button tells how many and brings the list
  // back to the top, where they are shown.
  let held = false;
  let waiting = [];
  let waitingCount = 0;

  function showWaitingCount() {
    if (waitingCount === 0) {
      newTrades.classList.add('hidden');
      return;
    }
    setText(newTrades, `↑ ${waitingCount} new ${waitingCount === 1 ? 'trade' : 'trades'}`);
    newTrades.classList.remove('hidden');
  }

  function release() {
    held = false;
    const released = waiting;
    waiting = [];
    waitingCount = 0;
    for (const trade of released) showTrade(trade);
    showWaitingCount();
  }

  function onScrolled() {
    const away = scroll.scrollTop > TAS_HOLD_AFTER_PX;
    if (away && !held) held = true;
    else if (!away && held) release();
  }

  function onFolded() {
    if (!folded.matches && !held) release();
  }

  function backToNewest() {
    scroll.scrollTop = 0;
    release();
  }

  function add(trade) {
    const price = trade.price;
    let direction = 'tas-flat';
    if (lastTradePrice !== null && price > lastTradePrice) direction = 'tas-up';
    else if (lastTradePrice !== null && price < lastTradePrice) direction = 'tas-down';
    lastTradePrice = price;

    const shown = {
      direction,
      time: text(trade.time),
      price: fmtPrice(price),
      size: text(trade.size),
      sizeValue: Number(trade.size),
      exchange: text(trade.exchange),
    };
    recent.push(shown);
    if (recent.length > MAX_TAS_ROWS) recent.shift();
    if (!shows(shown.sizeValue)) return;
    if (!held && !folded.matches) {
      showTrade(shown);
      return;
    }
    waiting.push(shown);
    if (waiting.length > MAX_TAS_ROWS) waiting.shift();
    waitingCount++;
    showWaitingCount();
  }

  // Lists the last trades again, as the filter and the large size now say;
  // the list goes back to its top.
  function relist() {
    const listed = recent.filter((trade) => shows(trade.sizeValue));
    waiting = [];
    waitingCount = 0;
    held = false;
    showWaitingCount();
    body.replaceChildren();
    scroll.scrollTop = 0;
    // Folded away, they wait to be shown when it unfolds.
    if (folded.matches) waiting = listed;
    else for (const trade of listed) showTrade(trade);
  }

  // Empties the list and forgets the last price: the next trade is flat.
  function clear() {
    lastTradePrice = null;
    recent = [];
    waiting = [];
    waitingCount = 0;
    held = false;
    showWaitingCount();
    body.replaceChildren();
  }

  scroll.addEventListener('scroll', onScrolled, { passive: true });
  folded.addEventListener('change', onFolded);
  newTrades.addEventListener('click', backToNewest);
  return { add, clear, relist };
}
