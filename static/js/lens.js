// The lens texts of the develop view: how a recipe's lens (the "lens"
// record: maker, model, focal, aperture, zoom, focalNote, distModel, tca,
// vig, calCrop, frameMM, manual amounts) and a database lens (GET
// /api/lenses: id, maker, model, mounts, cropFactor, focalMin, focalMax,
// hasDistortion, hasTCA, hasVignetting) are named and explained.
//
// Names and mounts come from downloaded files: they go into the page as
// text only (h() children or attribute values), never as markup.
//
// The "Lens" group and key L register themselves with develop.js at
// import; nothing here touches the page at import time.
import { h, load, save, get, post, query, seg, toast, guard, dialog, currentRoll, debounce } from './util.js';
import * as develop from './develop.js';
import * as gl from './gl.js';

const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// A number with two decimals, trailing zeros and a trailing point removed:
// 1.5, 50, 0.05.
export function fmtNum(v) {
  const s = n(v).toFixed(2).replace(/0+$/, '').replace(/\.$/, '');
  return s === '-0' ? '0' : s;
}

// The model when it begins with the maker's name (any case), else
// "<maker> <model>".
export function fullName(maker, model) {
  const mk = String(maker || '').trim();
  const md = String(model || '').trim();
  if (!mk) return md;
  if (!md) return mk;
  return md.toLowerCase().startsWith(mk.toLowerCase()) ? md : `${mk} ${md}`;
}

const hasProfile = (lens) => n(lens && lens.calCrop) > 0;
const isZoom = (lens) => Array.isArray(lens.zoom) && n(lens.zoom[1]) > n(lens.zoom[0]);

// "None", the full name or "Manual correction", then " (<focal> mm,
// f/<aperture>)" with whichever of the two is known.
export function lensName(lens) {
  if (!lens) return 'None';
  const name = fullName(lens.maker, lens.model) || 'Manual correction';
  const parts = [];
  if (n(lens.focal) > 0) parts.push(`${fmtNum(lens.focal)} mm`);
  if (n(lens.aperture) > 0) parts.push(`f/${fmtNum(lens.aperture)}`);
  return parts.length ? `${name} (${parts.join(', ')})` : name;
}

// The full-frame diagonal in mm; a profile measured on crop c covers a
// diagonal of this / c.
const FULL_FRAME_DIAGONAL = 43.27;

// The explanation line under the lens name.
export function lensInfo(lens) {
  if (!lens) return 'Know the lens this was shot with? Choose it to correct its distortion, colour fringes and vignetting.';
  let s = '';
  const profile = hasProfile(lens);
  if (profile) {
    const kinds = [];
    if (lens.distModel) kinds.push('distortion');
    if (Array.isArray(lens.tca)) kinds.push('colour fringes');
    if (Array.isArray(lens.vig)) {
      kinds.push(n(lens.aperture) > 0 ? 'vignetting' : 'vignetting (at f/8: set the aperture you used for a closer match)');
    }
    s = kinds.length ? `Profile: ${kinds.join(', ')}.` : 'The profile has no corrections at this focal length.';
  } else {
    s = 'No profile: name recorded, correct by hand below.';
  }
  if (lens.focalNote) {
    s += ` Focal length ${lens.focalNote}.`;
  } else if (isZoom(lens) && !(n(lens.focal) > 0)) {
    s += ' Focal length unknown: corrected as at the setting where this zoom distorts least; Estimate finds it from the frame.';
  }
  const fm = Array.isArray(lens.frameMM) ? lens.frameMM : [];
  const w = n(fm[0]);
  const hgt = n(fm[1]);
  if (w > 0 && hgt > 0) {
    s += ` Frame ${fmtNum(w)}×${fmtNum(hgt)} mm (the roll's format).`;
  } else if (profile) {
    s += " Frame size: the format the profile was measured on (set the roll's format for film of another size).";
  }
  if (profile && w > 0 && hgt > 0 && Math.hypot(w, hgt) > (FULL_FRAME_DIAGONAL / n(lens.calCrop)) * 1.05) {
    s += ' The profile was measured on a smaller format than this frame: towards the corners it is extrapolated.';
  }
  s += " Centred on the film frame as found when the frame was analysed (Auto): cropping and straightening afterwards don't move it.";
  return s;
}

// ---- database lenses in the picker ----

// "measured on medium format", "... on a <crop>× crop sensor" or "... on
// full frame".
export function measuredOn(crop) {
  const c = n(crop);
  if (c < 0.8) return 'measured on medium format';
  if (c > 1.2) return `measured on a ${fmtNum(c)}× crop sensor`;
  return 'measured on full frame';
}

// A lens list entry's text: the full name, with " (<crop>× crop)" above
// 1.2.
export function entryLabel(l) {
  const name = fullName(l.maker, l.model);
  return n(l.cropFactor) > 1.2 ? `${name} (${fmtNum(l.cropFactor)}× crop)` : name;
}

// "<mounts> · <measured> · corrects <kinds>".
export function entryDetails(l) {
  const kinds = [];
  if (l.hasDistortion) kinds.push('distortion');
  if (l.hasTCA) kinds.push('fringes');
  if (l.hasVignetting) kinds.push('vignetting');
  const mounts = Array.isArray(l.mounts) ? l.mounts.join(', ') : '';
  return `${mounts} · ${measuredOn(l.cropFactor)} · corrects ${kinds.join(', ')}`;
}

const entryZoom = (l) => n(l.focalMax) > n(l.focalMin);

// The focal field's placeholder: "<focal> mm" or "<min>–<max> mm".
export function focalPlaceholder(l) {
  return entryZoom(l) ? `${fmtNum(l.focalMin)}–${fmtNum(l.focalMax)} mm` : `${fmtNum(l.focalMin)} mm`;
}

// The focal field after choosing l: kept when within the lens's range,
// else the prime's focal length, or empty for a zoom.
export function focalFor(l, text) {
  const v = parseFloat(String(text || '').trim());
  if (Number.isFinite(v) && v >= n(l.focalMin) && v <= Math.max(n(l.focalMin), n(l.focalMax))) return String(text).trim();
  return entryZoom(l) ? '' : fmtNum(l.focalMin);
}

// Whether a focal estimate can run for l: a zoom with a distortion profile.
export const canEstimate = (l) => entryZoom(l) && !!l.hasDistortion;

// ---- the picker ----

const PICKER_KEY = 'lensPicker';
const NOT_LISTED = '__not_listed__';

// The lens last chosen in the dialog (pre-selected next time).
let lastChosen = null;

function sameLens(entry, lens) {
  if (!entry || !lens || entry.maker !== lens.maker || entry.model !== lens.model) return false;
  return true;
}

// Which entry of list is pre-selected: the last chosen, else the current
// lens's own (crop within 0.000001, else same maker and model), else "Not
// in the list" for a lens with a model but no profile.
function preselect(list, current) {
  if (lastChosen) {
    const l = list.find((e) => e.id === lastChosen);
    if (l) return l.id;
  }
  if (current && n(current.calCrop) > 0) {
    const exact = list.find((e) => sameLens(e, current) && Math.abs(n(e.cropFactor) - n(current.calCrop)) < 1e-6);
    const any = exact || list.find((e) => sameLens(e, current));
    if (any) return any.id;
  }
  if (current && current.model && !(n(current.calCrop) > 0)) return NOT_LISTED;
  return '';
}

// The picker dialog. Resolves to {req, scope, estimate} or undefined.
export async function chooseLens(current, roll) {
  const remembered = load(PICKER_KEY) || {};
  const want = {
    maker: (current && current.maker) || remembered.maker || '',
    mount: current && current.maker ? '' : remembered.mount || '',
  };
  let lenses = [];
  let failed = false;
  const source = h('p', { class: 'dim' });
  const makerSel = h('select', { id: 'lens-maker' });
  const mountSel = h('select', { id: 'lens-mount' });
  const filter = h('input', { id: 'lens-filter', type: 'text', placeholder: 'optional, e.g. 24-105 or 1.4' });
  const lensSel = h('select', { id: 'lens-list' });
  const details = h('p', { class: 'dim' });
  const nameInput = h('input', { id: 'lens-name', type: 'text', placeholder: 'e.g. Pentax SMC Takumar 50mm f/1.4' });
  const nameHint = h('p', { class: 'dim' },
    'The name goes into the exported files; correct by hand with the Distortion and Vignetting sliders.');
  const nameRow = h('label', { class: 'field', for: 'lens-name' }, h('span', {}, 'Name'), nameInput);
  for (const el of [filter, nameInput]) {
    el.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') ev.preventDefault();
    });
  }
  const extra = h('div', { class: 'lens-picker' }, source,
    h('label', { class: 'field', for: 'lens-maker' }, h('span', {}, 'Maker'), makerSel),
    h('label', { class: 'field', for: 'lens-mount' }, h('span', {}, 'Mount'), mountSel),
    h('label', { class: 'field', for: 'lens-filter' }, h('span', {}, 'Filter'), filter),
    h('label', { class: 'field', for: 'lens-list' }, h('span', {}, 'Lens'), lensSel),
    details, nameRow, nameHint);
  const option = (value, label) => h('option', { value }, label);
  const field = (id) => document.getElementById(id);

  // Shows what the chosen entry is and fits the focal field to it.
  const showChoice = () => {
    const notListed = lensSel.value === NOT_LISTED;
    nameRow.hidden = !notListed;
    nameHint.hidden = !notListed;
    const l = lenses.find((e) => e.id === lensSel.value);
    details.textContent = l ? entryDetails(l) : '';
    const focal = field('dlg-focal');
    const est = field('dlg-estimate');
    if (l && focal) {
      focal.placeholder = focalPlaceholder(l);
      focal.value = focalFor(l, focal.value);
    }
    if (est) est.disabled = !(l && canEstimate(l));
  };

  let loads = 0;
  const reload = async () => {
    const seq = ++loads;
    let reply;
    try {
      reply = await get('/lenses' + query({ limit: 1000, maker: want.maker, mount: want.mount, q: filter.value.trim() }));
    } catch (e) {
      if (seq !== loads) return;
      failed = true;
      lenses = [];
      source.textContent = e && e.message ? e.message : String(e);
      makerSel.replaceChildren(option('', 'Any maker'));
      mountSel.replaceChildren(option('', 'Any mount'));
      lensSel.replaceChildren(option(NOT_LISTED, 'Not in the list: enter its name…'));
      lensSel.value = NOT_LISTED;
      if (!nameInput.value && current && current.model) nameInput.value = current.model;
      showChoice();
      return;
    }
    if (seq !== loads) return;
    failed = false;
    const makers = Array.isArray(reply.makers) ? reply.makers : [];
    const mounts = Array.isArray(reply.mounts) ? reply.mounts : [];
    if (want.maker && !makers.some((m) => m.name === want.maker)) {
      want.maker = '';
      want.mount = '';
      return reload();
    }
    if (want.mount && !mounts.some((m) => m.name === want.mount)) {
      want.mount = '';
      return reload();
    }
    lenses = Array.isArray(reply.lenses) ? reply.lenses : [];
    source.textContent = `${reply.source}. Your own lensfun-format profiles go in ${reply.userDir}.`;
    makerSel.replaceChildren(option('', 'Any maker'), ...makers.map((m) => option(m.name, `${m.name} (${m.count})`)));
    makerSel.value = want.maker;
    mountSel.replaceChildren(option('', want.maker ? `Any ${want.maker} mount` : 'Any mount'),
      ...mounts.map((m) => option(m.name, `${m.name} (${m.count})`)));
    mountSel.value = want.mount;
    lensSel.replaceChildren(
      option('', lenses.length ? `Choose a lens (${lenses.length})` : 'No lenses here: change the maker, mount or filter'),
      ...lenses.map((l) => option(l.id, entryLabel(l))),
      option(NOT_LISTED, 'Not in the list: enter its name…'));
    lensSel.value = preselect(lenses, current);
    if (lensSel.value === NOT_LISTED && !nameInput.value && current) nameInput.value = current.model || '';
    showChoice();
  };
  makerSel.addEventListener('change', () => {
    want.maker = makerSel.value;
    want.mount = '';
    lensSel.value = '';
    reload();
  });
  mountSel.addEventListener('change', () => {
    want.mount = mountSel.value;
    lensSel.value = '';
    reload();
  });
  filter.addEventListener('input', debounce(() => reload(), 200));
  lensSel.addEventListener('change', () => {
    if (lensSel.value && lensSel.value !== NOT_LISTED) lastChosen = lensSel.value;
    showChoice();
  });

  const rollName = (roll && roll.name) || 'roll';
  const asked = dialog('Lens', [
    { name: 'focal', label: 'Focal length (mm)', type: 'number', value: current && n(current.focal) > 0 ? fmtNum(current.focal) : '' },
    { name: 'aperture', label: 'Aperture (f/)', type: 'number', placeholder: 'if you know it (vignetting)',
      value: current && n(current.aperture) > 0 ? fmtNum(current.aperture) : '' },
    { name: 'scope', label: 'Use for', type: 'select', value: 'frame', options: [
      { value: 'frame', label: 'This frame' },
      { value: 'roll', label: `The whole roll (${rollName}), and frames added to it` }] },
    { name: 'estimate', label: 'Estimate focal length (zooms)', type: 'checkbox', value: true },
  ], 'Use this lens', extra);
  reload();
  const v = await asked;
  if (!v) return undefined;
  save(PICKER_KEY, { maker: want.maker, mount: want.mount });
  const base = {
    focal: parseFloat(v.focal) || 0,
    aperture: parseFloat(v.aperture) || 0,
    manualDist: n(current && current.manualDist),
    manualVig: n(current && current.manualVig),
  };
  let req;
  const chosen = lenses.find((e) => e.id === lensSel.value);
  if (failed || lensSel.value === NOT_LISTED) {
    const model = nameInput.value.trim();
    if (!model) {
      toast('Enter the lens name', true);
      return undefined;
    }
    req = { ...base, model };
    if (want.maker) req.maker = want.maker;
  } else if (chosen) {
    req = { ...base, id: chosen.id };
  } else {
    toast('Choose a lens', true);
    return undefined;
  }
  const est = field('dlg-estimate');
  return { req, scope: v.scope, estimate: !!v.estimate && !!chosen && canEstimate(chosen) && !(est && est.disabled) };
}

// ---- services ----

const ed = develop.editor;

// The frame fetched again after a service call; its recipe replaces the
// edited one as an undoable step.
async function refetch() {
  if (!ed.frame) return;
  const reply = await get(`/frames/${seg(ed.frame.id)}`);
  if (!reply || !reply.frame || !ed.frame || reply.frame.id !== ed.frame.id) return;
  ed.frame = reply.frame;
  ed.replaceRecipe(reply.frame.params);
}

const scopeOf = (scope) => (scope === 'roll' ? { roll: ed.frame.rollId } : { frames: [ed.frame.id] });

// Estimates the open frame's focal length (and starts a job for the rest of
// its roll when rollId is given); resolves to the open frame's result.
export async function estimateFocal(frameId, rollId) {
  const reply = await post('/lenses/estimate', { frames: [frameId] });
  if (rollId) {
    await post('/lenses/estimate', { roll: rollId, except: [frameId] });
    toast('Estimating the focal length of every frame on the roll… (progress in the top bar)');
  }
  const r = reply && Array.isArray(reply.results) ? reply.results[0] : null;
  if (r) {
    if (n(r.lo) > 0) {
      toast(`Focal length ${Math.round(n(r.focal))} mm: ${r.note}`);
    } else {
      toast(`This frame: ${r.note}`, true);
    }
  }
  return r;
}

async function choose() {
  const v = await chooseLens(ed.recipe && ed.recipe.lens, currentRollOf());
  if (!v) return;
  await ed.flush();
  const reply = await post('/lenses/apply', { ...v.req, ...scopeOf(v.scope) });
  toast(v.scope === 'roll' ? `Lens set for ${reply.frames} frame(s) of the roll` : 'Lens set');
  if (v.estimate) await estimateFocal(ed.frame.id, v.scope === 'roll' ? ed.frame.rollId : '');
  await refetch();
}

async function estimate() {
  const roll = currentRollOf();
  const hint = h('p', { class: 'dim' },
    'Pelorin AI finds long straight edges (buildings, horizons, frames) and tries the zoom’s distortion at each focal length; the one that straightens them wins. Frames without clear straight lines keep their focal length.');
  const v = await dialog('Estimate the focal length from straight lines', [
    { name: 'scope', label: 'For', type: 'select', value: 'frame', options: [
      { value: 'frame', label: 'This frame' },
      { value: 'roll', label: `Every frame of the roll (${(roll && roll.name) || 'roll'})` }] },
  ], 'Estimate', hint);
  if (!v) return;
  await ed.flush();
  try {
    await estimateFocal(ed.frame.id, v.scope === 'roll' ? ed.frame.rollId : '');
  } finally {
    await refetch();
  }
}

async function clear() {
  const roll = currentRollOf();
  const v = await dialog('Remove the lens correction?', [
    { name: 'scope', label: 'From', type: 'select', value: 'frame', options: [
      { value: 'frame', label: 'This frame' },
      { value: 'roll', label: `The whole roll (${(roll && roll.name) || 'roll'})` }] },
  ], 'Remove');
  if (!v) return;
  await ed.flush();
  await post('/lenses/apply', { clear: true, ...scopeOf(v.scope) });
  await refetch();
}

function currentRollOf() {
  const r = currentRoll();
  return r && ed.frame && r.id === ed.frame.rollId ? r : { id: ed.frame && ed.frame.rollId, name: '' };
}

// ---- the group ----

const MANUAL = [
  ['manualDist', 'Distortion', -0.15, 0.15, 0.005,
    'Extra correction: + straightens barrel (bulging) lines, − pincushion. Double-click for 0'],
  ['manualVig', 'Vignetting', -0.5, 1, 0.02, 'Extra corner brightening (+) or less (−). Double-click for 0'],
];

// Sets a manual amount, creating a lens (and fixing the gate to the crop)
// on a frame without one; a lens that then names nothing is dropped.
export function setManual(recipe, key, value) {
  if (!recipe.lens) {
    recipe.lens = {};
    const g = recipe.gate;
    if (!(g && n(g.W) > 0 && n(g.H) > 0)) recipe.gate = { ...gl.cropOf(recipe) };
  }
  recipe.lens[key] = value;
  if (!develop.lensNamesSomething(recipe.lens)) recipe.lens = null;
}

function lensGroup() {
  // The controls, made when the view builds the group.
  let ui = null;
  const make = () => {
  const act = (fn) => guard(fn);
  const edit = (fn) => {
    if (!ed.recipe || !ed.recipe.lens) return;
    fn(ed.recipe.lens);
    ed.change();
    ed.commit();
  };
  const on = h('input', { type: 'checkbox', onchange: () => edit((l) => { l.off = !on.checked; }) });
  const onRow = h('label', { class: 'dev-switch', title: 'Lens correction on or off (the lens stays chosen; L)' }, on);
  const name = h('span', { class: 'lens-name' });
  const chooseBtn = h('button', { type: 'button', title: 'The lens this frame was shot with: corrects its distortion, colour fringes and vignetting',
    onclick: act(choose) }, 'Choose…');
  const estBtn = h('button', { type: 'button', title: 'Zoom: estimate the focal length this frame was shot at from its straight lines',
    onclick: act(estimate) }, 'Estimate');
  const clearBtn = h('button', { type: 'button', title: 'No lens correction', onclick: act(clear) }, '✕');
  const sw = (key, text, title) => {
    const input = h('input', { type: 'checkbox', onchange: () => edit((l) => { l[key] = !input.checked; }) });
    return { key, input, row: h('label', { class: 'dev-switch', title }, input, ' ', text) };
  };
  const switches = [
    sw('noDist', 'Distortion', 'Straighten lines bent by the lens'),
    sw('noTCA', 'Fringes', 'Lateral chromatic aberration: colour fringes towards the corners'),
    sw('noVig', 'Vignetting', 'Darker corners'),
  ];
  const sliders = MANUAL.map(([key, text, min, max, step, title]) => {
    const input = h('input', { type: 'range', min, max, step, 'data-key': key });
    const value = h('span', { class: 'dev-value' });
    const set = (v) => {
      if (!ed.recipe) return;
      setManual(ed.recipe, key, v);
      value.textContent = n(v).toFixed(2);
      ed.change();
    };
    input.addEventListener('input', () => set(Number(input.value)));
    input.addEventListener('change', () => ed.commit());
    const label = h('span', { class: 'dev-name', title }, text);
    const row = h('label', { class: 'dev-slider', title }, label, input, value);
    row.addEventListener('dblclick', () => {
      input.value = '0';
      set(0);
      ed.commit();
    });
    return { key, input, value, row };
  });
  const info = h('p', { class: 'dim lens-info' });
  return { on, onRow, name, chooseBtn, estBtn, clearBtn, switches, sliders, info };
  };
  return {
    id: 'lens',
    order: 60,
    build: () => {
      ui = make();
      const { onRow, name, chooseBtn, estBtn, clearBtn, switches, sliders, info } = ui;
      return h('div', { class: 'group' }, h('h3', {}, 'Lens'),
        h('div', { class: 'row' }, onRow, name), h('div', { class: 'row' }, chooseBtn, estBtn, clearBtn),
        switches.map((s) => s.row), sliders.map((s) => s.row), info);
    },
    update: () => {
      if (!ui) return;
      const { on, onRow, name, estBtn, clearBtn, switches, sliders, info } = ui;
      const lens = ed.recipe ? ed.recipe.lens : null;
      onRow.hidden = !lens;
      on.checked = !!lens && !lens.off;
      name.textContent = lensName(lens);
      estBtn.hidden = !(lens && isZoom(lens));
      clearBtn.disabled = !lens;
      const profile = !!lens && hasProfile(lens);
      const has = { noDist: !!(lens && lens.distModel), noTCA: !!(lens && Array.isArray(lens.tca)), noVig: !!(lens && Array.isArray(lens.vig)) };
      for (const s of switches) {
        s.row.hidden = !profile || !!lens.off;
        s.input.checked = !!lens && !lens[s.key];
        s.input.disabled = !has[s.key];
      }
      for (const s of sliders) {
        const v = n(lens && lens[s.key]);
        s.input.value = String(v);
        s.value.textContent = v.toFixed(2);
        s.input.disabled = !!lens && (!!lens.off || (s.key === 'manualDist' ? !!lens.noDist : !!lens.noVig));
      }
      info.textContent = lensInfo(lens);
    },
  };
}

if (typeof develop.registerGroup === 'function') {
  develop.registerGroup(lensGroup());
  develop.registerKey('l', () => {
    if (!ed.recipe || !ed.recipe.lens) return false;
    ed.recipe.lens.off = !ed.recipe.lens.off;
    ed.change();
    ed.commit();
    ed.drawPanel();
    return true;
  });
}
