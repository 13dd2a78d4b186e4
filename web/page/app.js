// The TIM studio: files in, options per file, the result beside the
// source, the frame buffer of every TIM, and a TIM's words. The pictures are
// read and written by vola's own code (./vola/, WebAssembly); PNG and JPEG
// sources are decoded by the browser.
import { zip, encodePng } from './files.js';
import { pngFacts, withPngFacts } from './png.js';

const $ = (id) => document.getElementById(id);
const status = $('status');

let vola;
try {
  vola = await import('./vola/index.js');
} catch (e) {
  status.textContent = `The converter could not load (${e.message}). Serve this folder over HTTP, e.g. with scripts/web.sh serve.`;
  status.classList.add('bad');
  throw e;
}

const EXT = { tim: 'tim', bmp: 'bmp', sgi: 'rgb', ilbm: 'lbm', tpx: 'tpx' };
const DEFAULTS = {
  format: 'tim', bpp: '4', dither: 'none', alpha: 64, semi: 192, stp: 'keep', black: 'visible',
  keyOn: false, key: '#ff00ff', indexOn: false, index: 0,
  posOn: false, posX: 640, posY: 0, clutOn: false, clutX: 0, clutY: 480, clutRow: 0,
  paletteMode: 'palette', palette: null,
};

const state = { files: [], selected: -1, nextId: 1 };

// ---- Reading files ----

function kindOf(bytes) {
  if (bytes.length >= 8 && bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47) return 'png';
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return 'jpeg';
  if (bytes.length >= 4 && ((bytes[0] === 0x49 && bytes[1] === 0x49 && bytes[2] === 42 && bytes[3] === 0) ||
      (bytes[0] === 0x4d && bytes[1] === 0x4d && bytes[2] === 0 && bytes[3] === 42))) return 'tiff';
  return 'engine';
}

// The pixels of an ImageBitmap exactly as the file holds them: through a
// WebGL texture with straight alpha (a 2D canvas premultiplies, which
// changes the colours of semi-transparent pixels), else a 2D canvas.
function pixelsOf(bitmap) {
  const w = bitmap.width, h = bitmap.height;
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const gl = canvas.getContext('webgl', { premultipliedAlpha: false, antialias: false, depth: false, stencil: false });
  if (gl && w <= gl.getParameter(gl.MAX_TEXTURE_SIZE) && h <= gl.getParameter(gl.MAX_TEXTURE_SIZE)) {
    const tex = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_COLORSPACE_CONVERSION_WEBGL, gl.NONE);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, bitmap);
    const fb = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, fb);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, tex, 0);
    if (gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE) {
      const px = new Uint8Array(w * h * 4);
      // The texture's first row is the picture's top row, and readPixels starts there.
      gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, px);
      const ok = gl.getError() === gl.NO_ERROR;
      gl.deleteFramebuffer(fb);
      gl.deleteTexture(tex);
      gl.getExtension('WEBGL_lose_context')?.loseContext();
      if (ok) return px;
    }
  }
  const c2 = document.createElement('canvas');
  c2.width = w;
  c2.height = h;
  const ctx = c2.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(bitmap, 0, 0);
  return new Uint8Array(ctx.getImageData(0, 0, w, h).data.buffer);
}

async function decodeInBrowser(bytes, kind) {
  const blob = new Blob([bytes], { type: kind === 'png' ? 'image/png' : 'image/jpeg' });
  const bitmap = await createImageBitmap(blob, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
  try {
    const pic = vola.pictureFromRGBA(bitmap.width, bitmap.height, pixelsOf(bitmap));
    pic.detail = kind === 'png' ? 'PNG, decoded by the browser' : 'JPEG, decoded by the browser';
    return kind === 'png' ? withPngFacts(pic, pngFacts(bytes)) : pic;
  } finally {
    bitmap.close();
  }
}

function stem(name) {
  const base = name.replace(/^.*[\\/]/, '');
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(0, dot) : base;
}

async function addFiles(list) {
  document.documentElement.dataset.adding = 'true';
  try {
    await addEach(list);
  } finally {
    delete document.documentElement.dataset.adding;
  }
}

async function addEach(list) {
  const added = [];
  for (const file of list) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const f = { id: state.nextId++, name: file.name, bytes, kind: kindOf(bytes), options: structuredClone(DEFAULTS),
      source: null, sourceError: null, result: null };
    if (f.kind === 'engine') {
      // A TIM keeps its own depth unless asked for another: opened and saved, it is the same file.
      try { if (vola.probe(bytes).format === 'TIM') f.options.bpp = 'auto'; } catch { /* reported when converted */ }
    }
    if (f.kind === 'tiff') {
      f.sourceError = 'TIFF is not in the browser build: convert it with the vola tool';
    } else if (f.kind === 'png' || f.kind === 'jpeg') {
      try {
        f.source = await decodeInBrowser(bytes, f.kind);
      } catch (e) {
        f.sourceError = `${f.kind.toUpperCase()}: the browser cannot decode this file (${e.message})`;
      }
    }
    state.files.push(f);
    added.push(f);
  }
  for (const f of added) convert(f);
  if (added.length) select(state.files.indexOf(added[0]));
  status.textContent = `${added.length} file${added.length === 1 ? '' : 's'} added; ${state.files.length} loaded.`;
}

// ---- Converting ----

function libOptions(o) {
  const r = { format: o.format };
  const tim = o.format === 'tim';
  if (o.bpp !== 'auto' && (tim || o.format === 'bmp' || o.format === 'ilbm')) r.bpp = Number(o.bpp);
  if (tim || o.format === 'bmp' || o.format === 'ilbm') r.dither = o.dither;
  if (tim) {
    // As the tool's options: 0 means never, and no band.
    r.alphaThreshold = Number(o.alpha) === 0 ? -1 : Number(o.alpha);
    r.semiThreshold = Number(o.semi) === 0 ? -1 : Number(o.semi);
    r.stp = o.stp;
    r.black = o.black;
    if (o.keyOn) r.transparent = o.key;
    if (o.indexOn) r.transparentIndex = Number(o.index);
    if (o.posOn) r.pos = [Number(o.posX), Number(o.posY)];
    if (o.clutOn) r.clutPos = [Number(o.clutX), Number(o.clutY)];
    if (o.palette) r[o.paletteMode] = [o.palette.rgba];
  }
  if (Number(o.clutRow) > 0) r.clutRow = Number(o.clutRow);
  return r;
}

// A picture that no TIM of any depth fits into the frame buffer is not
// worth reducing (a photograph's colours take seconds) only to be refused.
function tooLargeForTim(f) {
  const p = f.source || (f.kind === 'engine' ? (() => { try { return vola.probe(f.bytes); } catch { return null; } })() : null);
  if (!p || f.options.format !== 'tim' || (p.width <= 4096 && p.height <= 512)) return null;
  return `${f.name} is ${p.width} × ${p.height} pixels: no TIM of it fits the 1024 × 512 frame buffer ` +
    '(4096 × 512 at 4 bits is the largest); scale it down first';
}

function convert(f) {
  f.result = null;
  if (f.sourceError) return;
  const large = tooLargeForTim(f);
  if (large) {
    f.result = { error: Object.assign(new vola.ArgumentError(large, vola.STATUS.ARGUMENT), { name: 'Too large' }) };
    if (f.kind === 'engine' && !f.source) try { f.source = vola.load(f.bytes); } catch { /* shown by the error */ }
    return;
  }
  const options = libOptions(f.options);
  try {
    let saved;
    if (f.kind === 'engine') {
      saved = vola.convert(f.bytes, options);
      f.source = saved.picture;
    } else {
      saved = vola.save(f.source, options);
    }
    f.result = { data: saved.data, notes: saved.notes, picture: vola.load(saved.data), name: `${stem(f.name)}.${EXT[f.options.format]}` };
  } catch (e) {
    if (f.kind === 'engine' && !f.source) {
      try { f.source = vola.load(f.bytes); } catch (e2) { f.sourceError = e2.message; return; }
    }
    f.result = { error: e };
  }
}

// ---- Showing ----

function zoomFor(w, h) {
  const z = Number($('zoom').value);
  if (z > 0) return z;
  return Math.max(1, Math.min(8, Math.floor(480 / Math.max(w, h))));
}

function paint(canvas, pic, rgba = pic && pic.rgba) {
  const box = canvas.parentElement;
  box.querySelector('.empty')?.remove();
  if (!pic || !rgba) {
    canvas.width = 1;
    canvas.height = 1;
    canvas.hidden = true;
    const p = document.createElement('p');
    p.className = 'empty';
    p.textContent = 'Nothing to show yet.';
    box.append(p);
    return;
  }
  canvas.hidden = false;
  canvas.width = pic.width;
  canvas.height = pic.height;
  canvas.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(rgba), pic.width, pic.height), 0, 0);
  const z = zoomFor(pic.width, pic.height);
  canvas.style.width = `${pic.width * z}px`;
  canvas.style.height = `${pic.height * z}px`;
}

const hex4 = (v) => `0x${v.toString(16).padStart(4, '0')}`;
const esc = (s) => String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c]));
const depthOf = (t) => [4, 8, 16, 24][t.flags & 3] ?? 4;

function describe(pic) {
  if (!pic) return '';
  let s = `${pic.format || 'RGBA'} ${pic.width} × ${pic.height}`;
  if (pic.detail) s += `, ${pic.detail}`;
  if (pic.tim) s += `, pixels at ${pic.tim.x},${pic.tim.y}` + (pic.tim.hasClut ? `, CLUT at ${pic.tim.clutX},${pic.tim.clutY}` : '');
  return s;
}

function renderFiles() {
  const ul = $('file-list');
  ul.textContent = '';
  state.files.forEach((f, i) => {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'file';
    b.setAttribute('aria-pressed', String(i === state.selected));
    const bad = f.sourceError || (f.result && f.result.error);
    b.innerHTML = `${esc(f.name)}<span class="state${bad ? ' bad' : ''}">${esc(
      f.sourceError ? 'not read' : f.result && f.result.error ? 'not converted' : f.result ? `→ ${f.result.name}` : '')}</span>`;
    b.addEventListener('click', () => select(i));
    const rm = document.createElement('button');
    rm.type = 'button';
    rm.className = 'remove';
    rm.textContent = '×';
    rm.setAttribute('aria-label', `Remove ${f.name}`);
    rm.addEventListener('click', () => remove(i));
    li.append(b, rm);
    ul.append(li);
  });
}

function renderResult() {
  const f = state.files[state.selected];
  const notes = $('notes');
  notes.textContent = '';
  const note = (text, cls) => {
    const li = document.createElement('li');
    li.textContent = text;
    if (cls) li.className = cls;
    notes.append(li);
  };
  paint($('source-canvas'), f && f.source);
  $('source-caption').textContent = f ? `Source: ${f.name}${f.source ? ` — ${describe(f.source)}` : ''}` : 'Source';
  const r = f && f.result;
  const ok = r && !r.error;
  paint($('result-canvas'), ok ? r.picture : null, ok ? shownRGBA(r.picture) : null);
  $('result-caption').textContent = ok
    ? `Result: ${r.name} — ${describe(r.picture)}, ${r.data.length} bytes${r.picture.tim ? ', shown at the TIM\'s 15-bit precision' : ''}`
    : 'Result';
  if (f && f.sourceError) note(f.sourceError, 'bad');
  if (r && r.error) note(`${r.error.name}: ${r.error.message}`, 'bad');
  if (ok) {
    if (!r.notes.length) note('No notes: every colour was kept as it is.');
    for (const n of r.notes) note(n, n.startsWith('warning:') ? 'warn' : '');
  }
  $('download-main').disabled = !ok;
  $('download-main').textContent = ok ? `Download ${r.name}` : 'Download';
  $('download-png').disabled = !ok;
  $('download-zip').disabled = !state.files.some((g) => g.result && !g.result.error);
  renderClut(ok ? r.picture : null);
  renderInspect();
}

function entryColour(pic, i) {
  const p = pic.palette;
  return `rgb(${p[4 * i]},${p[4 * i + 1]},${p[4 * i + 2]})`;
}

function renderClut(pic) {
  const box = $('clut');
  box.textContent = '';
  if (!pic || !pic.tim || !pic.tim.hasClut || !pic.palette) {
    box.innerHTML = '<p class="help">A 4- or 8-bit TIM shows its CLUT rows here.</p>';
    return;
  }
  const t = pic.tim;
  const perRow = t.clutWidth;
  for (let row = 0; row < t.clutHeight; row++) {
    const div = document.createElement('div');
    div.className = 'clut-row';
    div.setAttribute('role', 'list');
    div.setAttribute('aria-label', `CLUT row ${row} at ${t.clutX},${t.clutY + row}`);
    div.innerHTML = `<span class="row-name">row ${row}</span>`;
    for (let e = 0; e < perRow; e++) {
      const i = row * perRow + e;
      const word = t.clutWords ? t.clutWords[i] : 0;
      const s = document.createElement('span');
      s.className = 'swatch' + (word === 0 ? ' clear' : '');
      s.setAttribute('role', 'listitem');
      const stp = (word & 0x8000) !== 0;
      const label = `entry ${e}: ${hex4(word)}${word === 0 ? ', not drawn' : ''}${stp ? ', STP' : ''}`;
      s.title = label;
      s.setAttribute('aria-label', label);
      if (word !== 0) s.style.background = entryColour(pic, i);
      if (stp) s.textContent = 'S';
      div.append(s);
    }
    box.append(div);
  }
}

// The TIMs of the frame buffer: each file's TIM result, else its TIM source.
function vramFiles() {
  const list = [];
  for (const f of state.files) {
    if (f.result && !f.result.error && f.result.picture.format === 'TIM') list.push({ name: f.result.name, picture: f.result.picture });
    else if (f.source && f.source.format === 'TIM') list.push({ name: f.name, picture: f.source });
  }
  return list;
}

function renderVram() {
  const files = vramFiles();
  const canvas = $('vram-canvas');
  const box = $('vram-report');
  let report;
  try {
    report = vola.vram(files, { scale: 2 });
  } catch (e) {
    box.innerHTML = `<p class="bad">${esc(e.message)}</p>`;
    return;
  }
  canvas.width = report.width;
  canvas.height = report.height;
  const z = Number($('vram-zoom').value);
  // Drawn at 2 pixels a word; zoom 1 shows a pixel a word.
  canvas.style.width = z ? `${z * report.width / 2}px` : '';
  canvas.classList.toggle('zoomed', z > 0);
  canvas.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(report.rgba), report.width, report.height), 0, 0);
  if (!files.length) {
    box.innerHTML = '<p class="help">No TIM yet.</p>';
    return;
  }
  const rows = report.entries.map((e) => `<tr><td>${esc(e.name)}</td><td>${e.mode}-bit</td>` +
    `<td>${e.pixels.x},${e.pixels.y} (${e.pixels.w} × ${e.pixels.h} words)</td>` +
    `<td>${e.hasClut ? `${e.clut.x},${e.clut.y} (${e.clut.w} × ${e.clut.h})` : 'none'}</td>` +
    `<td><code>${e.tpage === null ? '—' : hex4(e.tpage)}</code></td><td><code>${e.clutWord === null ? '—' : hex4(e.clutWord)}</code></td>` +
    `<td>${[...e.errors.map((x) => `<span class="bad">${esc(x)}</span>`), ...e.warnings.map((x) => `<span class="warn">warning: ${esc(x)}</span>`)].join('<br>') || '<span class="ok">fits</span>'}</td></tr>`);
  const overlaps = report.overlaps.map((o) => `<li class="bad">${esc(report.entries[o.a].name)} (${o.partA === 'clut' ? 'CLUT' : 'pixels'}) and ` +
    `${esc(report.entries[o.b].name)} (${o.partB === 'clut' ? 'CLUT' : 'pixels'}) overlap at ${o.area.x},${o.area.y} (${o.area.w} × ${o.area.h})</li>`);
  const shared = report.sharedCluts.map(([a, b]) => `<li>${esc(report.entries[a].name)} and ${esc(report.entries[b].name)} share one CLUT</li>`);
  box.innerHTML = `<div class="scroll"><table id="vram-table"><caption class="help">tpage and clut are the words a program passes to the GPU</caption>` +
    `<thead><tr><th>File</th><th>Depth</th><th>Pixels</th><th>CLUT</th><th>tpage</th><th>clut</th><th>Checks</th></tr></thead>` +
    `<tbody>${rows.join('')}</tbody></table></div>` +
    `<ul id="overlaps">${overlaps.join('')}${shared.join('')}</ul>` +
    `<p class="${report.ok ? 'ok' : 'bad'}">${report.ok ? 'Every block fits and nothing overlaps.' : `${report.overlaps.length} overlap${report.overlaps.length === 1 ? '' : 's'}; see the checks above.`}</p>`;
}

function renderInspect() {
  const box = $('inspect');
  const f = state.files[state.selected];
  const which = $('inspect-which').value;
  const pic = f && (which === 'source' ? f.source : f.result && !f.result.error ? f.result.picture : null);
  const bytes = f && (which === 'source' ? f.bytes : f.result && f.result.data);
  if (!pic || !pic.tim) {
    box.innerHTML = `<p class="help">${f ? `The ${which} of ${esc(f.name)} is not a TIM. ` : ''}` +
      'Open a TIM, or convert a picture to TIM, to see its header, CLUT rows, words and STP bits here.</p>';
    return;
  }
  const t = pic.tim;
  const depth = depthOf(t);
  const n = pic.width * pic.height;
  let stpPixels = 0, clearPixels = 0;
  const pixelWord = (x, y) => {
    if (depth === 16) return t.words[y * pic.width + x];
    if (depth === 8) {
      const i = y * pic.width + 2 * x;
      return pic.indices[i] | ((2 * x + 1 < pic.width ? pic.indices[i + 1] : 0) << 8);
    }
    let w = 0;
    for (let k = 0; k < 4; k++) if (4 * x + k < pic.width) w |= pic.indices[y * pic.width + 4 * x + k] << (4 * k);
    return w;
  };
  if (depth === 16 && t.words) for (let i = 0; i < n; i++) { if (t.words[i] & 0x8000) stpPixels++; if (t.words[i] === 0) clearPixels++; }
  let clutStp = 0;
  if (t.clutWords) for (const w of t.clutWords) if (w & 0x8000) clutStp++;
  const header = [
    ['File', `${esc(which === 'source' ? f.name : f.result.name)}, ${bytes.length} bytes`],
    ['Flags', `${hex4(t.flags)} — ${depth}-bit${t.hasClut ? ', CLUT' : ', no CLUT'}`],
    ['Pixels', `${pic.width} × ${pic.height} pixels, ${t.wordWidth} × ${pic.height} words at ${t.x},${t.y}`],
    ['CLUT', t.hasClut ? `${t.clutWidth} entries × ${t.clutHeight} row${t.clutHeight === 1 ? '' : 's'} at ${t.clutX},${t.clutY}` : 'none'],
    ['STP bits', depth === 16 ? `${stpPixels} of ${n} pixel words; ${clearPixels} words 0x0000 (not drawn)` :
      `${clutStp} of ${t.clutWords ? t.clutWords.length : 0} CLUT entries`],
  ];
  let html = `<table id="inspect-header"><tbody>${header.map(([k, v]) => `<tr><th scope="row">${k}</th><td>${v}</td></tr>`).join('')}</tbody></table>`;
  if (t.hasClut && t.clutWords) {
    html += '<h3>CLUT rows</h3><p class="help">Words in hexadecimal: <span class="legend stp">shaded and bold</span> ' +
      'have the STP bit (bit 15); <span class="legend zero">grey</span> ones are 0x0000, not drawn.</p><div class="scroll"><table class="words" id="inspect-clut"><thead><tr><th>row</th>';
    for (let e = 0; e < t.clutWidth; e++) html += `<th>${e}</th>`;
    html += '</tr></thead><tbody>';
    for (let row = 0; row < t.clutHeight; row++) {
      html += `<tr><th scope="row">${row} (y ${t.clutY + row})</th>`;
      for (let e = 0; e < t.clutWidth; e++) {
        const w = t.clutWords[row * t.clutWidth + e];
        html += `<td class="${w & 0x8000 ? 'stp' : w === 0 ? 'zero' : ''}">${hex4(w).slice(2)}</td>`;
      }
      html += '</tr>';
    }
    html += '</tbody></table></div>';
  }
  const cols = Math.min(t.wordWidth, 64), rows = Math.min(pic.height, 64);
  if (depth !== 24) {
    html += `<h3>Pixel words${cols < t.wordWidth || rows < pic.height ? ` (the first ${cols} × ${rows})` : ''}</h3>`;
    html += `<p class="help">${depth === 16 ? 'Each word is a colour; STP words are marked.' :
      `Each word packs ${depth === 4 ? 'four 4-bit' : 'two 8-bit'} CLUT indices, the first in the low bits.`}</p>`;
    html += '<div class="scroll"><table class="words" id="inspect-words"><tbody>';
    for (let y = 0; y < rows; y++) {
      html += `<tr><th scope="row">${y}</th>`;
      for (let x = 0; x < cols; x++) {
        const w = pixelWord(x, y);
        const cls = depth === 16 ? (w & 0x8000 ? 'stp' : w === 0 ? 'zero' : '') : '';
        html += `<td class="${cls}">${hex4(w).slice(2)}</td>`;
      }
      html += '</tr>';
    }
    html += '</tbody></table></div>';
  }
  box.innerHTML = html;
}

function renderAll() {
  renderFiles();
  writeForm();
  renderResult();
  renderVram();
}

// ---- The options form ----

const FIELDS = {
  format: 'opt-format', bpp: 'opt-bpp', dither: 'opt-dither', alpha: 'opt-alpha', semi: 'opt-semi', stp: 'opt-stp',
  black: 'opt-black', keyOn: 'opt-key-on', key: 'opt-key', indexOn: 'opt-index-on', index: 'opt-index',
  posOn: 'opt-pos-on', posX: 'opt-pos-x', posY: 'opt-pos-y', clutOn: 'opt-clut-on', clutX: 'opt-clut-x',
  clutY: 'opt-clut-y', clutRow: 'opt-clut-row', paletteMode: 'opt-palette-mode',
};

function readForm(o) {
  for (const [k, id] of Object.entries(FIELDS)) {
    const el = $(id);
    o[k] = el.type === 'checkbox' ? el.checked : el.type === 'number' ? Number(el.value) || 0 : el.value;
  }
}

function writeForm() {
  const f = state.files[state.selected];
  const o = f ? f.options : DEFAULTS;
  for (const [k, id] of Object.entries(FIELDS)) {
    const el = $(id);
    if (el.type === 'checkbox') el.checked = !!o[k];
    else el.value = String(o[k]);
  }
  $('options-for').textContent = f ? `for ${f.name}` : '(for the files you add)';
  $('palette-state').textContent = o.palette ? `Palette: ${o.palette.name}, ${o.palette.rgba.length / 4} colours.` :
    'No palette file: the picture\'s own palette, or one made from its colours.';
  $('palette-clear').disabled = !o.palette;
  const tim = o.format === 'tim';
  for (const id of ['opt-alpha', 'opt-semi', 'opt-stp', 'opt-black', 'opt-key-on', 'opt-key', 'opt-index-on', 'opt-index',
    'opt-pos-on', 'opt-pos-x', 'opt-pos-y', 'opt-clut-on', 'opt-clut-x', 'opt-clut-y', 'opt-palette', 'opt-palette-mode'])
    $(id).disabled = !tim;
}

let pending = 0;
function optionsChanged() {
  const f = state.files[state.selected];
  if (!f) {
    readForm(DEFAULTS);
    return;
  }
  readForm(f.options);
  clearTimeout(pending);
  // Set while a change waits to be converted (the page's tests wait for it).
  document.documentElement.dataset.pending = 'true';
  pending = setTimeout(() => {
    convert(f);
    renderFiles();
    writeForm();
    renderResult();
    renderVram();
    delete document.documentElement.dataset.pending;
  }, 60);
}

function select(i) {
  state.selected = i;
  renderAll();
}

function remove(i) {
  state.files.splice(i, 1);
  if (state.selected >= state.files.length) state.selected = state.files.length - 1;
  renderAll();
  status.textContent = `${state.files.length} file${state.files.length === 1 ? '' : 's'} loaded.`;
}

async function paletteFrom(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const kind = kindOf(bytes);
  if (kind === 'png' || kind === 'jpeg') {
    // The browser's pixels, through a file the library reads: its colours in order.
    const pic = await decodeInBrowser(bytes, kind);
    return vola.loadPalette(vola.save(pic, { format: 'sgi' }).data, `${file.name}.rgb`);
  }
  return vola.loadPalette(bytes, file.name);
}

// ---- Downloads ----

function download(name, data, type = 'application/octet-stream') {
  const url = URL.createObjectURL(new Blob([data], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// A TIM as it shows: 0x0000 not drawn (alpha 0), STP words half transparent
// (alpha 128), as the vola tool writes a TIM picture to PNG, so that the PNG
// converts back to the same words.
function shownRGBA(pic) {
  const rgba = new Uint8Array(pic.rgba);
  const n = pic.width * pic.height;
  if (pic.tim) {
    const stp = (i) => {
      if (pic.stp) return pic.stp[i] !== 0;
      if (pic.indices && pic.paletteStp) return pic.paletteStp[pic.indices[i]] !== 0;
      return false;
    };
    for (let i = 0; i < n; i++) if (rgba[4 * i + 3] !== 0 && stp(i)) rgba[4 * i + 3] = 128;
  }
  return rgba;
}

const pngOf = (pic) => encodePng(pic.width, pic.height, shownRGBA(pic));

// ---- Wiring ----

const drop = $('drop');
$('file-input').addEventListener('change', async (e) => {
  await addFiles([...e.target.files]);
  e.target.value = '';
});
for (const ev of ['dragenter', 'dragover']) document.addEventListener(ev, (e) => { e.preventDefault(); drop.classList.add('over'); });
for (const ev of ['dragleave', 'drop']) document.addEventListener(ev, (e) => { e.preventDefault(); drop.classList.remove('over'); });
document.addEventListener('drop', (e) => { if (e.dataTransfer && e.dataTransfer.files.length) addFiles([...e.dataTransfer.files]); });

$('options-form').addEventListener('input', optionsChanged);
$('options-form').addEventListener('change', optionsChanged);
$('options-form').addEventListener('submit', (e) => e.preventDefault());
$('opt-palette').addEventListener('change', async (e) => {
  const file = e.target.files[0];
  e.target.value = '';
  if (!file) return;
  const f = state.files[state.selected];
  const o = f ? f.options : DEFAULTS;
  try {
    o.palette = { name: file.name, rgba: await paletteFrom(file) };
    status.textContent = `Palette ${file.name}: ${o.palette.rgba.length / 4} colours.`;
  } catch (err) {
    status.textContent = `${file.name}: ${err.message}`;
  }
  if (f) convert(f);
  renderAll();
});
$('palette-clear').addEventListener('click', () => {
  const f = state.files[state.selected];
  const o = f ? f.options : DEFAULTS;
  o.palette = null;
  if (f) convert(f);
  renderAll();
});
$('apply-all').addEventListener('click', () => {
  const f = state.files[state.selected];
  if (!f) return;
  // Everything but the pixel position, which is each file's own.
  for (const g of state.files) {
    if (g === f) continue;
    const { posOn, posX, posY } = g.options;
    g.options = { ...structuredClone({ ...f.options, palette: null }), palette: f.options.palette, posOn, posX, posY };
    convert(g);
  }
  renderAll();
  status.textContent = `The options of ${f.name} now apply to every file (each keeps its own pixel position).`;
});
$('zoom').addEventListener('change', renderResult);
$('inspect-which').addEventListener('change', renderInspect);
$('vram-zoom').addEventListener('change', renderVram);
$('download-main').addEventListener('click', () => {
  const r = state.files[state.selected]?.result;
  if (r && !r.error) download(r.name, r.data);
});
$('download-png').addEventListener('click', async () => {
  const f = state.files[state.selected];
  const r = f?.result;
  if (r && !r.error) download(`${stem(f.name)}.png`, await pngOf(r.picture), 'image/png');
});
$('download-zip').addEventListener('click', () => {
  const entries = state.files.filter((f) => f.result && !f.result.error).map((f) => ({ name: f.result.name, data: f.result.data }));
  if (entries.length) download('vola-results.zip', zip(entries), 'application/zip');
});

// Offline once loaded: a service worker keeps the page's files (where the
// browser allows one: http://127.0.0.1, localhost or https).
if ('serviceWorker' in navigator && window.isSecureContext) navigator.serviceWorker.register('sw.js').catch(() => {});

status.textContent = 'Ready: add pictures to convert.';
document.documentElement.dataset.ready = 'true';
renderAll();
