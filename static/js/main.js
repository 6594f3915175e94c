// The page shell: view switching, key routing, status chips, notices of
// finished jobs, start-up and deep links. The texts of chips and notices are
// pure functions, exported for the node tests; boot runs only in a page.
import {
  state, subscribe, publish, save, load, get, toast, refreshRolls, connectEvents, ago, debounce, currentRoll, dialogOpen,
  h, $, $$,
} from './util.js';
import * as capture from './capture.js';
import * as develop from './develop.js';
import * as library from './library.js';
import * as settings from './settings.js';
import * as scanner from './scanner.js';
import * as pano from './pano.js';
import * as ml from './ml.js';
import * as help from './help.js';
// The develop view's panel groups, tools and keys that live in their own
// modules register themselves when loaded.
import './geometry.js';
import './actions.js';
import './lens.js';

// Start-up order and the Alt+1…7 order.
export const VIEWS = { capture, develop, library, settings, scanner, pano, ml };
export const VIEW_ORDER = ['capture', 'develop', 'library', 'settings', 'scanner', 'pano', 'ml'];

// ---- chips ----

const never = (t) => !t || String(t).startsWith('0001');

function localDateTime(t) {
  return new Date(t).toLocaleString();
}

// Each chip text function answers {text, tone, title}; tone is "ok", "warn",
// "fail" or "" and an empty text hides the chip.
export function cameraChip(cam) {
  if (!cam || !cam.connected) return { text: '○ no camera', tone: 'fail', title: '' };
  let text = `● ${cam.model || ''}`;
  if (typeof cam.battery === 'number' && cam.battery >= 0) text += ` · ${cam.battery}%`;
  if (cam.busy) text += ' · busy';
  return { text, tone: cam.error ? 'warn' : 'ok', title: cam.error || cam.transport || '' };
}

export function rollChip(roll) {
  if (!roll) return { text: '', tone: '', title: '' };
  return { text: `${roll.name} · ${roll.frames ?? 0}`, tone: '', title: '' };
}

export function backupChip(st, now = Date.now()) {
  if (!st) return { text: '', tone: '', title: '' };
  if (st.running) return { text: `⇪ backup ${st.done ?? 0}/${st.total ?? 0}`, tone: 'warn', title: '' };
  if (st.lastError) return { text: '⇪ backup failed', tone: 'fail', title: st.lastError };
  if (!never(st.lastOk)) {
    return { text: `⇪ ${ago(st.lastOk, now)}`, tone: 'ok', title: `Last backup ${localDateTime(st.lastOk)}` };
  }
  return { text: '', tone: '', title: '' };
}

export function driveChip(st, now = Date.now()) {
  if (!st) return { text: '', tone: '', title: '' };
  if (st.running) return { text: `⛁ drive ${st.done ?? 0}/${st.total ?? 0}`, tone: 'warn', title: st.target || '' };
  if (st.lastError) return { text: '⛁ drive backup failed', tone: 'fail', title: st.lastError };
  if (!never(st.lastOk)) {
    let title = `Last drive backup ${localDateTime(st.lastOk)}`;
    if (st.offline) title += ' (drive not connected now)';
    return { text: `⛁ ${ago(st.lastOk, now)}`, tone: 'ok', title };
  }
  return { text: '', tone: '', title: '' };
}

export function jobsChip(jobs) {
  const open = Object.values(jobs || {}).filter((j) => j && !j.finished);
  if (!open.length) return { text: '', tone: '', title: '' };
  const parts = open.map((j) => {
    const title = String(j.title || '').split('→')[0].trimEnd();
    return `${title} ${j.total > 0 ? `${j.done ?? 0}/${j.total}` : '…'}`;
  });
  return { text: '⟳ ' + parts.join(', '), tone: '', title: '' };
}

export function updateChip(u) {
  if (!u || !u.available) return { text: '', tone: '', title: '' };
  const v = (u.latest && u.latest.version) || '';
  const text = u.installing ? '⇩ Updating…' : `⇩ Update ${v}`;
  return { text, tone: 'ok', title: `Pelorin AI ${v} is available. Click to install it.` };
}

// ---- notices ----

const FAIL_WORD = {
  check: 'Archive check', archive: 'Archive', import: 'Import', compress: 'Compression', expand: 'Expanding',
  offline: 'Archiving', restore: 'Bringing back', export: 'Export', lens: 'Focal length estimation',
};

// The toast for a finished job: {message, isError, ms}.
export function jobNotice(job) {
  const out = Array.isArray(job.output) ? job.output : [];
  const first = out.length ? out[0] : '';
  const title = job.title || '';
  if (job.error) return { message: `${FAIL_WORD[job.kind] || title || 'Job'} failed: ${job.error}`, isError: true, ms: 10000 };
  switch (job.kind) {
    case 'archive':
      return { message: `Archived and verified: ${out[1] ?? ''} → ${out[0] ?? ''}`, isError: false, ms: 9000 };
    case 'import':
      return { message: first || 'Imported', isError: false, ms: 6000 };
    case 'compress':
      return { message: `${title}: ${first || 'done'}`, isError: false, ms: 6000 };
    case 'offline':
      return { message: `${title.replace(' (free disk space)', '')}: ${first || 'done'}`, isError: false, ms: 8000 };
    case 'restore':
      return { message: `${title}: ${first || 'done'}`, isError: false, ms: 5000 };
    case 'expand':
      return { message: `${title.replace(/^Expand/, 'Expanded')} — ready`, isError: false, ms: 4000 };
    case 'check': {
      const lines = out.filter((l) => !String(l).startsWith('  '));
      return { message: lines.length ? lines.join(' · ') : 'Archives checked', isError: false, ms: 10000 };
    }
    case 'export': {
      const cut = Math.max(first.lastIndexOf('/'), first.lastIndexOf('\\'));
      return { message: `Export done → ${first.slice(0, cut + 1)}`, isError: false, ms: 6000 };
    }
    case 'lens':
      return { message: `Focal lengths estimated: ${first}`, isError: false, ms: 6000 };
    default:
      return { message: first ? `${title}: ${first}` : `${title}: done`, isError: false, ms: 6000 };
  }
}

// Stores the job; answers the notice when it has just finished, else null.
export function takeJob(jobs, job) {
  if (!job || !job.id) return null;
  const before = jobs[job.id];
  jobs[job.id] = job;
  if (job.finished && !(before && before.finished)) return jobNotice(job);
  return null;
}

// The drive-backup notice when a run that was going has stopped.
export function driveNotice(before, after) {
  if (!before || !before.running || !after || after.running) return null;
  if (after.lastError) return { message: `Drive backup failed: ${after.lastError}`, isError: true, ms: 7000 };
  if (after.offline) return { message: 'Backup drive not connected', isError: false, ms: 7000 };
  return { message: `Drive backup done: ${after.done ?? 0} file(s) → ${after.target || ''}`, isError: false, ms: 7000 };
}

// ---- deep links ----

// Splits the address fragment at the first "/"; a malformed escape gives
// null (the caller falls back to the stored view).
export function parseHash(hash) {
  const raw = String(hash || '').replace(/^#/, '');
  if (!raw) return { view: '', arg: '' };
  let text;
  try {
    text = decodeURIComponent(raw);
  } catch {
    return null;
  }
  const i = text.indexOf('/');
  return i < 0 ? { view: text, arg: '' } : { view: text.slice(0, i), arg: text.slice(i + 1) };
}

// ---- key routing ----

export function keyBlocked(target) {
  if (!target || !target.closest) return false;
  if (target.closest('dialog')) return true;
  const tag = target.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag === 'INPUT') return !['range', 'checkbox'].includes((target.type || '').toLowerCase());
  return !!target.isContentEditable;
}

// ---- the page ----

let active = '';
// Set when the event stream is lost; the next camera event clears it.
let offline = false;

export function show(name) {
  if (!VIEWS[name] || name === active) return;
  if (active) VIEWS[active].hide?.();
  active = name;
  save('view', name);
  for (const b of $$('#tabs button')) b.classList.toggle('active', b.dataset.view === name);
  for (const s of $$('main > section')) s.classList.toggle('active', s.id === `view-${name}`);
  VIEWS[name].show?.();
  help.maybeTip(name);
}

export const activeView = () => active;

function paint(id, chip) {
  const el = document.getElementById(id);
  if (!el) return;
  el.textContent = chip.text;
  el.hidden = !chip.text;
  el.classList.remove('ok', 'warn', 'fail');
  if (chip.tone) el.classList.add(chip.tone);
  if (chip.title) el.title = chip.title;
  else el.title = el.dataset.label || '';
}

function drawChips() {
  paint('chip-update', updateChip(state.update));
  paint('chip-roll', rollChip(currentRoll()));
  // A server that reports no camera status at all leaves the chip empty.
  let cam = cameraChip(state.camera);
  if (state.camera === undefined) cam = { text: '', tone: '', title: '' };
  paint('chip-camera', offline ? { text: '○ server offline', tone: 'fail', title: '' } : cam);
  paint('chip-jobs', jobsChip(state.jobs));
  paint('chip-backup', backupChip(state.backup));
  paint('chip-drive', driveChip(state.backupDrive));
}

function onKey(e) {
  if (keyBlocked(e.target)) return;
  if (e.altKey && /^Digit[1-7]$/.test(e.code)) {
    e.preventDefault();
    show(VIEW_ORDER[Number(e.code.slice(5)) - 1]);
    return;
  }
  if (VIEWS[active]?.onKey?.(e)) e.preventDefault();
}

function onKeyUp(e) {
  if (keyBlocked(e.target)) return;
  VIEWS[active]?.onKeyUp?.(e);
}

function subscribeAll() {
  subscribe('view', (name) => show(name));
  subscribe('camera', (c) => {
    state.camera = c;
    offline = false;
    drawChips();
  });
  subscribe('backup', (b) => {
    state.backup = b;
    drawChips();
  });
  subscribe('backupDrive', (b) => {
    const n = driveNotice(state.backupDrive, b);
    state.backupDrive = b || {};
    drawChips();
    if (n) toast(n.message, n.isError, n.ms);
  });
  subscribe('job', (job) => {
    const n = takeJob(state.jobs, job);
    drawChips();
    if (n) toast(n.message, n.isError, n.ms);
  });
  const reload = debounce(() => refreshRolls().catch((e) => console.warn(e)), 250);
  subscribe('library', (ev) => {
    if (ev && (ev.kind === 'roll' || ev.kind === 'frame')) reload();
  });
  subscribe('calibrated', (ev) => toast(`🎯 ${ev && ev.result !== undefined ? ev.result : ''}`, false, 9000));
  subscribe('update', (u) => {
    state.update = u;
    drawChips();
  });
  subscribe('roll', drawChips);
  subscribe('rolls', drawChips);
  subscribe('frameError', (ev) => toast(`Frame ${ev?.id}: ${ev?.error}`, true));
  subscribe('disconnected', () => {
    offline = true;
    drawChips();
  });
}

export async function boot() {
  try {
    for (const name of VIEW_ORDER) VIEWS[name].init?.();
    help.init();
    for (const b of $$('#tabs button')) b.addEventListener('click', () => show(b.dataset.view));
    subscribeAll();
    $('#chip-update')?.addEventListener('click', () => {
      show('settings');
      setTimeout(() => document.getElementById('settings-updates')?.scrollIntoView(), 300);
    });
    document.addEventListener('keydown', onKey);
    document.addEventListener('keyup', onKeyUp);

    state.stocks = (await get('/stocks')) || [];
    const st = (await get('/state')) || {};
    state.scanner = st.scanner ?? null;
    publish('scanner', state.scanner);
    state.camera = st.camera;
    state.backup = st.backup ?? null;
    state.backupDrive = st.backupDrive || {};
    for (const j of st.jobs || []) if (j && j.id) state.jobs[j.id] = j;
    state.importable = Array.isArray(st.importable) ? st.importable.filter((e) => typeof e === 'string') : [];
    publish('importable', state.importable);
    try {
      state.update = await get('/update');
    } catch {
      state.update = null;
    }
    drawChips();

    await refreshRolls();
    connectEvents();
    drawChips();

    const link = parseHash(location.hash);
    const stored = load('view');
    if (link && link.view === 'develop' && link.arg) {
      show('develop');
      develop.open?.(link.arg);
    } else if (link && link.view === 'ml' && link.arg) {
      await ml.open?.(link.arg);
      show('ml');
    } else if (link && VIEWS[link.view]) {
      show(link.view);
    } else {
      show(VIEWS[stored] ? stored : 'capture');
    }
    if (link && link.view === 'help') await help.openHelp(link.arg);
  } catch (e) {
    toast(`Startup failed: ${e && e.message ? e.message : e}`, true);
  } finally {
    document.documentElement.dataset.booted = '1';
  }
}

if (typeof document !== 'undefined' && typeof window !== 'undefined') {
  window.addEventListener('unhandledrejection', (e) => {
    toast(`Something went wrong: ${e.reason && e.reason.message ? e.reason.message : e.reason}`, true, 10000);
  });
  window.addEventListener('error', (e) => {
    toast(`Something went wrong: ${e.message}`, true, 10000);
  });
  boot();
}
