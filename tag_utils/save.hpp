#pragma once
// Saving: a tagged copy under the new name (or the source tagged in place), the cover
// downloaded (tag_utils/cover.hpp) and embedded, the source deleted after a move when asked.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/outcome.hpp"
#include "core/results.hpp"
#include "core/worker.hpp"

namespace tunvera::tag_utils {

struct TagChoice {
    bool year = true;
    bool genre = true;
    bool label = true;
    bool isrc = true;
    bool lyrics = true;
    bool large_cover = false;
};

// How an original that is to go goes, as the preference "originals" says.
enum class Removal { to_trash, deleted };

// What to save: the body of POST /api/save.
struct SaveRequest {
    std::string file_path;
    std::string title;  // empty: the frame is left as it was (likewise artist and album)
    std::string artist;
    std::string album;
    std::string coverart_url;               // empty: the pictures are left as they were
    std::string format_str;                 // empty: the built-in template
    std::optional<std::string> output_dir;  // null or blank: the source's own folder
    bool delete_original = false;
    // Values for the layout template (and the tag).
    std::string year;
    std::string genre;
    std::string label;
    std::string track;              // the track number of the file's own tag
    bool layout = false;            // `/` in the template makes folders; names fit the file system
    bool replace_original = false;  // remove the source once the tagged file is in place
    // After removing a source inside this folder, remove the folders it leaves empty, up to
    // (not including) this one.
    std::optional<std::string> remove_empty_folders_below;
    // Further tag values (year, genre and label above too); empty: the frame is left as it was.
    std::string isrc;
    std::string lyrics;
    std::string coverart_hq;    // the larger cover, for a large cover
    bool report_cover = false;  // the reply tells whether the cover was written
    // Set from the preferences, not from the body: which further values are written, and
    // whether the cover is the large one.
    TagChoice choice;
    Removal removal = Removal::to_trash;
    std::string batch;  // the batch this save belongs to, for undoing it as one
};

// What becomes of the original once its tagged version is in place, decided once from the
// request: it stays (in place it is the tagged version itself; a copy beside it, or a move
// not asked to delete); it goes after a move to another folder (`delete_original`); or it
// goes wherever the new file went (`replace_original`, a rename where it stands). Either
// way to the Trash or deleted, as `removal` says.
enum class Original {
    stays,
    trashed_after_move,
    deleted_after_move,
    trashed_replaced,
    deleted_replaced
};
Original original_fate(const SaveRequest& request, bool in_place, bool moving_to_new_dir);

// The new path, whether the source was deleted and what became of it, or the failure with its text
// and kind (see FailureKind); the reply's record is made by save_record (core/outcome_record.hpp).
// Never throws for ordinary failures. The file under its final name is always complete: the copy
// (or, in place, the new version of the source) is written to a temporary file in the same folder,
// tagged, checked to carry the source's audio unchanged, flushed and only then renamed, never over
// an existing file. The source is deleted only after that. The tag is read and written on `worker`
// when one is given, so that the caller's loop goes on meanwhile.
boost::asio::awaitable<Outcome<Saved>> save_tags_and_rename(SaveRequest request,
                                                            Worker* worker = nullptr);

}  // namespace tunvera::tag_utils
