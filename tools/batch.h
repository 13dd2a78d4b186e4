// vola convert's batch runs: many inputs into one directory, on several
// threads, with what the user sees the same for any number of them.
#ifndef VOLA_TOOLS_BATCH_H
#define VOLA_TOOLS_BATCH_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vola::tool {

// One input and the target it is converted to.
struct BatchFile {
    std::string in;
    std::string out;
    // Set by run_batch: the target was not in its directory when the batch
    // began (so it need not be looked up before it is made).
    bool target_absent = false;
};

// Converts one file, reporting through file_error; true on success. Called
// on several threads at once.
using ConvertFile = std::function<bool(const BatchFile&)>;

// The jobs a batch of files runs by default: one for each online processor,
// no more than there are files, at least one.
int default_jobs(size_t files);

// Converts every file with convert on up to jobs threads (1: in order on this
// thread), going on past failures. A later input whose target another input
// already has is refused, as it would be in order. Each file's messages are
// held until every earlier file is done and are then printed in input order;
// on a terminal a progress line names the file being waited for. Ends with
// the summary line "vola: converted K of N files to DIR[; F failed]".
// Returns 0, or EXIT_FAILED when any file failed.
int run_batch(std::vector<BatchFile> files, const std::string& dir, int jobs,
              const ConvertFile& convert);

}  // namespace vola::tool

#endif
