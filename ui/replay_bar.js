// The replay bar: play, pause, step, speed and position of a recording that the
// core plays in place of a relay's feed. It shows only while the core replays;
// what it shows comes from the core's `replay-status`, what the user does goes
// back as the replay commands.
import { invoke } from './bridge.js';
import { setClass, setText } from './dom.js';
import { errorText, isNumber, text } from './formats.js';

// The speeds offered, slowest first; 0 plays as fast as the core can, so it is
// the fastest of all.
const SPEEDS = [0.1, 0.25, 0.5, 1, 2, 5, 10, 100, 1000, 0];
const SEEK_STEP_MS = 5000;
const LONG_SEEK_STEP_MS = 60000;

const rankOf = (speed) => (speed === 0 ? Infinity : speed);
const speedText = (speed) => (speed === 0 ? 'max' : `${speed}x`);
const pad = (n) => String(n).padStart(2, '0');

// Recording times read in UTC, the zone of the recording's date beside them.
function clockText(ms) {
  const t = new Date(ms);
  const tenths = Math.floor(t.getUTCMilliseconds() / 100);
  return `${pad(t.getUTCHours())}:${pad(t.getUTCMinutes())}:${pad(t.getUTCSeconds())}.${tenths}`;
}

function dateText(ms) {
  const t = new Date(ms);
  return `${t.getUTCFullYear()}-${pad(t.getUTCMonth() + 1)}-${pad(t.getUTCDate())}`;
}

// A status as the bar uses it: a malformed payload cannot put the slider or the
// clock out of range.
function readStatus(payload) {
  const count = (value) => (isNumber(value) && value > 0 ? Math.floor(value) : 0);
  const duration = count(payload.duration_ms);
  return {
    file: text(payload.file),
    symbol: text(payload.symbol),
    startMs: count(payload.start_ms),
    durationMs: duration,
    positionMs: Math.min(count(payload.position_ms), duration),
    playing: payload.playing === true,
    speed: isNumber(payload.speed) && payload.speed >= 0 ? payload.speed : 1,
    ended: payload.ended === true,
    damage: text(payload.damage),
  };
}

// Keys the focused element uses itself keep their meaning there: a field takes
// every key typed, a check box Space, a list and another slider their arrows.
function keepsKey(element, key, ownSlider) {
  if (!element || element === ownSlider) return false;
  if (element.isContentEditable || element.tagName === 'TEXTAREA') return true;
  if (element.tagName === 'SELECT') return key === ' ' || key.startsWith('Arrow') || key === 'Home';
  if (element.tagName !== 'INPUT') return false;
  if (element.type === 'checkbox') return key === ' ';
  if (element.type === 'range') return key.startsWith('Arrow') || key === 'Home';
  return true;
}

// `onStatus(status)` follows every status (the toolbar shows the recording's
// symbol); `onReset()` follows a jump of the book, after which the core sends
// time and sales anew.
export function createReplayBar(
  { bar, play, step, speed, position, end, slider, note, info },
  { onStatus, onReset },
) {
  let status = null;
  let heardEvent = false;
  let error = '';
  // The pointer holds the slider's thumb, or it was moved and not yet let go
  // (`input` without `change`): statuses then leave the thumb where it is.
  let held = false;
  let previewing = false;
  // The seek on its way and whether the book's jump has been reported since.
  let seek = null;

  const offSpeed = document.createElement('option');
  offSpeed.hidden = true;
  speed.append(offSpeed, ...SPEEDS.map((s) => new Option(speedText(s), String(s))));

  function shownPosition() {
    if (held || previewing) return Number(slider.value);
    return seek !== null ? seek.target : status.positionMs;
  }

  function renderPosition() {
    const at = shownPosition();
    if (!held && !previewing) slider.value = String(at);
    const clock = clockText(status.startMs + at);
    setText(position, clock);
    slider.setAttribute('aria-valuetext', clock);
  }

  function render() {
    bar.hidden = false;
    const label = status.playing ? 'Pause' : 'Play';
    setText(play, status.playing ? '❚❚' : '▶');
    play.setAttribute('aria-label', label);
    play.title = `${label} (Space)`;

    if (SPEEDS.includes(status.speed)) {
      speed.value = String(status.speed);
    } else {
      offSpeed.value = String(status.speed);
      offSpeed.textContent = speedText(status.speed);
      speed.value = offSpeed.value;
    }

    slider.max = String(status.durationMs);
    renderPosition();
    setText(end, clockText(status.startMs + status.durationMs));

    const infoText = [status.symbol, dateText(status.startMs), status.file].filter(Boolean).join(' · ');
    setText(info, infoText);
    info.title = `${infoText} (times in UTC)`;
    const noteText = error || [status.ended ? 'ended' : '', status.damage ? `damaged: ${status.damage}` : ''].filter(Boolean).join(' · ');
    setText(note, noteText);
    note.title = noteText;
    setClass(note, error || status.damage ? 'alert' : '');
  }

  function take(payload, { isEvent }) {
    if (!payload || typeof payload !== 'object') return;
    const reset = isEvent && payload.reset === true;
    status = readStatus(payload);
    error = '';
    if (reset && seek !== null) seek.jumped = true;
    onStatus(status);
    if (reset) onReset();
    render();
  }

  async function send(command, args) {
    try {
      await invoke(command, args);
      return true;
    } catch (e) {
      error = `Error: ${errorText(e)}`;
      render();
      return false;
    }
  }

  function togglePlay() {
    const wasPlaying = status.playing;
    status.playing = !wasPlaying;
    render();
    send(wasPlaying ? 'replay_pause' : 'replay_play');
  }

  function stepOnce() {
    status.playing = false;
    render();
    send('replay_step');
  }

  function setSpeed(value) {
    status.speed = value;
    render();
    send('replay_set_speed', { speed: value });
  }

  function changeSpeed(direction) {
    const current = rankOf(status.speed);
    const next =
      direction > 0 ? SPEEDS.find((s) => rankOf(s) > current) : SPEEDS.findLast((s) => rankOf(s) < current);
    if (next !== undefined) setSpeed(next);
  }

  async function seekTo(positionMs) {
    const mine = { target: Math.min(status.durationMs, Math.max(0, Math.round(positionMs))), jumped: false };
    seek = mine;
    renderPosition();
    const done = await send('replay_seek', { positionMs: mine.target });
    if (seek !== mine) return;
    seek = null;
    // The answer comes once the book at the target is published: a status
    // older than that must not take the thumb back.
    if (done && !mine.jumped) status.positionMs = mine.target;
    renderPosition();
  }

  function seekBy(deltaMs) {
    const from = shownPosition();
    const to = Math.min(status.durationMs, Math.max(0, from + deltaMs));
    if (to !== from) seekTo(to);
  }

  // True when the key was the bar's; its default action is then suppressed.
  function handleKey(event) {
    if (status === null || event.ctrlKey || event.altKey || event.metaKey) return false;
    if (keepsKey(document.activeElement, event.key, slider)) return false;
    const stepMs = event.shiftKey ? LONG_SEEK_STEP_MS : SEEK_STEP_MS;
    const actions = {
      ' ': togglePlay,
      ArrowLeft: () => seekBy(-stepMs),
      ArrowRight: () => seekBy(stepMs),
      Home: () => shownPosition() !== 0 && seekTo(0),
      '.': stepOnce,
      '[': () => changeSpeed(-1),
      ']': () => changeSpeed(1),
    };
    const action = actions[event.key];
    if (!action) return false;
    event.preventDefault();
    action();
    return true;
  }

  play.addEventListener('click', togglePlay);
  step.addEventListener('click', stepOnce);
  speed.addEventListener('change', () => setSpeed(Number(speed.value)));
  slider.addEventListener('pointerdown', () => {
    held = true;
  });
  const letGo = () => {
    if (!held) return;
    held = false;
    if (status !== null) renderPosition();
  };
  window.addEventListener('pointerup', letGo);
  window.addEventListener('pointercancel', letGo);
  slider.addEventListener('input', () => {
    previewing = true;
    renderPosition();
  });
  slider.addEventListener('change', () => {
    previewing = false;
    seekTo(Number(slider.value));
  });

  return {
    // A `replay-status` event.
    onEvent(payload) {
      heardEvent = true;
      take(payload, { isEvent: true });
    },
    // get_state's `replay`, unless an event has told of a newer state already.
    takeSnapshot(payload) {
      if (!heardEvent) take(payload, { isEvent: false });
    },
    // The recording's time the book shows, or null without a replay.
    recordingNowMs: () => (status === null ? null : status.startMs + status.positionMs),
    handleKey,
  };
}
