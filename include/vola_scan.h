/*
 * vola scan: TIM pictures inside other data (archives, executables, memory
 * dumps, disc images): find them, take them out, put new ones back.
 *
 *     vola_scan_result *r = NULL;
 *     vola_message msg;
 *     if (vola_scan("game.bin", NULL, &r, &msg) != VOLA_STATUS_OK)
 *         fprintf(stderr, "game.bin: %s\n", msg.text);
 *     for (uint64_t i = 0; i < r->hit_count; ++i) {
 *         const vola_scan_hit *h = vola_scan_hit_at(r, i);
 *         printf("%llu %s\n", (unsigned long long)h->offset, h->path);
 *     }
 *     vola_scan_free(r);
 *
 * Raw CD images (2352-byte sectors: Mode 1, Mode 2 Form 1 and Form 2, as
 * BIN dumps hold them) are recognised by their sync pattern and scanned
 * over their sectors' user data, so a TIM that crosses sectors is found;
 * 2048-byte ISO images are recognised by their volume descriptor. Where an
 * ISO 9660 file system is present, each hit names the file it lies in.
 *
 * Offsets passed to vola_extract and vola_replace are a hit's offset: the
 * position of its first byte in the image (or file) as given.
 *
 * The records follow the rules of vola_picture.h: they start with
 * struct_size and may grow at their end. Hits are laid out hit_size bytes
 * apart; vola_scan_hit_at steps by it.
 */
#ifndef VOLA_SCAN_H
#define VOLA_SCAN_H

#include "vola_picture.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the scanned data is (vola_scan_result.container). */
enum vola_container {
    VOLA_CONTAINER_BYTES = 0,   /* plain bytes: offsets are the data's own */
    VOLA_CONTAINER_ISO = 1,     /* 2048-byte sectors with an ISO 9660 volume descriptor */
    VOLA_CONTAINER_RAW_CD = 2   /* 2352-byte raw sectors */
};

/* What the sector of a hit holds (vola_scan_hit.sector_kind). */
enum vola_sector_kind {
    VOLA_SECTOR_NONE = 0,        /* plain bytes */
    VOLA_SECTOR_MODE1 = 1,       /* 2048 bytes of user data, EDC and ECC */
    VOLA_SECTOR_MODE2_FORM1 = 2, /* 2048 bytes of user data, EDC and ECC */
    VOLA_SECTOR_MODE2_FORM2 = 3, /* 2324 bytes of user data, EDC only */
    VOLA_SECTOR_ISO = 4          /* a 2048-byte sector of an ISO image */
};

/* How a hit's block lengths differ from its geometry (vola_scan_hit.quirks).
 * Files in the wild carry these; the pixels are where the geometry says. */
enum vola_scan_quirk {
    VOLA_QUIRK_CLUT_PLUS2 = 1,  /* the CLUT block's length is 2 more than its words */
    VOLA_QUIRK_PIXEL_PLUS2 = 2, /* the pixel block's length is 2 more than its words */
    VOLA_QUIRK_PIXEL_SHORT = 4  /* the pixel block's length is smaller than its words */
};

/* flags of vola_scan_options */
enum vola_scan_flag {
    VOLA_SCAN_PLAIN = 1  /* treat the data as plain bytes, never as a disc image */
};

typedef struct vola_scan_options {
    uint32_t struct_size; /* sizeof(vola_scan_options) */
    uint32_t flags;       /* vola_scan_flag bits */
    uint64_t max_hits;    /* most hits kept; 0 means the default, 2^20 */
    int32_t threads;      /* threads for a large input; 0 one per processor, 1 none */
    int32_t reserved;
} vola_scan_options;

typedef struct vola_scan_hit {
    uint32_t struct_size;    /* sizeof(vola_scan_hit) */
    uint32_t quirks;         /* vola_scan_quirk bits */
    uint64_t offset;         /* the TIM's first byte in the image */
    uint64_t length;         /* bytes of the TIM, in user data */
    uint64_t data_offset;    /* the TIM's first byte in the user data of all sectors
                                (the offset itself for plain bytes and ISO images) */
    int64_t sector;          /* the sector of the first byte (from the image's start);
                                -1 for plain bytes */
    uint32_t sector_offset;  /* the first byte's offset in that sector's user data */
    int32_t sector_kind;     /* vola_sector_kind */
    uint64_t sectors;        /* sectors the TIM touches; 0 for plain bytes */
    uint64_t file_offset;    /* the first byte's offset in path's file */
    uint32_t tim_flags;      /* the flags word */
    int32_t bits_per_pixel;  /* 4, 8, 16 or 24 */
    int32_t width, height;   /* pixels */
    int32_t tim_x, tim_y;    /* pixel block position */
    int32_t tim_word_width;  /* pixel block width in 16-bit words */
    int32_t tim_has_clut;
    int32_t tim_clut_x, tim_clut_y;
    int32_t tim_clut_width;  /* entries per CLUT row */
    int32_t tim_clut_height; /* CLUT rows */
    char path[256];          /* the ISO 9660 file holding the first byte, "/DIR/FILE.BIN";
                                "" when none does */
} vola_scan_hit;

typedef struct vola_scan_result {
    uint32_t struct_size;    /* sizeof(vola_scan_result) */
    int32_t container;       /* vola_container */
    uint64_t size;           /* bytes of the input */
    uint64_t data_size;      /* bytes of user data scanned */
    uint64_t sectors;        /* whole sectors; 0 for plain bytes */
    int32_t has_iso9660;     /* 1 when hits name their files */
    int32_t truncated;       /* 1 when more than max_hits were found; the first are kept */
    uint64_t hit_count;
    uint64_t hit_size;       /* bytes from one hit to the next in hits */
    const void *hits;        /* hit_count records; reach them with vola_scan_hit_at */
} vola_scan_result;

/* flags of vola_extract */
enum vola_extract_flag {
    /* The bytes as the data holds them; by default block lengths that are
     * off are set to the geometry and a trailing pad word is left out, so
     * the result is a TIM file every reader takes. */
    VOLA_EXTRACT_AS_STORED = 1
};

/* flags of vola_replace_options */
enum vola_replace_flag {
    /* 4- and 8-bit TIMs: make a new CLUT row from the new picture (into row
     * clut_row) instead of mapping its colours onto the old one. */
    VOLA_REPLACE_NEW_CLUT = 1
};

typedef struct vola_replace_options {
    uint32_t struct_size;   /* sizeof(vola_replace_options) */
    uint32_t flags;         /* vola_replace_flag bits */
    int32_t clut_row;       /* the CLUT row the picture is mapped onto, or replaced */
    int32_t reserved;
    /* The TIM authoring rules for a picture that is not a TIM (thresholds,
     * STP rule, black rule, dithering); NULL for the defaults. Its depth,
     * positions and palettes are set from the TIM being replaced. */
    const vola_save_options *save;
} vola_replace_options;

VOLA_API void vola_scan_options_init(vola_scan_options *options);
VOLA_API void vola_replace_options_init(vola_replace_options *options);

/* Scan a file, or size bytes at data. options may be NULL. On success
 * *result is a new result for vola_scan_free. */
VOLA_API int vola_scan(const char *path, const vola_scan_options *options, vola_scan_result **result,
                       vola_message *message);
VOLA_API int vola_scan_memory(const void *data, size_t size, const vola_scan_options *options,
                              vola_scan_result **result, vola_message *message);
/* The hit of that index, or NULL past the last. */
VOLA_API const vola_scan_hit *vola_scan_hit_at(const vola_scan_result *result, uint64_t index);
VOLA_API void vola_scan_free(vola_scan_result *result);

/* The TIM whose first byte is at offset, gathered from its sectors, as a
 * buffer for vola_free. flags: vola_extract_flag; options as for vola_scan. */
VOLA_API int vola_extract(const char *path, uint64_t offset, uint32_t flags, const vola_scan_options *options,
                          void **data, size_t *size, vola_message *message);
VOLA_API int vola_extract_memory(const void *image, size_t image_size, uint64_t offset, uint32_t flags,
                                 const vola_scan_options *options, void **data, size_t *size,
                                 vola_message *message);

/* Put a picture (size bytes of any file vola loads) in place of the TIM
 * whose first byte is at offset. The picture must have the TIM's size; a
 * TIM must match its depth, positions and CLUT too. In a raw image every
 * touched sector gets its EDC and ECC recomputed (Form 2: its EDC).
 *
 * vola_replace writes out_path (a copy of the image, renamed into place
 * when complete), or with out_path NULL changes only the touched bytes of
 * path itself, after every check has passed. vola_replace_memory changes
 * the caller's image; on failure it is untouched. */
VOLA_API int vola_replace(const char *path, uint64_t offset, const void *picture, size_t picture_size,
                          const char *out_path, const vola_replace_options *options,
                          const vola_scan_options *scan_options, vola_message *message);
VOLA_API int vola_replace_memory(void *image, size_t image_size, uint64_t offset, const void *picture,
                                 size_t picture_size, const vola_replace_options *options,
                                 const vola_scan_options *scan_options, vola_message *message);

#ifdef __cplusplus
}
#endif

#endif
