// The picture layer's records are part of the interface: their sizes and the
// offsets of their fields are pinned here for 64-bit hosts, so a change that
// would break callers built against an older header fails to compile.
#include <cstddef>

#include "vola_picture.h"
#include "vola_scan.h"

#if __SIZEOF_POINTER__ == 8
static_assert(sizeof(vola_message) == 1024);
static_assert(sizeof(vola_load_options) == 32);
static_assert(sizeof(vola_save_options) == 128);
static_assert(sizeof(vola_picture) == 272);
static_assert(offsetof(vola_load_options, max_pixels) == 8);
static_assert(offsetof(vola_load_options, clut_row) == 28);
static_assert(offsetof(vola_save_options, format) == 8);
static_assert(offsetof(vola_save_options, compression) == 48);
static_assert(offsetof(vola_picture, rgba) == 32);
static_assert(offsetof(vola_picture, rgba16) == 40);
static_assert(offsetof(vola_picture, indices) == 48);
static_assert(offsetof(vola_picture, palette) == 56);
static_assert(offsetof(vola_picture, palette_size) == 64);
static_assert(offsetof(vola_picture, stp) == 72);
static_assert(offsetof(vola_picture, tim_flags) == 88);
static_assert(offsetof(vola_picture, tim_words) == 128);
static_assert(offsetof(vola_picture, tpx_field) == 144);
static_assert(offsetof(vola_picture, ilbm_camg) == 164);
static_assert(offsetof(vola_picture, page_count) == 168);
static_assert(offsetof(vola_picture, detail) == 172);
static_assert(offsetof(vola_picture, tim_clut_row) == 268);
static_assert(offsetof(vola_save_options, palettes) == 80);
static_assert(offsetof(vola_save_options, clut_row) == 96);
static_assert(offsetof(vola_save_options, max_pixels) == 104);
static_assert(offsetof(vola_save_options, max_bytes) == 112);
static_assert(offsetof(vola_save_options, palette_stp) == 120);
static_assert(sizeof(vola_scan_options) == 24);
static_assert(offsetof(vola_scan_options, max_hits) == 8);
static_assert(offsetof(vola_scan_options, threads) == 16);
static_assert(sizeof(vola_scan_hit) == 368);
static_assert(offsetof(vola_scan_hit, offset) == 8);
static_assert(offsetof(vola_scan_hit, sector) == 32);
static_assert(offsetof(vola_scan_hit, sector_offset) == 40);
static_assert(offsetof(vola_scan_hit, file_offset) == 56);
static_assert(offsetof(vola_scan_hit, tim_flags) == 64);
static_assert(offsetof(vola_scan_hit, tim_clut_height) == 108);
static_assert(offsetof(vola_scan_hit, path) == 112);
static_assert(sizeof(vola_scan_result) == 64);
static_assert(offsetof(vola_scan_result, hit_count) == 40);
static_assert(offsetof(vola_scan_result, hits) == 56);
static_assert(sizeof(vola_replace_options) == 24);
static_assert(offsetof(vola_replace_options, save) == 16);
#endif
