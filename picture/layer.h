// The picture layer's private workings beyond the codec interface
// (core/codec.h): running one exported call, messages and format detection.
#ifndef VOLA_PICTURE_LAYER_H
#define VOLA_PICTURE_LAYER_H

#include "../core/codec.h"

#include <string>

namespace vola::picture {

using namespace vola::codec;

// Copies text into the caller's message record (when there is one), cut to fit.
void set_message(vola_message* msg, const std::string& text);

// Runs one exported call: the body's status, exceptions turned into
// statuses, and the message (or, after success, the notes) copied out.
template <class F>
int run(Context& ctx, vola_message* msg, F&& body) noexcept {
    int status;
    try {
        status = body();
    } catch (const std::bad_alloc&) {
        status = ctx.fail(VOLA_STATUS_NO_MEMORY, "out of memory");
    } catch (...) {
        status = ctx.fail(VOLA_STATUS_CORRUPT, "internal failure while decoding");
    }
    try {
        set_message(msg, status == VOLA_STATUS_OK ? ctx.notes() : ctx.message());
    } catch (...) {
        set_message(msg, "");
    }
    return status;
}

// A caller's load options, read no further than their struct_size, with the
// defaults where they leave a field at 0 (or are NULL).
vola_load_options effective_load_options(const vola_load_options* given);

// The format whose magic starts `in`, or VOLA_FILE_UNKNOWN.
int sniff_format(Bytes in);

}  // namespace vola::picture

#endif
