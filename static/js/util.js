// Shared client code: API calls, the client store with its
// publish-and-subscribe hub, the event stream, dialogs, toasts, element
// building and formatting. Nothing here touches the page at import time, so
// node can load the module for its tests.

// ---- local storage (unreadable or full storage is ignored) ----

export function load(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? '';
  } catch {
    return '';
  }
}

export function save(key, value) {
  try {
    globalThis.localStorage?.setItem(key, String(value));
  } catch {
    // storage off or full: the choice just does not survive a reload
  }
}

// ---- store ----

export const state = {
  rolls: [],
  stocks: [],
  roll: load('roll'),
  camera: null,
  live: null,
  backup: null,
  backupDrive: null,
  jobs: {},
  scanner: null,
  update: null,
  selection: new Set(),
  // The extensions an import accepts, as the server lists them.
  importable: [],
};

const subscribers = new Map();

export function subscribe(name, fn) {
  if (!subscribers.has(name)) subscribers.set(name, []);
  subscribers.get(name).push(fn);
}

// Calls every subscriber of name in registration order; one that throws is
// logged and the others still run.
export function publish(name, value) {
  for (const fn of subscribers.get(name) || []) {
    try {
      fn(value);
    } catch (e) {
      console.warn(`subscriber of "${name}" failed:`, e);
    }
  }
}

// ---- API ----

// The message of a failed reply: its "error" field, else its text, else the
// status text.
export function errorMessage(status, statusText, data, text) {
  if (data && typeof data === 'object' && typeof data.error === 'string' && data.error) return data.error;
  const t = (text || '').trim();
  if (t) return t;
  return statusText || `HTTP ${status}`;
}

export async function api(method, path, body) {
  const opts = { method, headers: {} };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  const res = await fetch('/api' + path, opts);
  const type = res.headers.get('Content-Type') || '';
  const text = await res.text();
  let data = text;
  if (type.includes('json')) {
    try {
      data = text === '' ? null : JSON.parse(text);
    } catch {
      data = text;
    }
  }
  if (res.status < 200 || res.status > 299) {
    const err = new Error(errorMessage(res.status, res.statusText, data, text));
    err.status = res.status;
    throw err;
  }
  return data;
}

export const get = (path) => api('GET', path);
export const post = (path, body = {}) => api('POST', path, body);
export const patch = (path, body) => api('PATCH', path, body);
export const del = (path) => api('DELETE', path);

// A query string from a map; every value is encoded, empty ones are left out.
export function query(params) {
  const parts = [];
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null || v === '') continue;
    parts.push(`${encodeURIComponent(k)}=${encodeURIComponent(v)}`);
  }
  return parts.length ? '?' + parts.join('&') : '';
}

// One path segment, encoded.
export const seg = (s) => encodeURIComponent(String(s));

// ---- thumbnails ----

// The address of a frame's thumbnail; it changes with every change of the
// frame (its "rev" and "srcRev").
export function thumbURL(frame) {
  return `/api/frames/${seg(frame.id)}/thumb?v=${frame.rev ?? 0}-${frame.srcRev ?? 0}`;
}

// Thumbnails are fetched by the page rather than named in an image or a
// background, so that a picture the server cannot make tells why (the
// thumbnail route's error). The outcome is kept per address: the views
// share one request per address, and a failed thumbnail is not asked for
// again until the frame changes (and with it the address). A request that
// got no answer at all (the server away) is not kept: the next drawing asks
// again.
const thumbs = new Map(); // address -> {done, src (object URL), error, waiting}
const thumbAt = new Map(); // frame id -> its newest address

async function fetchThumb(url, t) {
  try {
    const res = await fetch(url);
    if (res.ok) {
      t.src = URL.createObjectURL(await res.blob());
    } else {
      const text = await res.text();
      let data = null;
      if ((res.headers.get('Content-Type') || '').includes('json')) {
        try {
          data = JSON.parse(text);
        } catch {
          // the text itself is the message
        }
      }
      t.error = errorMessage(res.status, res.statusText, data, text);
    }
  } catch (e) {
    console.warn(`thumbnail ${url}:`, e);
    if (thumbs.get(url) === t) thumbs.delete(url);
  }
  t.done = true;
  const waiting = t.waiting;
  t.waiting = [];
  for (const fn of waiting) fn(t);
}

// Calls apply({src, error}) with the frame's thumbnail: at once when its
// outcome is known, else when it arrives. src is an address for an image or
// a background ('' when there is none); error is the server's reason when
// the thumbnail could not be made. An address older than the frame's newest
// one is released.
export function thumb(frame, apply) {
  const url = thumbURL(frame);
  let t = thumbs.get(url);
  if (!t) {
    const older = thumbAt.get(frame.id);
    if (older && older !== url) {
      const o = thumbs.get(older);
      if (o && o.src) URL.revokeObjectURL(o.src);
      thumbs.delete(older);
    }
    thumbAt.set(frame.id, url);
    t = { done: false, src: '', error: '', waiting: [] };
    thumbs.set(url, t);
    fetchThumb(url, t);
  }
  if (t.done) apply(t);
  else t.waiting.push(apply);
}

// ---- elements ----

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];

// h(tag, attributes, ...children). Outside data goes in as children or
// attribute values (text); "html" is for literal markup written in this code
// only, never for data from the server, the disk or the network.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === false || v === null || v === undefined) continue;
    if (k === 'class') {
      const names = Array.isArray(v) ? v : String(v).split(/\s+/);
      for (const n of names) if (n) el.classList.add(n);
    } else if (k === 'style' && typeof v === 'object') {
      for (const [p, pv] of Object.entries(v)) {
        if (p.startsWith('--')) el.style.setProperty(p, pv);
        else el.style[p] = pv;
      }
    } else if (k.startsWith('on') && typeof v === 'function') {
      el.addEventListener(k.slice(2).toLowerCase(), v);
    } else if (k === 'html') {
      el.innerHTML = v;
    } else if (v === true) {
      el.setAttribute(k, '');
    } else {
      el.setAttribute(k, String(v));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false || c === '') continue;
    if (Array.isArray(c)) append(el, c);
    else if (typeof c === 'object' && c.nodeType) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}

// ---- toasts ----

export function toast(message, isError = false, ms = 3200) {
  const box = document.getElementById('toasts');
  if (!box) return;
  const el = h('div', { class: isError ? 'toast error' : 'toast', role: isError ? 'alert' : 'status' }, String(message));
  box.appendChild(el);
  setTimeout(() => el.remove(), isError ? ms * 2 : ms);
}

// Wraps an asynchronous handler: a failure is logged and shown as an error
// toast carrying its message unchanged; the wrapper then resolves to nothing.
export function guard(handler) {
  return async (...args) => {
    try {
      return await handler(...args);
    } catch (e) {
      console.warn(e);
      toast(e && e.message ? e.message : String(e), true);
      return undefined;
    }
  };
}

// ---- the shared dialog ----

export function dialogOpen() {
  const d = typeof document !== 'undefined' && document.getElementById('dialog');
  return !!(d && d.open);
}

// dialog(title, fields, okLabel, extra): resolves to {name: value} when OK
// closed it, to undefined otherwise. fields: {name, label, type, value,
// placeholder, options: [{value, label}]}.
export function dialog(title, fields = [], okLabel = 'OK', extra = null) {
  const dlg = document.getElementById('dialog');
  const form = dlg.querySelector('form');
  form.replaceChildren();
  form.appendChild(h('h2', {}, title));
  if (extra) form.appendChild(extra);
  const inputs = [];
  for (const f of fields) {
    let input;
    const id = 'dlg-' + f.name;
    if (f.type === 'select') {
      input = h('select', { id, name: f.name },
        (f.options || []).map((o) => h('option', { value: o.value, selected: o.value === f.value }, o.label)));
      input.value = f.value ?? input.value;
      const match = (f.options || []).some((o) => o.value === f.value);
      if (!match && f.options && f.options.length) input.selectedIndex = 0;
    } else if (f.type === 'textarea') {
      input = h('textarea', { id, name: f.name, rows: 3, placeholder: f.placeholder });
      input.value = f.value ?? '';
    } else if (f.type === 'checkbox') {
      input = h('input', { id, name: f.name, type: 'checkbox' });
      input.checked = !!f.value;
    } else {
      input = h('input', { id, name: f.name, type: f.type || 'text', placeholder: f.placeholder });
      input.value = f.value ?? '';
    }
    inputs.push([f, input]);
    form.appendChild(h('label', { class: f.type === 'checkbox' ? 'field check' : 'field', for: id },
      h('span', {}, f.label ?? f.name), input));
  }
  const ok = h('button', { type: 'submit', value: 'ok', class: 'primary' }, okLabel || 'OK');
  const cancel = h('button', { type: 'submit', value: 'cancel', formnovalidate: true }, 'Cancel');
  form.appendChild(h('div', { class: 'buttons' }, cancel, ok));
  dlg.returnValue = '';
  return new Promise((resolve) => {
    dlg.addEventListener('close', () => {
      if (dlg.returnValue !== 'ok') return resolve(undefined);
      const out = {};
      for (const [f, input] of inputs) out[f.name] = f.type === 'checkbox' ? input.checked : input.value;
      resolve(out);
    }, { once: true });
    dlg.showModal();
    setTimeout(() => (inputs.length ? inputs[0][1] : ok).focus(), 30);
  });
}

// ---- rolls ----

export function setRoll(id) {
  state.roll = id || '';
  save('roll', state.roll);
  publish('roll', state.roll);
}

export function currentRoll() {
  return state.rolls.find((r) => r.id === state.roll);
}

// The roll that should be current after a reload of the list.
export function pickCurrent(rolls, current) {
  if (current && rolls.some((r) => r.id === current)) return current;
  return rolls.length ? rolls[0].id : '';
}

export async function refreshRolls() {
  const rolls = await get('/rolls');
  state.rolls = Array.isArray(rolls) ? rolls : [];
  const next = pickCurrent(state.rolls, state.roll);
  if (next !== state.roll) setRoll(next);
  publish('rolls', state.rolls);
}

// ---- the event stream ----

export const EVENTS = ['camera', 'live', 'library', 'backup', 'backupDrive', 'calibrated', 'job', 'capture',
  'ingested', 'frameError', 'scanner', 'pano', 'integrity', 'autocapture', 'watch', 'update'];

// Publishes the parsed data of one event; data that does not parse is dropped.
export function deliver(name, data) {
  let value;
  try {
    value = JSON.parse(data);
  } catch {
    return false;
  }
  publish(name, value);
  return true;
}

let stream = null;

export function connectEvents() {
  if (stream) return stream;
  stream = new EventSource('/api/events');
  for (const name of EVENTS) stream.addEventListener(name, (e) => deliver(name, e.data));
  stream.onerror = () => publish('disconnected');
  stream.onopen = () => publish('connected');
  return stream;
}

// ---- formatting ----

export function megapixels(frame) {
  const w = frame && frame.width;
  const hgt = frame && frame.height;
  if (!w || !hgt) return '';
  const mp = (w * hgt) / 1e6;
  return (mp >= 100 ? String(Math.round(mp)) : String(Math.round(mp * 10) / 10)) + ' MP';
}

export function fmtBytes(n) {
  if (!n) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(1)} ${units[i]}`;
}

export function ago(time, now = Date.now()) {
  if (!time || String(time).startsWith('0001')) return 'never';
  const t = new Date(time).getTime();
  if (Number.isNaN(t) || t > now) return 'never';
  const s = (now - t) / 1000;
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  return new Date(t).toLocaleDateString();
}

export function debounce(fn, ms) {
  let timer = null;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
}

export const FORMATS = [
  ['135', '135 (35 mm, 36×24)'],
  ['half-frame', 'Half frame (24×18)'],
  ['xpan', 'XPan / 35 mm panoramic (65×24)'],
  ['120-645', '120 6×4.5'],
  ['120-66', '120 6×6'],
  ['120-67', '120 6×7'],
  ['120-68', '120 6×8'],
  ['120-69', '120 6×9'],
  ['120-612', '120 6×12'],
  ['120-617', '120 6×17'],
  ['4x5', '4×5 sheet'],
  ['5x7', '5×7 sheet'],
  ['8x10', '8×10 sheet'],
  ['other', 'Other'],
];

// The film formats as select options; an unknown current value comes first
// as its own option, an empty one as "Not set".
export function formatOptions(current) {
  const list = FORMATS.map(([value, label]) => ({ value, label }));
  if (current === undefined || current === null || current === '') return [{ value: '', label: 'Not set' }, ...list];
  if (!FORMATS.some(([v]) => v === current)) return [{ value: current, label: current }, ...list];
  return list;
}

// ---- new roll ----

export async function newRollDialog() {
  const stocks = (state.stocks || []).map((s) => ({ value: s.Key, label: s.Name }));
  const v = await dialog('New roll', [
    { name: 'name', label: 'Name', placeholder: 'e.g. Iceland trip roll 3' },
    { name: 'stock', label: 'Film stock', type: 'select', options: stocks, value: 'portra400' },
    { name: 'format', label: 'Format', type: 'select', options: formatOptions('120-67'), value: '120-67' },
    { name: 'camera', label: 'Camera', placeholder: 'e.g. Mamiya 7' },
    { name: 'shot', label: 'Shot', placeholder: 'when / where, e.g. 2026-06 Lisbon' },
    { name: 'photographer', label: 'Photographer', placeholder: 'if not you (Settings → Photographer)' },
    { name: 'notes', label: 'Notes', type: 'textarea' },
  ], 'Create');
  if (!v) return undefined;
  const roll = await post('/rolls', {
    name: v.name, stock: v.stock, format: v.format, camera: v.camera, shot: v.shot,
    photographer: v.photographer, notes: v.notes,
  });
  await refreshRolls();
  if (roll && roll.id) setRoll(roll.id);
  toast(`Roll created: ${roll && roll.name ? roll.name : v.name}`);
  return roll;
}
