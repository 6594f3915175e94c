import { test } from 'node:test';
import assert from 'node:assert/strict';
import { joinPath, emptyText, serverLabel } from '../../static/js/pickers.js';

test('child paths', () => {
  const cases = [
    ['/home/u', '/', 'b', '/home/u/b'],
    ['/', '/', 'home', '/home'],
    ['/home/u/', '/', 'b', '/home/u/b'],
    ['C:\\', '\\', 'Users', 'C:\\Users'],
    ['C:\\Users', '\\', 'a&b', 'C:\\Users\\a&b'],
    ['/x', undefined, '#y', '/x/#y'],
  ];
  for (const [folder, sep, name, want] of cases) assert.equal(joinPath(folder, sep, name), want);
});

test('empty-folder text names only the first ending', () => {
  assert.equal(emptyText('.pelorin.tar|.korvanel.tar'), 'No folders or .pelorin.tar files here.');
  assert.equal(emptyText('.txt'), 'No folders or .txt files here.');
  assert.equal(emptyText(''), 'No folders inside.');
});

test('SANE server lines', () => {
  const cases = [
    [{ addr: '10.0.0.5', name: 'attic', via: 'mDNS', devices: [{ Name: 'epson2:1', Vendor: 'Epson', Model: 'V850', Type: 'flatbed scanner' }, { Vendor: 'Nikon', Model: 'LS-50' }] },
      { head: 'attic (10.0.0.5)', via: ' · mDNS', detail: 'Epson V850, Nikon LS-50' }],
    [{ addr: 'localhost', via: 'local', devices: [] }, { head: 'localhost', via: ' · local', detail: 'no scanners attached' }],
    [{ addr: '10.0.0.9', error: 'access denied', devices: [{ Vendor: 'a', Model: 'b' }] }, { head: '10.0.0.9', via: '', detail: '⚠ access denied' }],
  ];
  for (const [s, want] of cases) assert.deepEqual(serverLabel(s), want);
});
