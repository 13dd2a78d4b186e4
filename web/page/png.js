// What a PNG says about itself, read from its chunks (the browser decodes
// the pixels): the header's facts, and for a palette file its PLTE and tRNS,
// so that a palette PNG reaches vola as the native library loads it, its
// indices and every palette entry in file order, rather than as bare RGBA
// (a TIM made from it then keeps the file's CLUT order, as the tool's does).
// Every length is checked against the bytes; a file that does not parse
// gets no facts, and its pixels go on as RGBA.

const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

/** { width, height, bitDepth, colourType, interlaced, palette: Uint8Array (RGBA) | null, trns: boolean }, or null. */
export function pngFacts(bytes) {
  if (bytes.length < 33 || SIGNATURE.some((b, i) => bytes[i] !== b)) return null;
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let at = 8, ihdr = null, plte = null, trns = null;
  // PLTE and tRNS stand before the first IDAT; nothing past it is needed.
  for (let chunks = 0; at + 12 <= bytes.length && chunks < 10000; chunks++) {
    const length = dv.getUint32(at);
    const type = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]);
    const data = at + 8;
    if (length > bytes.length - data - 4) return null;
    if (type === 'IHDR' && length === 13) {
      ihdr = {
        width: dv.getUint32(data), height: dv.getUint32(data + 4), bitDepth: bytes[data + 8],
        colourType: bytes[data + 9], interlaced: bytes[data + 12] === 1,
      };
    } else if (type === 'PLTE' && length % 3 === 0 && length <= 768) {
      plte = bytes.subarray(data, data + length);
    } else if (type === 'tRNS') {
      trns = bytes.subarray(data, data + length);
    } else if (type === 'IDAT' || type === 'IEND') {
      break;
    }
    at = data + length + 4;
  }
  if (!ihdr) return null;
  let palette = null;
  if (ihdr.colourType === 3 && plte) {
    const n = plte.length / 3;
    palette = new Uint8Array(n * 4);
    for (let i = 0; i < n; i++) {
      palette.set(plte.subarray(3 * i, 3 * i + 3), 4 * i);
      palette[4 * i + 3] = trns && i < trns.length ? trns[i] : 255;
    }
  }
  return { ...ihdr, palette, trns: trns !== null };
}

const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };
const NAMES = { 0: 'grey', 2: 'RGB', 4: 'grey and alpha', 6: 'RGBA' };

/**
 * The facts of pngFacts given to a picture of the browser's RGBA, as the
 * native loader sets them: a palette file's indices and palette (when every
 * pixel is one entry and no two entries are alike), depths, channels,
 * alpha and the detail text.
 */
export function withPngFacts(pic, facts) {
  if (!facts || facts.width !== pic.width || facts.height !== pic.height) return pic;
  const indexed = facts.colourType === 3;
  const out = { ...pic };
  out.bitsPerPixel = facts.bitDepth * (CHANNELS[facts.colourType] || 4);
  out.bitsPerSample = indexed ? 8 : facts.bitDepth;
  out.channels = indexed ? (facts.trns ? 4 : 3) : CHANNELS[facts.colourType] || 4;
  out.hasAlpha = facts.colourType === 4 || facts.colourType === 6 || facts.trns;
  out.detail = `${facts.interlaced ? 'interlaced, ' : ''}${indexed ? 'palette' : `${facts.bitDepth}-bit ${NAMES[facts.colourType]}`}` +
    `${facts.trns ? ' with tRNS' : ''}, decoded by the browser`;
  if (!indexed || !facts.palette) return out;
  const pal = facts.palette, entries = pal.length / 4;
  out.hasAlpha = false;
  for (let i = 0; i < entries; i++) if (pal[4 * i + 3] < 255) out.hasAlpha = true;
  const index = new Map();
  for (let i = 0; i < entries; i++) {
    const key = (pal[4 * i] | pal[4 * i + 1] << 8 | pal[4 * i + 2] << 16) + pal[4 * i + 3] * 0x1000000;
    if (index.has(key)) return out;  // two alike entries: which one a pixel is cannot be told
    index.set(key, i);
  }
  const n = pic.width * pic.height, rgba = pic.rgba, indices = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    const key = (rgba[4 * i] | rgba[4 * i + 1] << 8 | rgba[4 * i + 2] << 16) + rgba[4 * i + 3] * 0x1000000;
    const e = index.get(key);
    if (e === undefined) return out;
    indices[i] = e;
  }
  return { ...out, indices, palette: new Uint8Array(pal), paletteSize: entries, paletteRows: 1 };
}
