// The tool's own readers and writers on the design's calls. The tool uses
// them only for a format whose picture-layer reader or writer is not built
// yet, and drops them once every format goes through the layer.
#ifndef VOLA_TOOLS_LEGACY_H
#define VOLA_TOOLS_LEGACY_H

#include <string>

#include "../tool.h"
#include "save.h"

namespace vola::tool::legacy {

// Fills r with path's facts from the design's information calls.
bool report(const std::string& path, Report& r, std::string& err);
// The short name of path's format ("ILBM"), or "" with the reason in err.
std::string identify(const std::string& path, std::string& err);
// Converts one file; messages go to standard error. True on success.
bool convert(const std::string& in, const std::string& out, const TargetOptions& opt);
// True when the layer refused only because its reader or writer for the
// format is not built yet, so the tool's own is to be used.
bool layer_lacks(int status, const char* message);
// Shows the design's progress lines on standard error, or discards them.
void set_verbose(bool verbose);

}  // namespace vola::tool::legacy

#endif
