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

    // Makes a file to write the target's bytes into: an unnamed file in the
    // target's directory (O_TMPFILE), which commit links in under the
    // target's name or, for an existing target, under a temporary name that
    // it renames over the target; where the file system has no unnamed
    // files, a unique temporary file beside the target. Fails when the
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
    bool link_unnamed(const std::string& path);
    bool link_temporary(std::string& name, std::string& err);
    void sync_directory() const;
    unsigned new_mode() const;
    void discard();

    std::string target_;
    std::string temp_;  // the temporary file's name, when it has one
    unsigned mode_ = 0;
    int fd_ = -1;       // the temporary file, open until written; the unnamed one until linked
    bool unnamed_ = false;
    int slot_ = -1;     // the interrupt handler's record of temp_, or -1
    bool exists_ = false;  // the target existed when it was looked up
    unsigned old_uid_ = 0, old_gid_ = 0;  // and was owned by these
};

// Whether targets are flushed to the disk before they take their names (the
// default); a batch that can be run again after a power loss may turn it off.
void set_durable(bool durable);

// Removes every temporary file still in flight, on any thread, if the
// process is interrupted.
void install_interrupt_cleanup();

}  // namespace vola::tool

#endif
