// Pickers for paths on the computer that runs the server (which the browser
// cannot see) and a finder of SANE network scanner daemons. Each fills the
// shared dialog and resolves to the chosen path or address, or to nothing.
import { h, get, post, dialog, toast, query, $ } from './util.js';

// The path of a child: the folder, the separator unless the folder already
// ends with it, and the name.
export function joinPath(folder, sep, name) {
  const s = sep || '/';
  return folder.endsWith(s) ? folder + name : folder + s + name;
}

export function emptyText(ext) {
  return ext ? `No folders or ${String(ext).split('|')[0]} files here.` : 'No folders inside.';
}

// The folder browser shared by both pickers; files are listed when ext is
// given. Answers the dialog content and accessors for the chosen values.
function browser(start, ext, withMkdir) {
  let cur = null; // the last listing that worked
  let chosen = '';
  const pathField = h('input', { type: 'text', class: 'picker-path', placeholder: 'folder path', 'aria-label': 'folder path' });
  const up = h('button', { type: 'button', title: 'Up one level' }, '↑ Up');
  const roots = h('div', { class: 'picker-roots' });
  const list = h('div', { class: 'picker-list', role: 'list' });
  const chosenLine = ext ? h('div', { class: 'picker-chosen' }, 'No file chosen.') : null;

  async function open(path) {
    let res;
    try {
      res = await get('/fs/dirs' + query({ path, ext }));
    } catch (e) {
      toast(e.message, true);
      return;
    }
    cur = res || {};
    chosen = '';
    if (chosenLine) chosenLine.textContent = 'No file chosen.';
    pathField.value = cur.path || '';
    up.disabled = !cur.parent || cur.parent === cur.path;
    roots.replaceChildren(...(cur.roots || []).map((r) => h('button', { type: 'button', onclick: () => open(r) }, r)));
    const dirs = (cur.dirs || []).map((d) => h('button', { type: 'button', class: 'picker-dir', role: 'listitem', onclick: () => open(joinPath(cur.path, cur.sep, d)) }, `📁 ${d}`));
    const files = ext ? (cur.files || []).map((f) => {
      const b = h('button', { type: 'button', class: 'picker-file', role: 'listitem' }, `🗄 ${f}`);
      b.addEventListener('click', () => {
        chosen = joinPath(cur.path, cur.sep, f);
        for (const x of list.querySelectorAll('.picker-file')) x.classList.toggle('active', x === b);
        chosenLine.textContent = chosen;
      });
      return b;
    }) : [];
    if (dirs.length + files.length === 0) list.replaceChildren(h('p', { class: 'dim' }, emptyText(ext)));
    else list.replaceChildren(...dirs, ...files);
  }

  up.addEventListener('click', () => cur && cur.parent && open(cur.parent));
  pathField.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      open(pathField.value.trim());
    }
  });
  const tools = [up, pathField];
  if (withMkdir) {
    tools.push(h('button', {
      type: 'button',
      onclick: async () => {
        const name = window.prompt('New folder name');
        if (!name || !cur) return;
        try {
          const made = await post('/fs/mkdir', { parent: cur.path, name });
          await open(made.path);
        } catch (e) {
          toast(e.message, true);
        }
      },
    }, '+ New folder'));
  }
  const box = h('div', { class: 'picker' }, h('div', { class: 'picker-tools' }, tools), roots, list, chosenLine);
  open(start || '');
  return {
    box,
    typed: () => pathField.value.trim(),
    current: () => (cur && cur.path) || '',
    chosen: () => chosen,
  };
}

export async function pickDir(start, title = 'Choose a folder') {
  const b = browser(start, '', true);
  const ok = await dialog(title, [], 'Use this folder', b.box);
  if (!ok) return undefined;
  return b.typed() || b.current() || undefined;
}

export async function pickFile(start, ext, title = 'Choose a file') {
  const b = browser(start, ext, false);
  const ok = await dialog(title, [], 'Open', b.box);
  if (!ok) return undefined;
  return b.chosen() || undefined;
}

// One server of the finder as a radio choice; every text from the network
// goes in as text. Devices carry the SANE driver's keys "Vendor" and
// "Model".
export function serverLabel(s) {
  const head = s.name ? `${s.name} (${s.addr})` : s.addr;
  let detail;
  if (s.error) detail = `⚠ ${s.error}`;
  else if (s.devices && s.devices.length) detail = s.devices.map((d) => `${d.Vendor} ${d.Model}`).join(', ');
  else detail = 'no scanners attached';
  return { head, via: s.via ? ` · ${s.via}` : '', detail };
}

export async function pickSane(current) {
  const list = h('div', { class: 'picker-list' }, h('p', { class: 'dim' }, 'Searching this computer and the local network (mDNS, port 6566)…'));
  const box = h('div', { class: 'picker' },
    h('p', { class: 'dim' }, 'saned must allow this computer (saned.conf on the server). Servers that answer but refuse are listed with the reason.'),
    list);
  (async () => {
    try {
      const res = await get('/scanner/sane-servers' + query({ also: current }));
      const servers = (res && res.servers) || [];
      if (!servers.length) {
        list.replaceChildren(h('p', {}, 'No saned found. Is saned running, and is port 6566 open on the server? You can still type its address.'));
        return;
      }
      list.replaceChildren(...servers.map((s) => {
        const l = serverLabel(s);
        return h('label', { class: 'sane-server' },
          h('input', { type: 'radio', name: 'sane', value: s.addr, checked: !!current && s.addr === current }),
          h('span', {}, h('b', {}, l.head), l.via),
          h('div', { class: 'dim' }, l.detail));
      }));
    } catch (e) {
      list.replaceChildren(h('p', { class: 'error' }, e.message));
    }
  })();
  const ok = await dialog('Find SANE servers', [], 'Use this server', box);
  if (!ok) return undefined;
  const sel = $('input[name="sane"]:checked', box);
  return sel ? sel.value : undefined;
}
