// Writing texts and classes that often stay the same: only a change touches
// the document.

// A changed text replaces the element's content with a new Text node, never
// the old node's value in place: in WebKitGTK an in-place change keeps the
// display's refresh clock running while the page updates (measured: 60
// wake-ups a second in the window's process that nothing else needs).
export function setText(element, value) {
  if (element.textContent !== value) element.textContent = value;
}

export function setClass(element, className) {
  if (element.className !== className) element.className = className;
}
