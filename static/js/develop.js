// STAND-IN: the develop view is built in a later change. It keeps the view
// contract (init, show, hide, onKey, onKeyUp) and says that it is not built.
import { h, save } from './util.js';

export function init() {
  const section = document.getElementById('view-develop');
  if (!section) return;
  section.replaceChildren(h('div', { class: 'standin' }, h('p', {}, 'The develop view is not built yet.')));
}

export function show() {}

export function hide() {}

export function onKey() {
  return false;
}

export function onKeyUp() {}

// Opens a frame; the stand-in only remembers the id.
export function open(frameId) {
  save('devFrame', frameId);
}

