// The alerts that fired: a short list, newest first, shown from the first
// alert until it is cleared, and a short tone made in the page for each (no
// sound file is fetched).
import { setText } from './dom.js';
import { text } from './formats.js';

const MOST_ALERTS = 50;
// A burst of alerts sounds once.
const QUIET_AFTER_TONE_MS = 700;

const pad = (n) => String(n).padStart(2, '0');
function clockText(ms) {
  const at = new Date(ms);
  return Number.isFinite(at.getTime())
    ? `${pad(at.getHours())}:${pad(at.getMinutes())}:${pad(at.getSeconds())}`
    : '--:--:--';
}

// Two short tones, falling, quiet. A page that may not make sound (no audio
// device, or not allowed yet) stays silent.
function makeTone() {
  let context = null;
  let lastToneAt = -Infinity;
  return function tone() {
    const now = performance.now();
    if (now - lastToneAt < QUIET_AFTER_TONE_MS) return;
    lastToneAt = now;
    try {
      context ??= new AudioContext();
      if (context.state === 'suspended') context.resume().catch(() => {});
      const start = context.currentTime;
      for (const [offset, frequency] of [[0, 880], [0.12, 660]]) {
        const oscillator = context.createOscillator();
        const gain = context.createGain();
        oscillator.frequency.value = frequency;
        gain.gain.setValueAtTime(0.08, start + offset);
        gain.gain.exponentialRampToValueAtTime(0.0001, start + offset + 0.1);
        oscillator.connect(gain).connect(context.destination);
        oscillator.start(start + offset);
        oscillator.stop(start + offset + 0.1);
      }
    } catch {
      // No sound to be had: the list says it all.
    }
  };
}

export function createAlertList({ panel, count, list, clear }, { tone = makeTone() } = {}) {
  function showCount() {
    const n = list.children.length;
    setText(count, n === 1 ? '1 alert' : `${n} alerts`);
    panel.hidden = n === 0;
  }

  function add(alert) {
    const item = document.createElement('li');
    const time = document.createElement('span');
    time.className = 'alert-time';
    time.textContent = clockText(alert.time_ms);
    const what = document.createElement('span');
    what.className = 'alert-text';
    what.textContent = text(alert.text);
    item.append(time, what);
    list.insertBefore(item, list.firstChild);
    while (list.children.length > MOST_ALERTS) list.lastElementChild.remove();
    showCount();
    tone();
  }

  function clearAll() {
    list.replaceChildren();
    showCount();
  }

  clear.addEventListener('click', clearAll);
  showCount();
  return { add, clear: clearAll, isShown: () => !panel.hidden };
}
