// The WebAssembly package against the native tool: the same file, byte for
// byte, and the same notes, for the same source and options. The sources are
// made here (by the package, then read by both sides) or are the project's
// own examples/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const out = process.env.VOLA_WEB_OUT || join(root, 'build-web');
const tool = process.env.VOLA_TOOL || join(out, 'native', 'tools', 'vola');
const vola = await import(join(out, 'package', 'index.js'));

const work = mkdtempSync(join(tmpdir(), 'vola-web-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

// Runs the native tool (arguments as an array: no shell); its status and output.
function native(args) {
  const r = spawnSync(tool, args, { encoding: 'buffer' });
  return { status: r.status, stdout: r.stdout.toString(), stderr: r.stderr.toString() };
}

// The notes of a tool run: its standard error lines without "vola: FILE: ".
function toolNotes(stderr) {
  return stderr.split('\n').filter(Boolean).map((l) => l.replace(/^vola: [^:]*: /, ''));
}

// ---- Sources, made in code ----

// 40 x 24 RGBA: a colour gradient, an alpha ramp across the right third,
// magenta pixels (the colour key's), pure black and a few reds for the rules.
function gradient() {
  const w = 40, h = 24, px = new Uint8Array(w * h * 4);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const i = 4 * (y * w + x);
      px[i] = (x * 255 / (w - 1)) | 0;
      px[i + 1] = (y * 255 / (h - 1)) | 0;
      px[i + 2] = ((x + y) * 5) & 255;
      px[i + 3] = x < 26 ? 255 : ((x - 26) * 255 / 13) | 0;
      if (y === 3 && x < 8) px.set([255, 0, 255, 255], i);
      if (y === 5 && x < 8) px.set([0, 0, 0, 255], i);
    }
  return vola.pictureFromRGBA(w, h, px);
}

// 32 x 16 of 12 colours with alpha 0, 128 and 255 areas: a sprite that fits 16 colours.
function sprite() {
  const w = 32, h = 16, px = new Uint8Array(w * h * 4);
  const colours = [[0, 0, 0], [255, 255, 255], [200, 30, 30], [30, 200, 30], [30, 30, 200], [255, 0, 255],
    [250, 200, 0], [90, 60, 30], [0, 120, 120], [160, 160, 160], [60, 60, 60], [255, 128, 64]];
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const c = colours[(x >> 2) % 6 + ((y >> 3) * 6)];
      const a = y < 2 ? 0 : x >= 28 ? 128 : 255;
      px.set([...c, a], 4 * (y * w + x));
    }
  return vola.pictureFromRGBA(w, h, px);
}

const files = {};
function source(name, make) {
  const path = join(work, name);
  writeFileSync(path, make());
  files[name] = path;
  return path;
}
// The RGBA sources go through SGI (4 channels, 8 bits), which both sides read exactly.
source('gradient.sgi', () => vola.save(gradient(), { format: 'sgi' }).data);
source('sprite.sgi', () => vola.save(sprite(), { format: 'sgi' }).data);
source('sprite8.bmp', () => readFileSync(join(root, 'examples', 'sprite8.bmp')));
source('checker4.tim', () => readFileSync(join(root, 'examples', 'checker4.tim')));
source('gradient16.tim', () => readFileSync(join(root, 'examples', 'gradient16.tim')));
source('game.gpl', () => 'GIMP Palette\nName: game\n#\n  0   0   0 black\n255 255 255 white\n200  30  30 red\n' +
  ' 30 200  30 green\n 30  30 200 blue\n250 200   0 gold\n');
source('alt.gpl', () => 'GIMP Palette\n255   0 255 key\n 10  10  10 dark\n240 240 240 light\n128 128 128 grey\n');
// A TIM with two CLUT rows, made by the native tool from the sprite and a palette row beside its own.
execFileSync(tool, ['convert', files['sprite.sgi'], join(work, 'rows2.tim'), '--bpp', '4', '--add-palette',
  files['alt.gpl'], '--pos', '640,0', '--clut-pos', '0,481']);
files['rows2.tim'] = join(work, 'rows2.tim');

// ---- The table: tool arguments and the package's options for the same conversion ----

const cases = [
  ['4-bit TIM, no dithering', 'gradient.sgi', 'tim', ['--bpp', '4'], { bpp: 4 }],
  ['4-bit TIM, ordered dithering', 'gradient.sgi', 'tim', ['--bpp', '4', '--dither', 'ordered'], { bpp: 4, dither: 'ordered' }],
  ['4-bit TIM, Floyd-Steinberg', 'gradient.sgi', 'tim', ['--bpp', '4', '--dither', 'floyd-steinberg'], { bpp: 4, dither: 'floyd-steinberg' }],
  ['8-bit TIM, Floyd-Steinberg', 'gradient.sgi', 'tim', ['--bpp', '8', '--dither', 'floyd-steinberg'], { bpp: 8, dither: 'floyd-steinberg' }],
  ['16-bit TIM, Floyd-Steinberg to 15 bits', 'gradient.sgi', 'tim', ['--bpp', '16', '--dither', 'floyd-steinberg'], { bpp: 16, dither: 'floyd-steinberg' }],
  ['16-bit TIM, ordered', 'gradient.sgi', 'tim', ['--bpp', '16', '--dither', 'ordered'], { bpp: 16, dither: 'ordered' }],
  ['16-bit TIM, alpha and STP thresholds', 'gradient.sgi', 'tim',
    ['--bpp', '16', '--alpha-threshold', '100', '--semi-threshold', '220'], { bpp: 16, alphaThreshold: 100, semiThreshold: 220 }],
  ['16-bit TIM, no alpha threshold, no STP band', 'gradient.sgi', 'tim',
    ['--bpp', '16', '--alpha-threshold', '0', '--semi-threshold', 'none'], { bpp: 16, alphaThreshold: -1, semiThreshold: -1 }],
  ['16-bit TIM, STP on colours, black nudged', 'gradient.sgi', 'tim',
    ['--bpp', '16', '--stp', 'colours', '--black', 'nudge'], { bpp: 16, stp: 'colours', black: 'nudge' }],
  ['16-bit TIM, STP on all, black transparent', 'gradient.sgi', 'tim',
    ['--bpp', '16', '--stp', 'all', '--black', 'transparent'], { bpp: 16, stp: 'all', black: 'transparent' }],
  ['16-bit TIM, colour key', 'gradient.sgi', 'tim', ['--bpp', '16', '--transparent', '#ff00ff'], { bpp: 16, transparent: '#ff00ff' }],
  ['4-bit TIM of a sprite, colour key, positions', 'sprite.sgi', 'tim',
    ['--bpp', '4', '--transparent', 'ff00ff', '--pos', '640,0', '--clut-pos', '0,481'],
    { bpp: 4, transparent: [255, 0, 255], pos: [640, 0], clutPos: [0, 481] }],
  ['8-bit TIM of a palette BMP, index key', 'sprite8.bmp', 'tim', ['--bpp', '8', '--transparent-index', '0'], { bpp: 8, transparentIndex: 0 }],
  ['4-bit TIM of a palette BMP, reduced with dithering', 'sprite8.bmp', 'tim', ['--bpp', '4', '--dither', 'floyd-steinberg'], { bpp: 4, dither: 'floyd-steinberg' }],
  ['4-bit TIM onto a palette file', 'sprite.sgi', 'tim', ['--bpp', '4', '--palette', 'game.gpl'], { bpp: 4, palette: ['game.gpl'] }],
  ['4-bit TIM onto two palette files, CLUT row 1', 'sprite.sgi', 'tim',
    ['--bpp', '4', '--palette', 'game.gpl', '--palette', 'alt.gpl', '--clut-row', '1'], { bpp: 4, palette: ['game.gpl', 'alt.gpl'], clutRow: 1 }],
  ['8-bit TIM with an added palette row', 'gradient.sgi', 'tim', ['--bpp', '8', '--add-palette', 'alt.gpl'], { bpp: 8, addPalette: ['alt.gpl'] }],
  ['TIM of two CLUT rows, kept', 'rows2.tim', 'tim', [], {}],
  ['TIM of two CLUT rows, moved', 'rows2.tim', 'tim', ['--pos', '704,256', '--clut-pos', '32,500'], { pos: [704, 256], clutPos: [32, 500] }],
  ['TIM read through CLUT row 1 into a BMP', 'rows2.tim', 'bmp', ['--clut-row', '1'], { clutRow: 1 }],
  ['16-bit TIM to 4-bit', 'gradient16.tim', 'tim', ['--bpp', '4'], { bpp: 4 }],
  ['4-bit TIM to 16-bit, STP on black', 'checker4.tim', 'tim', ['--bpp', '16', '--stp', 'black'], { bpp: 16, stp: 'black' }],
  ['BMP, 8-bit with dithering', 'gradient.sgi', 'bmp', ['--bpp', '8', '--dither', 'ordered'], { bpp: 8, dither: 'ordered' }],
  ['BMP, 4-bit', 'sprite8.bmp', 'bmp', ['--bpp', '4'], { bpp: 4 }],
  ['BMP, 24-bit (alpha dropped)', 'gradient.sgi', 'bmp', ['--bpp', '24'], { bpp: 24 }],
  ['SGI, 16 bits a sample, 3 channels', 'gradient.sgi', 'sgi', ['--bpc', '2', '--channels', '3'], { bits: 16, channels: 3 }],
  ['SGI of a TIM', 'checker4.tim', 'sgi', [], {}],
  ['ILBM, 5 planes', 'gradient.sgi', 'lbm', ['--planes', '5', '--dither', 'floyd-steinberg'], { bpp: 5, dither: 'floyd-steinberg' }],
  ['ILBM of a palette BMP', 'sprite8.bmp', 'lbm', [], {}],
  ['TPX, odd field', 'gradient.sgi', 'tpx', ['--field', 'odd'], { field: 'odd' }],
  ['TPX, 3 channels', 'sprite.sgi', 'tpx', ['--channels', '3'], { channels: 3 }],
];

const formatOf = { tim: 'tim', bmp: 'bmp', sgi: 'sgi', lbm: 'ilbm', tpx: 'tpx' };

for (const [name, src, ext, args, options] of cases) {
  test(`same file as the tool: ${name}`, () => {
    const target = join(work, `${name.replace(/[^a-z0-9]+/gi, '_')}.${ext}`);
    const ran = native(['convert', files[src], target, ...args.map((a) => files[a] || a)]);
    assert.equal(ran.status, 0, ran.stderr);
    const opts = { format: formatOf[ext], ...options };
    for (const key of ['palette', 'addPalette'])
      if (opts[key]) opts[key] = opts[key].map((f) => vola.loadPalette(readFileSync(files[f]), f));
    const got = vola.convert(readFileSync(files[src]), opts);
    assert.deepEqual(Buffer.from(got.data), readFileSync(target));
    assert.deepEqual(got.notes, toolNotes(ran.stderr));
  });
}

test('refusals carry the tool\'s message and the status', () => {
  const refusals = [
    // [tool arguments, package options, error class]
    [['--bpp', '16', '--pos', '1000,0'], { bpp: 16, pos: [1000, 0] }, vola.ArgumentError],
    [['--bpp', '4', '--clut-pos', '8,480'], { bpp: 4, clutPos: [8, 480] }, vola.ArgumentError],
    [['--bpp', '4', '--palette', 'game.gpl', '--clut-row', '3'], { bpp: 4, palette: ['game.gpl'], clutRow: 3 }, vola.ArgumentError],
  ];
  for (const [args, options, Cls] of refusals) {
    const ran = native(['convert', files['gradient.sgi'], join(work, 'refused.tim'), ...args.map((a) => files[a] || a)]);
    assert.equal(ran.status, 1);
    const opts = { format: 'tim', ...options };
    if (opts.palette) opts.palette = opts.palette.map((f) => vola.loadPalette(readFileSync(files[f]), f));
    assert.throws(() => vola.convert(readFileSync(files['gradient.sgi']), opts), (e) => {
      assert.ok(e instanceof Cls && e instanceof vola.VolaError && e instanceof Error, e);
      assert.equal(e.status, vola.STATUS.ARGUMENT);
      // The tool prints the notes of the save before the refusal.
      const lines = toolNotes(ran.stderr).filter((l) => !l.startsWith('warning:'));
      assert.equal(e.message, lines.slice(-e.message.split('\n').length).join('\n'));
      return true;
    });
  }
});

test('load and probe give the facts the tool prints', () => {
  const pic = vola.load(readFileSync(files['rows2.tim']));
  const info = JSON.parse(native(['info', '--json', files['rows2.tim']]).stdout);
  assert.equal(pic.format, info.format);
  assert.equal(pic.width, info.width);
  assert.equal(pic.height, info.height);
  assert.equal(pic.detail, info.detail);
  assert.equal(pic.paletteRows, 2);
  assert.deepEqual([pic.tim.x, pic.tim.y, pic.tim.clutX, pic.tim.clutY], [640, 0, 0, 481]);
  assert.equal(pic.rgba.length, pic.width * pic.height * 4);
  const head = vola.probe(readFileSync(files['rows2.tim']));
  assert.equal(head.rgba, null);
  assert.equal(head.width, pic.width);
  // Row 1 colours the pixels when asked for, as the tool's row view does.
  const row1 = vola.load(readFileSync(files['rows2.tim']), { clutRow: 1 });
  assert.notDeepEqual(row1.rgba, pic.rgba);
  assert.deepEqual(row1.indices, pic.indices);
});

test('a loaded picture saves back to the same file', () => {
  for (const f of ['rows2.tim', 'checker4.tim', 'gradient16.tim', 'sprite8.bmp', 'gradient.sgi']) {
    const bytes = readFileSync(files[f]);
    const pic = vola.load(bytes);
    const again = vola.save(pic, { format: pic.format });
    if (pic.format === 'TIM') assert.deepEqual(Buffer.from(again.data), bytes, f);
    assert.deepEqual(vola.load(again.data).rgba, pic.rgba, f);
  }
});

test('failures are VolaError subclasses with the library\'s status and message', () => {
  const failures = [
    // [bytes, class, status, message pattern]
    [new Uint8Array([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10, 0, 0, 0, 13]), vola.UnsupportedError, 4, /^PNG is not available in this build/],
    [new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0, 16]), vola.UnsupportedError, 4, /^JPEG is not available in this build/],
    [new Uint8Array([0x49, 0x49, 42, 0, 8, 0, 0, 0]), vola.UnsupportedError, 4, /^TIFF is not available in this build/],
    [new TextEncoder().encode('plain text, no picture'), vola.UnknownFormatError, 2, /./],
    [readFileSync(files['checker4.tim']).subarray(0, 40), vola.CorruptError, 3, /./],
  ];
  for (const [bytes, Cls, status, pattern] of failures) {
    assert.throws(() => vola.load(bytes), (e) => e instanceof Cls && e.status === status && pattern.test(e.message));
  }
  // The cut TIM: the tool gives the same message.
  const cut = join(work, 'cut.tim');
  writeFileSync(cut, readFileSync(files['checker4.tim']).subarray(0, 40));
  const ran = native(['info', cut]);
  try { vola.load(readFileSync(cut)); } catch (e) { assert.equal(`vola: ${cut}: ${e.message}\n`, ran.stderr); }
  assert.throws(() => vola.save(gradient(), { format: 'png' }), vola.UnsupportedError);
  assert.throws(() => vola.save(gradient(), { format: 'tim', dither: 'sometimes' }), TypeError);
  assert.throws(() => vola.save(gradient(), { format: 'tim', bogus: 1 }), TypeError);
  assert.throws(() => vola.load(readFileSync(files['sprite8.bmp']), { maxPixels: 100 }), vola.LimitError);
});

test('palette files read as the tool reads them', () => {
  const pal = vola.loadPalette(readFileSync(files['game.gpl']), 'game.gpl');
  assert.equal(pal.length, 6 * 4);
  assert.deepEqual([...pal.subarray(8, 12)], [200, 30, 30, 255]);
  // An Adobe palette is known by its extension; a picture gives its colours.
  const act = new Uint8Array(768);
  act.set([1, 2, 3, 4, 5, 6]);
  assert.deepEqual([...vola.loadPalette(act, 'x.act').subarray(0, 8)], [1, 2, 3, 255, 4, 5, 6, 255]);
  assert.equal(vola.loadPalette(readFileSync(files['sprite8.bmp']), 'sprite8.bmp').length, 40 * 4);
  assert.throws(() => vola.loadPalette(new TextEncoder().encode('nothing'), 'x.txt'), vola.UnknownFormatError);
});

test('vram: the tool\'s checks, words and drawing', () => {
  // a.tim and b.tim overlap; c.tim shares a's CLUT; d.tim crosses a texture page.
  const make = (name, args) => {
    const p = join(work, name);
    execFileSync(tool, ['convert', files['sprite.sgi'], p, '--bpp', '4', ...args]);
    return p;
  };
  const tims = [
    make('a.tim', ['--pos', '640,0', '--clut-pos', '0,480']),
    make('b.tim', ['--pos', '644,8', '--clut-pos', '16,480']),
    make('c.tim', ['--pos', '768,0', '--clut-pos', '0,480']),
    make('d.tim', ['--pos', '700,250', '--clut-pos', '32,490']),
  ];
  const png = join(work, 'vram.png'), bmp = join(work, 'vram.bmp');
  const ran = native(['vram', ...tims, '--png', png, '--scale', '1']);
  const report = vola.vram(tims.map((t) => ({ name: t, data: readFileSync(t) })), { scale: 1 });
  assert.equal(ran.status, 1);
  assert.equal(report.ok, false);
  assert.equal(report.out, ran.stdout);
  assert.equal(report.err, ran.stderr);
  assert.equal(report.overlaps.length, 1);
  assert.deepEqual(report.overlaps[0], { a: 0, b: 1, partA: 'pixels', partB: 'pixels', area: { x: 644, y: 8, w: 4, h: 8 } });
  assert.deepEqual(report.sharedCluts, [[0, 2]]);
  assert.equal(report.entries[0].tpage, 0x000a);
  assert.equal(report.entries[0].clutWord, 0x7800);
  assert.equal(report.entries[3].warnings.length, 1);
  // The drawing, pixel for pixel: the tool's PNG through its own BMP writer.
  execFileSync(tool, ['convert', png, bmp, '--bpp', '24']);
  const drawn = vola.load(readFileSync(bmp));
  assert.equal(report.width, drawn.width);
  assert.equal(report.height, drawn.height);
  assert.ok(Buffer.from(report.rgba).equals(Buffer.from(drawn.rgba)));
  // Files that fit: ok, as the tool exits 0.
  const fine = vola.vram([{ name: 'a.tim', data: readFileSync(tims[0]) }], { scale: 0 });
  assert.equal(fine.ok, true);
  assert.equal(fine.rgba, null);
});

test('the tarball installs into a fresh folder and works there', () => {
  const tgz = readdirSync(out).find((f) => /^vola-.*\.tgz$/.test(f));
  assert.ok(tgz, 'scripts/web.sh build packs the tarball into build-web/');
  const app = mkdtempSync(join(tmpdir(), 'vola-app-'));
  try {
    writeFileSync(join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', type: 'module', private: true }));
    execFileSync('npm', ['install', '--no-audit', '--no-fund', '--offline', join(out, tgz)], { cwd: app, stdio: 'pipe' });
    for (const f of ['index.js', 'index.d.ts', 'vola_wasm.wasm', 'vola_wasm.mjs', 'README.md'])
      assert.ok(existsSync(join(app, 'node_modules', 'vola', f)), f);
    writeFileSync(join(app, 'main.js'), [
      "import { convert, load, UnsupportedError } from 'vola';",
      "import { readFileSync, writeFileSync } from 'node:fs';",
      "const r = convert(readFileSync(process.argv[2]), { format: 'tim', bpp: 4, pos: [640, 0] });",
      "writeFileSync(process.argv[3], r.data);",
      "try { load(new Uint8Array([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10])); } catch (e) { console.log(e instanceof UnsupportedError, e.status); }",
    ].join('\n'));
    const tim = join(app, 'out.tim');
    const said = execFileSync(process.execPath, ['main.js', files['gradient.sgi'], tim], { cwd: app }).toString();
    assert.equal(said.trim(), 'true 4');
    // The declarations type a program that uses the package, and refuse a wrong one.
    writeFileSync(join(app, 'use.ts'), [
      "import { convert, load, vram, loadPalette, VolaError, type Picture, type VramReport } from 'vola';",
      'const bytes: Uint8Array = new Uint8Array(0);',
      "const saved = convert(bytes, { format: 'tim', bpp: 4, dither: 'floyd-steinberg', pos: [640, 0], palette: [loadPalette(bytes, 'a.gpl')] });",
      'const notes: string[] = saved.notes;',
      'const pic: Picture = load(saved.data, { clutRow: 1 });',
      'const words: Uint16Array | null = pic.tim ? pic.tim.clutWords : null;',
      "const report: VramReport = vram([{ name: 'a.tim', picture: pic }], { scale: 1 });",
      'const tpage: number | null = report.entries[0].tpage;',
      'try { load(bytes); } catch (e) { if (e instanceof VolaError) { const s: number = e.status; void s; } }',
      'void notes; void words; void tpage;',
    ].join('\n'));
    writeFileSync(join(app, 'wrong.ts'), "import { save } from 'vola';\nsave({} as never, { format: 'tim', dither: 'sometimes' });\n");
    const tsc = join(here, '..', 'node_modules', '.bin', 'tsc');
    const tscArgs = ['--noEmit', '--strict', '--module', 'nodenext', '--moduleResolution', 'nodenext', '--target', 'es2022', '--types', ''];
    const typed = spawnSync(tsc, [...tscArgs, 'use.ts'], { cwd: app, encoding: 'utf8' });
    assert.equal(typed.status, 0, typed.stdout + typed.stderr);
    const wrong = spawnSync(tsc, [...tscArgs, 'wrong.ts'], { cwd: app, encoding: 'utf8' });
    assert.notEqual(wrong.status, 0);
    assert.match(wrong.stdout, /sometimes/);
    const expected = join(work, 'expected.tim');
    execFileSync(tool, ['convert', files['gradient.sgi'], expected, '--bpp', '4', '--pos', '640,0'], { stdio: 'pipe' });
    assert.deepEqual(readFileSync(tim), readFileSync(expected));
  } finally {
    rmSync(app, { recursive: true, force: true });
  }
});

test('pictures of the caller\'s making are checked before the tool\'s code reads them', () => {
  const tim = vola.load(readFileSync(files['gradient16.tim']));
  const wide = { ...tim, tim: { ...tim.tim, wordWidth: 4096 } };
  assert.throws(() => vola.vram([{ name: 'wide.tim', picture: wide }]),
    (e) => e instanceof vola.ArgumentError && /wide\.tim: its TIM facts do not match its pixels/.test(e.message));
  const far = { ...tim, tim: { ...tim.tim, x: -5 } };
  assert.throws(() => vola.vram([{ name: 'far.tim', picture: far }]), vola.ArgumentError);
  const short = { ...tim, tim: { ...tim.tim, words: tim.tim.words.subarray(0, 3) } };
  assert.throws(() => vola.vram([{ name: 'short.tim', picture: short }]), vola.ArgumentError);
  assert.throws(() => vola.vram([{ name: 'x.bmp', data: readFileSync(files['sprite8.bmp']) }]),
    (e) => e instanceof vola.ArgumentError && e.message === 'x.bmp: not a TIM file (BMP)');
  // Mapping onto a palette reads rgba: a picture without one is refused.
  const bmp = vola.load(readFileSync(files['sprite8.bmp']));
  const pal = vola.loadPalette(readFileSync(files['game.gpl']), 'game.gpl');
  assert.throws(() => vola.save({ ...bmp, rgba: null }, { format: 'tim', bpp: 4, palette: pal }), vola.ArgumentError);
  assert.equal(vola.save(bmp, { format: 'tim', bpp: 4, palette: pal }).data[0], 0x10);
});
