// Types of the vola package: libvola's picture layer in WebAssembly.

export type FormatName = 'TIM' | 'BMP' | 'SGI' | 'TIFF' | 'ILBM' | 'TPX' | 'PNG' | 'JPEG';

export declare const STATUS: Readonly<{
  OK: 0; IO: 1; UNKNOWN_FORMAT: 2; CORRUPT: 3; UNSUPPORTED: 4; LIMIT: 5; NO_MEMORY: 6; ARGUMENT: 7;
}>;
export declare const FORMATS: readonly FormatName[];
/** Formats this build reads and writes itself (PNG, JPEG and TIFF need outside libraries). */
export declare const BUILT_IN_FORMATS: readonly FormatName[];

/** A failure reported by libvola: status is its vola_status, message its text. */
export declare class VolaError extends Error {
  readonly status: number;
  constructor(message: string, status: number);
}
export declare class IOError extends VolaError {}
export declare class UnknownFormatError extends VolaError {}
export declare class CorruptError extends VolaError {}
/** A well-formed file or request using a feature this build lacks; the message names it. */
export declare class UnsupportedError extends VolaError {}
export declare class LimitError extends VolaError {}
export declare class NoMemoryError extends VolaError {}
export declare class ArgumentError extends VolaError {}

export interface TimFacts {
  /** The flags word as stored (mode in bits 0-2, CLUT in bit 3). */
  flags: number;
  x: number;
  y: number;
  /** Pixel block width in 16-bit words. */
  wordWidth: number;
  hasClut: boolean;
  clutX: number;
  clutY: number;
  /** Entries per CLUT row. */
  clutWidth: number;
  /** CLUT rows. */
  clutHeight: number;
  /** The stored words of a 16-bit TIM (width x height), else null. */
  words: Uint16Array | null;
  /** The stored CLUT words (clutWidth x clutHeight), else null. */
  clutWords: Uint16Array | null;
}

export interface IlbmFacts {
  planes: number;
  /** 0 none, 1 mask plane, 2 transparent colour, 3 lasso. */
  masking: number;
  transparent: number;
  compression: number;
  camg: number;
}

/** A picture as vola_picture holds it; rows top first, no padding. */
export interface Picture {
  /** The source's format ("TIM"), or "" for a picture made by pictureFromRGBA. */
  format: FormatName | '';
  width: number;
  height: number;
  bitsPerPixel: number;
  bitsPerSample: number;
  channels: number;
  hasAlpha: boolean;
  /** width x height x 4: red, green, blue, straight alpha. Null from probe(). */
  rgba: Uint8Array | null;
  /** width x height x 4 16-bit samples when the source has more than 8 bits per sample. */
  rgba16: Uint16Array | null;
  /** Indexed sources: a palette index per pixel, and the palette (paletteSize RGBA entries, every CLUT row). */
  indices: Uint8Array | null;
  palette: Uint8Array | null;
  paletteSize: number;
  paletteRows: number;
  /** TIM: 1 where a direct-colour word has its STP bit; paletteStp the same per CLUT entry. */
  stp: Uint8Array | null;
  paletteStp: Uint8Array | null;
  tim: TimFacts | null;
  /** TPX: 0 frame, 1 odd field, 2 even field; -1 for other sources. */
  tpxField: number;
  ilbm: IlbmFacts | null;
  pageCount: number;
  /** The variant read, for people: "RLE8", "4-bit, 1 CLUT row". */
  detail: string;
}

export interface LoadOptions {
  /** TIM: the CLUT row that colours rgba. */
  clutRow?: number;
  /** TIM: a word of 0x0000 loads as opaque black instead of alpha 0. */
  rawTim?: boolean;
  /** Largest width x height; 0 the default, 2^28. */
  maxPixels?: number;
  /** Largest total allocation for one picture; 0 the default. */
  maxBytes?: number;
  page?: number;
}

export type Colour = number | string | [number, number, number];

/** vola_save_options, named as the vola tool's options are. */
export interface SaveOptions {
  /** "tim", "bmp", "sgi", "ilbm", "tpx" (or a file name with that extension). */
  format: string | number;
  /** TIM 4, 8, 16, 24; BMP 1, 4, 8, 24; ILBM planes 1-8. */
  bpp?: number;
  /** SGI samples: 8 or 16. */
  bits?: number;
  /** SGI 1, 3 or 4. */
  channels?: number;
  /** TIM pixel block position in the frame buffer. */
  pos?: [number, number];
  /** TIM CLUT position. */
  clutPos?: [number, number];
  stp?: 'keep' | 'none' | 'black' | 'colours' | 'all';
  field?: 'frame' | 'odd' | 'even';
  compression?: number;
  /** TIM: alpha below this is not drawn (0x0000); 0 the default 64, -1 never. */
  alphaThreshold?: number;
  /** TIM: alpha below this gets the STP bit; 0 the default 192, -1 no band. */
  semiThreshold?: number;
  /** TIM: this colour is not drawn: 0xRRGGBB, "#rrggbb", "r,g,b" or [r, g, b]. */
  transparent?: Colour | null;
  /** TIM: this palette index is not drawn. */
  transparentIndex?: number | null;
  black?: 'visible' | 'nudge' | 'transparent';
  dither?: 'none' | 'ordered' | 'floyd-steinberg';
  /** TIM: map the pixels onto these CLUT rows (vola convert --palette), each from loadPalette(). */
  palette?: Uint8Array | Uint8Array[];
  /** TIM: the source's own palette is row 0, these rows follow (vola convert --add-palette). */
  addPalette?: Uint8Array | Uint8Array[];
  /** The CLUT row the pixels are mapped onto, and the row a TIM source is read through. */
  clutRow?: number;
  /** ILBM: store the BODY uncompressed. */
  uncompressed?: boolean;
}

export interface Saved {
  data: Uint8Array;
  /** What the library noted: colour reduction, what the transparency rules changed, warnings. */
  notes: string[];
}

export declare function load(data: Uint8Array | ArrayBuffer, options?: LoadOptions): Picture;
export declare function probe(data: Uint8Array | ArrayBuffer, options?: LoadOptions): Picture;
export declare function save(picture: Picture, options: SaveOptions): Saved;
export declare function convert(data: Uint8Array | ArrayBuffer, options: SaveOptions & LoadOptions): Saved & { picture: Picture };
/** RGBA entries (4 bytes each) of a GIMP, JASC, RIFF or Adobe palette, or of a picture. */
export declare function loadPalette(data: Uint8Array | ArrayBuffer, name?: string): Uint8Array;
export declare function pictureFromRGBA(width: number, height: number, rgba: Uint8Array | Uint8ClampedArray): Picture;
export declare function parseColour(colour: Colour): number;
export declare function statusText(status: number): string;
export declare function formatName(code: number): string;
export declare function formatFromName(name: string): number;

export interface Rect { x: number; y: number; w: number; h: number; }

export interface VramEntry {
  name: string;
  mode: 4 | 8 | 16 | 24;
  pixels: Rect;
  hasClut: boolean;
  clut: Rect;
  /** The texture-page word; null for 24-bit pictures. */
  tpage: number | null;
  /** The CLUT word; null without a CLUT. */
  clutWord: number | null;
  errors: string[];
  warnings: string[];
}

export interface VramOverlap {
  /** Indices into entries. */
  a: number;
  b: number;
  partA: 'pixels' | 'clut';
  partB: 'pixels' | 'clut';
  area: Rect;
}

export interface VramReport {
  /** False where `vola vram` exits with status 1 (an error or an overlap). */
  ok: boolean;
  entries: VramEntry[];
  overlaps: VramOverlap[];
  /** Pairs of entries that load one CLUT at one place. */
  sharedCluts: [number, number][];
  /** What `vola vram` prints to standard output and to standard error. */
  out: string;
  err: string;
  width: number;
  height: number;
  /** The frame buffer drawn, width x height x 4; null with scale 0. */
  rgba: Uint8Array | null;
}

export type VramFile = { name: string; data: Uint8Array } | { name: string; picture: Picture };
export declare function vram(files: VramFile[], options?: { scale?: number }): VramReport;
