// What the page shows of each feed's state: the amber dots, the book marked
// with the age of its data and the footer's age of the last message.
import { setClass, setText } from './dom.js';
import { isNumber, secondsText, text } from './formats.js';

// A feed whose last message is older than this shows its age.
const QUIET_AFTER_MS = 1000;

const isFeedState = (state) => ['connecting', 'live', 'reconnecting', 'closed'].includes(state);

function l2NoticeText(l2, now) {
  const parts = [l2.last_message_ms == null ? 'no data yet' : `no data for ${secondsText(now - l2.last_message_ms)}`];
  if (l2.state === 'reconnecting' && isNumber(l2.next_attempt_ms)) {
    parts.push(l2.next_attempt_ms > now ? `retry in ${secondsText(l2.next_attempt_ms - now + 999)}` : 'retrying');
  } else if (l2.state === 'connecting') {
    parts.push('connecting…');
  }
  if (l2.error) parts.push(text(l2.error));
  return `Not live: ${parts.join(' · ')}`;
}

// `isConnected` says whether the core reports a connected symbol, and
// `luldWanted` whether the LULD box is checked; both are the toolbar's.
export function createFeedStatus({ statusDot, luldDot, bookSide, notice, age }, { isConnected, luldWanted }) {
  // What the core last said of each feed ({state, last_message_ms,
  // next_attempt_ms, error}), or null while it has said nothing: a core that does
  // not report its feeds leaves the page as the connection status alone has it.
  const feeds = { l2: null, luld: null };
  // Feed events that arrive while get_state is on its way are newer than its
  // snapshot and win over it.
  const heardOf = new Set();
  // The L2 feed was lost (reconnecting) since it was last live: the book stays
  // marked through the attempts that follow until data flows again. A feed
  // closed on purpose (a disconnect, a connect replacing it) is not lost.
  let l2Lost = false;
  let luldConnected = false;
  let clock = null;

  function show() {
    const connected = isConnected();
    const now = Date.now();
    const l2 = feeds.l2;
    const l2Live = l2 === null || l2.state === 'live';
    setClass(statusDot, connected ? (l2Live ? 'connected' : 'connected stale') : 'disconnected');
    statusDot.title = connected && l2 !== null ? `L2 feed ${l2.state}${l2.error ? `: ${text(l2.error)}` : ''}` : '';

    const marked = connected && l2 !== null && !l2Live && l2Lost;
    bookSide.classList.toggle('stale', marked);
    if (marked) setText(notice, l2NoticeText(l2, now));
    notice.classList.toggle('hidden', !marked);

    const quietFor = connected && l2 !== null && l2.last_message_ms != null ? now - l2.last_message_ms : null;
    setText(age, quietFor !== null && quietFor > QUIET_AFTER_MS ? `last message ${secondsText(quietFor)} ago` : '');
    setClass(age, connected && !l2Live ? 'stale' : '');

    const luld = feeds.luld;
    const luldWaiting = luldWanted() && connected && luld !== null && luld.state !== 'live';
    setClass(luldDot, `luld-dot ${luldConnected ? 'connected' : 'disconnected'}${luldWaiting ? ' stale' : ''}`);

    // Ages move on while nothing arrives: the texts are refreshed every second
    // for as long as they can change.
    const ticking = connected && l2 !== null;
    if (ticking && clock === null) clock = setInterval(show, 1000);
    else if (!ticking && clock !== null) {
      clearInterval(clock);
      clock = null;
    }
  }

  function take(feed, status) {
    if ((feed !== 'l2' && feed !== 'luld') || !status || !isFeedState(status.state)) return;
    feeds[feed] = {
      state: status.state,
      last_message_ms: isNumber(status.last_message_ms) ? status.last_message_ms : null,
      next_attempt_ms: isNumber(status.next_attempt_ms) ? status.next_attempt_ms : null,
      error: status.error == null ? null : text(status.error),
    };
    if (feed === 'l2') {
      if (status.state === 'live') l2Lost = false;
      else if (status.state === 'reconnecting') l2Lost = true;
    } else if (status.state === 'live') {
      luldConnected = true;
    }
  }

  return {
    show,
    // A `feed-status` event.
    onEvent(payload) {
      heardOf.add(payload.feed);
      take(payload.feed, payload);
      show();
    },
    // The `feeds` of get_state's answer, for the feeds no event has told of yet.
    takeSnapshot(known) {
      for (const feed of ['l2', 'luld']) {
        if (!heardOf.has(feed) && known[feed]) take(feed, known[feed]);
      }
    },
    // A `luld-connection-status` event.
    setLuldConnected(connected) {
      luldConnected = connected;
      show();
    },
    // A connect starts a new feed, not lost until it is.
    forgetLoss() {
      l2Lost = false;
    },
  };
}
