/* The public header as a C program sees it: it compiles as strict C, its
 * records keep their layout, and the shared library links and answers. */
#include "vola.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

_Static_assert(sizeof(ImageInfo) == 7 * sizeof(int), "ImageInfo is seven ints");
_Static_assert(sizeof(TimInfo) == 11 * sizeof(int), "TimInfo is eleven ints");
_Static_assert(offsetof(LBMImage, clutId) == 40, "LBMImage header part is 40 bytes");
_Static_assert(offsetof(LBMImage, clut) == 48, "clut follows clutLength");

int main(void) {
    int failures = 0;
    if (vola_errno != 0) { puts("vola_errno is not 0 at load"); ++failures; }
    if (file_desc != NULL) { puts("file_desc is not null at load"); ++failures; }
    if (strcmp(vola_error_string(-9), "No Support") != 0) { puts("wrong text for -9"); ++failures; }
    if (array_to_pointer((intptr_t)42) != 42) { puts("array_to_pointer"); ++failures; }
    printf("%d passed, %d failed\n", 4 - failures, failures);
    return failures != 0;
}
