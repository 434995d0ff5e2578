// The dialog of the watch settings: large size on the ladder, the tape's
// filter and the alert rules, saved whole through the core, which says what
// it refuses.
import { errorText, text } from './formats.js';

// What each kind of rule asks for, in the order of its fields.
const KINDS = [
  { kind: 'price', label: 'Trades at or', fields: ['direction', 'price'] },
  { kind: 'print', label: 'A print of at least', fields: ['size'] },
  { kind: 'resting', label: 'Resting size of at least', fields: ['size', 'levels'] },
  { kind: 'luld', label: 'Near a LULD limit, within', fields: ['percent'] },
];
const FIELDS = {
  direction: { label: 'Direction', options: [['above', 'above'], ['below', 'below']] },
  price: { label: 'Price', step: 'any', min: '0', fallback: 1 },
  size: { label: 'Size in shares', step: '1', min: '1', fallback: 10000 },
  levels: { label: 'Levels from the top', step: '1', min: '1', fallback: 3, before: 'within', after: 'levels' },
  percent: { label: 'Percent', step: 'any', min: '0', fallback: 1, after: '%' },
};

function element(tag, props = {}, children = []) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

// `symbol()` gives the symbol shown, which a new rule is limited to;
// `opener` is the toolbar's button; `onClosed` says where the focus goes back.
export function createWatchDialog(
  { overlay, highlightMode, highlightValue, tapeFilter, tapeMin, tapeLarge, alerts, addAlert, error, save, cancel, opener },
  { watch, symbol, onClosed },
) {
  const isOpen = () => !overlay.classList.contains('hidden');

  function ruleRow(rule) {
    const row = element('div', { className: 'watch-alert' });
    const kind = element(
      'select',
      { className: 'watch-kind', ariaLabel: 'Kind of alert' },
      KINDS.map(({ kind: value, label }) => element('option', { value, textContent: label })),
    );
    kind.value = rule.kind;
    const fields = element('span', { className: 'watch-fields' });
    const only = element('input', { type: 'checkbox', className: 'watch-only' });
    const onlyText = element('span');
    const remove = element('button', { type: 'button', className: 'watch-remove', textContent: '✕', title: 'Remove this alert', ariaLabel: 'Remove this alert' });
    const ruleSymbol = rule.symbol ?? symbol() ?? null;
    only.checked = rule.symbol !== null && rule.symbol !== undefined;
    onlyText.textContent = ruleSymbol ? `only ${ruleSymbol}` : 'only this symbol';
    only.disabled = !ruleSymbol;

    function showFields(values) {
      fields.replaceChildren();
      for (const name of KINDS.find((k) => k.kind === kind.value).fields) {
        const field = FIELDS[name];
        let input;
        if (field.options) {
          input = element('select', { ariaLabel: field.label }, field.options.map(([value, label]) => element('option', { value, textContent: label })));
          input.value = values[name] ?? field.options[0][0];
        } else {
          input = element('input', { type: 'number', step: field.step, min: field.min, ariaLabel: field.label });
          input.value = String(values[name] ?? field.fallback);
        }
        input.dataset.field = name;
        if (field.before) fields.append(element('span', { textContent: field.before }));
        fields.append(input);
        if (field.after) fields.append(element('span', { textContent: field.after }));
      }
    }

    kind.addEventListener('change', () => showFields({}));
    remove.addEventListener('click', () => row.remove());
    showFields(rule);
    row.append(kind, fields, element('label', { className: 'watch-only-label' }, [only, onlyText]), remove);
    row.readRule = () => {
      const read = { kind: kind.value, symbol: only.checked ? ruleSymbol : null };
      for (const input of fields.querySelectorAll('[data-field]'))
        read[input.dataset.field] = input.tagName === 'SELECT' ? input.value : Number(input.value);
      return read;
    };
    return row;
  }

  function fill(settings) {
    highlightMode.value = settings.highlight.mode;
    highlightValue.value = String(settings.highlight.mode === 'median_multiple' ? settings.highlight.median_multiple : settings.highlight.shares);
    highlightValue.disabled = settings.highlight.mode === 'off';
    tapeFilter.checked = settings.tape.filter;
    tapeMin.value = String(settings.tape.min_size);
    tapeLarge.value = settings.tape.large_size === null ? '' : String(settings.tape.large_size);
    alerts.replaceChildren(...settings.alerts.map(ruleRow));
    error.textContent = '';
  }

  function read() {
    const settings = structuredClone(watch.current());
    const mode = highlightMode.value;
    settings.highlight.mode = mode;
    if (mode === 'shares') settings.highlight.shares = Number(highlightValue.value);
    if (mode === 'median_multiple') settings.highlight.median_multiple = Number(highlightValue.value);
    settings.tape.filter = tapeFilter.checked;
    settings.tape.min_size = Number(tapeMin.value);
    settings.tape.large_size = tapeLarge.value.trim() === '' ? null : Number(tapeLarge.value);
    settings.alerts = [...alerts.children].map((row) => row.readRule());
    return settings;
  }

  function open() {
    fill(watch.current());
    overlay.classList.remove('hidden');
    highlightMode.focus();
  }

  function close() {
    overlay.classList.add('hidden');
    onClosed();
  }

  async function saveSettings() {
    save.disabled = true;
    try {
      await watch.save(read());
      close();
    } catch (e) {
      error.textContent = `Not saved: ${errorText(e)}`;
    }
    save.disabled = false;
  }

  highlightMode.addEventListener('change', () => {
    const settings = watch.current().highlight;
    highlightValue.disabled = highlightMode.value === 'off';
    highlightValue.value = text(highlightMode.value === 'median_multiple' ? settings.median_multiple : settings.shares);
  });
  addAlert.addEventListener('click', () => alerts.append(ruleRow({ kind: 'print', symbol: null })));
  opener.addEventListener('click', open);
  cancel.addEventListener('click', close);
  save.addEventListener('click', saveSettings);
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) close();
  });

  return {
    open,
    close,
    isOpen,
    // Keys typed into its fields are the fields' own.
    holdsField: (focused) => overlay.contains(focused),
  };
}
