// The page's own file writers, in Node: the zip of the results and the PNG
// of a TIM, read back by independent readers (Python's zipfile, the native
// vola tool's PNG reader, libpng).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { crc32, zip, encodePng } from '../page/files.js';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.env.VOLA_WEB_OUT || join(here, '..', '..', 'build-web');
const tool = process.env.VOLA_TOOL || join(out, 'native', 'tools', 'vola');
const vola = await import(join(out, 'package', 'index.js'));

test('CRC-32 gives the check value of its definition', () => {
  assert.equal(crc32(new TextEncoder().encode('123456789')), 0xcbf43926);
  assert.equal(crc32(new Uint8Array(0)), 0);
  // In pieces as at once.
  const all = new TextEncoder().encode('vola TIM studio');
  assert.equal(crc32(all.subarray(5), crc32(all.subarray(0, 5))), crc32(all));
});

test('the zip is read by Python\'s zipfile: names, sizes, bytes and CRCs', () => {
  const work = mkdtempSync(join(tmpdir(), 'vola-zip-'));
  try {
    const big = new Uint8Array(70000).map((_, i) => (i * 31) & 255);
    const entries = [
      { name: 'a.tim', data: new Uint8Array([0x10, 0, 0, 0, 8, 0, 0, 0]) },
      { name: 'a.tim', data: new Uint8Array([1, 2, 3]) },
      { name: 'spr\u00edte/x.tim', data: big },
      { name: 'empty.tim', data: new Uint8Array(0) },
    ];
    const path = join(work, 'r.zip');
    writeFileSync(path, zip(entries, new Date(2026, 4, 17, 13, 45, 30)));
    const listing = JSON.parse(execFileSync('python3', ['-c', [
      'import sys, zipfile, json, hashlib',
      'z = zipfile.ZipFile(sys.argv[1])',
      'assert z.testzip() is None',
      'print(json.dumps([[i.filename, i.file_size, i.compress_type, list(i.date_time), hashlib.sha256(z.read(i)).hexdigest()] for i in z.infolist()]))',
    ].join('\n'), path]).toString());
    const sha = (b) => execFileSync('python3', ['-c', 'import sys, hashlib; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())'], { input: b }).toString().trim();
    assert.deepEqual(listing.map((l) => l.slice(0, 4)), [
      ['a.tim', 8, 0, [2026, 5, 17, 13, 45, 30]],
      ['a-2.tim', 3, 0, [2026, 5, 17, 13, 45, 30]],
      ['spr\u00edte_x.tim', 70000, 0, [2026, 5, 17, 13, 45, 30]],
      ['empty.tim', 0, 0, [2026, 5, 17, 13, 45, 30]],
    ]);
    entries.forEach((e, i) => assert.equal(listing[i][4], sha(e.data)));
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

test('the PNG keeps every sample, alpha 128 too, as the native tool reads it', async () => {
  const work = mkdtempSync(join(tmpdir(), 'vola-png-'));
  try {
    const w = 37, h = 11, rgba = new Uint8Array(w * h * 4);
    for (let i = 0; i < w * h; i++) rgba.set([(i * 7) & 255, (i * 13) & 255, (i * 29) & 255, [0, 128, 255, 17][i & 3]], 4 * i);
    const png = join(work, 'p.png'), sgi = join(work, 'p.rgb');
    writeFileSync(png, await encodePng(w, h, rgba));
    execFileSync(tool, ['convert', png, sgi]);
    const back = vola.load(readFileSync(sgi));
    assert.equal(back.width, w);
    assert.equal(back.height, h);
    assert.deepEqual(back.rgba, rgba);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
