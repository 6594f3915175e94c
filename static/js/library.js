// The library view: the roll list on the left, a toolbar, the header of the
// chosen roll with its actions, and the thumbnail grid with selection,
// hearts, ratings and drop-upload. The selection rules, the tile label, the
// listing query and the choice of header buttons are pure functions,
// exported for the node tests; nothing touches the page at import time.
import {
  state, subscribe, publish, save, load, get, post, patch, del, query, seg, h, toast, guard, dialog, setRoll,
  refreshRolls, currentRoll, debounce, megapixels, fmtBytes, formatOptions, newRollDialog, errorMessage, thumb, thumbURL,
} from './util.js';
// Namespace imports: the dialogs of these modules are looked up when a
// button is pressed.
import * as actions from './actions.js';
import * as viewer from './viewer.js';
import * as archive from './archive.js';

export const SCOPES = ['roll', 'all', 'hearts'];
export const SIZE_MIN = 140;
export const SIZE_MAX = 420;
export const SIZE_DEFAULT = 220;
// Above this many pixels a frame's megapixel label is marked as big.
export const BIG_PIXELS = 100_000_000;

const RATINGS = ['Any rating', '★+', '★★+', '★★★+', '★★★★+', '★★★★★'];

// ---- pure functions ----

// The stored scope, or "roll" for anything unknown.
export function scopeOf(stored) {
  return SCOPES.includes(stored) ? stored : 'roll';
}

// The stored thumbnail size in pixels, clamped; the default when unreadable.
export function tileSize(stored) {
  const n = Number.parseInt(stored, 10);
  if (!Number.isFinite(n)) return SIZE_DEFAULT;
  return Math.min(SIZE_MAX, Math.max(SIZE_MIN, n));
}

// One click on a tile. Shift with an anchor that is still shown adds the
// range between them (both included); Shift without one is a plain click.
// Ctrl/Cmd toggles the frame and makes it the anchor; a plain click selects
// only the frame. Answers a new selection and anchor.
export function selectClick(sel, anchor, ids, id, { shift = false, ctrl = false } = {}) {
  const from = anchor ? ids.indexOf(anchor) : -1;
  const to = ids.indexOf(id);
  if (shift && from >= 0 && to >= 0) {
    const next = new Set(sel);
    for (let i = Math.min(from, to); i <= Math.max(from, to); i++) next.add(ids[i]);
    return { sel: next, anchor };
  }
  if (ctrl) {
    const next = new Set(sel);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    return { sel: next, anchor: id };
  }
  return { sel: new Set([id]), anchor: id };
}

// After a reload: ids no longer listed leave the selection, and the anchor
// goes when its frame went.
export function pruneSelection(sel, anchor, ids) {
  const shown = new Set(ids);
  return { sel: new Set([...sel].filter((id) => shown.has(id))), anchor: shown.has(anchor) ? anchor : null };
}

// "Select all": clears when everything shown is selected, else selects all.
export function selectAll(sel, ids) {
  if (ids.length && ids.every((id) => sel.has(id))) return new Set();
  return new Set(ids);
}

// The number on a tile; outside one roll it names the roll too: the roll id
// without its leading date and hyphen ("20260615-"), then the number.
export function tileLabel(frame, scope) {
  const n = `#${frame.index}`;
  if (scope === 'roll') return n;
  return `${String(frame.rollId || '').slice(9)} ${n}`;
}

// The frame listing's path with its query; every value encoded.
export function listQuery({ scope, roll, heartsOnly = false, stars = 0, q = '' }) {
  return '/frames' + query({
    roll: scope === 'roll' && roll ? roll : undefined,
    hearts: scope === 'hearts' || heartsOnly ? '1' : undefined,
    stars: Number(stars) ? Number(stars) : undefined,
    q: q || undefined,
  });
}

// The import texts (toolbar tooltip, drop zone, folder placeholder) over
// the server's list of importable extensions (".cr3", …), shown as
// "CR3 / … / PNG"; without the list they speak of pictures in general.
export function importTexts(exts) {
  const kinds = (Array.isArray(exts) ? exts : []).map((e) => String(e).replace(/^\./, '').toUpperCase()).filter(Boolean).join(' / ');
  const what = kinds || 'picture';
  return {
    title: `Import ${what} files into the roll`,
    zone: `Drop ${what} files to import into this roll`,
    placeholder: kinds ? `e.g. D:\\DCIM\\100CANON (${kinds})` : 'e.g. D:\\DCIM\\100CANON',
  };
}

// The roll header's buttons, in order, for a roll and the library's
// compression mode.
export function headerButtons(roll, mode) {
  const out = ['contact', 'edit'];
  if (roll.offline) {
    out.push('bringRoll', 'bringSelected');
  } else {
    if (roll.packed) out.push('expand');
    else if (mode !== 'off') out.push('compress');
    out.push('archive');
  }
  out.push('delete');
  return out;
}

// The ids among the selected frames whose originals are archived away.
export function offlineSelected(frames, sel) {
  return frames.filter((f) => f.offline && sel.has(f.id)).map((f) => f.id);
}

// "h": hearts for all, unless all of them are already hearted.
export function heartValue(frames) {
  return !(frames.length && frames.every((f) => f.heart));
}

export function countLine(n, selected) {
  return `${n} frame(s)` + (selected ? ` · ${selected} selected` : '');
}

export function isBig(frame) {
  return (frame.width || 0) * (frame.height || 0) > BIG_PIXELS;
}

export { thumbURL };

function stockName(key) {
  const s = (state.stocks || []).find((x) => x.Key === key);
  return s && s.Name ? s.Name : key;
}

// The sub-line of a roll in the list.
export function rollSubLine(roll, name = stockName) {
  const parts = [roll.stock ? name(roll.stock) : '', roll.format, `${roll.frames ?? 0} fr`];
  if (roll.hearts) parts.push(`♥${roll.hearts}`);
  return parts.filter(Boolean).join(' · ');
}

// The roll header's information line.
export function rollInfoLine(roll, name = stockName) {
  return [
    roll.stock ? name(roll.stock) : '', roll.format, roll.camera, roll.shot,
    roll.hasFlat ? 'flat-field ✓' : '', roll.defaults && roll.defaults.levelsLocked ? 'colour synced 🔒' : '', roll.notes,
  ].filter(Boolean).join(' · ');
}

// Select options over the stock table; a current key the table lacks comes
// first as its own option, so that saving the dialog keeps it.
export function stockOptions(stocks, current) {
  const list = (stocks || []).map((s) => ({ value: s.Key, label: s.Name || s.Key }));
  if (current && !list.some((o) => o.value === current)) return [{ value: current, label: current }, ...list];
  if (!current) return [{ value: '', label: 'Not set' }, ...list];
  return list;
}

// ---- view state ----

const view = {
  built: false,
  active: false,
  scope: 'roll',
  frames: [],
  sel: new Set(),
  anchor: null,
  compression: 'manual',
  heartsOnly: false,
  stars: 0,
  loads: 0,
  el: {},
};

function mirror() {
  state.selection.clear();
  for (const id of view.sel) state.selection.add(id);
}

const shownIds = () => view.frames.map((f) => f.id);
const selectedFrames = () => view.frames.filter((f) => view.sel.has(f.id));

function setSelection(sel, anchor = view.anchor) {
  view.sel = sel;
  view.anchor = anchor;
  mirror();
  for (const tile of view.el.grid.children) {
    if (tile.dataset.id) tile.classList.toggle('selected', view.sel.has(tile.dataset.id));
  }
  drawCount();
}

// ---- loading ----

async function reload() {
  if (!view.built) return;
  const seq = ++view.loads;
  let frames = [];
  try {
    const list = await get(listQuery({
      scope: view.scope, roll: state.roll, heartsOnly: view.heartsOnly, stars: view.stars, q: view.el.search.value,
    }));
    frames = Array.isArray(list) ? list : [];
  } catch (e) {
    // A failed listing shows the empty grid.
    console.warn('frame listing failed:', e);
  }
  if (seq !== view.loads) return; // a newer reload answers instead
  view.frames = frames;
  const kept = pruneSelection(view.sel, view.anchor, shownIds());
  view.sel = kept.sel;
  view.anchor = kept.anchor;
  mirror();
  drawGrid();
  drawHeader();
}

async function loadStorage() {
  try {
    const facts = await get('/storage');
    const mode = facts && facts.compression && facts.compression.mode;
    if (mode) view.compression = mode;
  } catch {
    // Without storage facts the mode stays as it was ("manual" at first).
  }
  drawHeader();
}

async function reloadAll() {
  await refreshRolls();
  await reload();
}

// ---- roll list ----

function setScope(scope) {
  view.scope = scope;
  save('libScope', scope);
}

function listItem(active, title, sub, onclick, extra = []) {
  return h('div', { class: ['lib-item', active ? 'active' : ''], role: 'button', tabindex: 0, onclick },
    h('div', { class: 'lib-item-name' }, title, extra), h('div', { class: 'lib-item-sub' }, sub));
}

function rollBadges(roll) {
  const out = [];
  if (roll.offline) {
    out.push(h('span', { class: 'lib-badge', title: `Archived to ${roll.offline.archive || ''} — previews only on disk` }, ' 🗄'));
  }
  if (roll.packed) {
    out.push(h('span', { class: 'lib-badge', title: `Compressed: ${fmtBytes(roll.packed.stored)} (was ${fmtBytes(roll.packed.original)})` }, ' 🗜'));
  }
  return out;
}

function drawRolls() {
  if (!view.built) return;
  const rolls = state.rolls || [];
  const total = rolls.reduce((n, r) => n + (r.frames || 0), 0);
  const hearts = rolls.reduce((n, r) => n + (r.hearts || 0), 0);
  const pick = (scope) => () => {
    setScope(scope);
    drawRolls();
    reload();
  };
  view.el.rolls.replaceChildren(
    h('button', { type: 'button', class: 'primary lib-new', onclick: guard(newRollDialog) }, '+ New roll'),
    listItem(view.scope === 'all', 'All frames', `${total} frames`, pick('all')),
    listItem(view.scope === 'hearts', '♥ Print list', `${hearts} hearted`, pick('hearts')),
    h('h3', {}, 'Rolls'),
    ...rolls.map((r) => listItem(view.scope === 'roll' && r.id === state.roll, r.name || r.id, rollSubLine(r), () => {
      setScope('roll');
      drawRolls();
      setRoll(r.id);
    }, rollBadges(r))),
    h('div', { class: 'lib-rolls-foot' },
      h('button', { type: 'button', title: 'Restore a roll from a .pelorin.tar archive', onclick: guard(() => archive.importArchive()) },
        'Import archive…'),
      h('button', { type: 'button', title: 'Rolls archived from this library', onclick: guard(() => archive.archivesDialog()) },
        'Archives')),
  );
  drawHeader();
}

// ---- header ----

function helpLink(topic, text) {
  return h('a', { href: `#help/${topic}`, 'data-topic': topic }, text);
}

const BUTTONS = {
  contact: ['Contact sheet', 'Printable PDF of this roll — frame numbers, hearts, ratings', (r) => contactSheet(r)],
  edit: ['Edit', '', (r) => editRoll(r)],
  bringRoll: ['Bring back roll', 'Copy the whole roll back from its archive', (r) => bringBackRoll(r)],
  bringSelected: ['Bring back selected', 'Copy the selected frames back from the archive', (r) => bringBackSelected(r)],
  expand: ['Expand', 'Unpack the originals now (otherwise it happens by itself when needed)', (r) => expandRoll(r)],
  compress: ['Compress', 'Compress the originals losslessly, keeping the roll in the library', (r) => compressRoll(r)],
  archive: ['Archive…', 'Pack this roll into one lossless, verified archive file (optionally freeing its disk space or taking it out of the library)',
    (r) => archive.archiveRoll(r)],
  delete: ['Delete roll', '', (r) => deleteRoll(r)],
};

function offlineNote(roll) {
  const off = roll.offline;
  const k = view.frames.filter((f) => f.offline).length;
  const at = off.at ? new Date(off.at).toLocaleDateString() : '';
  return h('p', { class: 'lib-note' },
    `🗄 Archived ${at} to ${off.archive || ''}, freeing ${fmtBytes(off.original)}. ${k} of ${view.frames.length} frames are previews only: `
    + 'double-click one to look closer, tick what you need and bring it back. Opening a frame to edit or export brings it back by itself. ',
    helpLink('archive-only', 'More…'));
}

function packedNote(roll) {
  return h('p', { class: 'lib-note' },
    `🗜 Compressed: ${fmtBytes(roll.packed.stored)} instead of ${fmtBytes(roll.packed.original)}. `
    + 'Browsing, rating and previews work as usual; full-size editing, export or new scans expand it automatically. ',
    helpLink('compress', 'More…'));
}

function drawHeader() {
  if (!view.built) return;
  const head = view.el.header;
  if (view.scope === 'all') {
    head.replaceChildren(h('h2', {}, 'All frames'));
    return;
  }
  if (view.scope === 'hearts') {
    head.replaceChildren(h('h2', {}, '♥ Print list'), h('p', { class: 'lib-info' }, 'Everything you have hearted, ready to export for print.'));
    return;
  }
  const roll = currentRoll();
  if (!roll) {
    head.replaceChildren(h('h2', {}, 'No roll yet'), h('p', { class: 'lib-info' }, 'Create a roll, then capture or drop files here.'));
    return;
  }
  const buttons = headerButtons(roll, view.compression).map((key) => {
    const [label, title, run] = BUTTONS[key];
    return h('button', { type: 'button', 'data-action': key, title: title || undefined, onclick: guard(() => run(roll)) }, label);
  });
  const parts = [
    h('div', { class: 'lib-head-row' }, h('h2', {}, roll.name || roll.id), h('div', { class: 'lib-head-buttons' }, buttons)),
    h('p', { class: 'lib-info' }, rollInfoLine(roll)),
  ];
  if (roll.offline) parts.push(offlineNote(roll));
  else if (roll.packed) parts.push(packedNote(roll));
  head.replaceChildren(...parts);
}

// ---- grid ----

function drawCount() {
  view.el.count.textContent = countLine(view.frames.length, view.sel.size);
}

// A tile's tooltip: the frame id, the reason its picture cannot be made,
// the notes; one per line.
export function tileTitle(f, error = '') {
  return [f.id, error, f.notes].filter(Boolean).join('\n');
}

function tile(f) {
  const heart = h('button', {
    type: 'button', class: ['tile-heart', f.heart ? 'on' : ''], title: f.heart ? 'Hearted' : 'Heart',
    onclick: (e) => {
      e.stopPropagation();
      guard(() => setHearts([f.id], !f.heart))();
    },
    ondblclick: (e) => e.stopPropagation(),
  }, '♥');
  const mp = megapixels(f);
  const num = h('span', { class: 'tile-num' }, tileLabel(f, view.scope));
  const badges = h('div', { class: 'tile-badges' },
    f.rating ? h('span', { class: 'tile-stars' }, '★'.repeat(f.rating)) : null,
    f.label ? h('span', { class: 'tile-dot', title: f.label, style: { backgroundColor: f.label } }) : null,
    f.offline ? h('span', { class: 'tile-offline', title: 'Archived: a preview. Double-click to look closer; bring it back to edit.' }, ' 🗄') : null,
    f.target ? h('span', { class: 'tile-target', title: f.target.result || '' }, '🎯') : null,
    mp ? h('span', { class: ['tile-mp', isBig(f) ? 'big' : ''] }, mp) : null);
  const el = h('div', {
    class: ['tile', view.sel.has(f.id) ? 'selected' : '', f.analyzed ? '' : 'pending'],
    'data-id': f.id,
    title: tileTitle(f),
    onclick: (e) => {
      const next = selectClick(view.sel, view.anchor, shownIds(), f.id, { shift: e.shiftKey, ctrl: e.ctrlKey || e.metaKey });
      setSelection(next.sel, next.anchor);
    },
    ondblclick: () => openFrame(f),
  }, num, heart, badges);
  thumb(f, (t) => {
    if (t.src) el.style.backgroundImage = `url("${t.src}")`;
    if (!t.error) return;
    // A picture that cannot be made is no longer "pending": it says why.
    el.classList.remove('pending');
    el.classList.add('failed');
    el.title = tileTitle(f, t.error);
    el.append(h('div', { class: 'tile-error' }, '⚠ ', t.error));
  });
  return el;
}

function drawGrid() {
  const grid = view.el.grid;
  if (!view.frames.length) {
    grid.replaceChildren(view.scope === 'hearts'
      ? h('p', { class: 'lib-empty' }, 'Nothing hearted yet — press H on frames you love.')
      : h('p', { class: 'lib-empty' }, 'No frames here yet. Capture or scan some, use Import…, or drop files onto this window. ',
        helpLink('start', 'New here? Getting started')));
  } else {
    grid.replaceChildren(...view.frames.map(tile));
  }
  drawCount();
}

function openFrame(f) {
  if (f.offline) {
    const picked = new Set(offlineSelected(view.frames, view.sel));
    viewer.viewArchived(view.frames, view.frames.indexOf(f), f.rollId, picked);
    return;
  }
  publish('open', f.id);
}

// ---- frame actions ----

async function setHearts(ids, heart) {
  await Promise.all(ids.map((id) => patch(`/frames/${seg(id)}`, { heart })));
  await reloadAll();
}

async function setRating(ids, rating) {
  await Promise.all(ids.map((id) => patch(`/frames/${seg(id)}`, { rating })));
  await reload();
}

async function exportSelected() {
  if (!view.sel.size) throw new Error('Select frames first (tip: ♥ filter → Select all)');
  await actions.exportDialog([...view.sel]);
}

async function deleteSelected() {
  const ids = [...view.sel];
  if (!ids.length) return;
  if (!await dialog(`Move ${ids.length} frame(s) to the library trash folder?`, [], 'Delete')) return;
  await Promise.all(ids.map((id) => del(`/frames/${seg(id)}`)));
  setSelection(new Set(), null);
  await reloadAll();
}

async function importFolder() {
  if (!state.roll) {
    if (!await newRollDialog()) return;
  }
  const id = state.roll;
  const name = (currentRoll() || {}).name || 'roll';
  const v = await dialog(`Import into ${name}`, [
    { name: 'dir', label: 'Folder', placeholder: importTexts(state.importable).placeholder },
    { name: 'positive', label: 'Already positives (lab or scanner-inverted scans)', type: 'checkbox' },
  ], 'Import');
  if (!v || !v.dir.trim()) return;
  const added = await post(`/rolls/${seg(id)}/import`, { dir: v.dir, positive: v.positive });
  toast(`Importing ${Array.isArray(added) ? added.length : 0} frame(s) — processing in the background`);
  await reloadAll();
}

// Files dropped on the view go to the current roll as one multipart upload,
// sent with fetch itself (the JSON helper cannot carry files).
async function upload(files) {
  if (!state.roll || view.scope !== 'roll') throw new Error('Open a roll first, then drop files on it');
  toast(`Uploading ${files.length} file(s)…`);
  const form = new FormData();
  for (const f of files) form.append('f', f, f.name);
  const res = await fetch(`/api/rolls/${seg(state.roll)}/upload`, { method: 'POST', body: form });
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!res.ok) throw new Error(errorMessage(res.status, res.statusText, data, text));
  toast(`Imported ${Array.isArray(data) ? data.length : 0} frame(s)`);
  await reloadAll();
}

// ---- roll actions ----

function contactSheet(roll) {
  window.open(`/api/rolls/${seg(roll.id)}/contact.pdf`, '_blank');
}

async function editRoll(roll) {
  const v = await dialog('Edit roll', [
    { name: 'name', label: 'Name', value: roll.name || '' },
    { name: 'stock', label: 'Film stock', type: 'select', options: stockOptions(state.stocks, roll.stock), value: roll.stock || '' },
    { name: 'format', label: 'Format', type: 'select', options: formatOptions(roll.format), value: roll.format || '' },
    { name: 'camera', label: 'Camera', value: roll.camera || '' },
    { name: 'lab', label: 'Developed by', value: roll.lab || '' },
    { name: 'shot', label: 'Shot', value: roll.shot || '', placeholder: 'when / where, e.g. 2026-06 Lisbon' },
    { name: 'photographer', label: 'Photographer', value: roll.photographer || '', placeholder: 'if not you (Settings → Photographer)' },
    { name: 'notes', label: 'Notes', type: 'textarea', value: roll.notes || '' },
  ], 'Save');
  if (!v) return;
  await patch(`/rolls/${seg(roll.id)}`, {
    name: v.name, stock: v.stock, format: v.format, camera: v.camera, lab: v.lab, shot: v.shot,
    photographer: v.photographer, notes: v.notes,
  });
  if (v.stock !== (roll.stock || '') && await dialog('Apply the new film stock preset to every frame on this roll?', [], 'Apply')) {
    const frames = await get('/frames' + query({ roll: roll.id }));
    await Promise.all((Array.isArray(frames) ? frames : []).map((f) => patch(`/frames/${seg(f.id)}`, { stock: v.stock })));
  }
  await refreshRolls();
  await reload();
}

async function deleteRoll(roll) {
  const name = roll.name || roll.id;
  if (!await dialog(`Move roll "${name}" and its ${roll.frames ?? 0} frame(s) to the trash folder?`, [], 'Delete')) return;
  await del(`/rolls/${seg(roll.id)}`);
  toast('Roll moved to trash');
  await refreshRolls();
}

async function compressRoll(roll) {
  const text = h('div', {},
    h('p', {}, `Compress the originals of "${roll.name || roll.id}" (${roll.frames ?? 0} frames)?`),
    h('p', { class: 'dim' }, 'Lossless and verified: every file is checked before the originals are removed, and comes back bit for bit. '
      + 'The roll stays in the library — browse, rate and preview it as usual. '
      + 'It expands by itself when you edit at full size, export or scan into it.'));
  if (!await dialog('Compress roll', [], 'Compress', text)) return;
  await post(`/rolls/${seg(roll.id)}/compress`);
  toast('Compressing… (progress in the top bar)');
}

async function expandRoll(roll) {
  await post(`/rolls/${seg(roll.id)}/expand`);
  toast('Expanding… (progress in the top bar)');
}

async function bringBackSelected(roll) {
  const ids = offlineSelected(view.frames, view.sel);
  if (!ids.length) throw new Error('Select archived frames (🗄) first, or use Bring back roll');
  await post(`/rolls/${seg(roll.id)}/bringback`, { frames: ids });
  toast(`Bringing back ${ids.length} frame(s)… (progress in the top bar)`);
}

async function bringBackRoll(roll) {
  await post(`/rolls/${seg(roll.id)}/bringback`, { frames: [] });
  toast('Bringing back the roll… (progress in the top bar)');
}

// ---- view contract ----

function build(section) {
  const search = h('input', { type: 'search', class: 'lib-search', placeholder: 'Search notes, tags, stock, camera…' });
  const later = debounce(() => reload(), 200);
  search.addEventListener('input', later);
  const heartBtn = h('button', { type: 'button', class: 'lib-heart', title: 'Hearted only — your print list' }, '♥');
  heartBtn.addEventListener('click', () => {
    view.heartsOnly = !view.heartsOnly;
    heartBtn.classList.toggle('active', view.heartsOnly);
    reload();
  });
  const stars = h('select', { class: 'lib-stars', 'aria-label': 'Minimum rating' },
    RATINGS.map((label, i) => h('option', { value: String(i) }, label)));
  stars.addEventListener('change', () => {
    view.stars = Number(stars.value) || 0;
    reload();
  });
  const size = h('input', { type: 'range', class: 'lib-size', min: SIZE_MIN, max: SIZE_MAX, title: 'Thumbnail size' });
  size.value = String(tileSize(load('libSize')));
  size.addEventListener('input', () => {
    const px = tileSize(size.value);
    grid.style.setProperty('--tile', `${px}px`);
    save('libSize', px);
  });
  const count = h('span', { class: 'lib-count' });
  const header = h('div', { class: 'lib-header' });
  const grid = h('div', { class: 'lib-grid', style: { '--tile': `${tileSize(size.value)}px` } });
  const zone = h('div', { class: 'lib-drop', hidden: true });
  const importBtn = h('button', { type: 'button', class: 'lib-import', onclick: guard(importFolder) }, 'Import…');
  const rolls = h('aside', { class: 'lib-rolls' });
  const toolbar = h('div', { class: 'lib-toolbar' },
    search, heartBtn, stars, count,
    h('button', { type: 'button', onclick: () => setSelection(selectAll(view.sel, shownIds()), view.anchor) }, 'Select all'),
    h('button', { type: 'button', class: 'primary', onclick: guard(exportSelected) }, 'Export selected'),
    importBtn,
    h('button', { type: 'button', onclick: guard(deleteSelected) }, 'Delete'),
    size);
  const main = h('div', { class: 'lib-main' }, toolbar, header, grid, zone);
  main.addEventListener('dragover', (e) => {
    if (!e.dataTransfer || ![...e.dataTransfer.types].includes('Files')) return;
    e.preventDefault();
    zone.hidden = false;
  });
  zone.addEventListener('dragleave', () => {
    zone.hidden = true;
  });
  main.addEventListener('drop', (e) => {
    const files = e.dataTransfer ? [...e.dataTransfer.files] : [];
    zone.hidden = true;
    if (!files.length) return;
    e.preventDefault();
    guard(upload)(files);
  });
  section.replaceChildren(rolls, main);
  view.el = { search, heartBtn, stars, size, count, header, grid, zone, rolls, importBtn };
  drawImportTexts();
}

function drawImportTexts() {
  const t = importTexts(state.importable);
  view.el.importBtn.title = t.title;
  view.el.zone.textContent = t.zone;
}

export function init() {
  const section = document.getElementById('view-library');
  if (!section) return;
  view.scope = scopeOf(load('libScope'));
  build(section);
  view.built = true;
  subscribe('rolls', drawRolls);
  subscribe('importable', drawImportTexts);
  subscribe('roll', () => {
    if (!view.active) return;
    drawRolls();
    reload();
  });
  const later = debounce(() => {
    if (view.active) reload();
  }, 300);
  subscribe('library', later);
  subscribe('ingested', later);
}

export function show() {
  view.active = true;
  drawRolls();
  reload();
  loadStorage();
}

export function hide() {
  view.active = false;
}

// Keys act only on a selection; Ctrl/Cmd+A is the one Ctrl combination.
export function onKey(e) {
  if (!view.sel.size) return false;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (e.ctrlKey || e.metaKey) {
    if (key !== 'a') return false;
    setSelection(new Set(shownIds()), view.anchor);
    return true;
  }
  if (e.altKey) return false;
  const ids = [...view.sel];
  if (key === 'h') {
    guard(() => setHearts(ids, heartValue(selectedFrames())))();
    return true;
  }
  if (/^[0-5]$/.test(key)) {
    guard(() => setRating(ids, Number(key)))();
    return true;
  }
  if (key === 'Enter') {
    const first = view.frames.find((f) => view.sel.has(f.id));
    if (first) publish('open', first.id);
    return true;
  }
  if (key === 'Delete') {
    guard(deleteSelected)();
    return true;
  }
  if (key === 'e') {
    guard(exportSelected)();
    return true;
  }
  return false;
}

export function onKeyUp() {}
