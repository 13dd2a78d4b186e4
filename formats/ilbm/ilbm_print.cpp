// Printed dumps of a loaded picture on standard output, for inspection.
#include "ilbm_format.h"

#include "../../core/common.h"

#include <algorithm>
#include <vector>

extern "C" {

VOLA_API void PrintLBMHeader(LBMImage image) {
    const LBMImage& m = image;
    std::printf("    ID: %c%c%c%c\n", m.id[0], m.id[1], m.id[2], m.id[3]);
    std::printf("    FileLength: %d\n", int(m.fileLength));
    std::printf("    FileType: %c%c%c%c\n", m.fileType[0], m.fileType[1], m.fileType[2],
                m.fileType[3]);
    std::printf("    BMHD ID: %c%c%c%c\n", m.bmhdId[0], m.bmhdId[1], m.bmhdId[2], m.bmhdId[3]);
    std::printf("    Chunk data size: %d\n", int(m.chunkSize));
    std::printf("    width: %d\n", int(m.width));
    std::printf("    height: %d\n", int(m.height));
    std::printf("    xoffset: %d\n", int(m.xoffset));
    std::printf("    yoffset: %d\n", int(m.yoffset));
    std::printf("    numberofplanes: %d\n", int(m.numberofplanes));
    std::printf("    mask: %d\n", int(m.mask));
    std::printf("    encoding: %d\n", int(m.encoding));
    std::printf("    padding: %d\n", int(m.padding));
    std::printf("    transparent: %d\n", int(m.transparent));
    std::printf("    xaspectratio: %d\n", int(m.xaspectratio));
    std::printf("    yaspectratio: %d\n", int(m.yaspectratio));
    std::printf("    pagewidth: %d\n", int(m.pagewidth));
    std::printf("    pageheight: %d\n", int(m.pageheight));
}

VOLA_API void PrintLBMClut(LBMImage image) {
    std::printf("\n    %c%c%c%c\n", image.clutId[0], image.clutId[1], image.clutId[2],
                image.clutId[3]);
    const int entries = image.clutLength / 3;
    std::printf("    Color Lookup Table Length = %d\n", entries);
    if (!image.clut) return;
    for (int i = 0; i < entries; ++i) {
        const unsigned char* c = image.clut + 3 * size_t(i);
        std::printf("    index[%d]\t red: %d, green: %d, blue: %d\n", i, int(c[0]), int(c[1]),
                    int(c[2]));
    }
}

VOLA_API void PrintLBMPixelData(LBMImage image) {
    vola::guard_void([&] {
        std::printf("\n    %c%c%c%c\n", image.bodyId[0], image.bodyId[1], image.bodyId[2],
                    image.bodyId[3]);
        const unsigned long long width = image.width;
        const unsigned long long all = width * image.height;
        // One byte per pixel is stored whatever the depth, yet only the share of
        // the bytes that packed pixels of this depth would fill is shown. A depth
        // of 0 or above 8 has no such share: every pixel is shown.
        const unsigned planes = image.numberofplanes;
        const unsigned long long n = planes >= 1 && planes <= 8 ? all / (8 / planes) : all;
        std::printf("    Number of Pixels : %llu\n", n);
        if (!image.pixels || n == 0) return;
        // Each value is exactly three characters ("%3d" of a byte), so a line
        // is formatted in memory and written in one piece.
        std::vector<char> line(3 * size_t(width));
        for (unsigned long long i = 0; i < n;) {
            std::printf("\nline #%llu\n", i / width);
            const size_t count = size_t(std::min(width, n - i));
            char* out = line.data();
            for (size_t x = 0; x < count; ++x) {
                const unsigned v = image.pixels[i + x];
                out[0] = v >= 100 ? char('0' + v / 100) : ' ';
                out[1] = v >= 10 ? char('0' + v / 10 % 10) : ' ';
                out[2] = char('0' + v % 10);
                out += 3;
            }
            std::fwrite(line.data(), 1, 3 * count, stdout);
            i += count;
        }
    });
}

}  // extern "C"
