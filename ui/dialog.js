// The settings dialog: the L2 URL, the LULD URL and the API key, read from and
// saved through the core.
import { invoke } from './bridge.js';
import { errorText, text } from './formats.js';

// `opener` is the toolbar's button for it; `onClosed` says where the focus
// goes back to.
export function createSettingsDialog(
  { overlay, remote, luld, apiKey, keyToggle, save, cancel, opener },
  { onClosed },
) {
  const isOpen = () => !overlay.classList.contains('hidden');

  async function open() {
    try {
      const settings = await invoke('get_settings');
      remote.value = text(settings.remote);
      luld.value = text(settings.luld_ws_url);
      apiKey.value = text(settings.api_key);
    } catch (e) {
      console.error('get_settings failed:', errorText(e));
    }
    overlay.classList.remove('hidden');
    apiKey.focus();
  }

  function close() {
    overlay.classList.add('hidden');
    onClosed();
  }

  async function saveSettings() {
    save.disabled = true;
    try {
      await invoke('save_settings', {
        remote: remote.value.trim(),
        apiKey: apiKey.value,
        luldWsUrl: luld.value.trim(),
      });
      close();
    } catch (e) {
      window.alert(`Failed to save settings: ${errorText(e)}`);
    }
    save.disabled = false;
  }

  function toggleKeyVisibility() {
    const hidden = apiKey.type === 'password';
    apiKey.type = hidden ? 'text' : 'password';
    keyToggle.title = hidden ? 'Hide key' : 'Show key';
  }

  opener.addEventListener('click', open);
  cancel.addEventListener('click', close);
  save.addEventListener('click', saveSettings);
  keyToggle.addEventListener('click', toggleKeyVisibility);
  // Only a press that also started on the dimmed area closes the dialog, so a
  // text selection dragged out of a field does not throw the edits away.
  let pressOnOverlay = false;
  overlay.addEventListener('mousedown', (event) => {
    pressOnOverlay = event.target === overlay;
  });
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay && pressOnOverlay) close();
    pressOnOverlay = false;
  });

  return {
    open,
    close,
    isOpen,
    // Text typed into the dialog's fields (URLs, keys) often holds "-" and "=",
    // which must not move the depth while the user types.
    holdsField: (element) => element === remote || element === luld || element === apiKey,
  };
}
