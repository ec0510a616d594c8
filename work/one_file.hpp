#pragma once
// One file's work, in the order of its steps, for a route, a batch or a command alike:
// identifying it (the clips, the match judged against the file's own tag, the outcome kept
// in the library memory) and saving it (the preferences, the old tag kept for undo, the save,
// the save kept in the history). Nothing here speaks JSON.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio_utils/recognizer.hpp"
#include "core/outcome.hpp"
#include "core/results.hpp"
#include "core/worker.hpp"
#include "library/batches.hpp"
#include "library/store.hpp"
#include "tag_utils/save.hpp"

namespace tunvera::work {

// What the work runs with: the one recognition client, the library memory and the worker
// thread that reads and writes tags (none: on the caller's thread).
struct Context {
    std::shared_ptr<audio_utils::Recognizer> recognizer;
    std::shared_ptr<library::Library> memory;
    std::shared_ptr<Worker> worker;
};

// Which clips an identification tries: the asked-for one; that one and, when it is not
// recognised, a second one further on (work/clips.hpp); or only the second one.
enum class Clips { first, first_then_second, second };

struct IdentifyAsk {
    std::int64_t start_sec = 15;
    std::int64_t duration_sec = 10;
    Clips clips = Clips::first;
    audio_utils::Patience patience = audio_utils::Patience::bounded;
    bool record = true;            // each clip's outcome is kept in the memory
    std::int64_t* sent = nullptr;  // counts the requests sent
};

// The match, judged against the file's own tag, or the failure of the last clip tried.
boost::asio::awaitable<Outcome<Match>> identify_file(Context context, std::string path,
                                                     IdentifyAsk ask);

// What a save came to: `saved` as the reply tells it (a missing source's failure included);
// when the save could not even begin because the preferences cannot be read, `begun` is
// false and `saved` holds that failure, the service's own rather than the save's.
struct SaveResult {
    Outcome<Saved> saved;
    bool begun = true;
};

// Saves with the preferences read afresh, keeps the old tag of a file tagged in place for
// undo, and keeps the save in the history before it returns: a user who saw the reply finds
// it after a crash.
boost::asio::awaitable<SaveResult> save_file(Context context, tag_utils::SaveRequest request);

// The save values of a match, under the names an entry gives them; `own_track` is the
// file's own track number.
library::EntryValues match_values(const Match& match, const std::string& own_track);

// What the memory knows of a file to save: its match's values with the user's edits over
// them; nothing when it holds no match for the file as it is now.
std::optional<library::EntryValues> remembered_values(library::Library& memory,
                                                      const std::string& path);

// `request` with the values of `entry` over those of `found`.
tag_utils::SaveRequest with_values(tag_utils::SaveRequest request,
                                   const library::EntryValues& entry,
                                   const library::EntryValues& found);

// Whether two matches name the same track: the same track key or the same ISRC.
bool same_track(const std::string& key_a, const std::string& isrc_a, const std::string& key_b,
                const std::string& isrc_b);

// A second look at a match the user reviews: a clip further on, not kept in the memory (a
// second clip that names another track must not replace the match under review). Upgraded
// when it names the same track as `key`/`isrc`.
struct Checked {
    Outcome<Match> again;
    bool upgraded = false;
};
boost::asio::awaitable<Checked> check_file(Context context, std::string path, IdentifyAsk ask,
                                           std::string key, std::string isrc);

}  // namespace tunvera::work
