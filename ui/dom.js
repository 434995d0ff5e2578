// Writing texts and classes that often stay the same: only a change touches
// the document.

// Writes into the element's one Text node when it has one: a Text node's value
// changes in place, where textContent would replace the node and dirty more.
// In WebKitGTK an in-place change keeps the display's refresh clock running
// while the page updates (60 wake-ups a second); new Text nodes stop it, but
// the web process then grew about three times as fast (window_bench).
export function setText(element, value) {
  const node = element.firstChild;
  if (node !== null && node.nodeType === Node.TEXT_NODE && node.nextSibling === null) {
    if (node.nodeValue !== value) node.nodeValue = value;
  } else if (element.textContent !== value) {
    element.textContent = value;
  }
}

export function setClass(element, className) {
  if (element.className !== className) element.className = className;
}
