// vola help: the usage texts of every command.
#include <cstdio>
#include <string>

#include "tool.h"

namespace vola::tool {

namespace {

const char* const USAGE_HEAD =
    "usage: vola COMMAND [ARGUMENTS]\n"
    "\n"
    "Inspect and convert TIM, BMP, SGI RGB, TIFF, ILBM, TPX, PNG and JPEG pictures\n"
    "(JPEG is read, not written). A FILE or IN of '-' is standard input, an OUT\n"
    "of '-' standard output.\n"
    "\n";

const char* const USAGE_TAIL =
    "vola help [COMMAND]     this text, or one command's part of it\n"
    "vola --version         the tool's version\n"
    "\n"
    "Errors name the file and give the library's message on standard error.\n"
    "An unknown option is a usage error wherever it stands.\n"
    "Exit status: 0 success, 1 a file failed, 2 a usage error.\n";

// The usage of one command, or null for an unknown name.
const char* command_usage(const std::string& cmd) {
    if (cmd == "info") return USAGE_INFO;
    if (cmd == "convert") return USAGE_CONVERT;
    if (cmd == "tim-pos") return USAGE_TIM_POS;
    if (cmd == "dump") return USAGE_DUMP;
    if (cmd == "vram") return USAGE_VRAM;
    if (cmd == "scan") return USAGE_SCAN;
    if (cmd == "extract") return USAGE_EXTRACT;
    if (cmd == "replace") return USAGE_REPLACE;
    return nullptr;
}

}  // namespace

const char* const USAGE_INFO =
    "vola info [--json] [--page N] FILE...\n"
    "    Show each FILE's format, size, depth, samples per pixel, palette\n"
    "    entries and the reader's description of the variant; for TIM files\n"
    "    also both frame-buffer positions, every CLUT row and the flags, for\n"
    "    TPX files the field, for ILBM files the planes, masking, compression\n"
    "    and display mode (CAMG), for TIFF files the number of pages. Files are\n"
    "    recognised by their content; FILE '-' is standard input.\n"
    "    --json              one JSON object per file, one per line; a file that\n"
    "                        cannot be read gets {\"file\", \"status\", \"message\"};\n"
    "                        default text\n"
    "    --page N            TIFF: the directory to show, 0 the first; default 0\n";

const char* const USAGE_CONVERT =
    "vola convert IN OUT [OPTIONS]\n"
    "vola convert IN... -o DIR --to FORMAT [OPTIONS]\n"
    "    Convert pictures. The target format is --to FORMAT, else OUT's\n"
    "    extension: .tim .bmp .rgb/.sgi .tif/.tiff .lbm/.iff .tpx .png (.jpg and\n"
    "    .jpeg are read only). A target appears only when complete (a new one\n"
    "    is written unnamed and linked in, an existing one is replaced by a\n"
    "    temporary file beside it renamed over it), so a failed conversion\n"
    "    leaves an existing file as it was. IN '-' reads standard input (the\n"
    "    format is found from the content); OUT '-' writes standard output, needs\n"
    "    --to, and is refused when standard output is a terminal.\n"
    "    --to FORMAT         tim, bmp, sgi (or rgb), tiff (or tif), lbm (or iff,\n"
    "                        ilbm), tpx, png; default OUT's extension\n"
    "    -o, --output-dir DIR\n"
    "                        convert every IN to DIR/NAME.EXT (DIR is made if\n"
    "                        missing); goes on past a failed file, prints a\n"
    "                        summary, exits 1 if any file failed; default off\n"
    "    -j, --jobs N        with -o: convert N files at a time, 1 to 256 (1: one\n"
    "                        after another); the targets and the messages, in\n"
    "                        input order, are the same for any N; default one\n"
    "                        for each processor\n"
    "    -v, --verbose       say on standard error what each file was read as and\n"
    "                        written as; default off\n"
    "    -q, --quiet         print no notes, warnings, progress or summary; errors\n"
    "                        are still printed; default off\n"
    "    --no-fsync          do not flush each target to the disk before it takes\n"
    "                        its name (faster; after a power loss a target may be\n"
    "                        empty); default flush\n"
    "    --page N            TIFF sources: the directory to convert, 0 the first;\n"
    "                        default 0\n"
    "  TIM targets:\n"
    "    --bpp 4|8|16|24     depth. The width must be a multiple of 4 at 4 bits\n"
    "                        and even at 8 bits (rows are 16-bit words). Default:\n"
    "                        a TIM source's own, a PNG made from a TIM the depth\n"
    "                        its TIM facts name; else the smallest that holds the\n"
    "                        colours in use (palette entries used, or distinct\n"
    "                        TIM words: up to 16 4, up to 256 8, else 16) and\n"
    "                        that the width allows\n"
    "    --pad               pad a width the depth cannot store on the right with\n"
    "                        transparent pixels; default refuse such a width\n"
    "    --stp none|black|colours|all|keep\n"
    "                        which colours get the semi-transparency bit; default\n"
    "                        keep (a TIM source's own bits, else none)\n"
    "    --black visible|nudge|transparent\n"
    "                        what opaque black becomes: 0x8000 (black with the\n"
    "                        STP bit, drawn), 0x0400 (the nearest drawn colour\n"
    "                        without it) or 0x0000 (not drawn); default visible\n"
    "    --pos X,Y           frame-buffer position of the pixels; default the\n"
    "                        source's for TIM sources, else 0,0\n"
    "    --clut-pos X,Y      frame-buffer position of the CLUT; default the\n"
    "                        source's for TIM sources with a CLUT, else 0,480.\n"
    "                        A block that ends past the 1024 x 512 frame buffer,\n"
    "                        or a CLUT x that is not a multiple of 16, is refused;\n"
    "                        pixels that cross a texture page (64 words x 256\n"
    "                        lines) are warned of. From a PNG that vola made from\n"
    "                        a TIM, both positions, the depth and every CLUT row\n"
    "                        come from its vola-tim text chunk unless given\n"
    "    --layout X,Y,W,H    place the pixel blocks and CLUTs of every target in\n"
    "                        this region of the frame buffer (words and lines):\n"
    "                        no overlaps, a block that fits in one texture page\n"
    "                        kept inside one, a CLUT that targets share placed\n"
    "                        once; not with --pos or --clut-pos; default off\n"
    "    --alpha-threshold N alpha below N (0-256) becomes 0x0000, not drawn;\n"
    "                        0: never; default 64\n"
    "    --semi-threshold N|none\n"
    "                        alpha from --alpha-threshold up to below N gets the\n"
    "                        STP bit (semi-transparent); none: no such band;\n"
    "                        default 192 (so a PNG's alpha 0/128/255 reads as\n"
    "                        transparent/STP/opaque, as vola writes TIM STP bits)\n"
    "    --transparent COLOUR\n"
    "                        pixels or entries of this colour (#rrggbb, rrggbb or\n"
    "                        r,g,b) become 0x0000, judged on the source's colours\n"
    "                        before any reduction, so that they share one CLUT\n"
    "                        entry; a key that matches nothing is noted; default\n"
    "                        none\n"
    "    --transparent-index N\n"
    "                        palette entry N (0-255) becomes 0x0000; default none\n"
    "    --palette FILE      map the pixels onto this palette (GIMP .gpl, JASC or\n"
    "                        RIFF .pal, Adobe .act, or any picture's colours; a\n"
    "                        TIM's CLUT keeps its STP bits);\n"
    "                        repeat for several CLUT rows; default the source's\n"
    "                        own palette, or one made from its colours\n"
    "    --add-palette FILE  the source's own (or made) palette is CLUT row 0 and\n"
    "                        each FILE another row after it; repeatable\n"
    "    --shared-palette    one palette made from every IN for all targets, so\n"
    "                        a batch shares one CLUT (--palette is shared anyway);\n"
    "                        default each file its own\n"
    "    --clut-row N        the CLUT row a TIM source is read through (for any\n"
    "                        target; a TIM target keeps every row anyway) and the\n"
    "                        row of the given palettes the pixels are mapped\n"
    "                        onto; default 0. Given palettes make a 4-bit target\n"
    "                        when every row fits 16 entries and the width allows\n"
    "                        it, else 8-bit; the words each rule made are noted\n"
    "  TIM, BMP and ILBM targets:\n"
    "    --dither none|ordered|floyd-steinberg\n"
    "                        dithering when colours are reduced to a palette or\n"
    "                        (16-bit TIM) to 15 bits; default none, since\n"
    "                        pixel-art sources must keep their exact colours:\n"
    "                        dithering is for photographs and gradients\n"
    "  BMP targets:\n"
    "    --bpp 1|4|8|24      depth; default for indexed sources the fewest bits\n"
    "                        that hold the palette (1, 4 or 8, not below the\n"
    "                        source's), else 24\n"
    "  SGI targets:\n"
    "    --bpc 1|2           bytes per channel; default 2 for 16-bit sources, else 1\n"
    "    --channels 1|3|4    default the source's: 1 for grey sources, 4 for\n"
    "                        sources with alpha, else 3 (colour becomes grey by\n"
    "                        Rec. 601 luma)\n"
    "  TIFF targets:\n"
    "    --bits 8|16         direct colour of 8 or 16 bits per sample; default the\n"
    "                        source's depth. Without --bits and --channels an\n"
    "                        indexed source gives a palette TIFF\n"
    "    --channels 1|3|4    as for SGI; implies direct colour\n"
    "  ILBM targets:\n"
    "    --planes 1-8        bit-planes; default the fewest that hold the palette\n"
    "  TPX targets:\n"
    "    --field frame|odd|even\n"
    "                        whole frame or one field; default the source's field\n"
    "                        for TPX sources, else frame\n"
    "    --channels 1|3|4    as for SGI\n"
    "  PNG targets:\n"
    "    --bits 8|16         bits per sample; default the source's depth\n"
    "  Indexed targets (TIM 4/8, BMP, ILBM, palette TIFF) keep an indexed\n"
    "  source's palette. From direct colour a palette is built exactly when the\n"
    "  picture has few enough colours (counted at the target's precision: 5 bits\n"
    "  per channel for TIM); otherwise the colours are reduced by median cut\n"
    "  refined by k-means (dithered onto with --dither), which is said on\n"
    "  standard error, as is what each TIM rule changed.\n";

const char* const USAGE_TIM_POS =
    "vola tim-pos FILE [--pos X,Y] [--clut-pos X,Y] [--any-place] [-q]\n"
    "    Rewrite the frame-buffer positions stored in a TIM file, keeping every\n"
    "    other byte. A position not given keeps its current value; at least one\n"
    "    is needed. X and Y are 0 to 65535. FILE cannot be standard input.\n"
    "    Blocks that would end past the 1024 x 512 frame buffer, or a CLUT x\n"
    "    that is not a multiple of 16, are refused and the file is left as it\n"
    "    was; pixels that cross a texture page are warned of.\n"
    "    --any-place         write such positions anyway (warned of), for files\n"
    "                        placed later; default refuse\n"
    "    -q, --quiet         no warnings; errors are still shown\n";

const char* const USAGE_DUMP =
    "vola dump FILE\n"
    "    Print the header, the colour table and the pixel indices of an ILBM file;\n"
    "    of a TIM file the header fields (flags, both blocks' lengths, places and\n"
    "    sizes), every CLUT row's words in hex and the STP map of its pixels.\n";

const char* const USAGE_VRAM =
    "vola vram FILE... [--json] [--png OUT.png] [--scale N]\n"
    "    Show where each TIM file's pixels and CLUT sit in the 1024 x 512 frame\n"
    "    buffer, with the texture-page and CLUT words a program passes to the\n"
    "    hardware (tpage = x/64 | (y/256)<<4 | mode<<7, mode 0 4-bit, 1 8-bit,\n"
    "    2 16-bit; clut = x/16 | y<<6); report blocks that leave the frame\n"
    "    buffer, overlap (between files, or a file's CLUT on its pixels), or a\n"
    "    CLUT whose x is not a multiple of 16 (exit 1), and pixels that cross\n"
    "    texture pages (a warning). Files whose CLUTs are the same words at the\n"
    "    same place share one CLUT; that is not an overlap.\n"
    "    --json              one JSON object instead of lines: files (depth, pixels\n"
    "                        and clut rectangles, tpage, page, u and v within the\n"
    "                        page in texels, clut_word), overlaps, shared_cluts\n"
    "                        and problems; default lines\n"
    "    --png OUT.png       draw the frame buffer with every file in place into a\n"
    "                        PNG file; default no drawing\n"
    "    --scale N           pixels per word and per line in the drawing, 1 to 8;\n"
    "                        default 2\n";

const char* const USAGE_SCAN =
    "vola scan FILE... [--json] [--plain]\n"
    "    List the TIM pictures inside each FILE, whatever it is (an archive, an\n"
    "    executable, a memory dump, a disc image): offset, depth, size, both\n"
    "    frame-buffer positions, CLUT rows and length. A raw CD image (2352-byte\n"
    "    sectors, Mode 1 or Mode 2) is read through its sectors' user data, so a\n"
    "    TIM across sectors is found; each hit then names its sector and the\n"
    "    offset in that sector's user data, and where the image holds an ISO\n"
    "    9660 file system, the file and the offset in it. 2048-byte ISO images\n"
    "    are recognised too. Offsets are those of the image as given.\n"
    "    --json              one JSON object per FILE, with a list of hits\n"
    "    --plain             read every FILE as plain bytes, never as a disc image\n";

const char* const USAGE_EXTRACT =
    "vola extract FILE -o DIR [--to png|tim] [--plain] [--as-stored]\n"
    "    Write every TIM that vola scan finds in FILE into DIR (made if missing),\n"
    "    named after the ISO 9660 file it lies in and the offset in that file\n"
    "    (TEX_A.TIM+0.png), else after FILE and the image offset (game.bin+4096.png);\n"
    "    print each name. Block lengths that are off are set right in a TIM.\n"
    "    --to png|tim        the target format; default png\n"
    "    --as-stored         with --to tim: the bytes exactly as FILE holds them\n"
    "    --plain             read FILE as plain bytes, never as a disc image\n";

const char* const USAGE_REPLACE =
    "vola replace FILE --at OFFSET NEW [-o OUT | --in-place] [OPTIONS]\n"
    "    Put the picture NEW in place of the TIM that starts at OFFSET (as vola\n"
    "    scan prints it; decimal or 0x hex). NEW is a TIM of the same depth, size,\n"
    "    positions and CLUT, or any picture of the same size, made a TIM of that\n"
    "    layout by the TIM authoring rules (below). In a raw CD image every\n"
    "    sector touched gets its EDC and ECC recomputed (Form 2 sectors their\n"
    "    EDC). A picture that does not fit is refused with what differs. Prints\n"
    "    the name of the file written.\n"
    "    -o, --output OUT    write the changed copy to OUT (renamed into place\n"
    "                        when complete); default FILE's name with -new before\n"
    "                        its extension, which must not exist yet\n"
    "    --in-place          change only the bytes and sectors of FILE that must\n"
    "                        change, after every check has passed\n"
    "    --new-clut          4- and 8-bit: make a new CLUT row from NEW instead of\n"
    "                        mapping its colours onto the one in the file\n"
    "    --clut-row N        the CLUT row NEW is mapped onto, or replaced; default 0\n"
    "    --plain             read FILE as plain bytes, never as a disc image\n"
    "    The TIM rules, for a NEW that is not a TIM (as for vola convert):\n"
    "    --stp keep|none|black|colours|all\n"
    "                        which colours get the semi-transparency bit; default\n"
    "                        keep (a TIM source's own bits, else the alpha band)\n"
    "    --black visible|nudge|transparent\n"
    "                        what opaque black becomes: 0x8000, 0x0400 or 0x0000;\n"
    "                        default visible\n"
    "    --alpha-threshold N alpha below N (0-256) becomes 0x0000; 0: never;\n"
    "                        default 64\n"
    "    --semi-threshold N|none\n"
    "                        alpha from --alpha-threshold up to below N gets the\n"
    "                        STP bit; none: no such band; default 192\n"
    "    --transparent COLOUR\n"
    "                        this colour (#rrggbb, rrggbb or r,g,b) becomes\n"
    "                        0x0000; default none\n"
    "    --transparent-index N\n"
    "                        palette entry N (0-255) becomes 0x0000; default none\n"
    "    --dither none|ordered|floyd-steinberg\n"
    "                        dithering when colours are reduced; default none\n";

void print_usage(FILE* out) {
    std::fputs(USAGE_HEAD, out);
    for (const char* part : {USAGE_INFO, USAGE_CONVERT, USAGE_TIM_POS, USAGE_DUMP, USAGE_VRAM,
                             USAGE_SCAN, USAGE_EXTRACT, USAGE_REPLACE}) {
        std::fputs(part, out);
        std::fputc('\n', out);
    }
    std::fputs(USAGE_TAIL, out);
}

int cmd_help(int argc, char** argv, int first) {
    CommandLine cl;
    if (int rc = parse_command_line(argc, argv, first, {{"-h", "--help", false}}, cl)) return rc;
    if (cl.arguments.size() > 1) return usage_error("help: give at most one COMMAND");
    if (cl.arguments.empty()) {
        print_usage(stdout);
        return 0;
    }
    const char* u = command_usage(cl.arguments[0]);
    if (!u) return usage_error("help: no command '" + cl.arguments[0] + "'");
    std::fputs(u, stdout);
    return 0;
}

}  // namespace vola::tool
