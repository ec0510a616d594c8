#include "core/in_flight.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "core/files.hpp"

namespace tunvera::in_flight {

namespace fs = std::filesystem;

namespace {

// Records are the kind ('f' file, 'd' folder, '-' gone) and the absolute path, ended by a
// NUL: no path holds one, while a file name may hold a line feed.
constexpr char FILE_MADE = 'f', FOLDER_MADE = 'd', GONE = '-';
constexpr std::size_t COMPACT_AFTER = std::size_t{64} * 1024;  // bytes appended before a rewrite

struct State {
    std::mutex guard;  // over the sets, the journal and its length
    std::set<std::string> files;
    std::set<std::string> folders;
    files::Fd journal;  // held (and locked) until the process ends
    std::size_t appended = 0;
};

State& state() {
    static State s;
    return s;
}

std::string absolute(const std::string& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    return ec ? path : full.string();
}

std::string record(char kind, const std::string& path) {
    std::string r(1, kind);
    r += path;
    r += '\0';
    return r;
}

// Rewrites the journal with only what is still in flight, so it does not grow with every
// clip of a long session. False when it could not be emptied first.
bool compact() {
    State& s = state();
    std::string live;
    for (const auto& f : s.folders)
        live += record(FOLDER_MADE, f);
    for (const auto& f : s.files)
        live += record(FILE_MADE, f);
    if (::ftruncate(s.journal.get(), 0) != 0)
        return false;
    // A full disk: the files are still tracked in memory.
    [[maybe_unused]] auto written = files::write_all(s.journal.get(), live);
    ::fdatasync(s.journal.get());
    s.appended = live.size();
    return true;
}

void append(char kind, const std::string& path) {
    State& s = state();
    if (!s.journal)
        return;
    // Long enough to start again: from nothing once nothing is in flight, else with what
    // still is (this record's file included). Otherwise the record is added, cheaper than a
    // truncation on the way out of every save.
    if (s.appended > COMPACT_AFTER) {
        const bool empty = s.files.empty() && s.folders.empty();
        if (empty && ::ftruncate(s.journal.get(), 0) == 0) {
            s.appended = 0;
            return;
        }
        if (!empty && compact())
            return;
    }
    std::string r = record(kind, path);
    // O_APPEND: one write keeps the record whole. A full disk: still tracked in memory.
    [[maybe_unused]] auto written = files::write_all(s.journal.get(), r);
    // On disk before the file it names can be: a power cut must not leave a full-size copy
    // that no record names. A lost removal record only sends the next start after a file
    // that is gone already.
    if (kind != GONE)
        ::fdatasync(s.journal.get());
    s.appended += r.size();
}

// Removes what a dead run's journal names; the journal goes once nothing is left of it.
void remove_leftovers(const fs::path& journal, int fd) {
    std::map<std::string, char> live;
    std::string text;
    [[maybe_unused]] auto read = files::read_all(fd, text);  // what could be read is used
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos)
            break;  // cut short by the kill: that record's file was not made yet
        if (end > at + 1) {
            std::string path = text.substr(at + 1, end - at - 1);
            if (text[at] == GONE)
                live.erase(path);
            else
                live[path] = text[at];
        }
        at = end + 1;
    }
    bool all_gone = true;
    for (const auto& [path, kind] : live) {
        struct stat st {};
        // Only a regular file can be ours; anything else there now is somebody else's.
        if (kind != FILE_MADE || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            all_gone = false;  // a read-only disk now, say: try again next time
    }
    for (const auto& [path, kind] : live)
        if (kind == FOLDER_MADE)
            ::rmdir(path.c_str());  // only when empty: what else is in it is not ours
    if (all_gone)
        ::unlink(journal.c_str());
}

void report(const fs::path& dir, std::error_code why) {
    std::cerr << "ERROR: temporary files cannot be recorded in "
              << files::path_reason(dir.string(), why)
              << "; files left by a killed run will not be removed" << std::endl;
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

}  // namespace

void open_journal(const fs::path& state_dir) {
    std::error_code ec;
    fs::create_directories(state_dir, ec);
    if (ec)
        return report(state_dir, ec);
    // Runs starting together take turns, so none takes another's new journal for a dead one.
    const std::string lock_path = (state_dir / "temp-files.lock").string();
    files::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock)
        return report(state_dir, last_error());
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }

    // A journal whose lock can be taken belongs to a run that is no longer alive.
    for (const auto& entry : fs::directory_iterator(state_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("temp-files-", 0) != 0 || !name.ends_with(".journal"))
            continue;
        files::Fd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            remove_leftovers(entry.path(), fd.get());
    }

    std::string own = (state_dir / "temp-files-XXXXXX.journal").string();
    files::Fd fd(::mkostemps(own.data(), 8, O_CLOEXEC | O_APPEND));
    if (!fd) {
        report(state_dir, last_error());
    } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        report(state_dir, last_error());
        fd.reset();
        ::unlink(own.c_str());
    } else {
        std::lock_guard held(state().guard);
        state().journal = std::move(fd);
        // The journal's own name must survive a power cut to be found by the next start.
        [[maybe_unused]] auto flushed = files::flush_folder(state_dir.string());
    }
}

void track(const std::string& path) {
    std::string full = absolute(path);
    std::lock_guard lock(state().guard);
    if (state().files.insert(full).second)
        append(FILE_MADE, full);
}

void track_folder(const std::string& path) {
    std::string full = absolute(path);
    std::lock_guard lock(state().guard);
    if (state().folders.insert(full).second)
        append(FOLDER_MADE, full);
}

void untrack(const std::string& path) {
    std::string full = absolute(path);
    std::lock_guard lock(state().guard);
    if (state().files.erase(full) + state().folders.erase(full) > 0)
        append(GONE, full);
}

void remove_all() {
    State& s = state();
    std::lock_guard lock(s.guard);
    for (const auto& path : s.files)
        ::unlink(path.c_str());
    for (const auto& path : s.folders)
        ::rmdir(path.c_str());
    s.files.clear();
    s.folders.clear();
    if (s.journal && ::ftruncate(s.journal.get(), 0) == 0)
        s.appended = 0;
}

std::string random_letters(std::size_t count) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mt19937_64 generator{std::random_device{}()};
    static std::mutex guard;
    std::lock_guard lock(guard);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += letters[pick(generator)];
    return out;
}

}  // namespace tunvera::in_flight
