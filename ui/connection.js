// The symbol field, the Connect button and the status text: the connect and
// disconnect flows and what `connection-status` says.
import { invoke } from './bridge.js';
import { setText } from './dom.js';
import { errorText, text } from './formats.js';

// `depth` gives the display depth a connect asks for; `onConnecting` clears
// what belonged to the symbol shown before; `onStatus` follows every change
// of the connected flag.
export function createConnection({ symbolInput, button, statusText }, { depth, onConnecting, onStatus }) {
  let connected = false;

  // A narrow window cuts the status text; its tooltip keeps all of it.
  function showStatus(value) {
    setText(statusText, value);
    statusText.title = value;
  }

  // While the core replays a recording it takes no connect or disconnect:
  // the button and the field stay disabled, the field showing the recording's
  // symbol.
  let replaying = false;
  let shownSymbol = '';

  // A replay says so beside the recording's symbol.
  function connectedText() {
    if (replaying) return shownSymbol ? `Replay · ${shownSymbol}` : 'Replaying';
    return shownSymbol || 'Connected';
  }

  // A connection that comes up takes the caret out of the field that asked for
  // it: the page's own keys (depth, chart, alerts) work at once, and no caret
  // blinks, repainting the window, all day. A field edited to another symbol
  // in the meantime keeps it.
  function leaveFieldOnceConnected() {
    if (document.activeElement !== symbolInput) return;
    if (symbolInput.value.trim().toUpperCase() === shownSymbol) symbolInput.blur();
  }

  function apply(isConnected, symbol) {
    connected = isConnected;
    shownSymbol = text(symbol);
    if (isConnected) leaveFieldOnceConnected();
    showStatus(isConnected ? connectedText() : replaying ? 'Replaying' : 'Disconnected');
    setText(button, isConnected ? 'Disconnect' : 'Connect');
    button.classList.toggle('connected', isConnected);
    button.disabled = replaying;
    onStatus();
  }

  function lockForReplay(symbol) {
    if (!replaying) {
      replaying = true;
      if (document.activeElement === symbolInput) symbolInput.blur();
      symbolInput.disabled = true;
      button.disabled = true;
      showStatus(connected ? connectedText() : 'Replaying');
    }
    if (symbol && symbolInput.value !== symbol) symbolInput.value = symbol;
  }

  async function connect() {
    if (replaying) return;
    const symbol = symbolInput.value.trim().toUpperCase();
    if (!symbol) {
      showStatus('Type a symbol to connect');
      symbolInput.focus();
      return;
    }
    symbolInput.value = symbol;
    showStatus('Connecting…');
    button.disabled = true;
    onConnecting();
    try {
      await invoke('connect', { symbol, depth: depth() });
      // The button stays disabled until connection-status reports the outcome.
    } catch (e) {
      showStatus(`Error: ${errorText(e)}`);
      button.disabled = false;
    }
  }

  async function disconnect() {
    button.disabled = true;
    try {
      await invoke('disconnect');
    } catch (e) {
      showStatus(`Error: ${errorText(e)}`);
    }
    button.disabled = replaying;
  }

  button.addEventListener('click', () => (connected ? disconnect() : connect()));
  return { isConnected: () => connected, apply, connect, lockForReplay };
}
