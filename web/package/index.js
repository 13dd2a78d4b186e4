// vola for JavaScript: the picture layer of libvola compiled to WebAssembly.
// Pictures go in and come out as Uint8Array; every call is synchronous once
// the module has loaded (this module waits for it before it is ready).
import createVolaModule from './vola_wasm.mjs';

const wasmUrl = new URL('./vola_wasm.wasm', import.meta.url);

async function wasmBytes() {
  if (wasmUrl.protocol === 'file:' && typeof process === 'object' && process.versions && process.versions.node) {
    const { readFile } = await import('node:fs/promises');
    return readFile(wasmUrl);
  }
  const response = await fetch(wasmUrl);
  if (!response.ok) throw new Error(`vola: cannot fetch ${wasmUrl}: ${response.status} ${response.statusText}`);
  return new Uint8Array(await response.arrayBuffer());
}

const M = await createVolaModule({ wasmBinary: await wasmBytes() });

// ---- Record layouts, as the compiler laid them out ----

const layout = {};
function cString(ptr, max = Infinity) {
  const heap = M.HEAPU8;
  let end = ptr;
  while (end - ptr < max && heap[end] !== 0) end++;
  return new TextDecoder().decode(heap.subarray(ptr, end));
}
for (const item of cString(M._vola_web_layout()).split(',')) {
  if (!item) continue;
  const [name, value] = item.split(':');
  layout[name] = Number(value);
}
const P = (f) => layout[`vola_picture.${f}`];
const L = (f) => layout[`vola_load_options.${f}`];
const S = (f) => layout[`vola_save_options.${f}`];

// ---- Statuses and errors ----

export const STATUS = Object.freeze({
  OK: 0, IO: 1, UNKNOWN_FORMAT: 2, CORRUPT: 3, UNSUPPORTED: 4, LIMIT: 5, NO_MEMORY: 6, ARGUMENT: 7,
});

/** A failure reported by libvola: `status` is its code, `message` its text. */
export class VolaError extends Error {
  constructor(message, status) {
    super(message);
    this.name = new.target.name;
    this.status = status;
  }
}
export class IOError extends VolaError {}
export class UnknownFormatError extends VolaError {}
export class CorruptError extends VolaError {}
export class UnsupportedError extends VolaError {}
export class LimitError extends VolaError {}
export class NoMemoryError extends VolaError {}
export class ArgumentError extends VolaError {}

const ERROR_CLASSES = [VolaError, IOError, UnknownFormatError, CorruptError, UnsupportedError, LimitError,
  NoMemoryError, ArgumentError];

function failure(status, message) {
  const Cls = ERROR_CLASSES[status] || VolaError;
  return new Cls(message || statusText(status), status);
}

export function statusText(status) { return cString(M._vola_status_text(status)); }

// ---- Formats ----

export const FORMATS = Object.freeze(['TIM', 'BMP', 'SGI', 'TIFF', 'ILBM', 'TPX', 'PNG', 'JPEG']);
/** Formats this build reads and writes itself; PNG, JPEG and TIFF need outside libraries. */
export const BUILT_IN_FORMATS = Object.freeze(['TIM', 'BMP', 'SGI', 'ILBM', 'TPX']);

export function formatName(code) { return cString(M._vola_format_name(code)); }

/** The format code that a name ("tim", "TIM") or a file name's extension selects; 0 when none does. */
export function formatFromName(name) {
  return withAllocations((a) => M._vola_format_from_name(a.string(String(name))));
}

function formatCode(f, what) {
  if (typeof f === 'number' && Number.isInteger(f) && f >= 1 && f <= 8) return f;
  if (typeof f === 'string') {
    const i = FORMATS.indexOf(f.toUpperCase());
    if (i >= 0) return i + 1;
    const code = formatFromName(f);
    if (code) return code;
  }
  throw new TypeError(`${what}: not a format: ${JSON.stringify(f)} (one of ${FORMATS.join(', ')})`);
}

// ---- Memory ----

// Allocations in the module's memory that live for one call.
function withAllocations(body) {
  const owned = [];
  const a = {
    bytes(src) {
      const n = src ? src.byteLength : 0;
      const p = M._malloc(Math.max(1, n));
      if (!p) throw new NoMemoryError('out of memory', STATUS.NO_MEMORY);
      owned.push(p);
      if (n) M.HEAPU8.set(new Uint8Array(src.buffer, src.byteOffset, n), p);
      return p;
    },
    zeroed(n) {
      const p = M._malloc(Math.max(1, n));
      if (!p) throw new NoMemoryError('out of memory', STATUS.NO_MEMORY);
      owned.push(p);
      M.HEAPU8.fill(0, p, p + n);
      return p;
    },
    string(s) {
      return a.bytes(new TextEncoder().encode(`${s}\0`));
    },
  };
  try {
    return body(a);
  } finally {
    for (const p of owned) M._free(p);
  }
}

const dv = () => new DataView(M.HEAPU8.buffer);
const i32 = (p) => dv().getInt32(p, true);
const u32 = (p) => dv().getUint32(p, true);
const setI32 = (p, v) => dv().setInt32(p, v, true);
const setU32 = (p, v) => dv().setUint32(p, v >>> 0, true);
// A buffer that the caller fills at once, whole. In Node one from
// Buffer.allocUnsafeSlow (its own ArrayBuffer, not the pool's), viewed as a
// plain Uint8Array, which spares the zeroing pass of a new Uint8Array:
// results of a few MiB measured 10 to 20 % faster through the package.
const uninitialised = typeof Buffer === 'function' && typeof Buffer.allocUnsafeSlow === 'function'
  ? (n) => {
    const b = Buffer.allocUnsafeSlow(n);
    return new Uint8Array(b.buffer, b.byteOffset, n);
  }
  : (n) => new Uint8Array(n);

// Copies out of the module's memory into a buffer of the caller's own.
const copyOut = (ptr, bytes) => {
  const out = uninitialised(bytes);
  out.set(M.HEAPU8.subarray(ptr, ptr + bytes));
  return out;
};
const copyOut16 = (ptr, count) => {
  const b = copyOut(ptr, count * 2);
  return new Uint16Array(b.buffer, b.byteOffset, count);
};

// ---- Loading ----

function loadOptions(a, options = {}, what) {
  const known = new Set(['clutRow', 'rawTim', 'maxPixels', 'maxBytes', 'page']);
  for (const k of Object.keys(options)) if (!known.has(k)) throw new TypeError(`${what}: unknown option ${k}`);
  const p = a.zeroed(layout.vola_load_options);
  M._vola_load_options_init(p);
  if (options.rawTim) setU32(p + L('flags'), 1);
  const big = (name, v) => {
    if (v === undefined) return;
    if (!(Number.isSafeInteger(v) && v >= 0)) throw new TypeError(`${what}: ${name} is a whole number, 0 for the default`);
    dv().setBigUint64(p + L(name === 'maxPixels' ? 'max_pixels' : 'max_bytes'), BigInt(v), true);
  };
  big('maxPixels', options.maxPixels);
  big('maxBytes', options.maxBytes);
  if (options.clutRow !== undefined) setI32(p + L('clut_row'), intOption(options.clutRow, 'clutRow', what));
  if (options.page !== undefined) setI32(p + L('page'), intOption(options.page, 'page', what));
  return p;
}

function intOption(v, name, what) {
  if (!Number.isInteger(v) || v < -2147483648 || v > 2147483647) throw new TypeError(`${what}: ${name} is a whole number, not ${JSON.stringify(v)}`);
  return v;
}

function asBytes(data, what) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError(`${what}: the file is a Uint8Array, not ${Object.prototype.toString.call(data)}`);
}

// The JavaScript copy of a vola_picture at ptr.
function pictureAt(ptr) {
  const w = i32(ptr + P('width')), h = i32(ptr + P('height'));
  const n = w * h;
  const ptrAt = (f) => u32(ptr + P(f));
  const paletteSize = i32(ptr + P('palette_size'));
  const format = i32(ptr + P('format'));
  const pic = {
    format: formatName(format),
    width: w,
    height: h,
    bitsPerPixel: i32(ptr + P('bits_per_pixel')),
    bitsPerSample: i32(ptr + P('bits_per_sample')),
    channels: i32(ptr + P('channels')),
    hasAlpha: i32(ptr + P('has_alpha')) !== 0,
    rgba: ptrAt('rgba') ? copyOut(ptrAt('rgba'), n * 4) : null,
    rgba16: ptrAt('rgba16') ? copyOut16(ptrAt('rgba16'), n * 4) : null,
    indices: ptrAt('indices') ? copyOut(ptrAt('indices'), n) : null,
    palette: ptrAt('palette') ? copyOut(ptrAt('palette'), paletteSize * 4) : null,
    paletteSize,
    paletteRows: i32(ptr + P('palette_rows')),
    stp: ptrAt('stp') ? copyOut(ptrAt('stp'), n) : null,
    paletteStp: ptrAt('palette_stp') ? copyOut(ptrAt('palette_stp'), paletteSize) : null,
    tim: null,
    tpxField: i32(ptr + P('tpx_field')),
    ilbm: null,
    pageCount: i32(ptr + P('page_count')),
    detail: cString(ptr + P('detail'), 96),
  };
  if (format === 1) {
    const clutWidth = i32(ptr + P('tim_clut_width')), clutHeight = i32(ptr + P('tim_clut_height'));
    const flags = i32(ptr + P('tim_flags'));
    pic.tim = {
      flags,
      x: i32(ptr + P('tim_x')),
      y: i32(ptr + P('tim_y')),
      wordWidth: i32(ptr + P('tim_word_width')),
      hasClut: i32(ptr + P('tim_has_clut')) !== 0,
      clutX: i32(ptr + P('tim_clut_x')),
      clutY: i32(ptr + P('tim_clut_y')),
      clutWidth,
      clutHeight,
      words: ptrAt('tim_words') ? copyOut16(ptrAt('tim_words'), n) : null,
      clutWords: ptrAt('tim_clut_words') ? copyOut16(ptrAt('tim_clut_words'), clutWidth * clutHeight) : null,
    };
  }
  if (format === 5) {
    pic.ilbm = {
      planes: i32(ptr + P('ilbm_planes')),
      masking: i32(ptr + P('ilbm_masking')),
      transparent: i32(ptr + P('ilbm_transparent')),
      compression: i32(ptr + P('ilbm_compression')),
      camg: u32(ptr + P('ilbm_camg')),
    };
  }
  return pic;
}

function loadWith(fn, data, options, what) {
  const bytes = asBytes(data, what);
  return withAllocations((a) => {
    const src = a.bytes(bytes);
    const opt = loadOptions(a, options, what);
    const out = a.zeroed(4);
    const msg = a.zeroed(layout.vola_message);
    const st = fn(src, bytes.byteLength, opt, out, msg);
    const ptr = u32(out);
    if (st !== STATUS.OK) throw failure(st, cString(msg, layout.vola_message));
    try {
      return pictureAt(ptr);
    } finally {
      M._vola_picture_free(ptr);
    }
  });
}

/**
 * Loads a picture from the bytes of a file (TIM, BMP, SGI, ILBM or TPX; PNG,
 * JPEG and TIFF are refused with UnsupportedError in this build).
 */
export function load(data, options) { return loadWith(M._vola_load_memory, data, options, 'load'); }

/** Reads the headers only: the same record as load, without pixels. */
export function probe(data, options) { return loadWith(M._vola_probe_memory, data, options, 'probe'); }

// ---- Saving ----

const STP_RULES = { keep: 0, none: 1, black: 2, colours: 3, colors: 3, all: 4 };
const TPX_FIELDS = { frame: 0, odd: 1, even: 2 };
const BLACK_RULES = { visible: 0, nudge: 1, transparent: 2 };
const DITHERS = { none: 0, ordered: 1, 'floyd-steinberg': 2 };
const SAVE_OPTIONS = new Set(['format', 'bpp', 'bits', 'channels', 'pos', 'clutPos', 'stp', 'field', 'compression',
  'alphaThreshold', 'semiThreshold', 'transparent', 'transparentIndex', 'black', 'dither', 'palette', 'addPalette',
  'clutRow', 'uncompressed']);

function choice(table, v, name) {
  if (typeof v === 'number' && Object.values(table).includes(v)) return v;
  if (typeof v === 'string' && Object.hasOwn(table, v)) return table[v];
  throw new TypeError(`save: ${name} is one of ${Object.keys(table).map((k) => JSON.stringify(k)).join(', ')}, not ${JSON.stringify(v)}`);
}

function pair(v, name) {
  if (!Array.isArray(v) || v.length !== 2 || !v.every((n) => Number.isInteger(n)))
    throw new TypeError(`save: ${name} is [x, y], not ${JSON.stringify(v)}`);
  return v;
}

/** A colour as 0xRRGGBB from 0xRRGGBB, "#rrggbb", "rrggbb", "r,g,b" or [r, g, b]. */
export function parseColour(v) {
  if (typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= 0xffffff) return v;
  let parts = null;
  if (typeof v === 'string') {
    const hex = v.startsWith('#') ? v.slice(1) : v;
    if (/^[0-9a-fA-F]{6}$/.test(hex)) return parseInt(hex, 16);
    if (/^\s*\d+\s*,\s*\d+\s*,\s*\d+\s*$/.test(v)) parts = v.split(',').map((s) => Number(s.trim()));
  } else if (Array.isArray(v) && v.length === 3) {
    parts = v;
  }
  if (parts && parts.every((c) => Number.isInteger(c) && c >= 0 && c <= 255)) return parts[0] << 16 | parts[1] << 8 | parts[2];
  throw new TypeError(`save: transparent is 0xRRGGBB, "#rrggbb", "r,g,b" or [r, g, b], not ${JSON.stringify(v)}`);
}

// Palette rows from a Uint8Array (one row of RGBA entries) or an array of them.
function paletteRows(v, name) {
  if (v === undefined || v === null) return [];
  const rows = v instanceof Uint8Array ? [v] : v;
  if (!Array.isArray(rows) || !rows.every((r) => r instanceof Uint8Array))
    throw new TypeError(`save: ${name} is a Uint8Array of RGBA entries (loadPalette gives one) or an array of them`);
  for (const r of rows)
    if (r.length % 4 !== 0 || r.length < 4 || r.length > 1024)
      throw new ArgumentError(`${name}: a palette row holds 1 to 256 RGBA entries (4 bytes each)`, STATUS.ARGUMENT);
  return rows;
}

function saveOptions(a, options, picture) {
  for (const k of Object.keys(options)) if (!SAVE_OPTIONS.has(k)) throw new TypeError(`save: unknown option ${k}`);
  if (options.format === undefined) throw new TypeError('save: options.format names the target format ("tim", "bmp", ...)');
  const p = a.zeroed(layout.vola_save_options);
  M._vola_save_options_init(p);
  let flags = u32(p + S('flags'));
  const format = formatCode(options.format, 'save');
  setI32(p + S('format'), format);
  const int = (key, field) => {
    if (options[key] !== undefined) setI32(p + S(field), intOption(options[key], key, 'save'));
  };
  int('bpp', 'bits_per_pixel');
  int('bits', 'bits_per_sample');
  int('channels', 'channels');
  int('compression', 'compression');
  int('alphaThreshold', 'alpha_threshold');
  int('semiThreshold', 'semi_threshold');
  int('clutRow', 'clut_row');
  if (options.pos !== undefined) {
    const [x, y] = pair(options.pos, 'pos');
    setI32(p + S('tim_x'), x);
    setI32(p + S('tim_y'), y);
    flags |= 1;
  }
  if (options.clutPos !== undefined) {
    const [x, y] = pair(options.clutPos, 'clutPos');
    setI32(p + S('clut_x'), x);
    setI32(p + S('clut_y'), y);
    flags |= 2;
  }
  if (options.transparent !== undefined && options.transparent !== null) {
    setU32(p + S('transparent_colour'), parseColour(options.transparent));
    flags |= 4;
  }
  if (options.transparentIndex !== undefined && options.transparentIndex !== null) {
    setI32(p + S('transparent_index'), intOption(options.transparentIndex, 'transparentIndex', 'save'));
    flags |= 8;
  }
  if (options.uncompressed) flags |= 16;
  if (options.stp !== undefined) setI32(p + S('stp_rule'), choice(STP_RULES, options.stp, 'stp'));
  if (options.black !== undefined) setI32(p + S('black_rule'), choice(BLACK_RULES, options.black, 'black'));
  if (options.dither !== undefined) setI32(p + S('dither'), choice(DITHERS, options.dither, 'dither'));
  // A TPX field stays a field unless told otherwise, as in vola convert.
  if (options.field !== undefined) setI32(p + S('tpx_field'), choice(TPX_FIELDS, options.field, 'field'));
  else if (picture.format === 'TPX' && picture.tpxField > 0) setI32(p + S('tpx_field'), picture.tpxField);
  setU32(p + S('flags'), flags);
  return p;
}

function formatOfPicture(picture) {
  if (picture.format === undefined || picture.format === null || picture.format === '') return 0;
  return formatCode(picture.format, 'save');
}

// A vola_picture in the module's memory made from a JavaScript picture.
function pictureIn(a, pic) {
  if (!pic || typeof pic !== 'object') throw new TypeError('save: the picture is an object from load() or pictureFromRGBA()');
  const { width, height } = pic;
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1)
    throw new ArgumentError('the picture has no pixels (width and height are whole numbers from 1)', STATUS.ARGUMENT);
  const n = width * height;
  const p = a.zeroed(layout.vola_picture);
  setU32(p + P('struct_size'), layout.vola_picture);
  const put = (field, arr, count, what) => {
    if (arr === null || arr === undefined) return;
    if (!ArrayBuffer.isView(arr) || arr.byteLength < count)
      throw new ArgumentError(`the picture's ${what} holds fewer than ${count} bytes`, STATUS.ARGUMENT);
    setU32(p + P(field), a.bytes(new Uint8Array(arr.buffer, arr.byteOffset, count)));
  };
  const paletteSize = pic.paletteSize ?? (pic.palette ? pic.palette.length / 4 : 0);
  put('rgba', pic.rgba, n * 4, 'rgba');
  put('rgba16', pic.rgba16, n * 8, 'rgba16');
  put('indices', pic.indices, n, 'indices');
  put('palette', pic.palette, paletteSize * 4, 'palette');
  put('stp', pic.stp, n, 'stp');
  put('palette_stp', pic.paletteStp, paletteSize, 'paletteStp');
  const ints = {
    format: formatOfPicture(pic), width, height, bits_per_pixel: pic.bitsPerPixel ?? 0,
    bits_per_sample: pic.bitsPerSample ?? 0, channels: pic.channels ?? 4, has_alpha: pic.hasAlpha ? 1 : 0,
    palette_size: pic.palette ? paletteSize : 0, palette_rows: pic.palette ? (pic.paletteRows || 1) : 0,
    tpx_field: pic.tpxField ?? -1, page_count: pic.pageCount ?? 1,
  };
  for (const [k, v] of Object.entries(ints)) setI32(p + P(k), v | 0);
  if (pic.tim) {
    const t = pic.tim;
    const timInts = {
      tim_flags: t.flags, tim_x: t.x, tim_y: t.y, tim_word_width: t.wordWidth, tim_has_clut: t.hasClut ? 1 : 0,
      tim_clut_x: t.clutX, tim_clut_y: t.clutY, tim_clut_width: t.clutWidth, tim_clut_height: t.clutHeight,
    };
    for (const [k, v] of Object.entries(timInts)) setI32(p + P(k), (v ?? 0) | 0);
    put('tim_words', t.words, n * 2, 'tim.words');
    put('tim_clut_words', t.clutWords, (t.clutWidth | 0) * (t.clutHeight | 0) * 2, 'tim.clutWords');
  }
  if (pic.ilbm) {
    const i = pic.ilbm;
    setI32(p + P('ilbm_planes'), i.planes | 0);
    setI32(p + P('ilbm_masking'), i.masking | 0);
    setI32(p + P('ilbm_transparent'), i.transparent | 0);
    setI32(p + P('ilbm_compression'), i.compression | 0);
    setU32(p + P('ilbm_camg'), i.camg | 0);
  }
  return p;
}

function takeResult(r) {
  const status = i32(r), size = u32(r + 4), data = u32(r + 8), text = u32(r + 12);
  return {
    status,
    data: data ? copyOut(data, size) : null,
    text: text ? cString(text) : '',
    width: i32(r + 16),
    height: i32(r + 20),
  };
}

function withResult(body) {
  const r = M._vola_web_result_new();
  if (!r) throw new NoMemoryError('out of memory', STATUS.NO_MEMORY);
  try {
    body(r);
    return takeResult(r);
  } finally {
    M._vola_web_result_free(r);
  }
}

/**
 * Saves a picture as options.format says, as `vola convert` writes its
 * target: { data: Uint8Array, notes: string[] }.
 */
export function save(picture, options = {}) {
  const rows = paletteRows(options.palette, 'palette');
  const addRows = paletteRows(options.addPalette, 'addPalette');
  const res = withAllocations((a) => {
    const pic = pictureIn(a, picture);
    const opt = saveOptions(a, options, picture);
    const all = [...rows, ...addRows];
    const total = all.reduce((s, r) => s + r.length, 0);
    const flat = new Uint8Array(total);
    let at = 0;
    for (const r of all) { flat.set(r, at); at += r.length; }
    const entries = new Int32Array(all.map((r) => r.length / 4));
    const dataPtr = all.length ? a.bytes(flat) : 0;
    const entriesPtr = all.length ? a.bytes(new Uint8Array(entries.buffer)) : 0;
    const clutRow = options.clutRow === undefined ? 0 : intOption(options.clutRow, 'clutRow', 'save');
    return withResult((r) => M._vola_web_save(pic, opt, clutRow, dataPtr, entriesPtr, rows.length, addRows.length, r));
  });
  if (res.status !== STATUS.OK) throw failure(res.status, res.text);
  return { data: res.data, notes: res.text ? res.text.split('\n') : [] };
}

/**
 * Loads a file and saves it, as `vola convert IN OUT` with the same options:
 * clutRow selects the CLUT row a TIM source is read through as well.
 * { data, notes, picture } where picture is the source as loaded.
 */
export function convert(data, options = {}) {
  const { rawTim, maxPixels, maxBytes, page, ...saveOpts } = options;
  const loadOpts = { rawTim, maxPixels, maxBytes, page, clutRow: options.clutRow };
  for (const k of Object.keys(loadOpts)) if (loadOpts[k] === undefined) delete loadOpts[k];
  let picture;
  try {
    picture = load(data, loadOpts);
  } catch (e) {
    // A TIM with fewer CLUT rows than asked for is read through its first
    // when its colours are mapped onto given palettes, whose row that is.
    const maps = options.palette !== undefined || options.addPalette !== undefined;
    if (!(e instanceof ArgumentError && maps && loadOpts.clutRow > 0)) throw e;
    picture = load(data, { ...loadOpts, clutRow: 0 });
  }
  return { ...save(picture, saveOpts), picture };
}

/**
 * Reads a palette file (GIMP .gpl, JASC or RIFF .pal, Adobe .act, or any
 * picture this build loads): its RGBA entries, 4 bytes each. name is the
 * file's name; its extension tells an Adobe palette.
 */
export function loadPalette(data, name = '') {
  const bytes = asBytes(data, 'loadPalette');
  return withAllocations((a) => {
    const src = a.bytes(bytes);
    const rgba = a.zeroed(1024);
    const entries = a.zeroed(4);
    const msg = a.zeroed(layout.vola_message);
    const st = M._vola_web_load_palette(src, bytes.byteLength, a.string(name), rgba, entries, msg);
    if (st !== STATUS.OK) throw failure(st, cString(msg, layout.vola_message));
    return copyOut(rgba, i32(entries) * 4);
  });
}

/** A picture of RGBA pixels (4 bytes each, straight alpha), ready for save(). */
export function pictureFromRGBA(width, height, rgba) {
  const bytes = asBytes(rgba, 'pictureFromRGBA');
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1 || bytes.length < width * height * 4)
    throw new ArgumentError('pictureFromRGBA: width x height x 4 bytes of RGBA', STATUS.ARGUMENT);
  return {
    format: '', width, height, bitsPerPixel: 32, bitsPerSample: 8, channels: 4, hasAlpha: true,
    rgba: bytes, rgba16: null, indices: null, palette: null, paletteSize: 0, paletteRows: 0, stp: null,
    paletteStp: null, tim: null, tpxField: -1, ilbm: null, pageCount: 1, detail: '',
  };
}

/**
 * The frame-buffer checks and drawing of `vola vram` for TIM files: files
 * are { name, data } (the bytes of a TIM) or { name, picture } (from load).
 * With scale (1 to 4, default 1; 0 for no drawing) the frame buffer is drawn
 * as RGBA, width x height. ok is false where `vola vram` exits with 1.
 */
export function vram(files, { scale = 1 } = {}) {
  if (!Array.isArray(files)) throw new TypeError('vram: files is an array of { name, data } or { name, picture }');
  const pictures = files.map((f, i) => {
    const name = f && typeof f.name === 'string' ? f.name : `file ${i + 1}`;
    const picture = f && f.picture ? f.picture : load(f && f.data, {});
    return { name, picture };
  });
  const res = withAllocations((a) => {
    const pics = pictures.map((f) => pictureIn(a, f.picture));
    const names = pictures.map((f) => a.string(f.name));
    const picsPtr = a.bytes(new Uint8Array(new Uint32Array(pics).buffer));
    const namesPtr = a.bytes(new Uint8Array(new Uint32Array(names).buffer));
    return withResult((r) => M._vola_web_vram(picsPtr, namesPtr, pics.length, intOption(scale, 'scale', 'vram'), r));
  });
  if (res.status !== STATUS.OK) throw failure(res.status, res.text);
  const report = JSON.parse(res.text);
  return {
    ok: report.status === 0,
    entries: report.entries,
    overlaps: report.overlaps,
    sharedCluts: report.sharedCluts,
    out: report.out,
    err: report.err,
    width: res.width,
    height: res.height,
    rgba: res.data,
  };
}
