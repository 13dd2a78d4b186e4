/*
 * vola picture layer: load any picture in one call, save it in one call.
 *
 * This interface stands beside vola.h and shares nothing process-wide with
 * it: every call reports through its own return value and, when the caller
 * passes one, a vola_message filled in by that call alone. Calls may run on
 * several threads at once. The layer never prints.
 *
 * Loading:
 *     vola_picture *pic = NULL;
 *     vola_message msg;
 *     if (vola_load("in.png", NULL, &pic, &msg) != VOLA_STATUS_OK)
 *         fprintf(stderr, "in.png: %s\n", msg.text);
 *     ... pic->rgba holds pic->width * pic->height * 4 bytes ...
 *     vola_picture_free(pic);
 *
 * Every record that may grow starts with struct_size, which the caller sets
 * to sizeof the record it was compiled with (the _init functions do that and
 * fill in the defaults). The library reads only that many bytes of it, so a
 * program built against an older header keeps working.
 *
 * All types are plain C: ints, fixed-width integers, pointers and
 * fixed-size character arrays, reachable from ctypes or cffi without a
 * compiler. No call takes a callback.
 */
#ifndef VOLA_PICTURE_H
#define VOLA_PICTURE_H

#include <stddef.h>
#include <stdint.h>

#ifndef VOLA_API
#  if defined(_WIN32)
#    if defined(VOLA_BUILDING)
#      define VOLA_API __declspec(dllexport)
#    else
#      define VOLA_API __declspec(dllimport)
#    endif
#  elif defined(__GNUC__)
#    define VOLA_API __attribute__((visibility("default")))
#  else
#    define VOLA_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Statuses: every call returns one ------------------------------------ */
enum vola_status {
    VOLA_STATUS_OK = 0,
    VOLA_STATUS_IO = 1,             /* the file could not be opened, read or written */
    VOLA_STATUS_UNKNOWN_FORMAT = 2, /* no reader recognises the data */
    VOLA_STATUS_CORRUPT = 3,        /* cut short, contradictory or undecodable data */
    VOLA_STATUS_UNSUPPORTED = 4,    /* a well-formed file or request using a feature vola lacks;
                                       the message names the feature */
    VOLA_STATUS_LIMIT = 5,          /* the picture exceeds the caller's limits */
    VOLA_STATUS_NO_MEMORY = 6,      /* an allocation failed */
    VOLA_STATUS_ARGUMENT = 7        /* a null pointer, bad option or inconsistent picture */
};

/* ---- File formats -------------------------------------------------------- */
enum vola_file_format {
    VOLA_FILE_UNKNOWN = 0,
    VOLA_FILE_TIM = 1,
    VOLA_FILE_BMP = 2,
    VOLA_FILE_SGI = 3,
    VOLA_FILE_TIFF = 4,
    VOLA_FILE_ILBM = 5,
    VOLA_FILE_TPX = 6,
    VOLA_FILE_PNG = 7,
    VOLA_FILE_JPEG = 8  /* read only */
};

/* What went wrong, in words, for the call that filled it: "PNG: CRC error"
 * or "TIFF: 32-bit floating-point samples are not supported". After a
 * successful save it may hold notes, one per line (for example how colours
 * were reduced), and after a successful load notes on what the file got
 * wrong and how it was read (a TIM block length that disagrees with the
 * block's words); otherwise it is the empty string after success. */
typedef struct vola_message {
    char text[1024];
} vola_message;

/* ---- Loading ------------------------------------------------------------- */

/* flags of vola_load_options */
enum vola_load_flag {
    /* TIM: a colour word of 0x0000 loads as opaque black instead of alpha 0. */
    VOLA_LOAD_TIM_RAW = 1
};

typedef struct vola_load_options {
    uint32_t struct_size; /* sizeof(vola_load_options) */
    uint32_t flags;       /* vola_load_flag bits */
    uint64_t max_pixels;  /* largest width x height; 0 means the default, 2^28 */
    uint64_t max_bytes;   /* largest total allocation for one picture; 0 means
                             the default, 4 GiB */
    int32_t page;         /* TIFF: directory to load, 0 the first */
    int32_t clut_row;     /* TIM: CLUT row that colours rgba, 0 the first */
} vola_load_options;

/* A loaded picture. The library allocates it and every buffer it points to;
 * vola_picture_free releases them all. A caller may also fill one of its
 * own (struct_size, width, height and rgba, or indices and palette, at the
 * least) and hand it to vola_save; the library then only reads it.
 *
 * Rows are top row first, with no padding between them. */
typedef struct vola_picture {
    uint32_t struct_size;   /* sizeof(vola_picture) */
    int32_t format;         /* vola_file_format of the source */
    int32_t width;          /* pixels */
    int32_t height;         /* pixels */
    int32_t bits_per_pixel; /* as stored in the file, e.g. 4, 8, 16, 24, 32, 48 */
    int32_t bits_per_sample;/* precision of the source's samples: 1 to 16 (5 for TIM colour words) */
    int32_t channels;       /* samples the source holds: 1 grey, 2 grey and alpha,
                               3 colour, 4 colour and alpha (indexed sources: those of the palette) */
    int32_t has_alpha;      /* 1 when some pixel may be less than opaque */

    /* width * height * 4 bytes: red, green, blue, alpha; straight alpha,
     * 255 where the file has none. Always present in a loaded picture. */
    uint8_t *rgba;
    /* NULL, or width * height * 4 16-bit samples in host byte order, the same
     * order as rgba, when the source has more than 8 bits per sample; rgba
     * then holds them rounded to 8 bits (v * 255 / 65535 to the nearest). */
    uint16_t *rgba16;

    /* Indexed sources: width * height palette indices, and the palette as the
     * file stores it, every entry kept: palette_size entries of 4 bytes, red,
     * green, blue, alpha. NULL and 0 for direct colour. */
    uint8_t *indices;
    uint8_t *palette;
    int32_t palette_size;
    /* TIM: the CLUT's rows; palette holds all of them one after another and
     * palette_size is rows x entries per row. 1 for other indexed sources. */
    int32_t palette_rows;

    /* TIM semi-transparency bits. stp: width * height bytes, 1 where a direct
     * colour pixel's word has bit 15 set. palette_stp: palette_size bytes, the
     * same for each CLUT entry. NULL when the source has no such bits.
     *
     * A palette-only TIM (its pixel block 0 x 0, or none) loads as a picture
     * of its CLUT: a row of pixels for each CLUT row, with palette,
     * palette_stp and stp, no indices, tim_word_width 0 and a detail that
     * begins "palette only". */
    uint8_t *stp;
    uint8_t *palette_stp;

    /* TIM facts (zero for other sources, except a PNG that carries them in
     * its "vola-tim" text chunk, as vola writes a PNG made from a TIM: then
     * tim_flags, the positions, tim_word_width, the CLUT's place and size,
     * tim_clut_words and tim_clut_row are the TIM's, and a TIM saved from
     * the picture takes them as its defaults). */
    int32_t tim_flags;      /* the flags word as stored */
    int32_t tim_x;          /* pixel block position in the frame buffer */
    int32_t tim_y;
    int32_t tim_word_width; /* pixel block width in 16-bit words */
    int32_t tim_has_clut;
    int32_t tim_clut_x;
    int32_t tim_clut_y;
    int32_t tim_clut_width; /* entries per CLUT row */
    int32_t tim_clut_height;/* CLUT rows */
    /* The stored 16-bit words, unmapped: pixels of a 16-bit TIM (width *
     * height), and the CLUT (width * height of the CLUT). NULL otherwise. */
    uint16_t *tim_words;
    uint16_t *tim_clut_words;

    /* TPX: 0 whole frame, 1 odd field, 2 even field; -1 for other sources. */
    int32_t tpx_field;

    /* ILBM facts (zero for other sources). */
    int32_t ilbm_planes;
    int32_t ilbm_masking;   /* 0 none, 1 mask plane, 2 transparent colour, 3 lasso */
    int32_t ilbm_transparent;
    int32_t ilbm_compression;
    uint32_t ilbm_camg;     /* Amiga display mode; 0 when the file has none */

    /* TIFF: directories in the file; 1 for other formats. */
    int32_t page_count;

    /* A short description of the variant read, for people: "RLE8",
     * "LZW, 16-bit RGB", "interlaced, palette with tRNS". */
    char detail[96];

    /* TIM: the CLUT row that colours rgba (the row loaded; for a PNG with
     * TIM facts, the row it was made through). Only read by a save when the
     * picture has TIM facts. */
    int32_t tim_clut_row;
} vola_picture;

/* ---- Saving -------------------------------------------------------------- */

/* flags of vola_save_options */
enum vola_save_flag {
    VOLA_SAVE_TIM_POS = 1,      /* tim_x, tim_y are given; else the picture's, else 0,0 */
    VOLA_SAVE_TIM_CLUT_POS = 2, /* clut_x, clut_y are given; else the picture's, else 0,480 */
    VOLA_SAVE_COLOUR_KEY = 4,   /* TIM: transparent_colour is given */
    VOLA_SAVE_INDEX_KEY = 8,    /* TIM: transparent_index is given */
    VOLA_SAVE_UNCOMPRESSED = 16, /* ILBM: store the BODY as it stands instead of ByteRun1 */
    VOLA_SAVE_NO_FSYNC = 32,     /* vola_save: do not flush the file to the disk before it
                                    takes the target's name (faster; a power loss may then
                                    leave an empty file) */
    /* TIM: write blocks wherever the positions put them. Without it a pixel
     * block or CLUT that ends past the 1024 x 512 frame buffer, or a CLUT x
     * that is not a multiple of 16, is refused (VOLA_STATUS_ARGUMENT), for
     * callers that place blocks later (vola tim-pos, UpdateTIMposition). */
    VOLA_SAVE_TIM_ANY_PLACE = 64,
    /* TIM: a width the depth cannot store (4 bits: a multiple of 4 pixels,
     * 8 bits: of 2) is padded on the right with transparent pixels; without
     * it such a width is refused. */
    VOLA_SAVE_TIM_PAD = 128
};

/* The design's semi-transparency rules for TIM targets (stp_rule). */
enum vola_stp_rule {
    VOLA_STP_KEEP = 0,    /* the picture's STP bits when it has them, else none */
    VOLA_STP_NONE = 1,    /* no word gets bit 15 */
    VOLA_STP_BLACK = 2,   /* black words (0x0000) get bit 15, so they are drawn */
    VOLA_STP_COLOURS = 3, /* every non-black word gets bit 15 */
    VOLA_STP_ALL = 4      /* every word gets bit 15 */
};

typedef struct vola_save_options {
    uint32_t struct_size;   /* sizeof(vola_save_options) */
    uint32_t flags;         /* vola_save_flag bits */
    int32_t format;         /* vola_file_format; 0 takes it from the path's extension
                               (a memory save needs it) */
    int32_t bits_per_pixel; /* TIM 4, 8, 16, 24; BMP 1, 4, 8, 24; ILBM planes 1-8;
                               0 the format's choice for the picture */
    int32_t bits_per_sample;/* SGI and TIFF 8 or 16, PNG 8 or 16; 0 the picture's */
    int32_t channels;       /* SGI 1, 3 or 4; 0 the picture's */
    int32_t tim_x, tim_y;
    int32_t clut_x, clut_y;
    int32_t stp_rule;       /* vola_stp_rule */
    int32_t tpx_field;      /* 0 frame, 1 odd, 2 even */
    int32_t compression;    /* PNG zlib level 0-9, -1 or 0 the default */

    /* ---- TIM transparency rules: how pixels and CLUT entries become words.
     * A TIM word of 0x0000 is not drawn; bit 15 (STP) makes a word
     * semi-transparent where the primitive asks for it, and makes black
     * (0x8000) drawn. The rules apply in this order: */
    /* Alpha below this becomes 0x0000. 0 means the default, 64; -1 never. */
    int32_t alpha_threshold;
    /* Alpha from alpha_threshold up to below this gets the STP bit.
     * 0 means the default, 192; -1 no semi-transparent band. The defaults
     * read a PNG's alpha 0 / 128 / 255 as transparent / STP / opaque, the
     * convention in which vola saves TIM pictures with STP bits. */
    int32_t semi_threshold;
    /* With VOLA_SAVE_COLOUR_KEY: this colour (0xRRGGBB) becomes 0x0000. */
    uint32_t transparent_colour;
    /* With VOLA_SAVE_INDEX_KEY: this palette index becomes 0x0000. */
    int32_t transparent_index;
    /* What opaque black becomes: vola_black_rule. */
    int32_t black_rule;
    /* Dithering when colours are reduced to a palette or to 15 bits:
     * vola_dither; the default is none. */
    int32_t dither;
    /* Palettes to map the picture onto, one CLUT row each: palette_count
     * rows of palette_length RGBA entries (palette_length 1 to 256). The
     * picture is mapped onto row clut_row; every row is written. NULL to
     * use the picture's own palette or make one. */
    const uint8_t *palettes;
    int32_t palette_length;
    int32_t palette_count;
    int32_t clut_row;
    /* The limits a save works within, as vola_load_options' (0 the
     * defaults, 2^28 pixels and 4 GiB): a picture loaded with raised
     * limits is saved with the same. */
    uint64_t max_pixels;
    uint64_t max_bytes;
    /* NULL, or one byte for each entry of palettes (palette_count x
     * palette_length): nonzero gives that CLUT entry the STP bit, as a
     * picture's own bits do under VOLA_STP_KEEP (a TIM's CLUT used as a
     * palette keeps its bits so, while its entries match pixels by colour). */
    const uint8_t *palette_stp;
} vola_save_options;

/* What an opaque black pixel or CLUT entry becomes in a TIM (black_rule). */
enum vola_black_rule {
    VOLA_BLACK_VISIBLE = 0,     /* 0x8000: black with STP, drawn (the default) */
    VOLA_BLACK_NUDGE = 1,       /* 0x0400: the nearest drawn colour without STP (blue 1) */
    VOLA_BLACK_TRANSPARENT = 2  /* 0x0000: not drawn */
};

enum vola_dither {
    VOLA_DITHER_NONE = 0,
    VOLA_DITHER_ORDERED = 1,         /* 4 x 4 Bayer matrix */
    VOLA_DITHER_FLOYD_STEINBERG = 2  /* error diffusion, rows left to right */
};

/* ---- Calls --------------------------------------------------------------- */

/* Fill a record with its defaults and its struct_size. */
VOLA_API void vola_load_options_init(vola_load_options *options);
VOLA_API void vola_save_options_init(vola_save_options *options);

/* Load a picture from a file, or from size bytes at data. options may be
 * NULL for the defaults, message NULL when not wanted. On success *picture
 * is a new picture for vola_picture_free; on failure it is NULL. */
VOLA_API int vola_load(const char *path, const vola_load_options *options,
                       vola_picture **picture, vola_message *message);
VOLA_API int vola_load_memory(const void *data, size_t size, const vola_load_options *options,
                              vola_picture **picture, vola_message *message);

/* Read only the headers: format, size, depth, palette_size and each
 * format's facts, with every pixel and palette pointer NULL. Free the result
 * with vola_picture_free. */
VOLA_API int vola_probe(const char *path, const vola_load_options *options,
                        vola_picture **picture, vola_message *message);
VOLA_API int vola_probe_memory(const void *data, size_t size, const vola_load_options *options,
                               vola_picture **picture, vola_message *message);

/* Save a picture. A file is written to a temporary name beside path and
 * renamed into place only when it is complete, so a failure leaves an
 * existing file untouched. options may be NULL (then the format comes from
 * the extension). vola_save_memory hands back a buffer for vola_free. */
VOLA_API int vola_save(const vola_picture *picture, const char *path,
                       const vola_save_options *options, vola_message *message);
VOLA_API int vola_save_memory(const vola_picture *picture, const vola_save_options *options,
                              void **data, size_t *size, vola_message *message);

/* Read a palette file: GIMP .gpl, JASC .pal, Adobe .act, or any picture
 * vola loads (its palette, or its pixels' colours in order of appearance
 * when there are at most 256). Fills up to 256 RGBA entries into rgba
 * (1024 bytes) and their count into *entries. */
VOLA_API int vola_load_palette(const char *path, uint8_t *rgba, int *entries, vola_message *message);
/* vola_load_palette within the caller's limits (NULL for the defaults): a
 * picture's colours are taken from a load with these options. */
VOLA_API int vola_load_palette_ex(const char *path, const vola_load_options *options, uint8_t *rgba,
                                  int *entries, vola_message *message);

/* Release a picture from vola_load or vola_probe (NULL is allowed). */
VOLA_API void vola_picture_free(vola_picture *picture);
/* Release a buffer from vola_save_memory (NULL is allowed). */
VOLA_API void vola_free(void *data);

/* Short text of a status ("corrupt data"), and of a format ("TIM", "PNG"). */
VOLA_API const char *vola_status_text(int status);
VOLA_API const char *vola_format_name(int format);
/* The format that a name or a path's extension selects: "tim", "png",
 * "x.tiff", "rgb"... VOLA_FILE_UNKNOWN when none does. */
VOLA_API int vola_format_from_name(const char *name_or_path);

#ifdef __cplusplus
}
#endif

#endif
