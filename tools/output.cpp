// Targets that appear only when complete and flushed: written as unnamed
// files, new ones linked in, existing ones linked under a temporary name
// beside them and renamed into place.
#include "output.h"
#include "tool.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vola::tool {

namespace {

// The temporary files to remove if a signal ends the process, one slot for
// each target in flight. The handler may run on any thread while the others
// go on, and may only make async-signal-safe calls: fixed buffers, and a
// lock-free state word per slot that says who may touch its path.
enum : int {
    SLOT_FREE,      // nobody's
    SLOT_FILLING,   // an owner is writing the path
    SLOT_READY,     // the path names a temporary file; the owner may free it
    SLOT_REMOVING,  // the handler took it: nobody writes the path again
};
// (Every member is initialised, to zero, so that the table is laid out
// zeroed and no code at start-up touches its megabyte.)
struct PendingSlot {
    std::atomic<int> state{SLOT_FREE};
    char path[4096] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free slots");
static_assert(SLOT_FREE == 0, "the table starts zeroed");
constinit PendingSlot g_pending[MAX_TARGETS_IN_FLIGHT];

// Where this thread looks for a free slot first, so that jobs do not all
// contend for the first one.
thread_local int t_slot_hint = 0;

// Records path for removal if a signal ends the process; returns its slot,
// or -1 when the path is too long to record or every slot is taken.
int claim_slot(const char* path) {
    const size_t size = std::strlen(path);
    if (size >= sizeof g_pending[0].path) return -1;
    for (int k = 0; k < MAX_TARGETS_IN_FLIGHT; ++k) {
        const int i = (t_slot_hint + k) % MAX_TARGETS_IN_FLIGHT;
        int expected = SLOT_FREE;
        if (!g_pending[i].state.compare_exchange_strong(expected, SLOT_FILLING, std::memory_order_acquire))
            continue;
        std::memcpy(g_pending[i].path, path, size + 1);
        g_pending[i].state.store(SLOT_READY, std::memory_order_release);
        t_slot_hint = i;
        return i;
    }
    return -1;
}

// Forgets a slot's file (renamed or removed). A slot the handler has taken
// stays taken: the process is ending.
void free_slot(int& slot) {
    if (slot < 0) return;
    int expected = SLOT_READY;
    g_pending[slot].state.compare_exchange_strong(expected, SLOT_FREE, std::memory_order_acq_rel);
    slot = -1;
}

// A file made and not yet in a slot would be missed by the handler. So a
// thread makes its file with the signals blocked, inside a count of threads
// doing so, and the handler first says the process is ending and then waits
// for that count to drop to 0; a thread that sees the process ending makes
// nothing. (The handler runs on a thread that is not making a file.)
std::atomic<int> g_making{0};
std::atomic<bool> g_ending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs lock-free flags");

extern "C" void on_interrupt(int sig) {
    g_ending.store(true);
    while (g_making.load() != 0) ::sched_yield();
    for (auto& p : g_pending) {
        int expected = SLOT_READY;
        if (p.state.compare_exchange_strong(expected, SLOT_REMOVING, std::memory_order_acquire))
            ::unlink(p.path);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The permissions of a new file, read once before any thread starts: the
// umask can only be read by setting it, which would race with other jobs.
const unsigned NEW_FILE_MODE = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~unsigned(mask);
}();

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

// Whether files are flushed to the disk before they take their names.
std::atomic<bool> g_durable{true};
// Makes the temporary names of one process differ from one another.
std::atomic<unsigned> g_temp_counter{0};

// The signals whose handler removes the temporary files.
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// mkostemp on a template; returns the descriptor, the name filled in and the
// file recorded in slot for the interrupt handler.
int make_temp(std::string& name, int& slot) {
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : CLEANUP_SIGNALS) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    g_making.fetch_add(1);
    int fd = -1;
    if (g_ending.load()) {
        errno = EINTR;
    } else {
        fd = ::mkostemp(buf.data(), O_CLOEXEC);
        if (fd >= 0) slot = claim_slot(buf.data());
    }
    g_making.fetch_sub(1);
    const int saved = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    if (fd >= 0) name.assign(buf.data());
    return fd;
}

}  // namespace

void install_interrupt_cleanup() {
    for (int sig : CLEANUP_SIGNALS) std::signal(sig, on_interrupt);
}

SafeOutput::~SafeOutput() { discard(); }

void SafeOutput::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    unnamed_ = false;
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        free_slot(slot_);
        temp_.clear();
    }
}

// Looks target up: follows a link to the file it names (even one that does
// not exist yet), refuses what is not to be replaced, and takes an existing
// file's permissions and owner.
bool SafeOutput::examine(const std::string& target, std::string& err, bool& exists) {
    target_ = target;
    struct stat st;
    for (int hops = 0; hops < 40 && ::lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hops) {
        // A link is followed, so the file it names is replaced, not the link.
        std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : 255) + 2);
        const ssize_t n = ::readlink(target_.c_str(), buf.data(), buf.size());
        if (n <= 0 || size_t(n) >= buf.size()) break;
        const std::string next(buf.data(), size_t(n));
        target_ = next[0] == '/' ? next : directory_of(target_) + "/" + next;
    }
    exists = ::stat(target_.c_str(), &st) == 0;
    if (exists) {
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
        old_uid_ = st.st_uid;
        old_gid_ = st.st_gid;
    } else {
        mode_ = NEW_FILE_MODE;
    }
    exists_ = exists;
    return true;
}

// Makes the temporary file beside the target.
bool SafeOutput::open_named(std::string& err) {
    const std::string dir = directory_of(target_);
    std::string name = dir + "/." + base_of(target_) + ".vola-XXXXXX";
    int fd = make_temp(name, slot_);
    if (fd < 0 && errno == ENAMETOOLONG) {
        name = dir + "/.vola-XXXXXX";
        fd = make_temp(name, slot_);
    }
    if (fd < 0) {
        err = std::string("cannot create a temporary file in ") + dir + ": " + std::strerror(errno);
        return false;
    }
    fd_ = fd;
    temp_ = name;
    return true;
}

bool SafeOutput::open(const std::string& target, std::string& err, bool absent) {
    discard();
    bool exists = false;
    if (absent) {
        target_ = target;
        mode_ = NEW_FILE_MODE;
        exists_ = false;
    } else if (!examine(target, err, exists)) {
        return false;
    }
    // The bytes go into an unnamed file, which takes its name in one step
    // when it is complete: a new target is linked in, an existing one is
    // linked under a temporary name only then and renamed over the target.
    // A process killed meanwhile (even by a signal no handler sees) leaves
    // nothing behind. A file system without unnamed files gets a temporary
    // name from the start.
    const int fd = ::open(directory_of(target_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fd_ = fd;
        unnamed_ = true;
        return true;
    }
    return open_named(err);
}

bool SafeOutput::write(const void* data, size_t size, std::string& err) {
    if (unnamed_) {
        if (fd_ >= 0 && write_all(fd_, data, size, err)) return true;
        if (fd_ < 0) err = std::string("cannot write: ") + std::strerror(EBADF);
        discard();
        return false;
    }
    // The descriptor open() made, else (a second write) the file afresh.
    const int fd = fd_ >= 0 ? fd_ : ::open(temp_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    fd_ = -1;
    if (fd < 0) {
        err = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    if (!write_all(fd, data, size, err)) {
        ::close(fd);
        return false;
    }
    if (g_durable.load(std::memory_order_relaxed) && ::fsync(fd) != 0) {
        err = std::string("cannot write: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // A failed close can be a failed write (a full disk on a network file system).
    if (::close(fd) != 0) {
        err = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Links the unnamed file in under path; false (errno set) when it cannot
// be, as when the name has meanwhile been taken (EEXIST).
bool SafeOutput::link_unnamed(const std::string& path) {
    if (::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    // Linking a descriptor itself may need a privilege; its name under /proc
    // does not.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    return ::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool SafeOutput::commit(std::string& err) {
    if (unnamed_) {
        if (::fchmod(fd_, new_mode()) != 0 || (g_durable.load(std::memory_order_relaxed) && ::fsync(fd_) != 0)) {
            err = std::string("cannot write: ") + std::strerror(errno);
            discard();
            return false;
        }
        if (!exists_) {
            if (link_unnamed(target_)) {
                const int fd = fd_;
                fd_ = -1;
                unnamed_ = false;
                // A failed close can be a failed write: the file linked in is
                // taken away again.
                if (::close(fd) != 0) {
                    err = std::string("cannot write: ") + std::strerror(errno);
                    ::unlink(target_.c_str());
                    return false;
                }
                sync_directory();
                return true;
            }
            if (errno != EEXIST) {
                err = std::strerror(errno);
                discard();
                return false;
            }
            // The target was made meanwhile: it is replaced as an existing
            // one is, taking that file's permissions.
            bool exists = false;
            const std::string target = target_;
            if (!examine(target, err, exists)) {
                discard();
                return false;
            }
            if (::fchmod(fd_, new_mode()) != 0) {
                err = std::string("cannot write: ") + std::strerror(errno);
                discard();
                return false;
            }
        }
        // A temporary name, recorded for the interrupt handler, just for
        // the rename.
        std::string name;
        if (!link_temporary(name, err)) {
            discard();
            return false;
        }
        temp_ = name;
        // Renamed at once, the name just made standing for as short a time
        // as two calls take; the descriptor is closed after.
        if (::rename(temp_.c_str(), target_.c_str()) != 0) {
            err = std::strerror(errno);
            discard();
            return false;
        }
        temp_.clear();
        free_slot(slot_);
        const int fd = fd_;
        fd_ = -1;
        unnamed_ = false;
        if (::close(fd) != 0) {
            err = std::string("cannot write: ") + std::strerror(errno);
            return false;
        }
        sync_directory();
        return true;
    }
    return commit_named(err);
}

// The permissions the new file takes: the target's, less the set-user and
// set-group bits when the file is now someone else's (they are the old
// owner's grant, not the new one's).
unsigned SafeOutput::new_mode() const {
    struct stat made;
    const bool known = fd_ >= 0 ? ::fstat(fd_, &made) == 0 : ::stat(temp_.c_str(), &made) == 0;
    if (exists_ && (!known || made.st_uid != old_uid_ || made.st_gid != old_gid_))
        return mode_ & ~unsigned(S_ISUID | S_ISGID);
    return mode_;
}

// Links the unnamed file in under a fresh temporary name beside the target,
// recorded for the interrupt handler; false with the reason in err.
bool SafeOutput::link_temporary(std::string& name, std::string& err) {
    const std::string dir = directory_of(target_);
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : CLEANUP_SIGNALS) sigaddset(&block, sig);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "/.vola-%08x",
                      (unsigned(::getpid()) * 2654435761u) ^ (g_temp_counter.fetch_add(1) * 40503u) ^ (attempt << 20));
        name = dir + suffix;
        pthread_sigmask(SIG_BLOCK, &block, &old);
        g_making.fetch_add(1);
        bool linked = false;
        int e = EINTR;
        if (!g_ending.load()) {
            linked = link_unnamed(name);
            e = errno;
            if (linked) slot_ = claim_slot(name.c_str());
        }
        g_making.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (linked) return true;
        if (e != EEXIST) {
            err = std::string("cannot write: ") + std::strerror(e);
            return false;
        }
    }
    err = std::string("cannot write: ") + std::strerror(EEXIST);
    return false;
}

// Flushes the target's directory, so that the name just given survives a
// power loss too.
void SafeOutput::sync_directory() const {
    if (!g_durable.load(std::memory_order_relaxed)) return;
    const int fd = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Gives the temporary file its permissions and renames it onto the target.
bool SafeOutput::commit_named(std::string& err) {
    if (temp_.empty()) {
        err = "no temporary file";
        return false;
    }
    if (::chmod(temp_.c_str(), new_mode()) != 0 || ::rename(temp_.c_str(), target_.c_str()) != 0) {
        err = std::strerror(errno);
        discard();
        return false;
    }
    temp_.clear();
    free_slot(slot_);
    sync_directory();
    return true;
}

void set_durable(bool durable) { g_durable.store(durable, std::memory_order_relaxed); }

}  // namespace vola::tool
