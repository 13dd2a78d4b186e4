/* The public header as a C program sees it: it compiles as strict C, its
 * records keep their layout, and the shared library links and answers. */
#include "vola.h"
#include "vola_scan.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

_Static_assert(sizeof(ImageInfo) == 7 * sizeof(int), "ImageInfo is seven ints");
_Static_assert(sizeof(TimInfo) == 11 * sizeof(int), "TimInfo is eleven ints");
_Static_assert(offsetof(LBMImage, clutId) == 40, "LBMImage header part is 40 bytes");
_Static_assert(offsetof(LBMImage, clut) == 48, "clut follows clutLength");
_Static_assert(offsetof(vola_scan_hit, offset) == 8, "a hit's offset follows struct_size and quirks");
_Static_assert(offsetof(vola_scan_result, struct_size) == 0, "records start with struct_size");

/* A 16-bit TIM of 2 x 1 pixels behind three bytes of something else. */
static int scan_finds_a_tim(void) {
    static const unsigned char data[] = {1, 2, 3, 16, 0, 0, 0, 2, 0, 0, 0, 16, 0, 0, 0,
                                         0, 0, 0, 0, 2, 0, 1, 0, 0x1F, 0, 0xE0, 0x03};
    vola_scan_result *r = NULL;
    vola_message msg;
    const vola_scan_hit *h;
    int ok;
    if (vola_scan_memory(data, sizeof data, NULL, &r, &msg) != VOLA_STATUS_OK) return 0;
    h = vola_scan_hit_at(r, 0);
    ok = r->hit_count == 1 && h && h->offset == 3 && h->width == 2 && h->height == 1 && h->bits_per_pixel == 16 &&
         h->sector == -1 && vola_scan_hit_at(r, 1) == NULL;
    vola_scan_free(r);
    return ok;
}

int main(void) {
    int failures = 0;
    if (vola_errno != 0) { puts("vola_errno is not 0 at load"); ++failures; }
    if (file_desc != NULL) { puts("file_desc is not null at load"); ++failures; }
    if (strcmp(vola_error_string(-9), "No Support") != 0) { puts("wrong text for -9"); ++failures; }
    if (array_to_pointer((intptr_t)42) != 42) { puts("array_to_pointer"); ++failures; }
    if (!scan_finds_a_tim()) { puts("vola_scan_memory"); ++failures; }
    printf("%d passed, %d failed\n", 5 - failures, failures);
    return failures != 0;
}
