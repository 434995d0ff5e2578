// The top-of-book line above the ladder and the footer's spread and update
// count, from each depth update.
import { setText } from './dom.js';
import { fmtPrice, formatFixed, text } from './formats.js';

export function createTopOfBook({ bid, spread, ask, spreadDisplay, updateCount }) {
  return {
    show(payload) {
      const { best_bid: bestBid, best_ask: bestAsk, spread: value } = payload;
      setText(bid, bestBid == null ? '--' : fmtPrice(bestBid));
      setText(spread, value == null ? '--' : formatFixed(value, 4));
      setText(ask, bestAsk == null ? '--' : fmtPrice(bestAsk));
      setText(updateCount, `Updates: ${text(payload.update_count)}`);
      setText(spreadDisplay, value == null ? 'Spread: --' : `Spread: $${fmtPrice(value)}`);
    },
  };
}
