// The export dialog (shared by the develop and the library view) and the
// develop view's actions that make the server work on other frames: the
// export row with key E, copying the open frame's settings, and locking or
// unlocking the roll's colour. The page only gathers choices; the server
// queues and does the work. The builders of request bodies are pure and
// exported for the node tests; nothing touches the page at import time.
import * as develop from './develop.js';
import { state, get, post, seg, h, toast, guard, dialog, load, save } from './util.js';

// ---- the export dialog ----

// Export presets in the order the dialog lists them. A preset other than
// "custom" sets format, colour space and long edge (0 = full resolution);
// a print preset also names its paper in inches, width first as printed
// on the lab's order form (so 6 × 4 for a 4×6 print).
export const PRESETS = [
  { key: 'custom', label: 'Custom (fields below)' },
  { key: 'archive', label: 'Archive — 16-bit TIFF, Adobe RGB, full resolution', format: 'tiff16', colorSpace: 'adobergb', longEdge: 0 },
  { key: 'lab-4x6', label: 'Lab print 4×6 in — sRGB JPEG 300 dpi', format: 'jpeg', colorSpace: 'srgb', longEdge: 0, print: [6, 4] },
  { key: 'lab-5x7', label: 'Lab print 5×7 in — sRGB JPEG 300 dpi', format: 'jpeg', colorSpace: 'srgb', longEdge: 0, print: [7, 5] },
  { key: 'lab-8x10', label: 'Lab print 8×10 in — sRGB JPEG 300 dpi', format: 'jpeg', colorSpace: 'srgb', longEdge: 0, print: [10, 8] },
  { key: 'lab-11x14', label: 'Lab print 11×14 in — sRGB JPEG 300 dpi', format: 'jpeg', colorSpace: 'srgb', longEdge: 0, print: [14, 11] },
  { key: 'web', label: 'Web — sRGB JPEG, 2048 px', format: 'jpeg', colorSpace: 'srgb', longEdge: 2048 },
];

export const FITS = [
  { value: 'fit', label: 'Fit — whole frame, white border' },
  { value: 'fill', label: 'Fill — crop to the paper shape' },
];

const FORMAT_CHOICES = [
  { value: 'tiff16', label: 'TIFF 16-bit (print master)' },
  { value: 'jpeg', label: 'JPEG' },
];

const SPACES = [
  { value: 'adobergb', label: 'Adobe RGB (print)' },
  { value: 'srgb', label: 'sRGB (web)' },
  { value: 'p3', label: 'Display P3' },
  { value: 'prophoto', label: 'ProPhoto RGB' },
];

// An empty border leaves each frame's own border setting in force.
const BORDERS = [
  { value: '', label: 'As set on each frame' },
  { value: 'picture', label: 'Picture only' },
  { value: 'film', label: 'Film border & sprocket holes' },
  { value: 'full', label: 'Whole capture' },
];

// Print presets go to the lab at this resolution (pixels per inch).
const PRINT_DPI = 300;
// Labs print JPEGs; below this quality their banding and blocks show.
const PRINT_QUALITY = 95;

// A number typed into a field, or null when the field is empty or holds no
// number (a number input reports an unparsable entry as empty).
function fieldNumber(text) {
  const t = String(text ?? '').trim();
  if (t === '') return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

// The body of POST /api/export from the dialog's answers (all texts, as the
// dialog gives them) and the frame ids. An empty sharpening is sent as null
// so the server applies its configured default; an empty long edge means
// full resolution (0); an empty or 0 quality becomes 95.
export function exportBody(choice) {
  const preset = PRESETS.find((p) => p.key === choice.preset) || PRESETS[0];
  const body = {
    ids: [...(choice.ids || [])],
    format: choice.format,
    colorSpace: choice.colorSpace,
    longEdge: fieldNumber(choice.longEdge) ?? 0,
    sharpen: fieldNumber(choice.sharpen),
    quality: fieldNumber(choice.quality) || PRINT_QUALITY,
    dir: choice.dir ?? '',
    border: choice.border ?? '',
  };
  if (preset.key !== 'custom') {
    body.format = preset.format;
    body.colorSpace = preset.colorSpace;
    body.longEdge = preset.longEdge || 0;
  }
  if (preset.print) {
    [body.printW, body.printH] = preset.print;
    body.dpi = PRINT_DPI;
    body.fill = choice.fit === 'fill';
    body.quality = Math.max(body.quality, PRINT_QUALITY);
  }
  return body;
}

// The dialog's fields, pre-set from the configured export defaults and the
// last choices kept in local storage.
function exportFields(cfg) {
  return [
    { name: 'preset', label: 'Preset', type: 'select', value: load('exportPreset') || 'custom',
      options: PRESETS.map((p) => ({ value: p.key, label: p.label })) },
    { name: 'fit', label: 'Print layout', type: 'select', value: load('exportFit') || 'fit', options: FITS },
    { name: 'format', label: 'Format', type: 'select', value: cfg.format, options: FORMAT_CHOICES },
    { name: 'colorSpace', label: 'Colour space', type: 'select', value: cfg.colorSpace, options: SPACES },
    { name: 'longEdge', label: 'Long edge px', type: 'number', value: cfg.longEdge ? String(cfg.longEdge) : '',
      placeholder: 'full resolution' },
    { name: 'sharpen', label: 'Sharpen 0–1', type: 'number', value: cfg.sharpen ?? '' },
    { name: 'quality', label: 'JPEG quality', type: 'number', value: cfg.quality ?? '' },
    { name: 'border', label: 'Film border', type: 'select', value: load('exportBorder'), options: BORDERS },
    { name: 'dir', label: 'Folder', value: cfg.dir || '', placeholder: '<library>/exports/<date>' },
  ];
}

// Asks for the export of the given frames and queues it. Resolves to the
// queued job, or to nothing when cancelled or refused (the server's message
// is shown then).
export const exportDialog = guard(async (ids) => {
  const list = [...(ids || [])];
  const conf = await get('/config');
  const cfg = (conf && conf.config && conf.config.export) || {};
  const answer = dialog(`Export ${list.length} frame(s)`, exportFields(cfg), 'Export');
  // Number inputs step by 1 unless told otherwise, and the form then refuses
  // a sharpening of 0.25 as invalid; any value is allowed here.
  for (const name of ['longEdge', 'sharpen', 'quality']) document.getElementById(`dlg-${name}`)?.setAttribute('step', 'any');
  const v = await answer;
  if (!v) return undefined;
  save('exportPreset', v.preset);
  save('exportFit', v.fit);
  save('exportBorder', v.border);
  const job = await post('/export', exportBody({ ...v, ids: list }));
  toast(`Export queued: ${(job && job.title) || ''}`);
  return job;
});

// ---- copy settings ----

// The frames a copy goes to: the library's selection for "sel", else every
// frame of the strip except the open one (a frame never copies onto itself).
export function copyTargets(to, selection, strip, openId) {
  if (to === 'sel') return [...(selection || [])];
  return (strip || []).map((f) => f.id).filter((id) => id !== openId);
}

// The body of POST /api/frames/{id}/copyto from the dialog's answers.
export function copyBody(ids, v) {
  return { ids, colour: !!v.colour, tone: !!v.tone, geometry: !!v.geometry, dust: !!v.dust, style: !!v.style };
}

// The style switch's label: the style's name follows when the frame has one.
export function styleLabel(style) {
  return style ? `Style (${style.name ?? ''})` : 'Style';
}

async function copySettings(ed) {
  if (!ed.frame) return;
  await develop.flush();
  const style = ed.recipe && ed.recipe.style;
  const selected = state.selection ? state.selection.size : 0;
  const v = await dialog(`Copy settings from #${ed.frame.index}`, [
    { name: 'to', label: 'To', type: 'select', value: 'roll', options: [
      { value: 'roll', label: 'All other frames on this roll' },
      { value: 'sel', label: `Frames selected in Library (${selected})` },
    ] },
    { name: 'colour', label: 'Colour & base', type: 'checkbox', value: true },
    { name: 'tone', label: 'Tone', type: 'checkbox', value: true },
    { name: 'style', label: styleLabel(style), type: 'checkbox', value: !!style },
    { name: 'geometry', label: 'Rotation & crop', type: 'checkbox', value: false },
    { name: 'dust', label: 'Dust settings', type: 'checkbox', value: false },
  ], 'Copy');
  if (!v) return;
  const ids = copyTargets(v.to, state.selection, ed.strip, ed.frame.id);
  await post(`/frames/${seg(ed.frame.id)}/copyto`, copyBody(ids, v));
  toast(`Copied to ${ids.length} frame(s)`);
}

// ---- roll colour ----

const syncRoll = (ed, body) => post(`/rolls/${seg(ed.frame.rollId)}/sync`, body);

async function syncFromFrame(ed) {
  if (!ed.frame) return;
  await develop.flush();
  await syncRoll(ed, { from: ed.frame.id });
  toast('Roll colour locked to this frame');
}

async function syncAverage(ed) {
  if (!ed.frame) return;
  await develop.flush();
  await syncRoll(ed, {});
  toast('Roll colour synced (robust average)');
  await ed.reload();
}

async function unlockRoll(ed) {
  if (!ed.frame) return;
  await develop.flush();
  await syncRoll(ed, { unlock: true });
  toast('Frames will be balanced individually');
}

// Exports the open frame, after its pending changes have reached the server.
async function exportOpen(ed) {
  if (!ed.frame) return;
  await develop.flush();
  await exportDialog([ed.frame.id]);
}

// ---- the develop panel ----

// Every action runs under guard: a failure, the flush's included, shows the
// server's message and stops the action before anything is queued.
function actionButton(label, title, fn) {
  return h('button', { type: 'button', title, onclick: guard(() => fn(develop.editor)) }, label);
}

function rollGroup() {
  return h('div', { class: 'group actions-roll' },
    h('h3', {}, 'Roll'),
    h('div', { class: 'actions-buttons' },
      actionButton('Copy settings to…', 'Copy settings to other frames', copySettings),
      actionButton('Sync roll colour from this frame', 'One base and colour balance for every frame of this roll', syncFromFrame),
      actionButton('Sync roll (average of all frames)', null, syncAverage),
      actionButton('Unlock', 'Unlock: analyse each frame independently', unlockRoll)));
}

function exportRow() {
  return h('div', { class: 'group actions-export' }, actionButton('Export…', null, exportOpen));
}

// The develop view may still be its stand-in without the registry; then
// there is nothing to register with.
if (typeof develop.registerGroup === 'function') {
  develop.registerGroup({ id: 'roll', order: 100, build: rollGroup, update() {} });
  develop.registerGroup({ id: 'export', order: 110, build: exportRow, update() {} });
}
if (typeof develop.registerKey === 'function') {
  develop.registerKey('e', (ed) => {
    if (!ed.frame) return false;
    guard(exportOpen)(ed);
    return true;
  });
}
