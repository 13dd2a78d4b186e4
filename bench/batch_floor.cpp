// The file-system floor under bench/batch.sh: FILES files of SIZE bytes made
// (or read) in one directory by JOBS threads with no picture work at all, in
// one of several ways, so that what each kernel step costs shows on its own.
// Prints the seconds taken.
//   batch_floor JOBS DIR [FILES [SIZE [WAY]]]
// WAY is one of
//   temp     a temporary file beside the target (mkostemp), written, closed,
//            given its mode with chmod and renamed onto the target: two name
//            operations in the directory (the default)
//   tmpfile  an unnamed file (open(DIR, O_TMPFILE)), written, given its mode
//            with fchmod and linked in as the target with linkat: one name
//            operation
//   procfd   as tmpfile, but linked through /proc/self/fd/N (for callers
//            that linkat's AT_EMPTY_PATH refuses)
//   excl     open(target, O_CREAT | O_EXCL), written, closed: the least a new
//            file can cost
//   read     FILES files made beforehand, then each opened, examined with
//            fstat, read whole into a buffer kept per thread, closed
//   mmap     as read, but each mapped, its bytes summed, unmapped
// Every way that makes targets looks the target up first (lstat), as the
// tool does, unless "-nostat" follows its name (tmpfile-nostat); with
// "-prestat" the calling thread looks every target up first, in the timed
// part, and the jobs look theirs up again (the lookups then meet names the
// kernel has cached as missing).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool write_all(int fd, const std::vector<char>& data) {
    return ::write(fd, data.data(), data.size()) == ssize_t(data.size());
}

bool g_stat = true;

bool make_temp(const std::string& dir, int i, const std::vector<char>& data) {
    const std::string target = dir + "/s" + std::to_string(i) + ".tim";
    std::string temp = dir + "/.s" + std::to_string(i) + ".tim.vola-XXXXXX";
    struct stat st;
    if (g_stat) ::lstat(target.c_str(), &st);
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    return fd >= 0 && write_all(fd, data) && ::close(fd) == 0 && ::chmod(temp.c_str(), 0644) == 0 &&
           ::rename(temp.c_str(), target.c_str()) == 0;
}

bool make_tmpfile(const std::string& dir, int dirfd, int i, const std::vector<char>& data, bool procfd) {
    const std::string name = "s" + std::to_string(i) + ".tim";
    struct stat st;
    if (g_stat) ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write_all(fd, data) && ::fchmod(fd, 0644) == 0;
    if (ok && !procfd) {
        ok = ::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0;
    } else if (ok) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        ok = ::linkat(AT_FDCWD, self.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    return ::close(fd) == 0 && ok;
}

bool make_excl(const std::string& dir, int i, const std::vector<char>& data) {
    const std::string target = dir + "/s" + std::to_string(i) + ".tim";
    struct stat st;
    if (g_stat) ::lstat(target.c_str(), &st);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return fd >= 0 && write_all(fd, data) && ::close(fd) == 0;
}

thread_local std::vector<char> t_buffer;
std::atomic<unsigned> g_sink{0};

bool read_one(const std::string& dir, int i, bool map) {
    const std::string path = dir + "/s" + std::to_string(i) + ".tim";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && st.st_size > 0;
    const size_t size = ok ? size_t(st.st_size) : 0;
    unsigned sum = 0;
    if (ok && map) {
        void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ok = m != MAP_FAILED;
        if (ok) {
            const auto* p = static_cast<const unsigned char*>(m);
            for (size_t k = 0; k < size; k += 64) sum += p[k];
            ::munmap(m, size);
        }
    } else if (ok) {
        t_buffer.resize(size);
        ok = ::read(fd, t_buffer.data(), size) == ssize_t(size);
        for (size_t k = 0; k < size; k += 64) sum += static_cast<unsigned char>(t_buffer[k]);
    }
    g_sink.fetch_add(sum, std::memory_order_relaxed);
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: batch_floor JOBS DIR [FILES [SIZE [temp|tmpfile|procfd|excl[-nostat|-prestat]|read|mmap]]]\n");
        return 2;
    }
    const int jobs = std::atoi(argv[1]);
    const std::string dir = argv[2];
    const int files = argc > 3 ? std::atoi(argv[3]) : 1000;
    const std::vector<char> data(argc > 4 ? size_t(std::atol(argv[4])) : 576, 'x');
    std::string way = argc > 5 ? argv[5] : "temp";
    if (way.size() > 7 && way.compare(way.size() - 7, 7, "-nostat") == 0) {
        way.resize(way.size() - 7);
        g_stat = false;
    }
    bool prestat = false;
    if (way.size() > 8 && way.compare(way.size() - 8, 8, "-prestat") == 0) {
        way.resize(way.size() - 8);
        prestat = true;
    }
    const bool reading = way == "read" || way == "mmap";
    if (way != "temp" && way != "tmpfile" && way != "procfd" && way != "excl" && !reading) {
        std::fprintf(stderr, "batch_floor: no way called %s\n", way.c_str());
        return 2;
    }
    if (::mkdir(dir.c_str(), 0777) != 0) {
        std::perror(dir.c_str());
        return 1;
    }
    const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        std::perror(dir.c_str());
        return 1;
    }
    if (reading)
        for (int i = 0; i < files; ++i)
            if (!make_excl(dir, i, data)) {
                std::fprintf(stderr, "batch_floor: cannot make the files to read in %s\n", dir.c_str());
                return 1;
            }
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (int i; (i = next.fetch_add(1)) < files;) {
            bool ok;
            if (way == "temp") ok = make_temp(dir, i, data);
            else if (way == "tmpfile") ok = make_tmpfile(dir, dirfd, i, data, false);
            else if (way == "procfd") ok = make_tmpfile(dir, dirfd, i, data, true);
            else if (way == "excl") ok = make_excl(dir, i, data);
            else ok = read_one(dir, i, way == "mmap");
            if (!ok) failed = true;
        }
    };
    const auto start = std::chrono::steady_clock::now();
    if (prestat)
        for (int i = 0; i < files; ++i) {
            struct stat st;
            ::lstat((dir + "/s" + std::to_string(i) + ".tim").c_str(), &st);
        }
    std::vector<std::thread> threads;
    for (int k = 0; k < jobs; ++k) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (failed) {
        std::fprintf(stderr, "batch_floor: a file could not be %s in %s (%s)\n", reading ? "read" : "made",
                     dir.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("%.4f\n", took.count());
    return 0;
}
