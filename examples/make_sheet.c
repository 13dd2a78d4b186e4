/* make_sheet: draws two small PNG pictures for the TIM authoring example.
 *   SHEET.png  a sprite sheet of four 32 x 32 frames of a bouncing ball,
 *              with alpha: 0 around the ball, 128 for its shadow (which a
 *              TIM keeps as the semi-transparency bit), 255 for the ball;
 *   TILES.png  64 x 64 opaque floor tiles in the same colours;
 *   GEM.png    (when named) a 16 x 16 pixel-art gem with a black outline on
 *              a magenta colour key, opaque, as pixel editors save them.
 * usage: make_sheet SHEET.png TILES.png [GEM.png] */
#include <stdio.h>
#include <string.h>
#include <vola_picture.h>

#define SHEET_W 128
#define SHEET_H 32
#define TILES_W 64
#define TILES_H 64

static unsigned char sheet[SHEET_W * SHEET_H * 4];
static unsigned char tiles[TILES_W * TILES_H * 4];
static unsigned char gem[16 * 16 * 4];

static void put(unsigned char *px, int w, int x, int y, unsigned rgb, int alpha)
{
    unsigned char *p = px + 4 * (y * w + x);
    p[0] = (unsigned char)(rgb >> 16);
    p[1] = (unsigned char)(rgb >> 8);
    p[2] = (unsigned char)rgb;
    p[3] = (unsigned char)alpha;
}

static int save(unsigned char *px, int w, int h, const char *path)
{
    vola_picture pic;
    vola_save_options options;
    vola_message msg;

    memset(&pic, 0, sizeof pic);
    pic.struct_size = sizeof pic;
    pic.width = w;
    pic.height = h;
    pic.rgba = px;
    vola_save_options_init(&options);
    options.format = VOLA_FILE_PNG;
    if (vola_save(&pic, path, &options, &msg) != VOLA_STATUS_OK)
        return fprintf(stderr, "%s: %s\n", path, msg.text), 1;
    return 0;
}

int main(int argc, char **argv)
{
    /* Colours are multiples of 8, so a TIM's 5-bit channels hold them exactly. */
    static const unsigned ball[4] = {0xF8D038, 0xF09828, 0xC05818, 0x702808}; /* light to dark */
    static const int lift[4] = {0, 4, 8, 4};                                  /* the bounce */
    int f, x, y;

    if (argc != 3 && argc != 4) return fprintf(stderr, "usage: make_sheet SHEET.png TILES.png [GEM.png]\n"), 2;
    memset(sheet, 0, sizeof sheet); /* transparent */
    for (f = 0; f < 4; ++f) {
        const int cx = 32 * f + 16, cy = 14 - lift[f];
        for (y = 0; y < SHEET_H; ++y)
            for (x = 32 * f; x < 32 * f + 32; ++x) {
                const int dx = x - cx, dy = y - cy, d2 = dx * dx + dy * dy;
                const int sx = x - cx, sy = y - 28;
                if (d2 < 100) {
                    /* lit from the top left */
                    const int l = (dx + 3) * (dx + 3) + (dy + 3) * (dy + 3);
                    put(sheet, SHEET_W, x, y, ball[l < 12 ? 0 : l < 50 ? 1 : d2 < 64 ? 2 : 3], 255);
                } else if (4 * sx * sx + 36 * sy * sy < 36 * (9 - lift[f] / 2) * 4) {
                    put(sheet, SHEET_W, x, y, 0x181028, 128); /* the shadow */
                }
            }
    }
    for (y = 0; y < TILES_H; ++y)
        for (x = 0; x < TILES_W; ++x) {
            const int edge = x % 16 == 0 || y % 16 == 0;
            const int odd = ((x / 16) + (y / 16)) & 1;
            put(tiles, TILES_W, x, y, edge ? 0x181028 : odd ? 0x385880 : 0x486898, 255);
        }
    for (y = 0; y < 16; ++y)
        for (x = 0; x < 16; ++x) {
            /* a diamond: outline, a light upper half and a dark lower one */
            const int d = (x < 8 ? 7 - x : x - 8) + (y < 8 ? 7 - y : y - 8);
            put(gem, 16, x, y, d > 7 ? 0xFF00FF : d == 7 ? 0x000000 : y < 8 ? 0x60E8B0 : 0x208860, 255);
        }
    if (save(sheet, SHEET_W, SHEET_H, argv[1]) || save(tiles, TILES_W, TILES_H, argv[2])) return 1;
    return argc == 4 ? save(gem, 16, 16, argv[3]) : 0;
}
