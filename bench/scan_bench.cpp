// Times vola_scan on files from the page cache beside the read limit (one
// read() of the whole file into a buffer), on one thread and on every
// processor, and counts its hits per 100 MB: the false-positive figure for
// files that hold no TIM. Not a test: nothing here fails on a time.
//   scan_bench FILE...                 time and count each file
//   scan_bench --random PATH MB        write MB of random bytes
//   scan_bench --raw PATH MB           write a raw Mode 1 image of random user data
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vola_scan.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// xorshift bytes: no 10 00 00 00 run survives long enough to look like a header.
void fill_random(std::vector<uint8_t>& b, uint64_t& x) {
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&b[i], &x, 8);
    }
}

int make(const char* path, long mb, bool raw) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return std::perror(path), 1;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    std::vector<uint8_t> chunk(raw ? 2048 : 1 << 20);
    const uint64_t total = uint64_t(mb) << 20;
    uint8_t sector[2352];
    for (uint64_t done = 0, lba = 0; done < total; ++lba) {
        fill_random(chunk, x);
        if (!raw) {
            std::fwrite(chunk.data(), 1, chunk.size(), f);
            done += chunk.size();
            continue;
        }
        // Sync, a BCD address and mode 1; the scan reads the user data only.
        std::memset(sector, 0, sizeof sector);
        std::memset(sector + 1, 0xFF, 10);
        const uint64_t a = lba + 150;
        auto bcd = [](uint64_t v) { return uint8_t((v / 10) << 4 | v % 10); };
        sector[12] = bcd(a / 4500 % 100);
        sector[13] = bcd(a / 75 % 60);
        sector[14] = bcd(a % 75);
        sector[15] = 1;
        std::memcpy(sector + 16, chunk.data(), 2048);
        std::fwrite(sector, 1, sizeof sector, f);
        done += sizeof sector;
    }
    return std::fclose(f) == 0 ? 0 : 1;
}

// The best of five runs of f, in seconds.
template <class F>
double best(F&& f) {
    double t = 1e30;
    for (int i = 0; i < 5; ++i) {
        const double a = now();
        f();
        t = std::min(t, now() - a);
    }
    return t;
}

int report(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) return std::perror(path), 1;
    const double bytes = double(st.st_size);
    std::vector<uint8_t> buf(size_t(st.st_size) + 1);
    const double read_s = best([&] {
        const int fd = ::open(path, O_RDONLY);
        size_t got = 0;
        for (ssize_t r; (r = ::read(fd, buf.data() + got, buf.size() - got)) > 0;) got += size_t(r);
        ::close(fd);
    });
    const int cores = int(std::thread::hardware_concurrency());
    uint64_t hits = 0;
    std::string container, first;
    auto scan = [&](int threads) {
        return best([&] {
            vola_scan_options o;
            vola_scan_options_init(&o);
            o.threads = threads;
            vola_scan_result* r = nullptr;
            vola_message m;
            if (vola_scan(path, &o, &r, &m) != VOLA_STATUS_OK) {
                std::fprintf(stderr, "%s: %s\n", path, m.text);
                std::exit(1);
            }
            hits = r->hit_count;
            container = r->container == VOLA_CONTAINER_RAW_CD ? "raw CD" : r->container == VOLA_CONTAINER_ISO ? "ISO" : "bytes";
            first.clear();
            for (uint64_t i = 0; i < std::min<uint64_t>(r->hit_count, 3); ++i) {
                const vola_scan_hit* h = vola_scan_hit_at(r, i);
                char line[160];
                std::snprintf(line, sizeof line, " [%llu: %d-bit %dx%d at %d,%d]", (unsigned long long)h->offset,
                              h->bits_per_pixel, h->width, h->height, h->tim_x, h->tim_y);
                first += line;
            }
            vola_scan_free(r);
        });
    };
    const double one = scan(1), all = scan(cores);
    std::printf("| %s | %s | %.0f | %llu | %.2f | %.2f | %.2f | %.2f | %d |%s\n", path, container.c_str(), bytes / 1e6,
                (unsigned long long)hits, double(hits) / (bytes / 1e8), bytes / read_s / 1e9, bytes / one / 1e9,
                bytes / all / 1e9, cores, first.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && (std::strcmp(argv[1], "--random") == 0 || std::strcmp(argv[1], "--raw") == 0))
        return make(argv[2], std::atol(argv[3]), std::strcmp(argv[1], "--raw") == 0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: scan_bench FILE... | --random PATH MB | --raw PATH MB\n");
        return 2;
    }
    std::printf("| file | read as | MB | hits | hits per 100 MB | read() GB/s | scan 1 thread GB/s | scan all GB/s | threads | first hits\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
    int rc = 0;
    for (int i = 1; i < argc; ++i) rc |= report(argv[i]);
    return rc;
}
