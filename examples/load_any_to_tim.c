/* load_any_to_tim: loads any picture vola reads and saves it as a 4-bit TIM
 * file, the program of the README's picture-layer section.
 *   usage: load_any_to_tim IN OUT.tim */
#include <stdio.h>
#include <vola_picture.h>

int main(int argc, char **argv) /* any picture in, a 4-bit TIM out */
{
    vola_picture *pic;
    vola_message msg;
    vola_save_options opt;
    int st;

    if (argc != 3) return fprintf(stderr, "usage: %s IN OUT.tim\n", argv[0]), 2;
    if (vola_load(argv[1], NULL, &pic, &msg)) return fprintf(stderr, "%s: %s\n", argv[1], msg.text), 1;
    vola_save_options_init(&opt);
    opt.format = VOLA_FILE_TIM;
    opt.bits_per_pixel = 4; /* 16 colours: reduced when there are more, which a note says */
    st = vola_save(pic, argv[2], &opt, &msg);
    if (st) fprintf(stderr, "%s: %s\n", argv[2], msg.text);
    else if (msg.text[0]) fprintf(stderr, "%s: %s\n", argv[1], msg.text); /* the notes */
    vola_picture_free(pic);
    return st != 0;
}
