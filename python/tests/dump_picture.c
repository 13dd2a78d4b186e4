/* The Python package's tests compare their arrays and records with what
 * this C program sees through vola_picture.h:
 *   dump_picture layout                  every record field: "record field offset size"
 *   dump_picture load FILE DIR [CLUT_ROW] the picture's facts in DIR/facts.txt
 *                                        and each buffer in DIR/<name>.bin
 */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vola_picture.h"

#define FIELD(rec, f) printf("%s %s %zu %zu\n", #rec, #f, offsetof(rec, f), sizeof(((rec *)0)->f))

static void layout(void) {
    printf("vola_message size %zu %zu\n", sizeof(vola_message), sizeof(vola_message));
    FIELD(vola_message, text);
    printf("vola_load_options size %zu %zu\n", sizeof(vola_load_options), sizeof(vola_load_options));
    FIELD(vola_load_options, struct_size);
    FIELD(vola_load_options, flags);
    FIELD(vola_load_options, max_pixels);
    FIELD(vola_load_options, max_bytes);
    FIELD(vola_load_options, page);
    FIELD(vola_load_options, clut_row);
    printf("vola_save_options size %zu %zu\n", sizeof(vola_save_options), sizeof(vola_save_options));
    FIELD(vola_save_options, struct_size);
    FIELD(vola_save_options, flags);
    FIELD(vola_save_options, format);
    FIELD(vola_save_options, bits_per_pixel);
    FIELD(vola_save_options, bits_per_sample);
    FIELD(vola_save_options, channels);
    FIELD(vola_save_options, tim_x);
    FIELD(vola_save_options, tim_y);
    FIELD(vola_save_options, clut_x);
    FIELD(vola_save_options, clut_y);
    FIELD(vola_save_options, stp_rule);
    FIELD(vola_save_options, tpx_field);
    FIELD(vola_save_options, compression);
    FIELD(vola_save_options, alpha_threshold);
    FIELD(vola_save_options, semi_threshold);
    FIELD(vola_save_options, transparent_colour);
    FIELD(vola_save_options, transparent_index);
    FIELD(vola_save_options, black_rule);
    FIELD(vola_save_options, dither);
    FIELD(vola_save_options, palettes);
    FIELD(vola_save_options, palette_length);
    FIELD(vola_save_options, palette_count);
    FIELD(vola_save_options, clut_row);
    FIELD(vola_save_options, palette_stp);
    printf("vola_picture size %zu %zu\n", sizeof(vola_picture), sizeof(vola_picture));
    FIELD(vola_picture, struct_size);
    FIELD(vola_picture, format);
    FIELD(vola_picture, width);
    FIELD(vola_picture, height);
    FIELD(vola_picture, bits_per_pixel);
    FIELD(vola_picture, bits_per_sample);
    FIELD(vola_picture, channels);
    FIELD(vola_picture, has_alpha);
    FIELD(vola_picture, rgba);
    FIELD(vola_picture, rgba16);
    FIELD(vola_picture, indices);
    FIELD(vola_picture, palette);
    FIELD(vola_picture, palette_size);
    FIELD(vola_picture, palette_rows);
    FIELD(vola_picture, stp);
    FIELD(vola_picture, palette_stp);
    FIELD(vola_picture, tim_flags);
    FIELD(vola_picture, tim_x);
    FIELD(vola_picture, tim_y);
    FIELD(vola_picture, tim_word_width);
    FIELD(vola_picture, tim_has_clut);
    FIELD(vola_picture, tim_clut_x);
    FIELD(vola_picture, tim_clut_y);
    FIELD(vola_picture, tim_clut_width);
    FIELD(vola_picture, tim_clut_height);
    FIELD(vola_picture, tim_words);
    FIELD(vola_picture, tim_clut_words);
    FIELD(vola_picture, tpx_field);
    FIELD(vola_picture, ilbm_planes);
    FIELD(vola_picture, ilbm_masking);
    FIELD(vola_picture, ilbm_transparent);
    FIELD(vola_picture, ilbm_compression);
    FIELD(vola_picture, ilbm_camg);
    FIELD(vola_picture, page_count);
    FIELD(vola_picture, detail);
    FIELD(vola_picture, tim_clut_row);
}

/* Writes size bytes at data to DIR/name.bin; nothing when data is NULL. */
static int dump(const char *dir, const char *name, const void *data, size_t size) {
    char path[4096];
    FILE *f;
    if (!data) return 0;
    snprintf(path, sizeof path, "%s/%s.bin", dir, name);
    f = fopen(path, "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        fprintf(stderr, "dump_picture: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

static int load(const char *file, const char *dir, int clut_row) {
    vola_load_options opt;
    vola_picture *p = NULL;
    vola_message msg;
    char path[4096];
    FILE *f;
    size_t n, e, cw;
    int bad = 0;
    vola_load_options_init(&opt);
    opt.clut_row = clut_row;
    if (vola_load(file, &opt, &p, &msg) != VOLA_STATUS_OK) {
        fprintf(stderr, "dump_picture: %s: %s\n", file, msg.text);
        return 1;
    }
    snprintf(path, sizeof path, "%s/facts.txt", dir);
    f = fopen(path, "w");
    if (!f) return 1;
    fprintf(f, "format %d\nwidth %d\nheight %d\nbits_per_pixel %d\nbits_per_sample %d\n", p->format,
            p->width, p->height, p->bits_per_pixel, p->bits_per_sample);
    fprintf(f, "channels %d\nhas_alpha %d\npalette_size %d\npalette_rows %d\n", p->channels,
            p->has_alpha, p->palette_size, p->palette_rows);
    fprintf(f, "tim_flags %d\ntim_x %d\ntim_y %d\ntim_word_width %d\ntim_has_clut %d\n", p->tim_flags,
            p->tim_x, p->tim_y, p->tim_word_width, p->tim_has_clut);
    fprintf(f, "tim_clut_x %d\ntim_clut_y %d\ntim_clut_width %d\ntim_clut_height %d\n", p->tim_clut_x,
            p->tim_clut_y, p->tim_clut_width, p->tim_clut_height);
    fprintf(f, "tpx_field %d\nilbm_planes %d\nilbm_masking %d\nilbm_transparent %d\n", p->tpx_field,
            p->ilbm_planes, p->ilbm_masking, p->ilbm_transparent);
    fprintf(f, "ilbm_compression %d\nilbm_camg %u\npage_count %d\ndetail %s\n", p->ilbm_compression,
            (unsigned)p->ilbm_camg, p->page_count, p->detail);
    if (fclose(f) != 0) return 1;
    n = (size_t)p->width * (size_t)p->height;
    e = (size_t)p->palette_size;
    cw = (size_t)p->tim_clut_width * (size_t)p->tim_clut_height;
    bad |= dump(dir, "rgba", p->rgba, n * 4);
    bad |= dump(dir, "rgba16", p->rgba16, n * 4 * sizeof(uint16_t));
    bad |= dump(dir, "indices", p->indices, n);
    bad |= dump(dir, "palette", p->palette, e * 4);
    bad |= dump(dir, "stp", p->stp, n);
    bad |= dump(dir, "palette_stp", p->palette_stp, e);
    bad |= dump(dir, "tim_words", p->tim_words, n * sizeof(uint16_t));
    bad |= dump(dir, "tim_clut_words", p->tim_clut_words, cw * sizeof(uint16_t));
    vola_picture_free(p);
    return bad;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "layout") == 0) {
        layout();
        return 0;
    }
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "load") == 0)
        return load(argv[2], argv[3], argc == 5 ? atoi(argv[4]) : 0);
    fprintf(stderr, "usage: dump_picture layout | load FILE DIR [CLUT_ROW]\n");
    return 2;
}
