// The records of the public header are passed across the C interface (LBMImage
// even by value), so their sizes and field offsets are fixed here.
#include "vola.h"

#include <cstddef>

// The sizes and offsets below are written as plain byte counts, so they hold only with this width
// of int.
static_assert(sizeof(int) == 4, "the records are built of 32-bit ints");

// The last field starts at 24 and the size is 28, so four bytes remain for it and nothing follows.
// A field added at the end changes the size and stops the build.
static_assert(sizeof(ImageInfo) == 28);
static_assert(offsetof(ImageInfo, format) == 0);
static_assert(offsetof(ImageInfo, width) == 4);
static_assert(offsetof(ImageInfo, height) == 8);
static_assert(offsetof(ImageInfo, samples_per_pixel) == 12);
static_assert(offsetof(ImageInfo, bytes_per_sample) == 16);
static_assert(offsetof(ImageInfo, bits_per_pixel) == 20);
static_assert(offsetof(ImageInfo, palette_entries) == 24);

// The offsets are checked as well as the size because swapping two fields of equal width would
// leave sizeof at 44.
static_assert(sizeof(TimInfo) == 44);
static_assert(offsetof(TimInfo, width) == 0);
static_assert(offsetof(TimInfo, height) == 4);
static_assert(offsetof(TimInfo, bitsPerPixel) == 8);
static_assert(offsetof(TimInfo, clutEntries) == 12);
static_assert(offsetof(TimInfo, x) == 16);
static_assert(offsetof(TimInfo, y) == 20);
static_assert(offsetof(TimInfo, clutWidth) == 24);
static_assert(offsetof(TimInfo, clutHeight) == 28);
static_assert(offsetof(TimInfo, clutX) == 32);
static_assert(offsetof(TimInfo, clutY) == 36);
static_assert(offsetof(TimInfo, flags) == 40);

// Unlike the records above, this one mixes field widths, so a changed type can shift later fields
// or open padding between them.
static_assert(offsetof(LBMImage, id) == 0);
static_assert(offsetof(LBMImage, fileLength) == 4);
static_assert(offsetof(LBMImage, fileType) == 8);
static_assert(offsetof(LBMImage, bmhdId) == 12);
static_assert(offsetof(LBMImage, chunkSize) == 16);
static_assert(offsetof(LBMImage, width) == 20);
static_assert(offsetof(LBMImage, height) == 22);
static_assert(offsetof(LBMImage, xoffset) == 24);
static_assert(offsetof(LBMImage, yoffset) == 26);
// Four single-byte fields fill 28 to 31, which puts transparent on an even offset without a gap.
static_assert(offsetof(LBMImage, numberofplanes) == 28);
static_assert(offsetof(LBMImage, mask) == 29);
static_assert(offsetof(LBMImage, encoding) == 30);
static_assert(offsetof(LBMImage, padding) == 31);
static_assert(offsetof(LBMImage, transparent) == 32);
static_assert(offsetof(LBMImage, xaspectratio) == 34);
static_assert(offsetof(LBMImage, yaspectratio) == 35);
static_assert(offsetof(LBMImage, pagewidth) == 36);
static_assert(offsetof(LBMImage, pageheight) == 38);
static_assert(offsetof(LBMImage, clutId) == 40);
// Ends at 48, a multiple of eight, so clut starts there with either pointer width.
static_assert(offsetof(LBMImage, clutLength) == 44);
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// With 64-bit pointers clut spans 48 to 55 and pixels 64 to 71, giving 72 bytes.
static_assert(offsetof(LBMImage, clut) == 48);
static_assert(offsetof(LBMImage, bodyId) == 56);
static_assert(offsetof(LBMImage, bodyLength) == 60);
static_assert(offsetof(LBMImage, pixels) == 64);
static_assert(sizeof(LBMImage) == 72);
#else
// With narrower pointers clut takes four bytes, so the fields after it move down by four, and the
// total drops by eight to 64.
static_assert(offsetof(LBMImage, clut) == 48);
static_assert(offsetof(LBMImage, bodyId) == 52);
static_assert(offsetof(LBMImage, bodyLength) == 56);
static_assert(offsetof(LBMImage, pixels) == 60);
static_assert(sizeof(LBMImage) == 64);
#endif
