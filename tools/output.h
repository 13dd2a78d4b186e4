// Writing a target file safely: into a temporary file beside it that takes
// its place only when everything has been written.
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

    // Creates a unique temporary file in target's directory. Fails when the
    // target is a directory, an existing target is not writable, or the
    // directory does not take new files.
    bool open(const std::string& target, std::string& err);
    // Where the writer is to write.
    const std::string& temp_path() const { return temp_; }
    // Writes all of data to the temporary file (through the descriptor open
    // made, which it closes).
    bool write(const void* data, size_t size, std::string& err);
    // Gives the temporary file the target's permissions (an existing target's,
    // else those of a new file) and renames it onto the target.
    bool commit(std::string& err);

private:
    void discard();

    std::string target_;
    std::string temp_;
    unsigned mode_ = 0;
    int fd_ = -1;    // the temporary file, open until written
    int slot_ = -1;  // the interrupt handler's record of temp_, or -1
};

// Removes every temporary file still in flight, on any thread, if the
// process is interrupted.
void install_interrupt_cleanup();

}  // namespace vola::tool

#endif
