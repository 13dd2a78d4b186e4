// The one check of an SGI header and its offset tables, for vola_read_rgb and
// the picture layer.
#include "sgi_format.h"

namespace vola::sgi {

HeaderFault check_header(const SgiHeader& h, Reading reading, uint64_t file_size, Geometry* g) {
    const bool strict = reading == Reading::by_dimension;
    if (strict && h.storage != STORAGE_VERBATIM && h.storage != STORAGE_RLE) return HeaderFault::storage;
    if (h.bpc != 1 && h.bpc != 2) return HeaderFault::sample_width;
    if (strict && (h.dimension < 1 || h.dimension > 3)) return HeaderFault::dimension;
    if (strict && h.colormap != 0) return HeaderFault::colour_map;
    g->xsize = h.xsize;
    g->ysize = strict && h.dimension == 1 ? 1 : h.ysize;
    g->zsize = strict && h.dimension < 3 ? 1 : h.zsize;
    g->bpc = h.bpc;
    g->rle = h.storage == STORAGE_RLE;
    if (g->zsize > 4) return HeaderFault::too_many_channels;
    if (g->zsize == 0) return HeaderFault::no_channels;
    // The sizes are 16-bit fields, so none of these products overflows 64 bits.
    const uint64_t rows = uint64_t(g->ysize) * g->zsize;
    if (g->rle) {
        g->need = HEADER_SIZE + 2 * 4 * rows;
        if (g->need > file_size) return HeaderFault::tables_cut;
    } else {
        g->need = HEADER_SIZE + rows * g->xsize * g->bpc;
        if (g->need > file_size) return HeaderFault::planes_cut;
    }
    return HeaderFault::none;
}

TableFault check_row_tables(const uint8_t* starts, const uint8_t* lengths, const Geometry& g,
                            uint64_t file_size, RowTables* t) {
    const size_t entries = g.ysize * g.zsize;  // at most 65535 x 4
    uint32_t longest = 0;
    uint64_t total = 0;
    for (size_t i = 0; i < entries; ++i) {
        const uint64_t start = load_u32be(starts + 4 * i);
        const uint32_t length = load_u32be(lengths + 4 * i);
        if (start + length > file_size) {
            t->bad_start = start;
            t->bad_end = start + length;
            return TableFault::row_past_end;
        }
        longest = std::max(longest, length);
        total += length;
    }
    t->longest = longest;
    uint64_t budget;
    if (!__builtin_add_overflow(file_size, uint64_t(entries) * ((2 * g.xsize + 1) * g.bpc), &budget) &&
        total > budget)
        return TableFault::rows_overlap;
    return TableFault::none;
}

}  // namespace vola::sgi
