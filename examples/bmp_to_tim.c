/* bmp_to_tim: converts a 1-, 4- or 8-bit BMP picture to an 8-bit TIM file,
 * the way a program drives the vola library:
 *   1. vola_get_image_info tells the size and the number of palette entries;
 *   2. vola_read_bmp reads the pixels, one index per pixel and the palette;
 *   3. the palette becomes a 256-entry CLUT, the index rows rows of exactly
 *      width bytes, and WriteTIM writes them in mode 8 (width / 2 words a row);
 *   4. a failure is shown with the library's own message.
 *
 *   usage: bmp_to_tim IN.bmp OUT.tim
 *
 * Build against an installed vola with CMake (see CMakeLists.txt here) or
 * with pkg-config:  cc bmp_to_tim.c $(pkg-config --cflags --libs vola)
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vola.h>

int main(int argc, char **argv)
{
    const char *in, *out, *message;
    const ImageInfo *info;
    long width, height;
    size_t stride, y;
    unsigned char *pixels = NULL, *indices = NULL, *rows = NULL;
    unsigned char palette[4 * 256];
    uint32_t clut[256];
    int i, status, result = 1;

    if (argc != 3) {
        fprintf(stderr, "usage: bmp_to_tim IN.bmp OUT.tim\n");
        return 2;
    }
    in = argv[1];
    out = argv[2];

    /* 1. Size and palette, before any buffer is allocated. */
    info = vola_get_image_info(in);
    if (info == NULL || info->format != VOLA_FORMAT_BMP) {
        fprintf(stderr, "%s: not a BMP file\n", in);
        return 1;
    }
    width = info->width;
    height = info->height < 0 ? -(long)info->height : info->height; /* top-down files */
    if (width <= 0 || height <= 0 || width > 2 * 65535L || height > 65535L) {
        fprintf(stderr, "%s: a TIM file cannot hold %ld x %ld pixels\n", in, width, height);
        return 1;
    }
    if (width % 2 != 0) {
        fprintf(stderr, "%s: an 8-bit TIM needs an even width, not %ld\n", in, width);
        return 1;
    }

    /* 2. The reader's index rows are padded to 4 bytes; its pixels are packed. */
    stride = ((size_t)width + 3) & ~(size_t)3;
    pixels = malloc((size_t)width * (size_t)height * 4);
    indices = malloc(stride * (size_t)height);
    rows = malloc((size_t)width * (size_t)height);
    if (pixels == NULL || indices == NULL || rows == NULL) {
        fprintf(stderr, "%s: out of memory\n", in);
        goto done;
    }
    memset(palette, 0, sizeof palette); /* entries the file lacks are black */
    status = vola_read_bmp(in, pixels, 0, 4, 1, indices, palette);
    if (status != 0) {
        fprintf(stderr, "%s: %s\n", in, vola_error_string(status));
        goto done;
    }

    /* 3. Bgrx32 palette entries become Xrgb32 CLUT entries. */
    for (i = 0; i < 256; ++i)
        clut[i] = (uint32_t)palette[4 * i + 2] << 8 | (uint32_t)palette[4 * i + 1] << 16 |
                  (uint32_t)palette[4 * i] << 24;
    for (y = 0; y < (size_t)height; ++y)
        memcpy(rows + y * (size_t)width, indices + y * stride, (size_t)width);
    message = WriteTIM(out, rows, (int)(width / 2), (int)height, 0, 0, 8, 0, clut, 0, 480);
    if (message != NULL) {
        fprintf(stderr, "%s: %s\n", out, message);
        goto done;
    }
    result = 0;

done:
    free(pixels);
    free(indices);
    free(rows);
    return result;
}
