// Runs a fuzz target over saved inputs without a fuzzing engine, so seeds and
// every input that ever crashed run in the ordinary test suite.
// Usage: replay FILE_OR_DIR...
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool read_whole(const std::string& path, std::vector<uint8_t>& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

void collect(const std::string& path, std::vector<std::string>& files) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* d = ::opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) collect(path + "/" + n, files);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) collect(argv[i], files);
    if (files.empty()) {
        std::fprintf(stderr, "replay: no input files\n");
        return 1;
    }
    std::vector<uint8_t> data;
    for (const auto& f : files) {
        if (!read_whole(f, data)) {
            std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
            return 1;
        }
        // Every input is replayed as it stands (its last byte choosing the
        // layout) and once more with each selector byte appended, so one
        // seed file reaches every caller layout.
        LLVMFuzzerTestOneInput(data.data(), data.size());
        for (int sel = 0; sel < 256; ++sel) {
            data.push_back(uint8_t(sel));
            LLVMFuzzerTestOneInput(data.data(), data.size());
            data.pop_back();
        }
    }
    std::printf("replayed %zu inputs\n", files.size());
    return 0;
}
