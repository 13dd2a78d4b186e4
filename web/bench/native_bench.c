/* The native side of scripts/web.sh bench: times one save or load of the
 * picture layer, as the WebAssembly side does the same in bench.mjs.
 *   native_bench INPUT REPS save|load FORMAT BPP DITHER
 * INPUT is any picture (an SGI file made by bench.mjs); a load case loads
 * the file that saving INPUT with FORMAT, BPP, DITHER gives. Prints the
 * median time of REPS runs in milliseconds. */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vola_picture.h>

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int cmp(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: native_bench INPUT REPS save|load FORMAT BPP DITHER\n");
        return 2;
    }
    const int reps = atoi(argv[2]);
    const int load = strcmp(argv[3], "load") == 0;
    vola_message msg;
    vola_picture *pic = NULL;
    if (vola_load(argv[1], NULL, &pic, &msg)) return fprintf(stderr, "%s: %s\n", argv[1], msg.text), 1;
    vola_save_options opt;
    vola_save_options_init(&opt);
    opt.format = vola_format_from_name(argv[4]);
    opt.bits_per_pixel = atoi(argv[5]);
    opt.dither = atoi(argv[6]);
    void *file = NULL;
    size_t size = 0;
    if (load && vola_save_memory(pic, &opt, &file, &size, &msg)) return fprintf(stderr, "save: %s\n", msg.text), 1;
    double *t = calloc((size_t)(reps > 0 ? reps : 1), sizeof *t);
    for (int r = 0; r < reps; ++r) {
        const double t0 = now_ms();
        if (load) {
            vola_picture *back = NULL;
            if (vola_load_memory(file, size, NULL, &back, &msg)) return fprintf(stderr, "load: %s\n", msg.text), 1;
            vola_picture_free(back);
        } else {
            void *data = NULL;
            size_t n = 0;
            if (vola_save_memory(pic, &opt, &data, &n, &msg)) return fprintf(stderr, "save: %s\n", msg.text), 1;
            vola_free(data);
        }
        t[r] = now_ms() - t0;
    }
    qsort(t, (size_t)reps, sizeof *t, cmp);
    printf("%.3f\n", t[reps / 2]);
    free(t);
    vola_free(file);
    vola_picture_free(pic);
    return 0;
}
