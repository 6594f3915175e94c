// Thousands of seeded random strings through the help parser: the tree holds
// only allowed elements, plain text and safe links, whatever the input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseMarkdown, parseTopics, ALLOWED_TAGS } from '../../static/js/help.js';

// mulberry32: a small seeded generator, so a failure repeats.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const PIECES = ['[x](', '](', '[', '#', '## ', '### ', '- ', '* ', '1. ', '  ', '    ', '|', ':--', '**', '*', '`', '[', ']', '(', ')', '\n', '\r\n',
  '\n\n', '<script>alert(1)</script>', '<img src=x onerror=alert(1)>', 'javascript:alert(1)', '#keys', 'https://a.example/x',
  'http://b.example', 'data:text/html,<b>x</b>', 'vbscript:x', '//evil.example', '{#id}', '\\', '&amp;', '"', "'", 'é', '🎯',
  'word', ' ', '\t', 'x'.repeat(20)];

function randomText(next) {
  const n = Math.floor(next() * 60);
  let s = '';
  for (let i = 0; i < n; i++) {
    if (next() < 0.15) s += String.fromCharCode(Math.floor(next() * 0x2fff));
    else s += PIECES[Math.floor(next() * PIECES.length)];
  }
  return s;
}

function check(node, path) {
  const keys = Object.keys(node).sort().join(',');
  if (node.tag === undefined) {
    assert.equal(keys, 'text', path);
    assert.equal(typeof node.text, 'string', path);
    return;
  }
  assert.ok(ALLOWED_TAGS.has(node.tag), `${path}: tag ${node.tag}`);
  if (node.tag === 'a') {
    if (node.topic !== undefined) {
      assert.equal(keys, 'children,tag,topic', path);
      assert.match(node.topic, /^[A-Za-z0-9_-]+$/, path);
    } else {
      assert.equal(keys, 'children,href,tag', path);
      assert.match(node.href, /^https?:\/\/\S+$/i, path);
    }
  } else {
    assert.equal(keys, 'children,tag', path);
  }
  assert.ok(Array.isArray(node.children), path);
  node.children.forEach((c, i) => check(c, `${path}/${node.tag}[${i}]`));
}

test('random input gives a safe plain tree', () => {
  const next = rng(20261216);
  for (let i = 0; i < 5000; i++) {
    const text = randomText(next);
    const tree = parseMarkdown(text);
    assert.ok(Array.isArray(tree));
    tree.forEach((n, k) => check(n, `input ${i} ${JSON.stringify(text)} [${k}]`));
    for (const t of parseTopics('# T {#t}\n' + text)) parseMarkdown(t.body).forEach((n) => check(n, `topic of input ${i}`));
  }
});
