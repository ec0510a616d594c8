#include "library/undo.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "library/state.hpp"
#include "tag_utils/placement.hpp"
#include "tag_utils/tag_guard.hpp"
#include "tag_utils/trash.hpp"

namespace tunvera::library {

namespace fs = std::filesystem;
namespace placement = tag_utils::placement;
namespace trash = tag_utils::trash;

namespace {

constexpr auto KEEP_OLD_TAGS_FOR = std::chrono::hours(24 * 30);
constexpr std::uintmax_t KEEP_OLD_TAGS_UP_TO = 1ULL << 30;
constexpr std::string_view OLD_TAG_PREFIX = "old-tag-";
constexpr std::size_t OLD_TAG_LETTERS = 10;  // that files::create_temp puts after it

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t mtime_ns_of(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::optional<std::string> read_range(int fd, long long from, long long to) {
    std::string out(static_cast<std::size_t>(to - from), '\0');
    if (to > from && files::read_at(fd, from, out.data(), out.size()))
        return std::nullopt;
    return out;
}

UndoneFile file_result(const std::string& path, bool undone, std::string reason = {}) {
    return UndoneFile{path, undone, std::move(reason)};
}

bool same(const std::optional<Fingerprint>& a, const std::optional<Fingerprint>& b) {
    return a && b && a->size == b->size && a->mtime_ns == b->mtime_ns && a->sha256 == b->sha256;
}

std::optional<Fingerprint> fingerprint_of(const files::RegularFile& file) {
    const struct stat& st = file.info;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    constexpr std::size_t CHUNK = 1 << 20;
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(CHUNK);
    for (long long done = 0; done < st.st_size;) {
        const auto n = static_cast<std::size_t>(std::min<long long>(CHUNK, st.st_size - done));
        if (files::read_at(file.fd.get(), done, buffer.get(), n))
            return std::nullopt;
        EVP_DigestUpdate(ctx.get(), buffer.get(), n);
        done += static_cast<long long>(n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    Fingerprint out{st.st_size, mtime_ns_of(st), {}};
    static const char* const HEX = "0123456789abcdef";
    for (unsigned i = 0; i < length; ++i) {
        out.sha256 += HEX[digest[i] >> 4];
        out.sha256 += HEX[digest[i] & 15];
    }
    return out;
}

Outcome<void> refused(std::string why) {
    return Outcome<void>::failure(FailureKind::file_error, std::move(why));
}

// Whether the entry `name` of the open folder `folder` is the file open as `fd` (a link there
// is not).
bool names_file(int folder, const std::string& name, int fd) {
    struct stat entry {};
    struct stat open {};
    return ::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &open) == 0 && entry.st_dev == open.st_dev && entry.st_ino == open.st_ino;
}

// The file an in-place save tagged, held open: the one its path leads to now (a link followed,
// as the save followed it), opened in its folder reached from the root without a link, so that
// the file checked is the file replaced, and a link stays a link.
struct Tagged {
    std::string folder;  // its real path
    std::string name;
    files::Fd dir;
    files::RegularFile file;
};

std::optional<Tagged> open_tagged(const std::string& path) {
    std::error_code ec;
    const std::string real = fs::canonical(path, ec).string();
    if (ec || real.empty() || real[0] != '/')
        return std::nullopt;
    const std::string folder = paths::folder_part(real);
    auto dir = files::open_folder_below("/", std::string_view(folder).substr(1));
    if (!dir.ok())
        return std::nullopt;
    const std::string name(paths::file_name(real));
    auto file = files::open_regular_in(dir.value->get(), name, folder);
    if (!file.ok())
        return std::nullopt;
    return Tagged{folder, name, std::move(*dir.value), std::move(*file.value)};
}

// The old tag around the file's present audio, written beside it and put over it: a crash
// leaves the tagged file or the restored one. Only over the file checked: a name that meanwhile
// names another file (or a link) is left alone.
Outcome<void> put_old_tag_back(const UndoStep& step, const Tagged& tagged) {
    auto kept = files::open_regular(step.old_tag_file);
    if (!kept.ok())
        return refused("its old tag is no longer kept");
    std::string old;
    if (auto ec = files::read_all(kept.value->fd.get(), old))
        return refused(files::path_reason(step.old_tag_file, ec));
    if (step.old_head_size < 0 || static_cast<std::size_t>(step.old_head_size) > old.size())
        return refused("its kept old tag is damaged");
    const std::string shown = paths::join(tagged.folder, tagged.name);
    const auto range = placement::audio_range_of(tagged.file.fd.get(), tagged.file.info.st_size);
    auto audio = read_range(tagged.file.fd.get(), range.begin, range.end);
    if (!audio)
        return refused(files::path_reason(shown, EIO));
    auto made = placement::create_temp(tagged.folder, tagged.dir.get());
    if (!made.ok())
        return Outcome<void>::failure_of(made);
    files::TempFile& temp = *made.value;
    const std::string temp_name = temp.name;
    const std::string_view old_view(old);
    for (std::string_view part : {old_view.substr(0, step.old_head_size), std::string_view(*audio),
                                  old_view.substr(step.old_head_size)}) {
        if (auto ec = files::write_all(temp.fd.get(), part))
            return refused(files::path_reason(temp.path, ec));
    }
    struct stat times = tagged.file.info;
    times.st_mtim.tv_sec = step.source_mtime_ns / 1000000000;
    times.st_mtim.tv_nsec = step.source_mtime_ns % 1000000000;
    if (auto timed = placement::set_times(temp, times, false); !timed.ok())
        return timed;
    if (auto finished = placement::finish_file(temp, tagged.file.info.st_mode); !finished.ok())
        return finished;
    if (auto closed = temp.fd.close())
        return refused(files::path_reason(temp.path, closed));
    if (!names_file(tagged.dir.get(), tagged.name, tagged.file.fd.get()))
        return refused("it has changed since the save");
    if (auto replaced = files::replace_in(tagged.dir.get(), temp_name, tagged.name, tagged.folder);
        !replaced.ok())
        return replaced;
    temp.placed();
    (void)files::flush_to_disk(tagged.dir.get());
    // The kept tag goes once the undo is recorded: until then it tells a second run that this
    // file was put back already.
    return Outcome<void>::success();
}

// A run killed after putting the old tag back and before recording it: the file holds the
// old tag around its audio again, with its old modification time.
bool tag_put_back_before(const UndoStep& step, const Tagged& tagged) {
    auto kept = files::open_regular(step.old_tag_file);
    std::string old;
    if (!kept.ok() || files::read_all(kept.value->fd.get(), old) ||
        mtime_ns_of(tagged.file.info) != step.source_mtime_ns || step.old_head_size < 0 ||
        static_cast<std::size_t>(step.old_head_size) > old.size())
        return false;
    const int fd = tagged.file.fd.get();
    const auto range = placement::audio_range_of(tagged.file.fd.get(), tagged.file.info.st_size);
    auto head = read_range(fd, 0, range.begin);
    auto tail = read_range(fd, range.end, tagged.file.info.st_size);
    const auto head_size = static_cast<std::size_t>(step.old_head_size);
    return head && tail && *head == old.substr(0, head_size) && *tail == old.substr(head_size);
}

// A run killed after moving the copy to the Trash and before recording it: the Trash holds
// it, unchanged.
bool copy_trashed_before(const UndoStep& step) {
    const std::string trashed = trash::find_trashed(step.new_path);
    return !trashed.empty() && same(fingerprint(trashed), step.made);
}

// An undo stopped (killed) between putting the original back and removing the copy: the
// original is at its path again (its own modification time, which a rename keeps) and no
// longer in the Trash, so only the copy is left to remove.
bool restored_before(const UndoStep& step) {
    struct stat st {};
    if (::lstat(step.source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        mtime_ns_of(st) != step.source_mtime_ns || step.source_mtime_ns == 0)
        return false;
    struct stat trashed {};
    return step.trash_path.empty() || ::lstat(step.trash_path.c_str(), &trashed) != 0;
}

// The trashed original back at its old path, in the folder it was saved from: that folder's
// real path at the save, reached from the root without following a link (made again where
// the save's tidying removed it), and only while the old path still leads there. A link put
// on the way since would take it elsewhere.
Outcome<void> put_original_back(const UndoStep& step) {
    struct stat st {};
    if (::lstat(step.source.c_str(), &st) == 0)
        return refused("its old path is taken: " + step.source);
    if (step.trash_path.empty() || ::lstat(step.trash_path.c_str(), &st) != 0)
        return refused("its original is no longer in the Trash");
    const std::string named = paths::folder_part(step.source);
    std::string real = step.source_folder;
    if (real.empty()) {  // saved before the real path was kept: as it resolves now
        std::error_code ec;
        real = fs::weakly_canonical(named, ec).string();
        if (ec)
            return refused(files::path_reason(named, ec));
    }
    if (real.empty() || real[0] != '/')
        return refused(named + ": not an absolute path");
    std::vector<std::string> parts;
    for (std::string rest = real.substr(1); !rest.empty(); rest = paths::folder_part(rest))
        parts.insert(parts.begin(), std::string(paths::file_name(rest)));
    auto folder = files::make_folders_below("/", parts);
    if (!folder.ok()) {
        if (folder.code == std::errc::too_many_symbolic_link_levels ||
            folder.code == std::errc::not_a_directory)
            return refused("a link or a file stands where its old folder was: " + folder.error);
        return Outcome<void>::failure_of(folder);
    }
    const int dir = folder.value->get();
    struct stat held {};
    struct stat reached {};
    if (::fstat(dir, &held) != 0 || ::stat(named.c_str(), &reached) != 0 ||
        held.st_dev != reached.st_dev || held.st_ino != reached.st_ino)
        return refused("its old folder leads elsewhere now: " + named);
    auto restored = trash::restore_trashed(step.trash_path, dir,
                                           std::string(paths::file_name(step.source)), named);
    if (!restored.ok()) {
        if (restored.code == std::errc::file_exists)
            return refused("its old path is taken: " + step.source);
        return restored;
    }
    (void)files::flush_to_disk(dir);
    return Outcome<void>::success();
}

// In place: the old tag back into the file the save tagged.
UndoneFile undo_in_place(const UndoStep& step) {
    auto tagged = open_tagged(step.new_path);
    if (!tagged)
        return file_result(step.new_path, false, "it is no longer there");
    if (!step.made)
        return file_result(step.new_path, false, "it was saved before saves could be undone");
    if (!same(fingerprint_of(tagged->file), step.made))
        return tag_put_back_before(step, *tagged)
                   ? file_result(step.new_path, true)
                   : file_result(step.new_path, false, "it has changed since the save");
    if (step.old_tag_file.empty())
        return file_result(step.new_path, false, "its old tag was not kept");
    auto back = put_old_tag_back(step, *tagged);
    return back.ok() ? file_result(step.new_path, true)
                     : file_result(step.new_path, false, back.error);
}

// The save found its result under the new path already (another save's file, or one that
// was there before): that file is not its own and stays; only its original comes back.
UndoneFile undo_already_there(const UndoStep& step) {
    if (step.original == "removed")
        return file_result(step.new_path, false,
                           "its original was deleted, not moved to the Trash");
    if (step.original == "trashed" && !restored_before(step)) {
        auto back = put_original_back(step);
        if (!back.ok())
            return file_result(step.new_path, false, back.error);
    }
    return file_result(step.new_path, true);
}

// Every step can be taken again after a kill: what a stopped run did already is found so
// (the original back, the copy in the Trash, the old tag back) and the rest is done.
UndoneFile undo_step(const UndoStep& step) {
    if (!step.no_undo.empty())
        return file_result(step.new_path, false, step.no_undo);
    if (step.new_path == step.source)
        return undo_in_place(step);
    if (step.already_there)
        return undo_already_there(step);
    const auto now = fingerprint(step.new_path);
    const bool copy_gone = !now && step.made && copy_trashed_before(step);
    if (!now && !copy_gone)
        return file_result(step.new_path, false, "it is no longer there");
    if (!step.made)
        return file_result(step.new_path, false, "it was saved before saves could be undone");
    if (now && !same(now, step.made))
        return file_result(step.new_path, false, "it has changed since the save");
    if (step.original == "removed")
        return file_result(step.new_path, false,
                           "its original was deleted, not moved to the Trash");
    // The original comes back before the copy goes: a kill between the two leaves the song
    // twice, never nowhere but in the Trash.
    if (step.original == "trashed" && !restored_before(step)) {
        auto back = put_original_back(step);
        if (!back.ok())
            return file_result(step.new_path, false, back.error);
    }
    // The copy holds nothing the user made since (its fingerprint is the save's); where no
    // Trash can take it, it is removed, its song being back in the original.
    if (!copy_gone) {
        auto gone = trash::remove_original(step.new_path, true, true);
        if (!gone.ok())
            return file_result(step.new_path, false,
                               "the copy could not be removed: " + gone.error);
    }
    // The folders the save made for it go too, as far as nothing else is in them (also after
    // a stopped run that had removed the copy only).
    if (!step.made_folders.empty())
        placement::remove_empty_folders_below(step.new_path, paths::folder_part(step.made_folders));
    return file_result(step.new_path, true);
}

// A file of the old-tag store's own: its prefix and the ten letters files::create_temp adds.
bool kept_old_tag(const std::string& name) {
    return name.size() == OLD_TAG_PREFIX.size() + OLD_TAG_LETTERS &&
           name.starts_with(OLD_TAG_PREFIX) &&
           std::all_of(name.begin() + OLD_TAG_PREFIX.size(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::optional<std::string> column_text(const sqlite::Statement& s, int i) {
    return s.text(i);
}

}  // namespace

std::optional<Fingerprint> fingerprint(const std::string& path) {
    auto opened = files::open_regular(path);
    if (!opened.ok())
        return std::nullopt;
    return fingerprint_of(*opened.value);
}

std::optional<OldTag> read_old_tag(const std::string& path) {
    auto range = placement::audio_range(path);
    auto opened = files::open_regular(path);
    if (!range.ok() || !opened.ok())
        return std::nullopt;
    // A tag the save refuses to read is not held in memory either (a 250 MB picture, say).
    if (range.value->begin > tag_utils::MAX_TAG ||
        opened.value->info.st_size - range.value->end > tag_utils::MAX_TAG)
        return std::nullopt;
    auto head = read_range(opened.value->fd.get(), 0, range.value->begin);
    auto tail = read_range(opened.value->fd.get(), range.value->end, opened.value->info.st_size);
    if (!head || !tail)
        return std::nullopt;
    return OldTag{std::move(*head), std::move(*tail)};
}

Outcome<std::string> keep_old_tag(const Library& lib, const OldTag& old) {
    const fs::path folder = fs::path(lib.status.path).parent_path() / "undo";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return Outcome<std::string>::failure(FailureKind::file_error,
                                             files::path_reason(folder.string(), ec));
    auto made = files::create_temp(folder.string(), OLD_TAG_PREFIX);
    if (!made.ok())
        return Outcome<std::string>::failure_of(made);
    files::TempFile& kept = *made.value;
    for (const std::string* part : {&old.head, &old.tail}) {
        if (auto err = files::write_all(kept.fd.get(), *part))
            return Outcome<std::string>::failure(FailureKind::file_error,
                                                 files::path_reason(kept.path, err));
    }
    if (auto err = files::flush_to_disk(kept.fd.get()))
        return Outcome<std::string>::failure(FailureKind::file_error,
                                             files::path_reason(kept.path, err));
    std::string path = kept.path;
    kept.placed();

    // Pruned oldest first: past 30 days, then while all of them hold more than 1 GB. Only
    // the store's own files: whatever else is in the folder is not the store's to remove.
    std::vector<std::pair<fs::file_time_type, fs::path>> all;
    std::uintmax_t total = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (!kept_old_tag(it->path().filename().string()) || !it->is_regular_file(e) ||
            it->is_symlink(e))
            continue;
        const auto when = fs::last_write_time(it->path(), e);
        const auto size = fs::file_size(it->path(), e);
        if (!e) {
            all.emplace_back(when, it->path());
            total += size;
        }
    }
    std::sort(all.begin(), all.end());
    const auto too_old = fs::file_time_type::clock::now() - KEEP_OLD_TAGS_FOR;
    for (const auto& [when, file] : all) {
        if (file == path || (when >= too_old && total <= KEEP_OLD_TAGS_UP_TO))
            break;
        std::error_code e;
        const auto size = fs::file_size(file, e);
        if (fs::remove(file, e))
            total -= size;
    }
    return Outcome<std::string>::success(std::move(path));
}

UndoPlan plan_undo(Library& lib, const std::string& id) {
    UndoPlan plan;
    if (!lib.status.available) {
        plan.refusal = "The library memory is not available";
        return plan;
    }
    std::string batch;
    std::int64_t save_id = -1;
    if (id.rfind("batch:", 0) == 0) {
        batch = id.substr(6);
    } else if (id.rfind("save:", 0) == 0) {
        try {
            save_id = std::stoll(id.substr(5));
        } catch (const std::exception&) {
        }
    }
    if (batch.empty() && save_id < 0) {
        plan.not_found = true;
        return plan;
    }
    try {
        auto& s = lib.db.statement(
            "SELECT id, source, new_path, original, trash_path, made_size, made_mtime_ns, "
            "made_sha256, old_tag_file, old_head_size, source_mtime_ns, no_undo, undone_at, "
            "made_folders, already_there, source_folder FROM saves "
            "WHERE (?1 <> '' AND batch = ?1) OR id = ?2 ORDER BY id DESC");
        s.bind_all(batch, save_id);
        bool undone = false;
        while (s.step()) {
            UndoStep step;
            step.save_id = s.int64(0);
            step.source = column_text(s, 1).value_or("");
            step.new_path = column_text(s, 2).value_or("");
            step.original = column_text(s, 3).value_or("");
            step.trash_path = column_text(s, 4).value_or("");
            if (!s.is_null(5) && !s.is_null(6) && !s.is_null(7))
                step.made = Fingerprint{s.int64(5), s.int64(6), column_text(s, 7).value_or("")};
            step.old_tag_file = column_text(s, 8).value_or("");
            step.old_head_size = s.is_null(9) ? 0 : s.int64(9);
            step.source_mtime_ns = s.is_null(10) ? 0 : s.int64(10);
            step.no_undo = column_text(s, 11).value_or("");
            undone = undone || !s.is_null(12);
            step.made_folders = column_text(s, 13).value_or("");
            step.already_there = !s.is_null(14) && s.int64(14) != 0;
            step.source_folder = column_text(s, 15).value_or("");
            plan.steps.push_back(std::move(step));
        }
        if (plan.steps.empty()) {
            plan.not_found = true;
        } else if (undone) {
            plan.refusal = "This entry was undone already";
        } else if (!batch.empty()) {
            // A batch still under way would save more after its undo, and those saves could
            // never be undone: the whole batch is undone once it has ended.
            auto& state = lib.db.statement("SELECT state FROM batches WHERE id = ?1");
            state.bind(1, batch);
            if (state.step()) {
                const auto now = state.text(0).value_or("");
                state.reset();
                if (now != "done" && now != "cancelled" && now != "failed")
                    plan.refusal =
                        "The batch is still under way: undo it once it has finished or is "
                        "cancelled";
            }
        }
    } catch (const sqlite::Error& e) {
        report(lib, e);
        plan.refusal = e.what();
    }
    return plan;
}

std::vector<UndoneFile> undo_files(const UndoPlan& plan) {
    std::vector<UndoneFile> out;
    for (const auto& step : plan.steps)
        out.push_back(undo_step(step));
    return out;
}

void record_undo(Library& lib, const UndoPlan& plan, const std::vector<UndoneFile>& files) {
    if (!lib.status.available)
        return;
    try {
        sqlite::Transaction t(lib.db);
        const std::int64_t at = now_ms();
        for (std::size_t i = 0; i < plan.steps.size() && i < files.size(); ++i) {
            const UndoStep& step = plan.steps[i];
            const UndoneFile& result = files[i];
            // Kept as the JSON object {"path", "undone", "reason"} that earlier versions wrote.
            lib.db
                .statement(
                    "UPDATE saves SET undone_at = ?2, undo_result = json_object('path', ?3, "
                    "'undone', json(CASE WHEN ?4 THEN 'true' ELSE 'false' END), 'reason', ?5) "
                    "WHERE id = ?1")
                .bind_all(step.save_id, at, result.path, result.undone, result.reason)
                .step();
            if (!result.undone)
                continue;
            if (step.new_path == step.source) {
                // Back to what it was known by before the save.
                if (auto key = file_key(step.source)) {
                    lib.db
                        .statement(
                            "UPDATE files SET size = ?2, mtime_ns = ?3, saved_to = NULL, "
                            "saved_at = NULL, tagged_from = NULL, tagged_at = NULL, "
                            "inode = NULL, device = NULL, ctime_ns = NULL WHERE path = ?1")
                        .bind_all(key->path, key->size, key->mtime_ns)
                        .step();
                }
            } else {
                // A file the save found there already is not its own: it is still known.
                if (!step.already_there)
                    lib.db.statement("DELETE FROM files WHERE path = ?1")
                        .bind_all(step.new_path)
                        .step();
                lib.db
                    .statement(
                        "UPDATE files SET saved_to = NULL, saved_at = NULL, inode = NULL, "
                        "device = NULL, ctime_ns = NULL WHERE path = ?1")
                    .bind_all(step.source)
                    .step();
            }
        }
        t.commit();
    } catch (const sqlite::Error& e) {
        report(lib, e);
        return;
    }
    for (std::size_t i = 0; i < plan.steps.size() && i < files.size(); ++i) {
        const UndoStep& step = plan.steps[i];
        if (step.new_path == step.source && !step.old_tag_file.empty() && files[i].undone)
            ::unlink(step.old_tag_file.c_str());
    }
}

bool begin_undo(Library& lib, UndoPlan& plan) {
    if (!lib.status.available) {
        plan.refusal = "The library memory is not available";
        return false;
    }
    try {
        sqlite::Transaction t(lib.db);
        const std::int64_t at = now_ms();
        for (const UndoStep& step : plan.steps) {
            lib.db.statement("UPDATE saves SET undo_started_at = ?2 WHERE id = ?1")
                .bind_all(step.save_id, at)
                .step();
        }
        t.commit();
        return true;
    } catch (const sqlite::Error& e) {
        report(lib, e);
        plan.refusal = e.what();
        return false;
    }
}

int finish_undos(Library& lib) {
    if (!lib.status.available)
        return 0;
    std::vector<std::string> ids;
    try {
        auto& s = lib.db.statement(
            "SELECT DISTINCT CASE WHEN batch IS NULL THEN 'save:' || id ELSE 'batch:' || batch "
            "END FROM saves WHERE undo_started_at IS NOT NULL AND undone_at IS NULL");
        while (s.step())
            ids.push_back(column_text(s, 0).value_or(""));
    } catch (const sqlite::Error& e) {
        report(lib, e);
        return 0;
    }
    int finished = 0;
    for (const std::string& id : ids) {
        UndoPlan plan = plan_undo(lib, id);
        if (plan.not_found || !plan.refusal.empty())
            continue;
        record_undo(lib, plan, undo_files(plan));
        ++finished;
    }
    return finished;
}

}  // namespace tunvera::library
