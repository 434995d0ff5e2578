// Writing texts and classes that often stay the same: only a change touches
// the document.

// Writes a changed text into the element's spare Text node and swaps it in
// for the one shown, the two taking turns. In WebKitGTK a Text node changed in
// place in the document keeps the display's refresh clock running while the
// page updates (60 wake-ups a second), and a new node for every change is one
// more object for each; the swap costs neither. What memory WebKit keeps
// meanwhile is released by the web context's memory settings
// (src/shell/main_window.cpp). An element holding anything but one Text node
// gets its text the plain way.
const spareTexts = new WeakMap();

export function setText(element, value) {
  const node = element.firstChild;
  if (node !== null && node.nodeType === Node.TEXT_NODE && node.nextSibling === null) {
    if (node.nodeValue === value) return;
    let spare = spareTexts.get(element);
    if (spare === undefined) spare = document.createTextNode(value);
    else spare.nodeValue = value;
    element.replaceChild(spare, node);
    spareTexts.set(element, node);
  } else if (element.textContent !== value) {
    element.textContent = value;
  }
}

export function setClass(element, className) {
  if (element.className !== className) element.className = className;
}
