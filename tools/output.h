// Writing a target file safely: into a temporary file beside it that takes
// its place only when everything has been written.
#ifndef VOLA_TOOLS_OUTPUT_H
#define VOLA_TOOLS_OUTPUT_H

#include <cstddef>
#include <string>

namespace vola::tool {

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
    // Writes all of data to the temporary file.
    bool write(const void* data, size_t size, std::string& err);
    // Gives the temporary file the target's permissions (an existing target's,
    // else those of a new file) and renames it onto the target.
    bool commit(std::string& err);

private:
    void discard();

    std::string target_;
    std::string temp_;
    unsigned mode_ = 0;
};

// Removes the pending temporary file if the process is interrupted.
void install_interrupt_cleanup();

}  // namespace vola::tool

#endif
