// The page in Debian's chromium, headless, driven by playwright-core: files
// dropped and picked, options changed, the downloaded TIM compared byte for
// byte with the native tool's output for the same options, the frame buffer
// of an overlap, the inspector, and a screenshot of each main state.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, extname, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const out = process.env.VOLA_WEB_OUT || join(root, 'build-web');
const tool = process.env.VOLA_TOOL || join(out, 'native', 'tools', 'vola');
const pageDir = join(out, 'page');
const shots = join(out, 'screenshots');
mkdirSync(shots, { recursive: true });
const vola = await import(join(out, 'package', 'index.js'));

const work = mkdtempSync(join(tmpdir(), 'vola-page-'));

// Debian's chromium, as found on the PATH (VOLA_CHROMIUM names another).
function chromiumPath() {
  if (process.env.VOLA_CHROMIUM) return process.env.VOLA_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name);
      try {
        if (statSync(p).isFile()) return p;
      } catch { /* not here */ }
    }
  }
  throw new Error('chromium is not on the PATH (apt-get install chromium; VOLA_WITH_WEB=1 scripts/deps.sh does)');
}

// A static file server for the page on a loopback port of the system's choosing.
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };
// The native tool, quietly (arguments as an array: no shell).
function tool_(args) {
  return execFileSync(tool, args, { stdio: 'pipe' });
}

const server = createServer((req, res) => {
  const path = normalize(join(pageDir, decodeURIComponent(new URL(req.url, 'http://x').pathname)));
  if (!path.startsWith(pageDir + sep) && path !== pageDir) { res.writeHead(403).end(); return; }
  const file = path.endsWith(sep) || path === pageDir ? join(path, 'index.html') : path;
  try {
    const body = readFileSync(file);
    res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
let base, browser;

before(async () => {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}/`;
  browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--no-sandbox', '--use-gl=swiftshader', '--enable-unsafe-swiftshader'] });
});
after(async () => {
  await browser?.close();
  server.close();
  rmSync(work, { recursive: true, force: true });
});

// ---- Sources: a sprite with alpha 0, 128 and 255 as the native tool writes it to PNG ----

function spriteRGBA() {
  const w = 48, h = 32, px = new Uint8Array(w * h * 4);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const i = 4 * (y * w + x);
      const inBall = (x - 20) ** 2 + (y - 14) ** 2 < 150;
      const shadow = !inBall && (x - 24) ** 2 / 4 + (y - 28) ** 2 < 20;
      if (inBall) px.set([200 + (x & 7) * 7, 40 + y * 5, 30 + ((x * y) & 63), 255], i);
      else if (shadow) px.set([20, 20, 40, 128], i);
      else if (x > 40 && y < 6) px.set([255, 0, 255, 255], i);
      else px.set([0, 0, 0, 0], i);
    }
  return vola.pictureFromRGBA(w, h, px);
}

const sgi = join(work, 'sprite.rgb');
writeFileSync(sgi, vola.save(spriteRGBA(), { format: 'sgi' }).data);
const png = join(work, 'sprite.png');
tool_(['convert', sgi, png]);
const jpeg = join(work, 'photo.jpg');
execFileSync('convert', ['-size', '64x48', 'gradient:#3060c0-#f0c040', jpeg]);

async function openPage(viewport = { width: 1280, height: 900 }) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(base);
  await page.waitForSelector('html[data-ready=true]');
  return { page, context, errors };
}

// Drops files on the page as a person does: a drop event carrying them.
async function dropFiles(page, paths) {
  const files = paths.map((p) => ({ name: p.split('/').pop(), data: [...readFileSync(p)] }));
  await page.evaluate((list) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([new Uint8Array(f.data)], f.name));
    const target = document.getElementById('drop');
    target.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, files);
}

// Waits until the page has converted every change made so far.
async function settled(page) {
  await page.waitForFunction(() => !document.documentElement.dataset.pending && !document.documentElement.dataset.adding);
}

async function downloadOf(page, button) {
  await settled(page);
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
  const path = join(work, `dl-${Date.now()}-${dl.suggestedFilename()}`);
  await dl.saveAs(path);
  return { name: dl.suggestedFilename(), bytes: readFileSync(path) };
}

async function fileCount(page, n) {
  await page.waitForFunction((k) => document.querySelectorAll('#file-list li').length === k, n);
}

test('a dropped PNG sprite becomes the same 4-bit TIM as the tool makes, options changed on the page', async () => {
  const { page, context, errors } = await openPage();
  await page.screenshot({ path: join(shots, '1-empty.png'), fullPage: true });
  await dropFiles(page, [png]);
  await fileCount(page, 1);
  await page.waitForSelector('#download-main:not([disabled])');
  // The defaults: a 4-bit TIM.
  let dl = await downloadOf(page, '#download-main');
  assert.equal(dl.name, 'sprite.tim');
  const plain = join(work, 'plain.tim');
  tool_(['convert', png, plain, '--bpp', '4']);
  assert.deepEqual(dl.bytes, readFileSync(plain));

  // Options as a person sets them: dithering, a colour key, both positions, a higher alpha threshold.
  await page.selectOption('#opt-dither', 'floyd-steinberg');
  await page.check('#opt-key-on');
  await page.fill('#opt-key', '#ff00ff');
  await page.check('#opt-pos-on');
  await page.fill('#opt-pos-x', '704');
  await page.fill('#opt-pos-y', '256');
  await page.check('#opt-clut-on');
  await page.fill('#opt-clut-x', '32');
  await page.fill('#opt-clut-y', '490');
  await page.fill('#opt-alpha', '100');
  await page.selectOption('#opt-black', 'nudge');
  await page.waitForFunction(() => document.getElementById('result-caption').textContent.includes('704,256'));
  dl = await downloadOf(page, '#download-main');
  const expected = join(work, 'options.tim');
  const ran = spawnSync(tool, ['convert', png, expected, '--bpp', '4', '--dither', 'floyd-steinberg', '--transparent', 'ff00ff',
    '--pos', '704,256', '--clut-pos', '32,490', '--alpha-threshold', '100', '--black', 'nudge']);
  assert.equal(ran.status, 0, ran.stderr.toString());
  assert.deepEqual(dl.bytes, readFileSync(expected));
  // The notes are the tool's.
  const notes = await page.$$eval('#notes li', (lis) => lis.map((l) => l.textContent));
  const toolNotes = ran.stderr.toString().split('\n').filter(Boolean).map((l) => l.replace(/^vola: [^:]*: /, ''));
  assert.deepEqual(notes, toolNotes);
  await page.screenshot({ path: join(shots, '2-converted.png'), fullPage: true });

  // 16-bit with an STP band: the PNG's alpha 128 must reach the engine exactly.
  await page.selectOption('#opt-bpp', '16');
  await page.waitForFunction(() => document.getElementById('result-caption').textContent.includes('16-bit'));
  dl = await downloadOf(page, '#download-main');
  const sixteen = join(work, 'sixteen.tim');
  execFileSync(tool, ['convert', png, sixteen, '--bpp', '16', '--dither', 'floyd-steinberg', '--transparent', 'ff00ff',
    '--pos', '704,256', '--clut-pos', '32,490', '--alpha-threshold', '100', '--black', 'nudge'], { stdio: 'pipe' });
  assert.deepEqual(dl.bytes, readFileSync(sixteen));

  // The PNG download is the tool's TIM-to-PNG picture: STP as alpha 128, pixel for pixel.
  const pngDl = await downloadOf(page, '#download-png');
  assert.equal(pngDl.name, 'sprite.png');
  const back = join(work, 'back.png'), fromPage = join(work, 'from-page.png');
  writeFileSync(fromPage, pngDl.bytes);
  tool_(['convert', sixteen, back]);
  const sgiOf = (p) => {
    const s = join(work, `${p.split('/').pop()}.rgb`);
    tool_(['convert', p, s]);
    return vola.load(readFileSync(s)).rgba;
  };
  assert.deepEqual(sgiOf(fromPage), sgiOf(back));
  assert.deepEqual(errors, []);
  await context.close();
});

// The PNG without the vola-tim text chunk in which the tool keeps a TIM's
// facts: the page reads PNGs without it, and the tool would take the facts
// (positions, CLUT rows) as its defaults.
function withoutTimFacts(file) {
  const b = readFileSync(file);
  const parts = [b.subarray(0, 8)];
  for (let at = 8; at + 12 <= b.length;) {
    const len = b.readUInt32BE(at);
    const chunk = b.subarray(at, at + 12 + len);
    const facts = chunk.toString('latin1', 4, 8) === 'tEXt' && chunk.toString('latin1', 8, 17) === 'vola-tim\0';
    if (!facts) parts.push(chunk);
    at += 12 + len;
  }
  writeFileSync(file, Buffer.concat(parts));
}

test('a palette PNG keeps its palette: the TIM has the CLUT order the tool gives it', async () => {
  const { page, context, errors } = await openPage();
  // Palette PNGs as the tool writes them: from a palette BMP, and from a
  // 4-bit TIM with transparent and STP entries (tRNS alpha 0 and 128).
  const bmpPng = join(work, 'sprite8.png'), timPng = join(work, 'stp4.png'), stp4 = join(work, 'stp4.tim');
  tool_(['convert', join(root, 'examples', 'sprite8.bmp'), bmpPng]);
  tool_(['convert', sgi, stp4, '--bpp', '4']);
  tool_(['convert', stp4, timPng]);
  withoutTimFacts(timPng);
  for (const [n, file] of [[1, bmpPng], [2, timPng]]) {
    await page.setInputFiles('#file-input', [file]);
    await fileCount(page, n);
    await page.waitForFunction((name) => document.getElementById('result-caption').textContent.includes(name),
      file.split('/').pop().replace('.png', '.tim'));
    assert.match(await page.textContent('#source-caption'), /palette/);
    for (const bpp of ['8', '4']) {
      await page.selectOption('#opt-bpp', bpp);
      await page.waitForFunction((b) => document.getElementById('result-caption').textContent.includes(`${b}-bit`), bpp);
      const dl = await downloadOf(page, '#download-main');
      const expected = join(work, `palette-${n}-${bpp}.tim`);
      const ran = spawnSync(tool, ['convert', file, expected, '--bpp', bpp]);
      assert.equal(ran.status, 0, ran.stderr.toString());
      assert.deepEqual(dl.bytes, readFileSync(expected), `${file} at ${bpp} bits`);
    }
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('several files: the frame buffer marks an overlap, the zip holds every result', async () => {
  const { page, context, errors } = await openPage();
  const a = join(work, 'a.tim'), b = join(work, 'b.tim');
  tool_(['convert', sgi, a, '--bpp', '4', '--pos', '640,0', '--clut-pos', '0,480']);
  tool_(['convert', sgi, b, '--bpp', '8', '--pos', '650,16', '--clut-pos', '0,490']);
  await page.setInputFiles('#file-input', [a, b, jpeg]);
  await fileCount(page, 3);
  await page.waitForSelector('#overlaps li.bad');
  // The TIM sources keep their places (the options give none): they overlap.
  // The photo, with no positions given, takes 0,0 and 0,480: its CLUT lands on a's.
  const overlaps = await page.$$eval('#overlaps li.bad', (lis) => lis.map((l) => l.textContent));
  assert.deepEqual(overlaps, ['a.tim (pixels) and b.tim (pixels) overlap at 650,16 (2 × 16)',
    'a.tim (CLUT) and photo.tim (CLUT) overlap at 0,480 (16 × 1)']);
  const words = await page.$$eval('#vram-table tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.equal(words[0][4], '0x000a');
  assert.equal(words[0][5], '0x7800');
  assert.equal(words[1][4], '0x008a');
  assert.equal(words[1][5], '0x7a80');
  // The hatching is red where the blocks meet (drawn at 2 pixels a word and a line).
  const hatched = await page.evaluate(() => {
    const c = document.getElementById('vram-canvas');
    const d = c.getContext('2d').getImageData(650 * 2, 16 * 2, 2 * 2, 16 * 2).data;
    let red = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] === 255 && d[i + 1] === 0x20 && d[i + 2] === 0x20) red++;
    return red;
  });
  assert.ok(hatched >= 16, `red hatching in the overlap (${hatched} pixels)`);
  // The same report as `vola vram`.
  const ran = spawnSync(tool, ['vram', a, b]);
  assert.equal(ran.status, 1);
  assert.match(ran.stderr.toString(), /a\.tim \(pixels\) and .*b\.tim \(pixels\) overlap at 650,16 \(2 x 16\)/);
  await page.locator('#vram-section').screenshot({ path: join(shots, '3-frame-buffer-overlap.png') });

  // Moving b and the photo's CLUT on the page clears the overlaps.
  await page.click('#file-list li:nth-child(2) button.file');
  await page.check('#opt-pos-on');
  await page.fill('#opt-pos-x', '768');
  await page.fill('#opt-pos-y', '0');
  await page.waitForFunction(() => document.querySelectorAll('#overlaps li.bad').length === 1);
  await page.click('#file-list li:nth-child(3) button.file');
  await page.check('#opt-clut-on');
  await page.fill('#opt-clut-y', '481');
  await page.waitForFunction(() => !document.querySelector('#overlaps li.bad'));
  assert.match(await page.textContent('#vram-report'), /Every block fits and nothing overlaps/);

  // All results in one zip, which Python's zipfile reads and checks.
  const zipDl = await downloadOf(page, '#download-zip');
  const zipPath = join(work, 'all.zip');
  writeFileSync(zipPath, zipDl.bytes);
  const listing = execFileSync('python3', ['-c', 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n' +
    'assert z.testzip() is None\nprint("\\n".join(f"{i.filename} {i.file_size}" for i in z.infolist()))', zipPath]).toString();
  const names = listing.trim().split('\n').map((l) => l.split(' ')[0]);
  assert.deepEqual(names, ['a.tim', 'b.tim', 'photo.tim']);
  const fromZip = execFileSync('python3', ['-c', 'import sys, zipfile\nsys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read("a.tim"))', zipPath]);
  assert.deepEqual(fromZip, readFileSync(a));
  assert.deepEqual(errors, []);
  await context.close();
});

test('a TIM opened for inspection shows its words, STP bits and CLUT rows', async () => {
  const { page, context } = await openPage();
  const rows = join(work, 'rows.tim'), pal = join(work, 'alt.gpl');
  writeFileSync(pal, 'GIMP Palette\n255 0 255 key\n10 10 10 dark\n240 240 240 light\n');
  tool_(['convert', sgi, rows, '--bpp', '4', '--add-palette', pal, '--stp', 'colours', '--pos', '640,0']);
  await page.setInputFiles('#file-input', [rows]);
  await fileCount(page, 1);
  await page.selectOption('#inspect-which', 'source');
  await page.waitForSelector('#inspect-clut');
  const tim = vola.load(readFileSync(rows));
  const clut = await page.$$eval('#inspect-clut tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(1).map((c) => [c.textContent, c.className])));
  assert.equal(clut.length, 2);
  for (let r = 0; r < 2; r++)
    for (let e = 0; e < 16; e++) {
      const w = tim.tim.clutWords[r * 16 + e];
      assert.equal(clut[r][e][0], w.toString(16).padStart(4, '0'));
      assert.equal(clut[r][e][1], w & 0x8000 ? 'stp' : w === 0 ? 'zero' : '');
    }
  const firstRow = await page.$$eval('#inspect-words tbody tr:first-child td', (tds) => tds.map((t) => t.textContent));
  const i = tim.indices;
  assert.equal(firstRow[0], (i[0] | i[1] << 4 | i[2] << 8 | i[3] << 12).toString(16).padStart(4, '0'));
  assert.match(await page.textContent('#inspect-header'), /16 entries × 2 rows at 0,480/);
  // Its CLUT rows as swatches, entries named with their words.
  const swatches = await page.$$eval('#clut .swatch', (s) => s.map((e) => e.getAttribute('aria-label')));
  assert.equal(swatches.length, 32);
  await page.locator('#inspect-section').screenshot({ path: join(shots, '4-inspect.png') });
  await context.close();
});

test('TIFF is refused by name; at 200 % zoom the page needs no sideways scrolling', async () => {
  // 640 CSS pixels wide at a device scale of 2 is a 1280-pixel window at 200 %.
  const context = await browser.newContext({ viewport: { width: 640, height: 900 }, deviceScaleFactor: 2 });
  const page = await context.newPage();
  await page.goto(base);
  await page.waitForSelector('html[data-ready=true]');
  assert.match(await page.textContent('header'), /TIFF is not in the browser build/);
  const tif = join(work, 'x.tif');
  execFileSync('convert', ['-size', '8x8', 'xc:red', tif]);
  await page.setInputFiles('#file-input', [tif, png]);
  await fileCount(page, 2);
  await page.click('#file-list li:first-child button.file');
  await page.waitForSelector('#notes li.bad');
  assert.match(await page.textContent('#notes'), /TIFF is not in the browser build/);
  await page.screenshot({ path: join(shots, '5-tiff-refused-200-percent.png'), fullPage: true });
  // A picture no TIM fits is refused at once, before its colours are reduced.
  const big = join(work, 'big.jpg');
  execFileSync('convert', ['-size', '4100x100', 'gradient:red-blue', big]);
  await page.setInputFiles('#file-input', [big]);
  await fileCount(page, 3);
  await page.waitForFunction(() => /no TIM of it fits the 1024 × 512 frame buffer/.test(document.getElementById('notes').textContent));
  const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(wide <= 0, `the page is ${wide} pixels wider than the window`);
  // Keyboard only: Tab reaches the file picker, the options and the downloads.
  await page.click('#file-list li:nth-child(2) button.file');
  const reached = new Set();
  for (let k = 0; k < 60; k++) {
    await page.keyboard.press('Tab');
    reached.add(await page.evaluate(() => document.activeElement.id));
  }
  for (const id of ['file-input', 'opt-bpp', 'opt-dither', 'opt-alpha', 'opt-key-on', 'opt-pos-x', 'opt-palette', 'download-main'])
    assert.ok(reached.has(id), `Tab reaches #${id}`);
  await page.focus('#opt-bpp');
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => document.getElementById('result-caption').textContent.includes('8-bit'));
  await context.close();
});

test('once loaded, the page works offline', async () => {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  await page.goto(base);
  await page.waitForSelector('html[data-ready=true]');
  // The service worker has kept every file.
  await page.evaluate(async () => {
    await navigator.serviceWorker.ready;
    for (let i = 0; i < 100 && (await (await caches.open('vola-studio')).keys()).length < 10; i++)
      await new Promise((r) => setTimeout(r, 50));
  });
  await context.setOffline(true);
  await page.reload();
  await page.waitForSelector('html[data-ready=true]');
  await page.setInputFiles('#file-input', [png]);
  await page.waitForSelector('#download-main:not([disabled])');
  const dl = await downloadOf(page, '#download-main');
  const expected = join(work, 'offline.tim');
  tool_(['convert', png, expected, '--bpp', '4']);
  assert.deepEqual(dl.bytes, readFileSync(expected));
  await context.close();
});
