// The archived-frame viewer: a full-window layer over the page that browses
// the previews kept for an archived roll, lets the user tick the frames
// wanted and brings back the ticked frames or the whole roll. Only one
// viewer is open at a time. Nothing here touches the page at import time.
import { h, post, query, seg, toast, guard } from './util.js';

export const HINT = 'A preview kept while the roll is archived. ← → browse · T ticks · Esc closes';

// The shown frame's title: "#<index>", " · archived" for an archived frame,
// then " — <position> of <count>" (position counted from 1).
export function viewerTitle(frame, pos, count) {
  return `#${frame.index}${frame.offline ? ' · archived' : ''} — ${pos + 1} of ${count}`;
}

// The label of the primary button for n ticked frames.
export function bringLabel(n) {
  return n > 0 ? `Bring back ${n} frame(s)` : 'Bring back ticked';
}

// The index d steps away from i in a list of n, wrapping at both ends.
export function step(i, d, n) {
  return n > 0 ? (((i + d) % n) + n) % n : 0;
}

let open = null; // the viewer on screen: {layer, returnFocus}

export function close() {
  if (!open) return;
  const { layer, returnFocus } = open;
  open = null;
  layer.remove();
  if (returnFocus && returnFocus.isConnected && typeof returnFocus.focus === 'function') returnFocus.focus();
}

// Opens the viewer on frames[index] (clamped into the list) of roll rollId;
// picked holds the ids ticked at the start and is not changed.
export function viewArchived(frames, index, rollId, picked = new Set()) {
  const returnFocus = open ? open.returnFocus : document.activeElement;
  close();
  const list = Array.isArray(frames) ? frames : [];
  if (!list.length) return;
  let pos = Math.min(Math.max(0, Math.trunc(Number(index)) || 0), list.length - 1);
  const ticked = new Set(picked);

  const title = h('span', { class: 'viewer-title' });
  const tickBox = h('input', { type: 'checkbox' });
  const tick = h('label', { class: 'viewer-tick', title: 'Tick to bring this frame back (T)' }, tickBox, 'Bring back');
  const count = h('span', { class: 'viewer-count dim' });
  const bring = h('button', { type: 'button', class: 'primary' });
  const whole = h('button', { type: 'button', title: 'Bring every archived frame of the roll back' }, 'Whole roll');
  const shut = h('button', { type: 'button', title: 'Close (Esc)' }, '✕');
  const img = h('img', { class: 'viewer-img', alt: '' });
  const prev = h('button', { type: 'button', class: 'viewer-nav', title: 'Previous (←)' }, '‹');
  const next = h('button', { type: 'button', class: 'viewer-nav', title: 'Next (→)' }, '›');
  const layer = h('div', { class: 'viewer', tabindex: '-1', role: 'dialog', 'aria-label': 'Archived frames' },
    h('div', { class: 'viewer-bar' }, title, tick, count, h('span', { class: 'viewer-gap' }), bring, whole, shut),
    h('div', { class: 'viewer-stage' }, prev, img, next),
    h('div', { class: 'viewer-hint dim' }, HINT));

  const frame = () => list[pos];

  function drawBar() {
    const f = frame();
    title.textContent = viewerTitle(f, pos, list.length);
    tickBox.disabled = !f.offline;
    tickBox.checked = ticked.has(f.id);
    tick.classList.toggle('off', !f.offline);
    count.textContent = ticked.size ? `${ticked.size} ticked` : '';
    bring.textContent = bringLabel(ticked.size);
  }

  function showFrame() {
    const f = frame();
    img.src = `/api/frames/${seg(f.id)}/view${query({ v: f.rev })}`;
    img.alt = `#${f.index}`;
    drawBar();
  }

  function go(d) {
    pos = step(pos, d, list.length);
    showFrame();
  }

  // Ticks or unticks the shown frame; frames on disk cannot be ticked.
  function toggle() {
    const f = frame();
    if (!f.offline) return;
    if (ticked.has(f.id)) ticked.delete(f.id);
    else ticked.add(f.id);
    drawBar();
  }

  // A reply may come after this viewer was closed and another opened.
  const closeThis = () => open && open.layer === layer && close();
  const path = `/rolls/${seg(rollId)}/bringback`;
  const bringTicked = guard(async () => {
    if (!ticked.size) {
      toast('Tick the frames you want first', true);
      return;
    }
    const ids = [...ticked];
    await post(path, { frames: ids });
    toast(`Bringing back ${ids.length} frame(s)… (progress in the top bar)`);
    closeThis();
  });
  const bringRoll = guard(async () => {
    await post(path, {});
    toast('Bringing back the roll… (progress in the top bar)');
    closeThis();
  });

  tickBox.addEventListener('change', () => {
    toggle();
    layer.focus();
  });
  bring.addEventListener('click', bringTicked);
  whole.addEventListener('click', bringRoll);
  shut.addEventListener('click', close);
  prev.addEventListener('click', () => go(-1));
  next.addEventListener('click', () => go(1));

  // The page routes keys to the views from the document; stopping every key
  // here keeps the views under the layer from acting on them.
  layer.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    switch (key) {
      case 'ArrowLeft':
        go(-1);
        break;
      case 'ArrowRight':
        go(1);
        break;
      case 't':
        toggle();
        break;
      case 'Escape':
        close();
        // The key's release lands outside the closed layer; it belongs to
        // the viewer too.
        window.addEventListener('keyup', (up) => up.key === 'Escape' && up.stopPropagation(), { capture: true, once: true });
        break;
      default:
        return;
    }
    e.preventDefault();
  });
  layer.addEventListener('keyup', (e) => e.stopPropagation());

  open = { layer, returnFocus };
  document.body.appendChild(layer);
  showFrame();
  layer.focus();
}
