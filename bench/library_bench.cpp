// The library memory's own figures, each beside a baseline measured in the same run:
// looking up the records of 20,000 files in the page's chunks of 250 paths, and as one list
// (baseline: stat() of the same files), opening a library of 20,000 records (baseline: a bare
// read of its rows), recording one outcome (baselines: one bare upsert into a one-table SQLite
// file with the same settings, and for the worst case the machine's own floor). Recordings run
// as the service runs them: each is one handler, and the WAL checkpoints the library arranges
// run as handlers of their own in the quiet moments between them; those are timed apart. With
// `--read-tags DIR` it instead prints the milliseconds TagLib needs, in-process, to read every
// file in DIR (the baseline of read_tags_bench.sh).
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/replies.hpp"
#include "library/store.hpp"
#include "tag_utils/tag_reader.hpp"

namespace fs = std::filesystem;
using namespace tunvera;
using Clock = std::chrono::steady_clock;

namespace {

// This thread's CPU time: a recording whose wall time is far above it was preempted.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Times {
    double wall, cpu;  // medians, milliseconds
};

template <class F>
Times median_ms(int runs, F work) {
    std::vector<double> walls, cpus;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        const double cpu_start = cpu_ms();
        work();
        walls.push_back(ms_since(start));
        cpus.push_back(cpu_ms() - cpu_start);
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

void report_ratio(const char* name, double value, double baseline, const char* unit) {
    std::printf("%-34s %10.3f %s  baseline %10.3f %s  ratio %5.2f\n", name, value, unit, baseline,
                unit, value / baseline);
}

void report_value(const char* name, double value, const char* unit, double target) {
    std::printf("%-34s %10.3f %s  target <= %g %s: %s\n", name, value, unit, target, unit,
                value <= target ? "met" : "NOT met");
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

int read_tags_mode(const fs::path& dir) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".mp3")
            files.push_back(e.path().string());
    double ms = median_ms(3, [&] {
                    for (const auto& f : files)
                        (void)tag_utils::read_file_tags(f);
                }).wall;
    std::printf("%.3f\n", ms);
    return 0;
}

// The baseline of one recording: a bare upsert, committed, with the same journal settings.
std::vector<double> bare_upserts(const fs::path& file, int count) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; "
                 "PRAGMA synchronous=NORMAL; "
                 "CREATE TABLE t(path TEXT PRIMARY KEY, title TEXT) WITHOUT ROWID;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES(?1, 'Title')", -1, &s, nullptr);
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        std::string key = "/music/folder/file" + std::to_string(i) + ".mp3";
        auto start = Clock::now();
        sqlite3_reset(s);
        sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(s);
        times.push_back(ms_since(start));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return times;
}

// The machine's floor for a worst case: CPU work about as long as a median recording, timed
// right after each recording. On a shared virtual machine a thread now and then does not run
// for a millisecond or more, whatever it runs; this shows how often in the same minutes.
constexpr double FLOOR_MS = 0.05;

// The page asks for the records of this many files at a time.
constexpr std::size_t CHUNK = 250;

void spin(long n) {
    volatile std::uint64_t x = 1;
    for (long i = 0; i < n; ++i)
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
}

long spin_steps_for(double ms) {
    const long probe = 1'000'000;
    const Times t = median_ms(5, [&] { spin(probe); });
    return std::max(1L, static_cast<long>(static_cast<double>(probe) * ms / t.cpu));
}

long count_over(const std::vector<double>& v, double limit) {
    return std::count_if(v.begin(), v.end(), [&](double x) { return x > limit; });
}

// The baseline of opening: every row of the files table read once, bare.
void bare_read_all(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM files", -1, &s, nullptr);
    std::size_t bytes = 0;
    while (sqlite3_step(s) == SQLITE_ROW)
        for (int i = 0; i < sqlite3_column_count(s); ++i)
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, i));
    sqlite3_finalize(s);
    sqlite3_close(db);
    if (bytes == 0)
        std::fprintf(stderr, "library: nothing read\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--read-tags")
        return read_tags_mode(argv[2]);

    const int count = 20000;
    fs::path scratch =
        fs::temp_directory_path() / ("tunvera-library-bench-" + std::to_string(getpid()));
    fs::create_directories(scratch / "music");
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        files.push_back(
            (scratch / "music" / ("Artist - Title number " + std::to_string(i) + ".mp3")).string());
        std::ofstream(files.back()) << i;
    }
    // Their writeback would otherwise land in the recordings a few seconds later.
    ::sync();

    std::vector<double> record_times, record_cpu, floor_times, floor_cpu, checkpoint_times;
    {
        boost::asio::io_context loop;
        auto lib = library::open_library(scratch / "library.sqlite3", loop.get_executor());
        if (!library::library_status(*lib).available) {
            std::fprintf(stderr, "library: %s\n", library::library_status(*lib).message.c_str());
            return 1;
        }
        const auto identified = tunvera::Outcome<tunvera::Match>::success(
            {"Title", "Artist", "Album", "https://is1-ssl.mzstatic.com/c.jpg", {}, {}});
        // At the service's pace (a file every ten seconds by default) every gap between two
        // recordings is a quiet moment. The benchmark skips the gaps in which the library
        // waits for nothing and sleeps through the others, so that its checkpoints run where
        // they would and the WAL is reused from its start as in the service.
        const long floor_steps = spin_steps_for(FLOOR_MS);
        for (const auto& f : files) {
            auto start = Clock::now();
            const double cpu_start = cpu_ms();
            library::record_identification(*lib, f, identified);
            record_times.push_back(ms_since(start));
            record_cpu.push_back(cpu_ms() - cpu_start);
            start = Clock::now();
            const double floor_cpu_start = cpu_ms();
            spin(floor_steps);
            floor_times.push_back(ms_since(start));
            floor_cpu.push_back(cpu_ms() - floor_cpu_start);
            loop.restart();
            loop.poll();
            if (!loop.stopped()) {
                // A checkpoint waits for a second without writes.
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
                start = Clock::now();
                loop.run();
                checkpoint_times.push_back(ms_since(start));
            }
        }
        // The quiet moment after the batch.
        auto start = Clock::now();
        library::checkpoint(*lib);
        const double last_checkpoint = ms_since(start);

        std::string reply;
        // As the route gives it: the records' JSON text.
        Times lookup = median_ms(5, [&] {
            reply = boost::json::serialize(app::file_records(library::lookup_records(*lib, files)));
        });
        const std::size_t found = boost::json::parse(reply).as_array().size();
        if (found != files.size()) {
            std::fprintf(stderr, "library: found %zu of %zu records\n", found, files.size());
            return 1;
        }
        Times stats = median_ms(5, [&] {
            struct stat st {};
            for (const auto& f : files)
                ::stat(f.c_str(), &st);
        });
        // As the page asks: 250 paths a request, the whole list in chunks.
        std::vector<double> chunk_times, chunk_cpu;
        for (int round = 0; round < 5; ++round)
            for (std::size_t first = 0; first < files.size(); first += CHUNK) {
                const std::vector<std::string> chunk(
                    files.begin() + static_cast<std::ptrdiff_t>(first),
                    files.begin() +
                        static_cast<std::ptrdiff_t>(std::min(first + CHUNK, files.size())));
                auto start = Clock::now();
                const double cpu_start = cpu_ms();
                reply =
                    boost::json::serialize(app::file_records(library::lookup_records(*lib, chunk)));
                chunk_times.push_back(ms_since(start));
                chunk_cpu.push_back(cpu_ms() - cpu_start);
            }
        Times chunk_stats = median_ms(25, [&] {
            struct stat st {};
            for (std::size_t i = 0; i < CHUNK; ++i)
                ::stat(files[i].c_str(), &st);
        });
        report_ratio("lookup of a 250-path chunk, median", percentile(chunk_times, 0.5),
                     chunk_stats.wall, "ms");
        report_value("lookup of a 250-path chunk, p99", percentile(chunk_times, 0.99), "ms", 5);
        report_value("lookup of a 250-path chunk, p99 CPU", percentile(chunk_cpu, 0.99), "ms", 5);
        report_ratio("lookup of 20,000 records", lookup.wall, stats.wall, "ms");
        report_ratio("lookup of 20,000 records, CPU", lookup.cpu, stats.cpu, "ms");
        if (!checkpoint_times.empty())
            std::printf("%-34s %10.3f ms  (median of %zu; worst %.3f ms)\n",
                        "checkpoint in a quiet moment", percentile(checkpoint_times, 0.5),
                        checkpoint_times.size(), percentile(checkpoint_times, 1.0));
        std::printf("%-34s %10.3f ms\n", "checkpoint after the batch", last_checkpoint);
    }
    {
        // Opening: its time against a bare read of the same rows, and the heap it keeps.
        const std::size_t heap_before = mallinfo2().uordblks;
        boost::asio::io_context loop;
        std::shared_ptr<library::Library> lib;
        Times open = median_ms(3, [&] {
            lib.reset();
            lib = library::open_library(scratch / "library.sqlite3", loop.get_executor());
        });
        const double held_mb =
            static_cast<double>(mallinfo2().uordblks - heap_before) / (1024.0 * 1024.0);
        lib.reset();
        Times bare_read = median_ms(3, [&] { bare_read_all(scratch / "library.sqlite3"); });
        report_ratio("open with 20,000 records", open.wall, bare_read.wall, "ms");
        std::printf("%-34s %10.3f MB\n", "heap held for 20,000 records", held_mb);
    }
    {
        // A library of a million records: the service is ready once open_library returns.
        const fs::path large = scratch / "large.sqlite3";
        {
            boost::asio::io_context loop;
            library::open_library(large, loop.get_executor());
        }
        sqlite3* db = nullptr;
        sqlite3_open(large.c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; BEGIN; "
                     "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                     "WHERE i < 999999) INSERT INTO files(path, size, mtime_ns, inode, device, "
                     "ctime_ns, outcome, title, artist, album, coverart, identified_at) "
                     "SELECT '/home/someone/Music/Some Artist/Some Album/' || i || ' Title.mp3', "
                     "4000000 + i, 1700000000000000000 + i, i, 2049, 1700000000000000000 + i, "
                     "'identified', 'Title ' || i, 'Some Artist', 'Some Album', "
                     "'https://is1-ssl.mzstatic.com/image/thumb/' || i || '/400x400cc.jpg', "
                     "1700000000000 FROM n; COMMIT;",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ::sync();
        const std::size_t heap_before = mallinfo2().uordblks;
        boost::asio::io_context loop;
        std::shared_ptr<library::Library> lib;
        auto start = Clock::now();
        lib = library::open_library(large, loop.get_executor());
        const double ready_ms = ms_since(start);
        const bool available = library::library_status(*lib).available;
        const double held_mb =
            static_cast<double>(mallinfo2().uordblks - heap_before) / (1024.0 * 1024.0);
        std::printf("%-34s %10.3f MB  (database file)\n", "library of 1,000,000 records",
                    static_cast<double>(fs::file_size(large)) / (1024.0 * 1024.0));
        report_value("ready with 1,000,000 records", available ? ready_ms : 1e9, "ms", 1000);
        report_value("heap held for 1,000,000 records", held_mb, "MB", 200);
    }
    auto bare = bare_upserts(scratch / "bare.sqlite3", count);
    report_ratio("recording one outcome, median", percentile(record_times, 0.5),
                 percentile(bare, 0.5), "ms");
    report_ratio("recording one outcome, p99", percentile(record_times, 0.99),
                 percentile(bare, 0.99), "ms");
    report_value("recording one outcome, p99", percentile(record_times, 0.99), "ms", 1);
    report_ratio("recording one outcome, worst", percentile(record_times, 1.0),
                 percentile(floor_times, 1.0), "ms");
    std::printf(
        "%-34s %10ld     baseline %10ld     (of %d; the baseline: %g ms of CPU work\n"
        "%-34s timed after each recording)\n",
        "recordings over 1 ms", count_over(record_times, 1), count_over(floor_times, 1), count,
        FLOOR_MS, "");
    report_ratio("recording one outcome, worst CPU", percentile(record_cpu, 1.0),
                 percentile(floor_cpu, 1.0), "ms");
    report_value("recording one outcome, worst", percentile(record_times, 1.0), "ms", 1);
    report_value("recording one outcome, worst CPU", percentile(record_cpu, 1.0), "ms", 1);
    fs::remove_all(scratch);
    return 0;
}
