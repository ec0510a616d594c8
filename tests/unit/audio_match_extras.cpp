// The further values of a match: each taken from its place in the answer, and "" for every
// member that is absent or not of the shape expected, never a failure.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "app/replies.hpp"
#include "audio_utils/match_extras.hpp"

namespace json = boost::json;

namespace {

// Parses the text of a track object, passes it through match_extras and further_members, and
// checks the JSON object that comes out. One test uses a complete track and fixes the values and
// their order; the other walks a table of partial or oddly shaped tracks and looks at one member
// of each result. The input text itself must be a valid JSON object, since a parse error or
// another JSON type would throw before the code under test runs.
const char* const kFull = R"({
  "key": "53982678", "title": "Song", "subtitle": "Artist",
  "images": {"coverart": "https://x/400x400cc.jpg", "coverarthq": "https://x/hq.jpg"},
  "sections": [
    {"type": "VIDEO"},
    {"type": "SONG", "metadata": [
      {"title": "Album", "text": "Album"},
      {"title": "Label", "text": "Wall of Sound"},
      {"title": "Released", "text": "1994"}]},
    {"type": "LYRICS", "text": ["First line", "", "Third line"]},
    {"type": "LYRICS", "text": ["other lyrics"]}],
  "url": "https://www.shazam.com/track/53982678/song",
  "isrc": "GBAAA9400001",
  "genres": {"primary": "Trip-Hop"}
})";

TEST(MatchExtras, EveryValueFromItsPlaceInOrder) {
    const json::object extras = tunvera::app::further_members(
        tunvera::audio_utils::match_extras(json::parse(kFull).as_object()));
    // Comparing serialized text fixes the order of the members too, which comparing two objects
    // would not. It also shows that the blank lyric line survives the join, and that the second
    // LYRICS section adds nothing.
    EXPECT_EQ(
        json::serialize(extras),
        R"({"year":"1994","genre":"Trip-Hop","label":"Wall of Sound","isrc":"GBAAA9400001",)"
        R"("coverart_hq":"https://x/hq.jpg","track_key":"53982678",)"
        R"("lyrics":"First line\n\nThird line","web_url":"https://www.shazam.com/track/53982678/song"})");
}

// One row of the table: track is JSON text, parsed afresh for each row, and what only labels a
// failure.
struct OddCase {
    const char* what;
    const char* track;
    const char* member;    // the member looked at
    const char* expected;  // its value
};

TEST(MatchExtras, AbsentOrOddlyShapedMembersGiveEmptyText) {
    // A year counts only when the text begins with four digits: "2001-05-14" gives "2001", while
    // "May 2001", "01" and the number 1994 give "". The Label rows show that an unusable or
    // label-less section does not end the search.
    const std::vector<OddCase> cases = {
        {"nothing at all", "{}", "year", ""},
        {"nothing at all", "{}", "lyrics", ""},
        {"a numeric key", R"({"key": 53982678})", "track_key", ""},
        {"genres not an object", R"({"genres": ["Pop"]})", "genre", ""},
        {"primary genre not text", R"({"genres": {"primary": 7}})", "genre", ""},
        {"images a list", R"({"images": ["a"]})", "coverart_hq", ""},
        {"no large cover", R"({"images": {"coverart": "https://x"}})", "coverart_hq", ""},
        {"sections not a list", R"({"sections": {"type": "SONG"}})", "label", ""},
        {"a section not an object",
         R"({"sections": [7, {"type": "SONG", "metadata": [{"title": "Label", "text": "L"}]}]})",
         "label", "L"},
        {"metadata not a list", R"({"sections": [{"type": "SONG", "metadata": {}}]})", "label", ""},
        {"label text not text",
         R"({"sections": [{"type": "SONG", "metadata": [{"title": "Label", "text": null}]}]})",
         "label", ""},
        {"the second SONG section has it",
         R"({"sections": [{"type": "SONG"}, {"type": "SONG", "metadata": [{"title": "Label", "text": "L2"}]}]})",
         "label", "L2"},
        {"a full date",
         R"({"sections": [{"type": "SONG", "metadata": [{"title": "Released", "text": "2001-05-14"}]}]})",
         "year", "2001"},
        {"no year in it",
         R"({"sections": [{"type": "SONG", "metadata": [{"title": "Released", "text": "May 2001"}]}]})",
         "year", ""},
        {"a short year",
         R"({"sections": [{"type": "SONG", "metadata": [{"title": "Released", "text": "01"}]}]})",
         "year", ""},
        {"a numeric year",
         R"({"sections": [{"type": "SONG", "metadata": [{"title": "Released", "text": 1994}]}]})",
         "year", ""},
        {"lyrics text not a list", R"({"sections": [{"type": "LYRICS", "text": "one"}]})", "lyrics",
         ""},
        {"lyrics lines not text are left out",
         R"({"sections": [{"type": "LYRICS", "text": ["a", 3, "b"]}]})", "lyrics", "a\nb"},
        {"isrc a number", R"({"isrc": 12})", "isrc", ""},
        {"url an object", R"({"url": {"href": "x"}})", "web_url", ""},
    };
    for (const auto& c : cases) {
        const json::object extras = tunvera::app::further_members(
            tunvera::audio_utils::match_extras(json::parse(c.track).as_object()));
        // An empty value still has its member, so "{}" also yields all eight.
        EXPECT_EQ(extras.size(), 8u) << c.what;
        // The comparison is with a JSON string, so a null or a number would not pass for "".
        EXPECT_EQ(extras.at(c.member), c.expected) << c.what;
    }
}

}  // namespace
