// STAND-IN: the library view is built in a later change. It keeps the view
// contract (init, show, hide, onKey, onKeyUp) and says that it is not built.
import { h } from './util.js';

export function init() {
  const section = document.getElementById('view-library');
  if (!section) return;
  section.replaceChildren(h('div', { class: 'standin' }, h('p', {}, 'The library view is not built yet.')));
}

export function show() {}

export function hide() {}

export function onKey() {
  return false;
}

export function onKeyUp() {}

