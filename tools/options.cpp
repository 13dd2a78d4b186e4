// Messages, option parsing and standard input and output for every command.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace vola::tool {

namespace {

void (*g_clear_progress)() = nullptr;
bool g_quiet = false;  // set once, before any thread starts
thread_local std::string* t_captured = nullptr;

// The option whose short or long name is name, or null.
const KnownOption* find_option(const std::vector<KnownOption>& known, const std::string& name) {
    for (const auto& s : known)
        if ((s.short_name && name == s.short_name) || name == s.long_name) return &s;
    return nullptr;
}

}  // namespace

int usage_error(const std::string& message) {
    std::fprintf(stderr, "vola: %s\nTry 'vola help' for more information.\n", message.c_str());
    return EXIT_USAGE;
}

void set_progress_clear(void (*clear)()) { g_clear_progress = clear; }

void set_quiet(bool q) { g_quiet = q; }
bool quiet() { return g_quiet; }

void file_note(const std::string& file, const std::string& message) {
    if (!g_quiet) file_error(file, message);
}

void capture_file_errors(std::string* into) { t_captured = into; }

void file_error(const std::string& file, const std::string& message) {
    if (!t_captured && g_clear_progress) g_clear_progress();
    size_t at = 0;
    do {
        const size_t nl = message.find('\n', at);
        const std::string line = message.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (t_captured)
            *t_captured += "vola: " + file + ": " + line + "\n";
        else
            std::fprintf(stderr, "vola: %s: %s\n", file.c_str(), line.c_str());
        at = nl == std::string::npos ? std::string::npos : nl + 1;
    } while (at != std::string::npos && at < message.size());
}

std::string display_name(const std::string& file, bool as_target) {
    if (!is_stdio(file)) return file;
    return as_target ? "standard output" : "standard input";
}

bool CommandLine::has(const char* long_name) const {
    for (const auto& [name, value] : options)
        if (name == long_name) return true;
    return false;
}

int parse_command_line(int argc, char** argv, int first, const std::vector<KnownOption>& known,
                       CommandLine& out) {
    const std::vector<std::string> args(argv + first, argv + argc);
    // First pass: every option must be known, wherever it stands.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") break;
        if (a.size() < 2 || a[0] != '-') continue;
        const size_t eq = a.find('=');
        const bool inline_value = a.rfind("--", 0) == 0 && eq != std::string::npos;
        const std::string name = inline_value ? a.substr(0, eq) : a;
        const KnownOption* option = find_option(known, name);
        if (!option) return usage_error("unknown option " + name);
        if (option->takes_value && !inline_value) ++i;  // the next argument is its value
    }
    // Second pass: take the options and their values in order.
    bool options_over = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!options_over && a == "--") {
            options_over = true;
            continue;
        }
        if (options_over || a.size() < 2 || a[0] != '-') {
            out.arguments.push_back(a);
            continue;
        }
        const size_t eq = a.find('=');
        const bool inline_value = a.rfind("--", 0) == 0 && eq != std::string::npos;
        const KnownOption* option = find_option(known, inline_value ? a.substr(0, eq) : a);
        if (!option->takes_value) {
            if (inline_value) return usage_error(std::string("option ") + option->long_name + " takes no value");
            out.options.emplace_back(option->long_name, "");
        } else if (inline_value) {
            out.options.emplace_back(option->long_name, a.substr(eq + 1));
        } else if (i + 1 < args.size()) {
            out.options.emplace_back(option->long_name, args[++i]);
        } else {
            return usage_error(std::string("option ") + (a.rfind("--", 0) == 0 ? option->long_name : a.c_str()) +
                               " needs a value");
        }
    }
    return 0;
}

bool parse_int(const std::string& s, long lo, long hi, int& out) {
    if (s.empty()) return false;
    if (!(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-')) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    out = int(v);
    return true;
}

bool parse_position(const std::string& s, int& x, int& y) {
    const size_t comma = s.find(',');
    if (comma == std::string::npos) return false;
    return parse_int(s.substr(0, comma), 0, 65535, x) && parse_int(s.substr(comma + 1), 0, 65535, y);
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

bool read_through(int fd, std::vector<uint8_t>& out, uint64_t limit, std::string& err) {
    // The bytes arrive in chunks of their own, each counted against the
    // limit before it is allocated, and are joined once the input has
    // ended: growing one buffer by doubling would copy it at every step and
    // hold the old and the new copy at once, half as much again as the limit.
    constexpr size_t CHUNK = size_t(16) << 20;
    std::vector<std::vector<uint8_t>> chunks;
    uint64_t total = 0;
    for (bool ended = false; !ended;) {
        if (total >= limit) {
            // One byte more says whether the input ends exactly at the limit.
            uint8_t probe;
            ssize_t r;
            do r = ::read(fd, &probe, 1);
            while (r < 0 && errno == EINTR);
            if (r == 0) break;
            err = r < 0 ? std::string("cannot read: ") + std::strerror(errno)
                        : "the input is larger than the allocation limit";
            return false;
        }
        std::vector<uint8_t> chunk(size_t(std::min<uint64_t>(CHUNK, limit - total)));
        size_t used = 0;
        while (used < chunk.size()) {
            const ssize_t r = ::read(fd, chunk.data() + used, chunk.size() - used);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                err = std::string("cannot read: ") + std::strerror(errno);
                return false;
            }
            if (r == 0) {
                ended = true;
                break;
            }
            used += size_t(r);
        }
        chunk.resize(used);
        total += used;
        chunks.push_back(std::move(chunk));
    }
    out.clear();
    if (chunks.size() == 1) {
        out = std::move(chunks.front());
        return true;
    }
    out.resize(size_t(total));
    size_t at = 0;
    for (auto& chunk : chunks) {
        std::memcpy(out.data() + at, chunk.data(), chunk.size());
        at += chunk.size();
        std::vector<uint8_t>().swap(chunk);
    }
    return true;
}

bool read_stdin(std::vector<uint8_t>& out, uint64_t limit, std::string& err) {
    return read_through(STDIN_FILENO, out, limit, err);
}

bool write_all(int fd, const void* data, size_t size, std::string& err) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t w = ::write(fd, p, size);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = std::string("cannot write: ") + std::strerror(w < 0 ? errno : EIO);
            return false;
        }
        p += w;
        size -= size_t(w);
    }
    return true;
}

bool write_stdout(const void* data, size_t size, std::string& err) {
    std::fflush(stdout);
    return write_all(STDOUT_FILENO, data, size, err);
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace vola::tool
