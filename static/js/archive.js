// The archive dialogs of the library: archiving a roll, importing a roll
// archive and the catalogue of archives made from this library. Names, paths
// and everything read from an archive file go into the page as text only.
// Nothing here touches the page at import time.
import { h, get, post, del, query, seg, toast, guard, dialog, fmtBytes, refreshRolls } from './util.js';
import { pickDir, pickFile } from './pickers.js';

// The file-name endings of roll archives, this product's and those of the
// earlier product names; the folder listing matches them ignoring case.
export const ARCHIVE_ENDINGS = ['.pelorin.tar', '.korvanel.tar', '.sivrel.tar', '.tembrova.tar'];
export const ARCHIVE_EXT = ARCHIVE_ENDINGS.join('|');

export function isArchiveName(name) {
  const lower = String(name ?? '').toLowerCase();
  return ARCHIVE_ENDINGS.some((e) => lower.endsWith(e));
}

// The archive's size as a whole percentage of the original bytes.
export function archivePercent(archive, original) {
  return Math.round((100 * (Number(archive) || 0)) / Math.max(1, Number(original) || 0));
}

// The first 16 hexadecimal digits of a SHA-256 digest, then an ellipsis.
export function digestPrefix(sha) {
  return `${String(sha ?? '').slice(0, 16)}…`;
}

const localDate = (t) => new Date(t).toLocaleDateString();
const localDateTime = (t) => new Date(t).toLocaleString();

// ---- archiving a roll ----

export const THEN_OPTIONS = [
  { value: 'keep', label: 'Keep the roll as it is (just make the archive)' },
  { value: 'previews', label: 'Free the disk space, keep previews (frames come back on request)' },
  { value: 'remove', label: 'Remove the roll from the library (to the trash)' },
];

// The explanation under the archive dialog's first line; jxl tells whether
// the JPEG XL tools were found on the server.
export function archiveHint(jxl) {
  return 'Every file of the roll — originals, edits, flat-field — goes into one tar file, losslessly compressed: '
    + 'scans through a pixel predictor, other files through Zstandard'
    + (jxl ? ', JPEGs through JPEG XL (bit-exact)' : '')
    + '. Each file is decoded back and checked against its SHA-256 before anything is written, '
    + 'and the archive is read back and verified once written.';
}

export const JXL_TIP = 'Tip: install libjxl (cjxl/djxl on the PATH) and JPEGs shrink a further ~20 %, still bit-exact.';

export const archiveRoll = guard(async (roll) => {
  const st = (await get('/storage')) || {};
  const dir = await pickDir(st.archiveDir || '', `Archive "${roll.name ?? roll.id}" into…`);
  if (!dir) return;
  const extra = h('div', { class: 'archive-info' },
    h('p', {}, `${roll.frames ?? 0} frame(s) → ${dir}.`),
    h('p', { class: 'dim' }, archiveHint(!!st.jxl)),
    st.jxl ? null : h('p', { class: 'dim' }, JXL_TIP));
  const v = await dialog('Archive roll', [
    { name: 'then', label: 'Then', type: 'select', options: THEN_OPTIONS, value: 'previews' },
  ], 'Archive', extra);
  if (!v) return;
  const path = `/rolls/${seg(roll.id)}`;
  if (v.then === 'previews') {
    await post(`${path}/offline`, { dir });
    toast('Archiving and freeing space… (progress in the top bar)');
  } else {
    await post(`${path}/archive`, { dir, remove: v.then === 'remove' });
    toast('Archiving… (progress in the top bar)');
  }
});

// ---- importing an archive ----

// The dialog's lines for an inspected archive: [bold name, rest of the
// first line, second line, existing-roll notice or ''].
export function inspectLines(info) {
  const roll = info.roll || {};
  const kind = [roll.stock, roll.format].filter(Boolean).join(' ');
  return [
    roll.name || info.rollId || '',
    kind ? ` · ${kind}` : '',
    `${info.files ?? 0} files, ${fmtBytes(info.original)} restored (${fmtBytes(info.stored)} in the archive)`
      + ` · archived ${localDateTime(info.created)}`,
    info.exists ? 'This roll is already in the library: the import becomes a second copy with "(imported)" in its name.' : '',
  ];
}

async function importFrom(path) {
  const info = (await get('/archives/inspect' + query({ path }))) || {};
  const [name, kind, facts, notice] = inspectLines(info);
  const extra = h('div', { class: 'archive-info' },
    h('p', {}, h('b', {}, name), kind),
    h('p', {}, facts),
    notice ? h('p', { class: 'archive-notice' }, notice) : null,
    h('p', { class: 'dim' }, 'Every file is checked against its SHA-256 as it is restored; on any mismatch nothing is added.'));
  if (!(await dialog('Import roll archive', [], 'Import', extra))) return;
  await post('/archives/import', { path });
  toast('Importing… (progress in the top bar)');
}

// start: the folder to open the file picker at; anything but a non-empty
// string (a click event, say) opens the archive folder.
export const importArchive = guard(async (start) => {
  const st = (await get('/storage')) || {};
  const from = typeof start === 'string' && start ? start : st.archiveDir || '';
  const file = await pickFile(from, ARCHIVE_EXT, 'Import roll archive');
  if (!file) return;
  await importFrom(file);
});

// ---- the catalogue ----

// The tag of a catalogue record: [text, tooltip].
export function archiveTag(a) {
  if (!a.present) return ['file not found', 'The file is not at its path: moved to cold storage or an unplugged drive?'];
  return [a.inLibrary ? 'in library' : 'archived only', ''];
}

export function archiveFacts(a) {
  return `${a.frames ?? 0} frames · ${fmtBytes(a.original)} → ${fmtBytes(a.archive)} `
    + `(${archivePercent(a.archive, a.original)} %) · ${localDate(a.created)}`;
}

export function catalogueFooter(usage) {
  const u = usage || {};
  return `Archives in the catalogue: ${fmtBytes(u.archived)}`
    + (Number(u.saved) > 0 ? ` · saved by archiving: ${fmtBytes(u.saved)}` : '')
    + ' · Import an archive from elsewhere: ';
}

export const archivesDialog = guard(async () => {
  const [list, st] = await Promise.all([get('/archives'), get('/storage')]);
  const records = Array.isArray(list) ? list : [];
  const dlg = document.getElementById('dialog');
  // What to do once the dialog has closed: another dialog may only take the
  // shared element after this one let go of it.
  let afterClose = null;
  const leave = (next) => {
    afterClose = next;
    dlg.close();
  };

  const item = (a) => {
    const [tag, tip] = archiveTag(a);
    const forget = async () => {
      if (!window.confirm(`Forget "${a.name}"? The archive file itself is not deleted.`)) return;
      try {
        await del('/archives' + query({ path: a.path }));
      } catch (e) {
        toast(e.message, true);
        return;
      }
      leave(() => archivesDialog());
    };
    return h('div', { class: 'archive-item' },
      h('div', {}, h('b', {}, a.name ?? ''), ' ',
        h('span', { class: a.present ? 'archive-tag' : 'archive-tag missing', title: tip || null }, tag)),
      h('div', {}, archiveFacts(a)),
      h('div', { class: 'archive-path dim' }, a.path ?? ''),
      h('div', { class: 'dim', title: 'SHA-256 of the archive file: compare after copying it to cold storage' },
        `sha256 ${digestPrefix(a.sha256)}`),
      h('div', { class: 'archive-buttons' },
        a.present ? h('button', { type: 'button', onclick: () => leave(() => importFrom(a.path)) }, 'Import') : null,
        h('button', { type: 'button', title: 'Remove from this list (the archive file is kept)', onclick: forget }, 'Forget')));
  };

  const body = h('div', { class: 'archive-list' },
    records.length ? records.map(item) : h('p', {}, 'No archives yet. Open a roll and use Archive… to make one.'));
  const footer = h('p', { class: 'archive-footer dim' }, catalogueFooter(st && st.usage),
    h('a', { href: '#', onclick: (e) => { e.preventDefault(); leave(() => importArchive()); } }, 'browse…'));
  const closed = dialog('Roll archives', [], 'Close', h('div', {}, body, footer));
  // The catalogue only informs: one "Close" button, no "Cancel".
  dlg.querySelector('button[value="cancel"]')?.remove();
  await closed;
  try {
    await refreshRolls();
  } finally {
    if (afterClose) await afterClose();
  }
});
