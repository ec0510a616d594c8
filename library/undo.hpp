#pragma once
// Taking saves back: what a save leaves to undo it by (the new file's fingerprint, the old
// tag of a file tagged in place, where a trashed original went), and the undo of one history
// entry. The file work runs off the loop (`undo_files`); reading and recording the entry on it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.hpp"
#include "library/store.hpp"

namespace tunvera::library {

std::optional<Fingerprint> fingerprint(const std::string& path);

// The bytes around a file's audio (the tags at its start and at its end), read before a save.
struct OldTag {
    std::string head;
    std::string tail;
};
std::optional<OldTag> read_old_tag(const std::string& path);

// Keeps `old` in the library's folder (its "undo" folder), then prunes the old tags kept
// there (none of the folder's other files) older than 30 days or past 1 GB in all, oldest
// first. Returns the kept file's path, or the reason it
// could not be kept (a full disk, say): the save then cannot be undone.
Outcome<std::string> keep_old_tag(const Library& library, const OldTag& old);

// One save of an entry, as the undo needs it.
struct UndoStep {
    std::int64_t save_id = 0;
    std::string source, new_path;
    std::string original;    // "trashed", "removed", "kept" or "" (not asked to go)
    std::string trash_path;  // where a trashed original lies
    std::optional<Fingerprint> made;
    std::string old_tag_file;  // in place: the kept old tag
    std::int64_t old_head_size = 0;
    std::int64_t source_mtime_ns = 0;
    std::string no_undo;         // why it cannot be undone, when it cannot
    std::string made_folders;    // the outermost folder the save made, "" for none
    bool already_there = false;  // the save found its result there: not its own file
    std::string source_folder;   // the real path of the source's folder, "" when not known
};
struct UndoPlan {
    std::vector<UndoStep> steps;  // newest first
    std::string refusal;          // set when the entry cannot be undone at all
    bool not_found = false;
};
UndoPlan plan_undo(Library& library, const std::string& id);

// What the undo of one step did: whether the file is back as it was, and why not.
struct UndoneFile {
    std::string path;
    bool undone = false;
    std::string reason;
};

// Does the file work, a result per step in the plan's order.
std::vector<UndoneFile> undo_files(const UndoPlan& plan);

// Records the undo (a second one is refused) and puts the memory of each undone file back.
void record_undo(Library& library, const UndoPlan& plan, const std::vector<UndoneFile>& files);

// Marks the undo of `plan` begun, committed before any file is touched. False (the reason in
// `plan.refusal`) when it cannot be marked: the undo is not done then.
bool begin_undo(Library& library, UndoPlan& plan);

// At start-up, before the service runs: the undos that a killed run began and did not record
// are done again (each step finds what was done already) and recorded. Returns how many.
int finish_undos(Library& library);

}  // namespace tunvera::library
