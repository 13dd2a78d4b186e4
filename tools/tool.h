// What the vola tool's commands share: exit statuses, messages, option
// parsing, standard input and output as files named "-", and the usage texts.
#ifndef VOLA_TOOLS_TOOL_H
#define VOLA_TOOLS_TOOL_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vola::tool {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// ---- Messages (standard error) ----

// Reports a usage error ("vola: MESSAGE" and a hint); returns EXIT_USAGE.
int usage_error(const std::string& message);
// "vola: FILE: MESSAGE", one line for each line of message. A progress line
// on the terminal is taken away first.
void file_error(const std::string& file, const std::string& message);
// How a file is named in messages: "standard input" or "standard output" for "-".
std::string display_name(const std::string& file, bool as_target);
// A hook that takes a progress line away before a message is printed.
void set_progress_clear(void (*clear)());
// Makes file_error on the calling thread append its lines to into instead of
// printing them, until called with null: a batch job keeps each file's
// messages so, to print them in input order.
void capture_file_errors(std::string* into);

// -q/--quiet: notes, warnings, progress and a batch's summary are not
// printed; errors are.
void set_quiet(bool quiet);
bool quiet();
// A note or warning about a file: file_error's form, unless quiet.
void file_note(const std::string& file, const std::string& message);

// ---- Option parsing ----

struct KnownOption {
    const char* short_name;  // "-o", or nullptr
    const char* long_name;   // "--output-dir"
    bool takes_value;
};

// One command's arguments: options (by their long name, in the order given)
// and the other arguments. "--" ends the options; "-" is an argument.
struct CommandLine {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> arguments;
    bool has(const char* long_name) const;
};

// Parses argv[first..argc) against known. Every option is checked before any
// value is looked at, so an unknown option is reported as such wherever it
// stands. Returns 0, or EXIT_USAGE with the error printed.
int parse_command_line(int argc, char** argv, int first, const std::vector<KnownOption>& known,
                       CommandLine& out);

// Parses a whole decimal number in [lo, hi].
bool parse_int(const std::string& s, long lo, long hi, int& out);
// Parses "X,Y", each 0 to 65535 (TIM positions are 16-bit words).
bool parse_position(const std::string& s, int& x, int& y);

// ---- Files ----

// Owns a descriptor: closes it when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    int get() const { return fd_; }

private:
    int fd_;
};

// ---- Standard input and output ----

// True for the file name that stands for standard input or output.
inline bool is_stdio(const std::string& file) { return file == "-"; }
// Reads fd to its end into out, refusing more than limit bytes; false with
// the reason in err.
bool read_through(int fd, std::vector<uint8_t>& out, uint64_t limit, std::string& err);
// Reads all of standard input; false with the reason in err.
bool read_stdin(std::vector<uint8_t>& out, uint64_t limit, std::string& err);
// Writes all of data to fd; false with the reason in err.
bool write_all(int fd, const void* data, size_t size, std::string& err);
// Writes all of data to standard output; false with the reason in err.
bool write_stdout(const void* data, size_t size, std::string& err);
// True when standard output (fd 1) or input (fd 0) is a terminal.
bool stdout_is_terminal();
bool stdin_is_terminal();

// ---- vola info's facts ----

// The text as a JSON string literal.
std::string json_string(const std::string& s);

// One file's facts: JSON members in order, and the lines of the text block.
struct Report {
    std::vector<std::pair<std::string, std::string>> json;
    std::vector<std::pair<std::string, std::string>> text;
    void number(const char* key, long long v) { json.emplace_back(key, std::to_string(v)); }
    void string(const char* key, const std::string& v) { json.emplace_back(key, json_string(v)); }
    void raw(const char* key, const std::string& v) { json.emplace_back(key, v); }
    void line(const char* label, const std::string& v) { text.emplace_back(label, v); }
};

// "1 entry", "2 entries".
std::string plural(long long n, const char* one, const char* many);
// The palette line of a text block: "12 entries" or "none".
std::string palette_text(long long entries);

// ---- Usage texts (help.cpp) ----

extern const char* const USAGE_INFO;
extern const char* const USAGE_CONVERT;
extern const char* const USAGE_TIM_POS;
extern const char* const USAGE_DUMP;
extern const char* const USAGE_VRAM;
extern const char* const USAGE_SCAN;
extern const char* const USAGE_EXTRACT;
extern const char* const USAGE_REPLACE;
// vola help [COMMAND]
int cmd_help(int argc, char** argv, int first);
// The whole usage text.
void print_usage(FILE* out);

// ---- Commands ----

int cmd_info(int argc, char** argv, int first);
int cmd_convert(int argc, char** argv, int first);
int cmd_tim_pos(int argc, char** argv, int first);
int cmd_dump(int argc, char** argv, int first);
int cmd_vram(int argc, char** argv, int first);
int cmd_scan(int argc, char** argv, int first);
int cmd_extract(int argc, char** argv, int first);
int cmd_replace(int argc, char** argv, int first);

}  // namespace vola::tool

#endif
