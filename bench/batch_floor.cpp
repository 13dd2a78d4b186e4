// The file-system floor under bench/batch.sh: FILES files of SIZE bytes made
// in one directory by JOBS threads, each the way vola convert makes a target
// (a temporary file beside it, written, given its mode and renamed onto the
// target), with no picture work at all. Prints the seconds taken.
//   batch_floor JOBS DIR [FILES [SIZE]]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: batch_floor JOBS DIR [FILES [SIZE]]\n");
        return 2;
    }
    const int jobs = std::atoi(argv[1]);
    const std::string dir = argv[2];
    const int files = argc > 3 ? std::atoi(argv[3]) : 1000;
    const std::vector<char> data(argc > 4 ? size_t(std::atol(argv[4])) : 576, 'x');
    if (::mkdir(dir.c_str(), 0777) != 0) {
        std::perror(dir.c_str());
        return 1;
    }
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (int i; (i = next.fetch_add(1)) < files;) {
            const std::string target = dir + "/s" + std::to_string(i) + ".tim";
            std::string temp = dir + "/.s" + std::to_string(i) + ".tim.vola-XXXXXX";
            struct stat st;
            ::lstat(target.c_str(), &st);
            const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
            if (fd < 0 || ::write(fd, data.data(), data.size()) != ssize_t(data.size()) || ::close(fd) != 0 ||
                ::chmod(temp.c_str(), 0644) != 0 || ::rename(temp.c_str(), target.c_str()) != 0)
                failed = true;
        }
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int k = 0; k < jobs; ++k) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (failed) {
        std::fprintf(stderr, "batch_floor: a file could not be made in %s\n", dir.c_str());
        return 1;
    }
    std::printf("%.4f\n", took.count());
    return 0;
}
