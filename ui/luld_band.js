// The LULD band bar below the top of book: hidden until a band arrives.
import { setText } from './dom.js';
import { fmtPrice } from './formats.js';

export function createLuldBand({ bar, up, down }) {
  return {
    show(payload) {
      setText(up, fmtPrice(payload.limit_up));
      setText(down, fmtPrice(payload.limit_down));
      bar.style.display = 'flex';
    },
    hide() {
      bar.style.display = 'none';
      setText(up, '--');
      setText(down, '--');
    },
  };
}
