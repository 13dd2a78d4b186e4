/* load_any_to_tim: loads any picture vola reads, as RGBA, and saves it as a
 * TIM file.   usage: load_any_to_tim IN OUT.tim */
#include <stdio.h>
#include <vola_picture.h>

int main(int argc, char **argv)
{
    vola_picture *pic = NULL, rgba = {0};
    vola_save_options options;
    vola_message msg;
    int status;

    if (argc != 3) return fprintf(stderr, "usage: load_any_to_tim IN OUT.tim\n"), 2;
    if (vola_load(argv[1], NULL, &pic, &msg) != VOLA_STATUS_OK)
        return fprintf(stderr, "%s: %s\n", argv[1], msg.text), 1;
    rgba.struct_size = sizeof rgba; /* the pixels alone, as RGBA */
    rgba.width = pic->width;
    rgba.height = pic->height;
    rgba.rgba = pic->rgba;
    vola_save_options_init(&options);
    options.format = VOLA_FILE_TIM;
    status = vola_save(&rgba, argv[2], &options, &msg);
    if (status != VOLA_STATUS_OK) fprintf(stderr, "%s: %s\n", argv[2], msg.text);
    vola_picture_free(pic);
    return status == VOLA_STATUS_OK ? 0 : 1;
}
