// Temporary files beside their targets, renamed into place on success.
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vola::tool {

namespace {

// The temporary file to remove if a signal ends the process; a fixed buffer
// because the handler may only make async-signal-safe calls.
char g_pending[4096];
volatile sig_atomic_t g_have_pending = 0;

// Records path for removal if a signal ends the process.
void set_pending(const std::string& path) {
    g_have_pending = 0;
    if (path.size() < sizeof g_pending) {
        std::memcpy(g_pending, path.c_str(), path.size() + 1);
        g_have_pending = 1;
    }
}

extern "C" void on_interrupt(int sig) {
    if (g_have_pending) ::unlink(g_pending);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The directory part of a path ("." when there is none).
std::string directory_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The file-name part of a path.
std::string base_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkstemp on a template; returns the descriptor, the name filled in.
int make_temp(std::string& name) {
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd >= 0) name.assign(buf.data());
    return fd;
}

}  // namespace

void install_interrupt_cleanup() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_interrupt);
}

SafeOutput::~SafeOutput() { discard(); }

void SafeOutput::discard() {
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        g_have_pending = 0;
        temp_.clear();
    }
}

bool SafeOutput::open(const std::string& target, std::string& err) {
    discard();
    target_ = target;
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link is followed, so the file it names is replaced, not the link.
        char* resolved = ::realpath(target.c_str(), nullptr);
        if (resolved) {
            target_ = resolved;
            std::free(resolved);
        }
    }
    if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            err = "is a directory";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            // Renaming over a device or a pipe would replace it, not write to it.
            err = "not a regular file; the tool only replaces regular files";
            return false;
        }
        if (::access(target_.c_str(), W_OK) != 0) {
            err = std::string(std::strerror(errno)) + " (the existing file is not writable)";
            return false;
        }
        mode_ = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode_ = 0666 & ~unsigned(mask);
    }
    const std::string dir = directory_of(target_);
    std::string name = dir + "/." + base_of(target_) + ".vola-XXXXXX";
    int fd = make_temp(name);
    if (fd < 0 && errno == ENAMETOOLONG) {
        name = dir + "/.vola-XXXXXX";
        fd = make_temp(name);
    }
    if (fd < 0) {
        err = std::string("cannot create a temporary file in ") + dir + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    temp_ = name;
    set_pending(temp_);
    return true;
}

bool SafeOutput::write(const void* data, size_t size, std::string& err) {
    const int fd = ::open(temp_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        err = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t w = ::write(fd, p, size);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = std::string("cannot write: ") + std::strerror(w < 0 ? errno : EIO);
            ::close(fd);
            return false;
        }
        p += w;
        size -= size_t(w);
    }
    // A failed close can be a failed write (a full disk on a network file system).
    if (::close(fd) != 0) {
        err = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool SafeOutput::commit(std::string& err) {
    if (temp_.empty()) {
        err = "no temporary file";
        return false;
    }
    if (::chmod(temp_.c_str(), mode_) != 0 || ::rename(temp_.c_str(), target_.c_str()) != 0) {
        err = std::strerror(errno);
        discard();
        return false;
    }
    temp_.clear();
    g_have_pending = 0;
    return true;
}

}  // namespace vola::tool
