// Batch runs of vola convert on several threads. Jobs take files from one
// queue (an atomic index) and convert each with the picture layer on their
// own; nothing is locked while a file is converted. Each file's messages are
// kept with its result and printed by the calling thread in input order as
// soon as every earlier file is done, so the messages, their order, the
// summary and the exit status are those of a run in order.
#include "batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "output.h"
#include "tool.h"

namespace vola::tool {

namespace {

// Shows "[i/n] file" on a terminal's standard error, and takes it away again.
class Progress {
public:
    Progress() : on_(::isatty(STDERR_FILENO) == 1) {}
    void show(size_t i, size_t n, const std::string& file) {
        if (!on_) return;
        std::fprintf(stderr, "\r\033[K[%zu/%zu] %s", i, n, file.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    void clear() {
        if (on_ && shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

private:
    bool on_;
    bool shown_ = false;
};

Progress* g_progress = nullptr;

void clear_progress() {
    if (g_progress) g_progress->clear();
}

// One file's outcome: its messages as they would have been printed, and
// whether it was converted. done is set last, by the job that converted it.
struct Outcome {
    std::string messages;
    bool ok = false;
    bool refused = false;
    std::atomic<bool> done{false};
};

// A file on disk, whatever path names it.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};
struct FileIdHash {
    size_t operator()(const FileId& f) const { return std::hash<ino_t>()(f.ino) ^ (size_t(f.dev) << 1); }
};

// The tasks of a batch, each a list of files in input order, the tasks in the
// order of their first file. Files that touch one file on disk (an input that
// is another input's target, reached through a link or in place, or targets
// that are links to one file) form one task, which one job runs in order, so
// each sees what the files before it left; every other file is a task of its
// own. A link to nothing may name a file that an earlier target makes: with
// one, the whole batch is one task.
std::vector<std::vector<size_t>> plan_tasks(const std::vector<BatchFile>& files,
                                            const std::vector<Outcome>& outcomes) {
    const size_t n = files.size();
    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), size_t(0));
    auto root = [&](size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    std::unordered_map<FileId, size_t, FileIdHash> first_toucher;
    bool in_order = false;
    auto touch = [&](const std::string& path, size_t i) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            // Else a path that names nothing yet names no file another path
            // reaches, since the targets' names all differ.
            if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) in_order = true;
            return;
        }
        const auto [at, fresh] = first_toucher.emplace(FileId{st.st_dev, st.st_ino}, i);
        if (!fresh) {
            const size_t a = root(at->second), b = root(i);
            parent[std::max(a, b)] = std::min(a, b);
        }
    };
    for (size_t i = 0; i < n; ++i) {
        if (outcomes[i].refused) continue;
        touch(files[i].in, i);
        touch(files[i].out, i);
    }
    std::vector<std::vector<size_t>> tasks;
    std::vector<size_t> task_of(n, SIZE_MAX);
    for (size_t i = 0; i < n; ++i) {
        if (outcomes[i].refused) continue;
        size_t& t = task_of[in_order ? 0 : root(i)];
        if (t == SIZE_MAX) {
            t = tasks.size();
            tasks.emplace_back();
        }
        tasks[t].push_back(i);
    }
    return tasks;
}

// Converts file i into its outcome, with its messages kept, and marks it done.
void convert_kept(const BatchFile& file, const ConvertFile& convert, Outcome& outcome) {
    capture_file_errors(&outcome.messages);
    try {
        outcome.ok = convert(file);
    } catch (const std::bad_alloc&) {
        file_error(file.in, "out of memory");
        outcome.ok = false;
    } catch (const std::exception& e) {
        file_error(file.in, e.what());
        outcome.ok = false;
    }
    capture_file_errors(nullptr);
    outcome.done.store(true, std::memory_order_release);
    outcome.done.notify_one();
}

}  // namespace

int default_jobs(size_t files) {
    const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    return int(std::max<size_t>(1, std::min({cpus, files, size_t(MAX_TARGETS_IN_FLIGHT)})));
}

int run_batch(const std::vector<BatchFile>& files, const std::string& dir, int jobs,
              const ConvertFile& convert) {
    const size_t n = files.size();
    std::vector<Outcome> outcomes(n);
    // A target named twice is the first input's, as it would be in order.
    std::unordered_set<std::string> targets;
    for (size_t i = 0; i < n; ++i) {
        if (targets.insert(files[i].out).second) continue;
        Outcome& o = outcomes[i];
        o.refused = true;
        capture_file_errors(&o.messages);
        file_error(files[i].in, "not converted: " + files[i].out + " is the output of an earlier input");
        capture_file_errors(nullptr);
        o.done.store(true, std::memory_order_relaxed);
    }

    std::vector<std::vector<size_t>> tasks;
    if (jobs > 1) tasks = plan_tasks(files, outcomes);
    std::atomic<size_t> next_task{0};
    auto work = [&] {
        for (size_t t; (t = next_task.fetch_add(1, std::memory_order_relaxed)) < tasks.size();)
            for (size_t i : tasks[t]) convert_kept(files[i], convert, outcomes[i]);
    };
    std::vector<std::thread> threads;
    const size_t wanted = std::min(size_t(std::max(jobs, 1)), tasks.size());
    try {
        while (threads.size() < wanted) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: those there are take every task.
    }
    if (jobs > 1 && threads.empty()) work();

    Progress progress;
    g_progress = &progress;
    set_progress_clear(clear_progress);
    size_t failed = 0;
    for (size_t i = 0; i < n; ++i) {
        progress.show(i + 1, n, files[i].in);
        Outcome& o = outcomes[i];
        if (jobs <= 1 && !o.refused) convert_kept(files[i], convert, o);
        o.done.wait(false, std::memory_order_acquire);
        if (!o.messages.empty()) {
            progress.clear();
            std::fputs(o.messages.c_str(), stderr);
        }
        if (!o.ok) ++failed;
    }
    for (auto& t : threads) t.join();
    progress.clear();
    set_progress_clear(nullptr);
    g_progress = nullptr;
    std::fprintf(stderr, "vola: converted %zu of %zu files to %s", n - failed, n, dir.c_str());
    if (failed) std::fprintf(stderr, "; %zu failed", failed);
    std::fputc('\n', stderr);
    return failed ? EXIT_FAILED : 0;
}

}  // namespace vola::tool
