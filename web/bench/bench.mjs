// scripts/web.sh bench: the WebAssembly build against the native library
// on the same conversions of one picture, each timed as the median of
// several runs in one process (the module already loaded). Two WebAssembly
// times: the library's own call on a picture already in the module's memory
// (vola_save_memory, vola_load_memory, as the native side times them), and
// the package's function, which also copies the picture into the module's
// memory and the file or every array of the picture out into fresh
// JavaScript buffers.
//   node web/bench/bench.mjs build-web/package/index.js   (VOLA_NATIVE_BENCH: the native program)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const vola = await import(resolve(process.argv[2]));
const createVolaModule = (await import(join(dirname(resolve(process.argv[2])), 'vola_wasm.mjs'))).default;
const M = await createVolaModule({ wasmBinary: readFileSync(join(dirname(resolve(process.argv[2])), 'vola_wasm.wasm')) });
const nativeBench = process.env.VOLA_NATIVE_BENCH;
// The whole frame buffer at 16 bits: the largest TIM there is.
const width = 1024, height = 512;
const reps = Number(process.env.VOLA_BENCH_REPETITIONS || 9);
const cases = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'cases.json'), 'utf8'));

// A width x height picture of smooth gradients, noise and an alpha ramp: many
// colours, runs for the RLE writers, every alpha band of the TIM rules.
function picture() {
  const px = new Uint8Array(width * height * 4);
  let seed = 12345;
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const i = 4 * (y * width + x), noise = (seed >>> 24) & 15;
      const flat = ((x >> 5) + (y >> 5)) & 1;
      px[i] = flat ? 200 : (x * 255 / width + noise) & 255;
      px[i + 1] = flat ? 40 : (y * 255 / height) & 255;
      px[i + 2] = flat ? 90 : ((x + y) * 128 / width) & 255;
      px[i + 3] = x < width * 3 / 4 ? 255 : ((width - x) * 1024 / width) & 255;
    }
  return vola.pictureFromRGBA(width, height, px);
}

function median(f) {
  f();  // warm
  const t = [];
  for (let r = 0; r < reps; r++) {
    const t0 = performance.now();
    f();
    t.push(performance.now() - t0);
  }
  t.sort((a, b) => a - b);
  return t[reps >> 1];
}

// The library's calls in the module's memory, as native_bench.c makes them.
const layout = Object.fromEntries(new TextDecoder().decode(M.HEAPU8.subarray(M._vola_web_layout(),
  M.HEAPU8.indexOf(0, M._vola_web_layout()))).split(',').filter(Boolean).map((kv) => [kv.split(':')[0], Number(kv.split(':')[1])]));
const dv = () => new DataView(M.HEAPU8.buffer);
function inModule(src, job) {
  const n = src.width * src.height;
  const pic = M._malloc(layout.vola_picture), rgba = M._malloc(n * 4), opt = M._malloc(layout.vola_save_options);
  const out = M._malloc(8), msg = M._malloc(layout.vola_message);
  M.HEAPU8.fill(0, pic, pic + layout.vola_picture);
  M.HEAPU8.set(src.rgba, rgba);
  const set = (rec, base, field, v) => dv().setInt32(base + layout[`${rec}.${field}`], v, true);
  set('vola_picture', pic, 'struct_size', layout.vola_picture);
  set('vola_picture', pic, 'width', src.width);
  set('vola_picture', pic, 'height', src.height);
  set('vola_picture', pic, 'channels', 4);
  set('vola_picture', pic, 'has_alpha', 1);
  set('vola_picture', pic, 'tpx_field', -1);
  dv().setUint32(pic + layout['vola_picture.rgba'], rgba, true);
  M._vola_save_options_init(opt);
  set('vola_save_options', opt, 'format', { tim: 1, bmp: 2, sgi: 3, ilbm: 5, tpx: 6 }[job.format]);
  set('vola_save_options', opt, 'bits_per_pixel', job.bpp || 0);
  set('vola_save_options', opt, 'dither', job.dither || 0);
  const saveOnce = () => {
    if (M._vola_save_memory(pic, opt, out, out + 4, msg)) throw new Error('save failed');
    return [dv().getUint32(out, true), dv().getUint32(out + 4, true)];
  };
  const [file, size] = saveOnce();
  return {
    save: () => median(() => M._vola_free(saveOnce()[0])),
    load: () => median(() => {
      if (M._vola_load_memory(file, size, 0, out, msg)) throw new Error('load failed');
      M._vola_picture_free(dv().getUint32(out, true));
    }),
    release: () => {
      for (const p of [pic, rgba, opt, out, msg]) M._free(p);
      M._vola_free(file);
    },
  };
}

const work = mkdtempSync(join(tmpdir(), 'vola-bench-'));
try {
  const input = join(work, 'input.rgb');
  writeFileSync(input, vola.save(picture(), { format: 'sgi' }).data);
  const src = vola.load(readFileSync(input));
  const rows = [];
  for (const c of cases) {
    const job = c.save || c.load;
    const opts = { format: job.format };
    if (job.bpp) opts.bpp = job.bpp;
    if (job.dither) opts.dither = ['none', 'ordered', 'floyd-steinberg'][job.dither];
    let wasm;
    if (c.save) {
      wasm = median(() => vola.save(src, opts));
    } else {
      const file = vola.save(src, opts).data;
      wasm = median(() => vola.load(file));
    }
    const mod = inModule(src, job);
    const module = c.save ? mod.save() : mod.load();
    mod.release();
    const native = Number(execFileSync(nativeBench, [input, String(reps), c.save ? 'save' : 'load', job.format,
      String(job.bpp || 0), String(job.dither || 0)]).toString());
    rows.push({ name: c.name, wasm, module, native });
  }
  console.log(`${width} x ${height} RGBA, median of ${reps} runs, Node ${process.versions.node}`);
  console.log('');
  console.log('| conversion | native (ms) | WebAssembly, the call (ms) | ratio | through the package (ms) | ratio |');
  console.log('|---|---:|---:|---:|---:|---:|');
  for (const r of rows)
    console.log(`| ${r.name} | ${r.native.toFixed(2)} | ${r.module.toFixed(2)} | ${(r.module / r.native).toFixed(2)} | ` +
      `${r.wasm.toFixed(2)} | ${(r.wasm / r.native).toFixed(2)} |`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
