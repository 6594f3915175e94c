// Markup from strings is allowed only where the string is literal markup of
// this code; outside data goes in as text. This audit fails on any use of
// innerHTML, outerHTML, insertAdjacentHTML, document.write or h()'s "html"
// attribute outside the allow-list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';

const dir = new URL('../../static/js/', import.meta.url);

// file: the exact source lines allowed to set markup.
const ALLOWED = {
  'util.js': ['el.innerHTML = v;'],
};

const RISKY = /innerHTML|outerHTML|insertAdjacentHTML|document\.write|\bhtml\s*:|['"]html['"]\s*:/;

export function findMarkup(name, source) {
  const hits = [];
  source.split('\n').forEach((line, i) => {
    const code = line.replace(/\/\/.*$/, '').trim();
    if (!RISKY.test(code)) return;
    if ((ALLOWED[name] || []).includes(code)) return;
    hits.push(`${name}:${i + 1}: ${code}`);
  });
  return hits;
}

test('no markup from strings outside the allow-list', () => {
  const files = readdirSync(dir).filter((f) => f.endsWith('.js'));
  assert.ok(files.includes('util.js') && files.includes('help.js'));
  const hits = files.flatMap((f) => findMarkup(f, readFileSync(new URL(f, dir), 'utf8')));
  assert.deepEqual(hits, []);
});

test('the audit sees the risky forms', () => {
  const cases = [
    ["el.innerHTML = name;", 1], ["h('div', { html: roll.name })", 1], ["h('div', { 'html': x })", 1],
    ["x.insertAdjacentHTML('beforeend', s)", 1], ["document.write(s)", 1], ["el.outerHTML = s", 1],
    ["el.textContent = name; // not innerHTML", 0], ["const text = 1;", 0],
  ];
  for (const [src, n] of cases) assert.equal(findMarkup('x.js', src).length, n, src);
  assert.equal(findMarkup('util.js', '    el.innerHTML = v;').length, 0);
  assert.equal(findMarkup('util.js', '    el.innerHTML = name;').length, 1);
});
