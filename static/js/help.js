// The help panel (topics of help.md, our own Markdown-subset renderer and a
// word search) and the one-time tips. Parsing, search and snippets are pure
// functions; the Markdown parser returns a plain tree of {tag, children} and
// {text} nodes that render() turns into elements with text nodes only.
import { h, load, save, dialogOpen } from './util.js';

// ---- topics ----

const TOPIC_LINE = /^# (.+?)\s*\{#([A-Za-z0-9_-]+)\}\s*$/;

// Splits the help text into topics; text before the first topic is ignored.
export function parseTopics(text) {
  const topics = [];
  let cur = null;
  for (const line of String(text).split(/\r?\n/)) {
    const m = TOPIC_LINE.exec(line);
    if (m) {
      cur = { id: m[2], title: m[1].trim(), lines: [] };
      topics.push(cur);
    } else if (cur) {
      cur.lines.push(line);
    }
  }
  return topics.map((t) => ({ id: t.id, title: t.title, body: t.lines.join('\n').trim() }));
}

// ---- inline ----

// Back-quoted text is a key cap when it is one backslash, or short and free
// of the characters that mark paths, addresses, file names and markup.
export function isKeyCap(s) {
  return s === '\\' || (s.length > 0 && s.length <= 14 && !/[\\/:.%<]/.test(s));
}

const TOPIC_ID = /^#[A-Za-z0-9_-]+$/;

// A link target: {topic} for "#id", {href} for http(s), null for anything
// else (the link is then shown as its text).
export function linkTarget(target) {
  if (TOPIC_ID.test(target)) return { topic: target.slice(1) };
  if (/^https?:\/\/[^\s]+$/i.test(target)) return { href: target };
  return null;
}

const INLINE = /\*\*(.+?)\*\*|\*(?!\s)(.+?)\*|`([^`]+)`|\[([^\]]+)\]\(([^)\s]+)\)/g;

export function inline(text) {
  const out = [];
  let last = 0;
  INLINE.lastIndex = 0;
  const src = String(text);
  const matches = [...src.matchAll(INLINE)];
  for (const m of matches) {
    if (m.index > last) out.push({ text: src.slice(last, m.index) });
    if (m[1] !== undefined) out.push({ tag: 'strong', children: inline(m[1]) });
    else if (m[2] !== undefined) out.push({ tag: 'em', children: inline(m[2]) });
    else if (m[3] !== undefined) out.push({ tag: isKeyCap(m[3]) ? 'kbd' : 'code', children: [{ text: m[3] }] });
    else {
      const t = linkTarget(m[5]);
      if (t) out.push({ tag: 'a', ...t, children: inline(m[4]) });
      else out.push({ text: m[0] });
    }
    last = m.index + m[0].length;
  }
  if (last < src.length) out.push({ text: src.slice(last) });
  return out;
}

// ---- blocks ----

const ITEM = /^(\s*)([-*]|\d+\.)\s+(.*)$/;
const HEADING = /^(#{2,3}) +(.*)$/;

function indentOf(line) {
  return /^\s*/.exec(line)[0].length;
}

function tableRow(line) {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|')) s = s.slice(0, -1);
  return s.split('|').map((c) => c.trim());
}

// Parses a list starting at lines[i]; answers [node, next index].
function parseList(lines, i) {
  const first = ITEM.exec(lines[i]);
  const base = first[1].length;
  const ordered = /\d/.test(first[2]);
  const list = { tag: ordered ? 'ol' : 'ul', children: [] };
  let item = null;
  let text = '';
  const close = () => {
    if (item) item.children.unshift(...inline(text));
  };
  while (i < lines.length) {
    const line = lines[i];
    if (!line.trim()) break;
    const m = ITEM.exec(line);
    const ind = indentOf(line);
    if (m && ind === base) {
      if (/\d/.test(m[2]) !== ordered) break;
      close();
      item = { tag: 'li', children: [] };
      text = m[3];
      list.children.push(item);
      i++;
    } else if (m && ind > base) {
      const [sub, next] = parseList(lines, i);
      item.children.push(sub);
      i = next;
    } else if (!m && ind > base) {
      text += ' ' + line.trim();
      i++;
    } else {
      break;
    }
  }
  close();
  return [list, i];
}

// Parses a topic body into a plain tree; headings are shown one level below
// the topic title (h2): "##" is h3, "###" is h4.
export function parseMarkdown(body) {
  const lines = String(body).split(/\r?\n/);
  const out = [];
  let para = [];
  const flush = () => {
    if (para.length) out.push({ tag: 'p', children: inline(para.join(' ')) });
    para = [];
  };
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (!line.trim()) {
      flush();
      i++;
      continue;
    }
    const hm = HEADING.exec(line);
    if (hm) {
      flush();
      out.push({ tag: hm[1].length === 2 ? 'h3' : 'h4', children: inline(hm[2].trim()) });
      i++;
      continue;
    }
    if (line.trimStart().startsWith('|')) {
      flush();
      const rows = [];
      while (i < lines.length && lines[i].trimStart().startsWith('|')) {
        if (!/^[\s|:-]*$/.test(lines[i])) rows.push(tableRow(lines[i]));
        i++;
      }
      if (rows.length) {
        const [head, ...rest] = rows;
        out.push({
          tag: 'table',
          children: [
            { tag: 'thead', children: [{ tag: 'tr', children: head.map((c) => ({ tag: 'th', children: inline(c) })) }] },
            { tag: 'tbody', children: rest.map((r) => ({ tag: 'tr', children: r.map((c) => ({ tag: 'td', children: inline(c) })) })) },
          ],
        });
      }
      continue;
    }
    if (ITEM.test(line)) {
      flush();
      const [list, next] = parseList(lines, i);
      out.push(list);
      i = next;
      continue;
    }
    para.push(line.trim());
    i++;
  }
  flush();
  return out;
}

export const ALLOWED_TAGS = new Set(['p', 'h2', 'h3', 'h4', 'ul', 'ol', 'li', 'table', 'thead', 'tbody', 'tr', 'th', 'td',
  'strong', 'em', 'code', 'kbd', 'a']);

// Turns a tree into elements: tags from the allowed set, text as text nodes,
// links only to topics or to http(s) addresses in a new tab.
export function render(nodes) {
  const frag = document.createDocumentFragment();
  for (const n of nodes) {
    if (n.tag === undefined) {
      frag.appendChild(document.createTextNode(n.text));
      continue;
    }
    if (!ALLOWED_TAGS.has(n.tag)) continue;
    let el;
    if (n.tag === 'a' && n.topic) {
      el = h('a', { href: `#help/${encodeURIComponent(n.topic)}`, 'data-topic': n.topic });
    } else if (n.tag === 'a' && n.href && /^https?:/i.test(n.href)) {
      el = h('a', { href: n.href, target: '_blank', rel: 'noopener noreferrer' });
    } else if (n.tag === 'a') {
      el = h('span', {});
    } else {
      el = h(n.tag, n.tag === 'kbd' ? { class: 'key' } : {});
    }
    el.appendChild(render(n.children || []));
    frag.appendChild(el);
  }
  return frag;
}

// ---- search ----

function count(hay, needle) {
  let n = 0;
  for (let i = hay.indexOf(needle); i >= 0; i = hay.indexOf(needle, i + needle.length)) n++;
  return n;
}

export function searchWords(q) {
  return String(q).toLowerCase().split(/\s+/).filter(Boolean);
}

// The topics containing every word, best first: per word 5 for a title hit
// plus its occurrences in title and body.
export function search(topics, q) {
  const words = searchWords(q);
  if (!words.length) return [];
  const hits = [];
  for (const t of topics) {
    const title = t.title.toLowerCase();
    const body = t.body.toLowerCase();
    if (!words.every((w) => title.includes(w) || body.includes(w))) continue;
    let score = 0;
    for (const w of words) score += (title.includes(w) ? 5 : 0) + count(title, w) + count(body, w);
    hits.push({ topic: t, score, snippet: snippet(t.body, words[0]) });
  }
  return hits.sort((a, b) => b.score - a.score);
}

// The body as plain text from 50 characters before the first occurrence of
// word to 110 after it.
export function snippet(body, word) {
  const clean = String(body).replace(/\]\(#[A-Za-z0-9_-]+\)/g, ']').replace(/[`*#|[\]]/g, '');
  const at = Math.max(0, clean.toLowerCase().indexOf(String(word).toLowerCase()));
  const start = Math.max(0, at - 50);
  const text = clean.slice(start, at + 110).replace(/\s+/g, ' ').trim();
  return (start > 0 ? '…' : '') + text + '…';
}

// ---- tips ----

export const TIPS = {
  welcome: { text: 'Welcome to Pelorin AI. Getting from film to finished pictures takes four steps.', topic: 'start', button: 'Show me' },
  capture: { text: 'Connect a camera and press L for live view, then Space to capture. No camera? Try the simulator.', topic: 'capture' },
  scanner: { text: 'Choose a roll, load the film, click Preview, then click the frames you want and Scan.', topic: 'scanner' },
  pano: { text: 'For XPan, 6×9, 6×12 and half-frame strips: Overview strip finds the frames, Scan stitches them.', topic: 'pano' },
  develop: { text: 'Frames are converted automatically; adjust only if you want to. ← → move between frames; hold \\ to see the negative.', topic: 'develop' },
  library: { text: 'Double-click a frame to develop it. H hearts, 0–5 rates. Select frames and Export selected.', topic: 'library' },
  ml: { text: "The pipeline lab shows every conversion stage. You don't need it for everyday scanning.", topic: 'ml' },
  settings: { text: 'Worth doing once: set up a backup, to a network share, a drive, or both.', topic: 'backup' },
};

export function seenTips() {
  return new Set(load('tipsSeen').split(',').filter(Boolean));
}

export function tipsEnabled() {
  return load('tipsOff') !== '1';
}

// The tip to show on a visit of view, or '' for none.
export function tipFor(view, seen, enabled, dialogShown) {
  if (!enabled || dialogShown) return '';
  const key = seen.has('welcome') ? view : 'welcome';
  return TIPS[key] && !seen.has(key) ? key : '';
}

function markSeen(key) {
  const seen = seenTips();
  seen.add(key);
  save('tipsSeen', [...seen].join(','));
}

function removeTip() {
  document.getElementById('tip')?.remove();
}

export function setTips(on) {
  save('tipsOff', on ? '0' : '1');
  if (!on) removeTip();
}

export function resetTips() {
  save('tipsSeen', '');
  save('tipsOff', '0');
}

let shownView = '';

// The tooltip of "No more tips": it names a place the user can reach.
export const NO_MORE_TIPS = 'Turn tips off for good (everything they say is also in Help: the ? at the top right)';

export function maybeTip(view) {
  shownView = view;
  const key = tipFor(view, seenTips(), tipsEnabled(), dialogOpen());
  if (!key) return;
  removeTip();
  const tip = TIPS[key];
  const done = () => {
    markSeen(key);
    removeTip();
  };
  const bar = h('div', { id: 'tip', class: 'tip', role: 'note' },
    h('span', { class: 'tip-icon' }, '💡'),
    h('span', { class: 'tip-text' }, tip.text),
    h('button', { onclick: () => { done(); openHelp(tip.topic); } }, tip.button || 'Learn more'),
    h('button', { onclick: done }, 'Got it'),
    h('button', { title: NO_MORE_TIPS, onclick: () => { done(); setTips(false); } }, 'No more tips'));
  // Its own line under the header: over the view it would cover controls.
  const header = document.querySelector('body > header');
  if (header) header.after(bar);
  else document.body.prepend(bar);
}

// ---- the panel ----

const VIEW_TOPIC = ['capture', 'scanner', 'pano', 'develop', 'library', 'ml', 'settings'];

let topics = null;
let loading = null;
let panel = null;
let current = 'start';

async function loadTopics() {
  if (topics) return topics;
  if (!loading) {
    loading = (async () => {
      try {
        const res = await fetch('help.md');
        if (!res.ok) throw new Error(res.statusText);
        topics = parseTopics(await res.text());
        if (!topics.length) throw new Error('no topics');
      } catch {
        topics = [{ id: 'start', title: 'Help', body: 'The help file could not be loaded.' }];
      }
      return topics;
    })();
  }
  return loading;
}

function build() {
  if (panel) return panel;
  const search = h('input', { type: 'search', class: 'help-search', placeholder: 'Search help…', 'aria-label': 'Search help' });
  const body = h('div', { class: 'help-body' });
  search.addEventListener('input', () => {
    if (!search.value.trim()) showTopic(current);
    else showResults(search.value);
  });
  panel = h('aside', { id: 'help', class: 'help', 'aria-label': 'Help', hidden: true },
    h('div', { class: 'help-head' },
      h('button', { title: 'All topics', onclick: () => { search.value = ''; showList(); } }, '☰ Topics'),
      search,
      h('button', { title: 'Close help (Esc)', 'aria-label': 'Close help', onclick: close }, '✕')),
    body);
  panel.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close();
    }
  });
  document.body.appendChild(panel);
  return panel;
}

const helpBody = () => panel.querySelector('.help-body');

function topicLink(t) {
  return h('a', { href: `#help/${encodeURIComponent(t.id)}`, 'data-topic': t.id }, t.title);
}

function showTopic(id) {
  const t = topics.find((x) => x.id === id) || topics.find((x) => x.id === 'start') || topics[0];
  current = t.id;
  const others = topics.filter((x) => x !== t).slice(0, 40);
  const more = h('p', { class: 'help-more' }, 'More: ');
  others.forEach((o, i) => {
    if (i) more.appendChild(document.createTextNode(' · '));
    more.appendChild(topicLink(o));
  });
  const b = helpBody();
  b.replaceChildren(h('h2', { 'data-id': t.id }, t.title), render(parseMarkdown(t.body)), more);
  b.scrollTop = 0;
}

function showList() {
  helpBody().replaceChildren(h('h2', {}, 'Help topics'), h('ul', { class: 'help-topics' }, topics.map((t) => h('li', {}, topicLink(t)))));
}

function showResults(q) {
  const hits = search(topics, q);
  const b = helpBody();
  if (!hits.length) {
    b.replaceChildren(h('h2', {}, 'Nothing found'), h('p', {}, 'Try other words, or browse the topics.'));
    return;
  }
  b.replaceChildren(h('h2', {}, 'Results'), h('ul', { class: 'help-results' },
    hits.map((x) => h('li', {}, topicLink(x.topic), h('div', { class: 'snippet' }, x.snippet)))));
}

export const isOpen = () => !!(panel && !panel.hidden);

export async function openHelp(topic) {
  build();
  await loadTopics();
  panel.querySelector('.help-search').value = '';
  const fallback = VIEW_TOPIC.includes(shownView) ? shownView : 'start';
  showTopic(topic || fallback);
  panel.hidden = false;
  document.body.classList.add('help-open');
}

export function close() {
  if (!panel) return;
  panel.hidden = true;
  document.body.classList.remove('help-open');
}

export function toggleHelp(topic) {
  if (isOpen()) close();
  else openHelp(topic);
}

export function helpButton(topic, title = 'Help') {
  return h('button', { type: 'button', class: 'help-q', 'data-topic': topic, title, 'aria-label': title }, '?');
}

// "?" buttons after panel headings: view section, heading text, topic.
const HEADINGS = [
  ['capture', 'Capture', 'capture'], ['capture', 'Roll', 'library'], ['capture', 'Other cameras: watch folder', 'watch'],
  ['scanner', 'Scanner', 'scanner'], ['scanner', 'Calibration', 'scanner-cal'],
  ['pano', 'Format', 'pano'],
  ['develop', 'Film', 'develop'], ['develop', 'Dust & scratches', 'dust'], ['develop', 'Style', 'style'], ['develop', 'Lens', 'lens'],
  ['ml', 'Image', 'ml'],
];

function addHeadingButtons() {
  for (const [view, text, topic] of HEADINGS) {
    const heads = [...document.querySelectorAll(`#view-${view} .panel h2, #view-${view} .panel h3`)];
    const head = heads.find((el) => el.firstChild && el.firstChild.textContent.trim() === text);
    if (head && !head.querySelector('.help-q')) head.appendChild(helpButton(topic, `Help: ${text}`));
  }
}

function inField(t) {
  if (!t || !t.closest) return false;
  if (t.isContentEditable) return true;
  const tag = t.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  return tag === 'INPUT' && !['range', 'checkbox', 'radio', 'button', 'submit'].includes((t.type || '').toLowerCase());
}

export function init() {
  addHeadingButtons();
  const chips = document.getElementById('chips');
  if (chips && !document.getElementById('help-button')) {
    chips.after(h('button', { id: 'help-button', class: 'help-q header-q', title: 'Help (?)', 'aria-label': 'Help (?)', onclick: () => toggleHelp() }, '?'));
  }
  document.addEventListener('click', (e) => {
    const el = e.target.closest && e.target.closest('[data-topic]');
    if (!el) return;
    e.preventDefault();
    if (isOpen()) showTopic(el.dataset.topic);
    else openHelp(el.dataset.topic);
  });
  window.addEventListener('keydown', (e) => {
    if ((e.key === '?' || e.key === 'F1') && !inField(e.target) && !dialogOpen()) {
      e.preventDefault();
      e.stopImmediatePropagation();
      toggleHelp();
    } else if (e.key === 'Escape' && isOpen() && !dialogOpen()) {
      e.preventDefault();
      e.stopImmediatePropagation();
      close();
    }
  }, true);
}
