// Names and file extensions of the formats the tool handles.
#include <algorithm>
#include <cctype>

#include "picture.h"

namespace vola::tool::legacy {

namespace {

// The text in lower case (ASCII).
std::string lower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, so characters pass through
    // unsigned char first.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

}  // namespace

const char* format_name(Format f) {
    switch (f) {
        case Format::Tim: return "TIM";
        case Format::Bmp: return "BMP";
        case Format::Sgi: return "SGI";
        case Format::Tiff: return "TIFF";
        case Format::Lbm: return "ILBM";
        case Format::Tpx: return "TPX";
        case Format::Ffd8: return "FFD8";
        // Unknown leaves the switch and shares the final return with values outside the
        // enumeration.
        case Format::Unknown: break;
    }
    return "unknown";
}

Format format_from_name(const std::string& name) {
    // Names match in any letter case. "ffd8" is not accepted, although format_name can return it
    // in capitals.
    const std::string n = lower(name);
    if (n == "tim") return Format::Tim;
    if (n == "bmp") return Format::Bmp;
    if (n == "sgi" || n == "rgb") return Format::Sgi;
    if (n == "tiff" || n == "tif") return Format::Tiff;
    if (n == "lbm" || n == "iff" || n == "ilbm") return Format::Lbm;
    if (n == "tpx") return Format::Tpx;
    return Format::Unknown;
}

Format format_from_extension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: in "a.b/pic" the dot is at 1 and the
    // slash at 3, so the file has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Format::Unknown;
    // A path ending in a dot gives an empty extension, which matches nothing below.
    const std::string ext = lower(path.substr(dot + 1));
    if (ext == "tim") return Format::Tim;
    if (ext == "bmp") return Format::Bmp;
    // "rgba" and "bw" are accepted as extensions but not by format_from_name.
    if (ext == "rgb" || ext == "sgi" || ext == "rgba" || ext == "bw") return Format::Sgi;
    if (ext == "tif" || ext == "tiff") return Format::Tiff;
    if (ext == "lbm" || ext == "iff" || ext == "ilbm") return Format::Lbm;
    if (ext == "tpx") return Format::Tpx;
    return Format::Unknown;
}

const char* format_extension(Format f) {
    switch (f) {
        case Format::Tim: return ".tim";
        case Format::Bmp: return ".bmp";
        case Format::Sgi: return ".rgb";
        case Format::Tiff: return ".tif";
        case Format::Lbm: return ".lbm";
        case Format::Tpx: return ".tpx";
        // Unknown and Ffd8 get an empty string, not null, so the result can be used as text
        // without a check.
        default: break;
    }
    return "";
}

}  // namespace vola::tool::legacy
