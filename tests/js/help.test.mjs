import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { parseTopics, parseMarkdown, inline, isKeyCap, linkTarget, search, snippet, tipFor, TIPS } from '../../static/js/help.js';

const helpText = readFileSync(new URL('../../static/help.md', import.meta.url), 'utf8');

test('topic lines', () => {
  const text = 'ignored before\r\n# First {#one}  \r\nbody one\r\n#Second {#two}\r\n# Third   {#t_3-x}\t\nbody three\n# no id\n';
  assert.deepEqual(parseTopics(text), [
    { id: 'one', title: 'First', body: 'body one\n#Second {#two}' },
    { id: 't_3-x', title: 'Third', body: 'body three\n# no id' },
  ]);
  assert.deepEqual(parseTopics('no topics here'), []);
});

test('the help file has the 24 topics in order', () => {
  const want = [
    ['start', 'Getting started'], ['capture', 'Capturing with a camera'], ['scanner', 'Scanning with a film scanner'],
    ['scanner-cal', 'Scanner calibration'], ['pano', 'Panoramic strips'], ['develop', 'Developing'],
    ['watch', 'Watch folder (any camera)'], ['epsonsetup', 'Epson setup & focus'], ['style', 'Your style'],
    ['lens', 'Lens correction'], ['dust', 'Dust & scratches'], ['library', 'The Library'], ['export', 'Exporting'],
    ['compress', 'Compressed rolls'], ['archive-only', 'Archived rolls (previews only)'],
    ['borders', 'Film borders & sprocket holes'], ['autocal', 'Calibration targets'], ['archive', 'Archives'],
    ['backup', 'Backups'], ['settings', 'Settings'], ['ml', 'Pipeline lab'], ['keys', 'Keyboard shortcuts'],
    ['files', 'Where your files are'], ['trouble', 'Troubleshooting'],
  ];
  assert.equal((helpText.match(/\{#/g) || []).length, 24);
  assert.deepEqual(parseTopics(helpText).map((t) => [t.id, t.title]), want);
  // Every topic link of the text points at a topic.
  const ids = new Set(want.map(([id]) => id));
  for (const m of helpText.matchAll(/\]\(#([^)]*)\)/g)) assert.ok(ids.has(m[1]), m[1]);
  for (const tip of Object.values(TIPS)) assert.ok(ids.has(tip.topic), tip.topic);
});

test('key caps', () => {
  const cases = [
    ['Ctrl+Z', true], ['\\', true], ['?', true], ['Alt+1', true], ['Space', true], ['14 characters!', true],
    ['fifteen chars!!', false], ['saned.conf', false], ['a/b', false], ['http:x', false], ['50%', false], ['<b>', false],
    ['a\\b', false], ['\\\\', false],
  ];
  for (const [s, want] of cases) assert.equal(isKeyCap(s), want, s);
  assert.deepEqual(inline('press `Ctrl+Z` or `saned.conf`'), [
    { text: 'press ' }, { tag: 'kbd', children: [{ text: 'Ctrl+Z' }] }, { text: ' or ' }, { tag: 'code', children: [{ text: 'saned.conf' }] },
  ]);
});

test('links', () => {
  const cases = [
    ['#keys', { topic: 'keys' }], ['https://example.org/a?b=1', { href: 'https://example.org/a?b=1' }],
    ['HTTP://x.org', { href: 'HTTP://x.org' }], ['javascript:alert(1)', null], ['#bad id', null], ['data:text/html,x', null],
    ['//evil.example', null], ['mailto:a@b', null], ['#a"b', null],
  ];
  for (const [t, want] of cases) assert.deepEqual(linkTarget(t), want, t);
  assert.deepEqual(inline('[x](javascript:alert(1))'), [{ text: '[x](javascript:alert(1)' }, { text: ')' }]);
  assert.deepEqual(inline('see [Keys](#keys)'), [{ text: 'see ' }, { tag: 'a', topic: 'keys', children: [{ text: 'Keys' }] }]);
});

test('inline emphasis', () => {
  assert.deepEqual(inline('**bold** and *it* but 2 * 3 * 4'), [
    { tag: 'strong', children: [{ text: 'bold' }] }, { text: ' and ' }, { tag: 'em', children: [{ text: 'it' }] },
    { text: ' but 2 * 3 * 4' },
  ]);
  assert.deepEqual(inline('<img src=x onerror=alert(1)>'), [{ text: '<img src=x onerror=alert(1)>' }]);
});

test('blocks', () => {
  const md = [
    '## Sub', 'one', 'two', '', '### Minor',
    '- a', '  more a', '  - a1', '  - a2', '- b', '1. x', 'after',
    '', '| h1 | h2 |', '|:--|--:|', '| c1 | `c2` |',
  ].join('\n');
  const txt = (n) => (n.text !== undefined ? n.text : (n.children || []).map(txt).join(''));
  const tree = parseMarkdown(md);
  assert.deepEqual(tree.map((n) => n.tag), ['h3', 'p', 'h4', 'ul', 'ol', 'p', 'table']);
  assert.equal(txt(tree[1]), 'one two');
  const ul = tree[3];
  assert.equal(ul.children.length, 2);
  assert.equal(ul.children[0].children.filter((n) => n.text !== undefined).map((n) => n.text).join(''), 'a more a');
  assert.equal(ul.children[0].children.at(-1).tag, 'ul');
  assert.deepEqual(ul.children[0].children.at(-1).children.map(txt), ['a1', 'a2']);
  assert.equal(txt(tree[5]), 'after');
  const table = tree[6];
  assert.deepEqual(table.children[0].children[0].children.map(txt), ['h1', 'h2']);
  assert.equal(table.children[1].children.length, 1);
  assert.equal(table.children[1].children[0].children[1].children[0].tag, 'kbd');
});

test('search needs every word and ranks title hits first', () => {
  const topics = [
    { id: 'dust', title: 'Dust & scratches', body: 'hair modes find a hair.' },
    { id: 'only', title: 'Other', body: 'dust everywhere' },
    { id: 'body5', title: 'Five', body: 'lens lens lens lens lens' },
    { id: 'title1', title: 'Lens', body: 'nothing here' },
  ];
  assert.deepEqual(search(topics, 'dust hair').map((x) => x.topic.id), ['dust']);
  assert.equal(search(topics, 'dust hair')[0].score, 5 + 1 + 2);
  assert.deepEqual(search(topics, 'LENS').map((x) => x.topic.id), ['title1', 'body5']);
  assert.deepEqual(search(topics, '   '), []);
  assert.deepEqual(search(topics, 'zebra'), []);
});

test('snippets', () => {
  const long = 'x'.repeat(100) + ' the **dust** word ' + 'y'.repeat(200);
  const s = snippet(long, 'dust');
  assert.ok(s.startsWith('…x'), s);
  assert.ok(s.endsWith('y…'), s);
  const at = long.replace(/\*/g, '').indexOf('dust');
  assert.equal(s, '…' + long.replace(/\*/g, '').slice(at - 50, at + 110) + '…');
  assert.equal(snippet('See [keys](#keys) | `Esc`   and\n#x', 'see'), 'See keys Esc and x…');
  assert.equal(snippet('short', 'nothere'), 'short…');
});

test('which tip shows', () => {
  const cases = [
    ['library', [], true, false, 'welcome'],
    ['library', ['welcome'], true, false, 'library'],
    ['library', ['welcome', 'library'], true, false, ''],
    ['library', [], false, false, ''],
    ['library', [], true, true, ''],
    ['settings', ['welcome'], true, false, 'settings'],
    ['help', ['welcome'], true, false, ''],
  ];
  for (const [view, seen, on, dlg, want] of cases) assert.equal(tipFor(view, new Set(seen), on, dlg), want, `${view} ${seen}`);
});
