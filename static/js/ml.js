// STAND-IN: the pipeline lab view is built in a later change. It keeps the view
// contract (init, show, hide, onKey, onKeyUp) and says that it is not built.
import { h } from './util.js';

export function init() {
  const section = document.getElementById('view-ml');
  if (!section) return;
  section.replaceChildren(h('div', { class: 'standin' }, h('p', {}, 'The pipeline lab view is not built yet.')));
}

export function show() {}

export function hide() {}

export function onKey() {
  return false;
}

export function onKeyUp() {}

// Opens a decoded source; the stand-in has nothing to load.
export async function open() {}

