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

  function apply(isConnected, symbol) {
    connected = isConnected;
    showStatus(isConnected ? text(symbol) || 'Connected' : 'Disconnected');
    setText(button, isConnected ? 'Disconnect' : 'Connect');
    button.classList.toggle('connected', isConnected);
    button.disabled = false;
    onStatus();
  }

  async function connect() {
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
    button.disabled = false;
  }

  button.addEventListener('click', () => (connected ? disconnect() : connect()));
  return { isConnected: () => connected, apply, connect };
}
