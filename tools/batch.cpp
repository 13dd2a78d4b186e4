// Batch runs of vola convert on several threads. Jobs take files from one
// queue (an atomic index) and convert each with the picture layer on their
// own; nothing is locked while a file is converted. The output directory is
// listed once, so that targets that are not there are made without a
// look-up of their own (see SafeOutput). Each file's messages are
// kept with its result and printed by the calling thread in input order as
// soon as every earlier file is done, so the messages, their order, the
// summary and the exit status are those of a run in order.
#include "batch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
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
    Progress() : on_(::isatty(STDERR_FILENO) == 1 && !quiet()) {}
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
// Each has a cache line of its own: neighbours are converted by different
// jobs at once.
struct alignas(64) Outcome {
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

// What a look-up of one path found: the file it reaches, or that it is a
// link to nothing.
struct Found {
    bool reached = false;
    bool dangling = false;
    FileId id{};
};

Found look_up(const std::string& path) {
    Found f;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        f.reached = true;
        f.id = FileId{st.st_dev, st.st_ino};
    } else if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        f.dangling = true;
    }
    return f;
}

// One file's input and target, looked up for the plan (by any thread).
struct Touches {
    Found in, out;
};

Touches touches_of(const BatchFile& file) {
    Touches t;
    t.in = look_up(file.in);
    // A target that was absent when the batch began is no file yet.
    if (!file.target_absent) t.out = look_up(file.out);
    return t;
}

// The tasks of a batch, each a list of files in input order, the tasks in the
// order of their first file. Files that touch one file on disk (an input that
// is another input's target, reached through a link or in place, or targets
// that are links to one file) form one task, which one job runs in order, so
// each sees what the files before it left; every other file is a task of its
// own. A link to nothing may name a file that an earlier target makes: with
// one, the whole batch is one task.
std::vector<std::vector<size_t>> plan_tasks(const std::vector<Touches>& touched,
                                            const std::vector<Outcome>& outcomes) {
    const size_t n = touched.size();
    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), size_t(0));
    auto root = [&](size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    std::unordered_map<FileId, size_t, FileIdHash> first_toucher;
    bool in_order = false;
    auto touch = [&](const Found& f, size_t i) {
        // A path that names nothing yet names no file another path reaches,
        // since the targets' names all differ.
        if (f.dangling) in_order = true;
        if (!f.reached) return;
        const auto [at, fresh] = first_toucher.emplace(f.id, i);
        if (!fresh) {
            const size_t a = root(at->second), b = root(i);
            parent[std::max(a, b)] = std::min(a, b);
        }
    };
    for (size_t i = 0; i < n; ++i) {
        if (outcomes[i].refused) continue;
        touch(touched[i].in, i);
        touch(touched[i].out, i);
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

// Closes a directory stream.
struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Marks the targets that are not in their directories: each directory is
// listed once, in place of a look-up of each target. (A look-up of a name
// that is not there takes the directory's lock on some file systems, tmpfs
// among them, and contends with the jobs making their files.) A directory
// that cannot be listed, or that holds far more names than the batch has
// files, leaves its targets to be looked up one by one.
void mark_absent_targets(std::vector<BatchFile>& files, const std::vector<Outcome>& outcomes) {
    struct Listing {
        bool listed = false;
        std::unordered_set<std::string> names;
    };
    std::unordered_map<std::string, Listing> dirs;
    auto split = [](const std::string& path) {
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) return std::pair<std::string, std::string>(".", path);
        return std::pair<std::string, std::string>(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1));
    };
    const size_t most = 4 * files.size() + 4096;
    for (size_t i = 0; i < files.size(); ++i) {
        if (outcomes[i].refused) continue;
        const auto [dir, name] = split(files[i].out);
        if (name.empty()) continue;
        auto [at, fresh] = dirs.try_emplace(dir);
        Listing& l = at->second;
        if (fresh) {
            const std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
            if (d) {
                l.listed = true;
                errno = 0;
                while (const dirent* e = ::readdir(d.get())) {
                    if (l.names.size() >= most) break;
                    l.names.emplace(e->d_name);
                }
                // Cut short by an error or by the number of names: not listed.
                if (errno != 0 || l.names.size() >= most) {
                    l.listed = false;
                    l.names.clear();
                }
            }
        }
        files[i].target_absent = l.listed && !l.names.count(name);
    }
}

// How the jobs let the calling thread, which prints the outcomes in order,
// know that a file is done. It is woken at once for a file with messages and
// for the last file, and otherwise looks again every millisecond: woken for
// every file, it would cost each file a system call to wake it, made by the
// job that converted the file, and a sleep and a wake of its own.
class Waker {
public:
    explicit Waker(size_t files) : left_(files) {}
    // Called by a job once outcome is done.
    void done(const Outcome& outcome) {
        if (left_.fetch_sub(1, std::memory_order_acq_rel) != 1 && outcome.messages.empty()) return;
        const std::lock_guard<std::mutex> hold(lock_);
        wake_.notify_one();
    }
    // Returns once outcome is done.
    void wait(const Outcome& outcome) {
        if (outcome.done.load(std::memory_order_acquire)) return;
        std::unique_lock<std::mutex> hold(lock_);
        while (!outcome.done.load(std::memory_order_acquire)) wake_.wait_for(hold, std::chrono::milliseconds(1));
    }

private:
    std::atomic<size_t> left_;
    std::mutex lock_;
    std::condition_variable wake_;
};

// Converts file i into its outcome, with its messages kept, and marks it
// done (telling waker, if there is one).
void convert_kept(const BatchFile& file, const ConvertFile& convert, Outcome& outcome, Waker* waker = nullptr) {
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
    if (waker) waker->done(outcome);
}

// Prints each file's messages in input order as soon as it is done (run
// first, for a file, when the files are converted on this thread), with
// the progress line, then the summary; returns the exit status.
template <class BeforeWait>
int report_in_order(const std::vector<BatchFile>& files, const std::string& dir, std::vector<Outcome>& outcomes,
                    Waker* waker, BeforeWait&& before_wait) {
    const size_t n = files.size();
    Progress progress;
    g_progress = &progress;
    set_progress_clear(clear_progress);
    size_t failed = 0;
    for (size_t i = 0; i < n; ++i) {
        progress.show(i + 1, n, files[i].in);
        Outcome& o = outcomes[i];
        before_wait(i);
        if (waker) waker->wait(o);
        if (!o.messages.empty()) {
            progress.clear();
            std::fputs(o.messages.c_str(), stderr);
        }
        if (!o.ok) ++failed;
    }
    progress.clear();
    set_progress_clear(nullptr);
    g_progress = nullptr;
    if (!quiet() || failed) {
        std::fprintf(stderr, "vola: converted %zu of %zu files to %s", n - failed, n, dir.c_str());
        if (failed) std::fprintf(stderr, "; %zu failed", failed);
        std::fputc('\n', stderr);
    }
    return failed ? EXIT_FAILED : 0;
}

}  // namespace

int default_jobs(size_t files) {
    const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    return int(std::max<size_t>(1, std::min({cpus, files, size_t(MAX_TARGETS_IN_FLIGHT)})));
}

int run_batch(std::vector<BatchFile> files, const std::string& dir, int jobs,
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

    mark_absent_targets(files, outcomes);
    if (jobs <= 1) return report_in_order(files, dir, outcomes, nullptr, [&](size_t i) {
        if (!outcomes[i].refused) convert_kept(files[i], convert, outcomes[i]);
    });

    // The jobs start at once and first look the files up, a share each, with
    // this thread; then this thread plans the tasks from what they found,
    // and they take tasks until none is left. (So the threads are all made
    // before any job allocates: a job's first allocations map a heap of its
    // own, and each change to the process's memory map holds up the making
    // of the next thread.)
    std::vector<Touches> touched(n);
    constexpr size_t SHARE = 16;
    std::atomic<size_t> next_share{0};
    std::atomic<size_t> looked_up{0};
    auto look_up_shares = [&] {
        for (size_t b; (b = next_share.fetch_add(SHARE, std::memory_order_relaxed)) < n;) {
            const size_t e = std::min(n, b + SHARE);
            for (size_t i = b; i < e; ++i)
                if (!outcomes[i].refused) touched[i] = touches_of(files[i]);
            if (looked_up.fetch_add(e - b, std::memory_order_acq_rel) + (e - b) == n) looked_up.notify_all();
        }
    };
    std::vector<std::vector<size_t>> tasks;
    Waker waker(size_t(std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return !o.refused; })));
    std::atomic<bool> planned{false};
    std::atomic<size_t> next_task{0};
    auto work = [&] {
        look_up_shares();
        planned.wait(false, std::memory_order_acquire);
        for (size_t t; (t = next_task.fetch_add(1, std::memory_order_relaxed)) < tasks.size();)
            for (size_t i : tasks[t]) convert_kept(files[i], convert, outcomes[i], &waker);
    };
    std::vector<std::thread> threads;
    const size_t wanted = std::min(size_t(jobs), n);
    try {
        while (threads.size() < wanted) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: those there are take every task.
    }
    auto start_tasks = [&] {
        planned.store(true, std::memory_order_release);
        planned.notify_all();
    };
    try {
        look_up_shares();
        for (size_t d; (d = looked_up.load(std::memory_order_acquire)) < n;) looked_up.wait(d, std::memory_order_acquire);
        tasks = plan_tasks(touched, outcomes);
    } catch (...) {
        tasks.clear();
        start_tasks();
        for (auto& t : threads) t.join();
        throw;
    }
    start_tasks();
    if (threads.empty()) work();
    const int status = report_in_order(files, dir, outcomes, &waker, [](size_t) {});
    for (auto& t : threads) t.join();
    return status;
}

}  // namespace vola::tool
