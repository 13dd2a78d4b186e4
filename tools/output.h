// Writing a target file safely: a new target as an unnamed file linked in
// once complete, an existing one through a temporary file beside it that
// takes its place only when everything has been written.
#ifndef VOLA_TOOLS_OUTPUT_H
#define VOLA_TOOLS_OUTPUT_H

#include <cstddef>
#include <string>

namespace vola::tool {

// How many targets may be in flight at once: each holds a slot that the
// interrupt handler looks at. A batch runs at most this many jobs.
constexpr int MAX_TARGETS_IN_FLIGHT = 256;

class SafeOutput {
public:
    SafeOutput() = default;
    ~SafeOutput();
    SafeOutput(const SafeOutput&) = delete;
    SafeOutput& operator=(const SafeOutput&) = delete;

    // Makes a file to write the target's bytes into: for a new target an
    // unnamed file in its directory (O_TMPFILE), which commit links in under
    // the target's name, else (or where the file system has no unnamed
    // files) a unique temporary file beside the target. Fails when the
    // target is a directory, an existing target is not writable, or the
    // directory does not take new files. With absent, the caller knows that
    // the target did not exist a moment ago, and it is not looked up first.
    bool open(const std::string& target, std::string& err, bool absent = false);
    // Writes all of data to the file open made (once).
    bool write(const void* data, size_t size, std::string& err);
    // Gives the file the target's permissions (an existing target's, else
    // those of a new file) and puts it in the target's place: links the
    // unnamed file in, or renames the temporary file onto the target. When
    // the target turns out to exist after all, it is replaced as an existing
    // target is.
    bool commit(std::string& err);

private:
    bool examine(const std::string& target, std::string& err, bool& exists);
    bool open_named(std::string& err);
    bool commit_named(std::string& err);
    bool link_unnamed();
    void discard();

    std::string target_;
    std::string temp_;  // the temporary file's name, when it has one
    unsigned mode_ = 0;
    int fd_ = -1;       // the temporary file, open until written; the unnamed one until linked
    bool unnamed_ = false;
    int slot_ = -1;     // the interrupt handler's record of temp_, or -1
};

// Removes every temporary file still in flight, on any thread, if the
// process is interrupted.
void install_interrupt_cleanup();

}  // namespace vola::tool

#endif
