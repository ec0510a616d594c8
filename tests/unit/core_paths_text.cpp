/*
 * Table-driven checks of the path helpers and of two text helpers, trimming and the .mp3 name
 * test. Most cases pair an input with the exact text expected back, so the tables serve as the
 * rules the helpers must keep. The absolute-form test also holds two functions against each other,
 * the one that rewrites a path and the one that only tells whether rewriting is needed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace tunvera {
namespace {

TEST(AbsoluteForm, FollowsThePathRules) {
    // Relative and empty inputs resolve against the working directory, so their expected text is
    // built from it at run time: "./rel/../y" must give cwd + "/y".
    std::string cwd = std::filesystem::current_path().string();
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/a/b/c.mp3", "/a/b/c.mp3"},
        {"/a//b/./c/", "/a/b/c"},
        {"/a/b/../c", "/a/c"},
        {"/../x", "/x"},
        {"/a/../..", "/"},
        {"//server/share", "//server/share"},
        {"///a", "/a"},
        {"////a/b", "/a/b"},
        {"/", "/"},
        {"", cwd},
        {".", cwd},
        {"rel/x.mp3", cwd + "/rel/x.mp3"},
        {"./rel/../y", cwd + "/y"},
        {"/a/.hidden/..mp3", "/a/.hidden/..mp3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::absolute_form(c.in), c.out) << c.in;
        // The quick test agrees with the rules: true exactly when nothing would change.
        EXPECT_EQ(paths::is_absolute_form(c.in), c.in == c.out) << c.in;
        // The result must itself count as absolute form, so applying the rules a second time has
        // nothing left to change.
        EXPECT_TRUE(paths::is_absolute_form(c.out)) << c.out;
    }
    // These have no fixed expected text; only the agreement of the two functions is checked, on
    // doubled slashes, dot parts and trailing slashes.
    for (std::string odd : {"//", "//a/", "/a/.", "/a/..", "/./a", "/a//b", "/a/b/"})
        EXPECT_EQ(paths::is_absolute_form(odd), paths::absolute_form(odd) == odd) << odd;
}

TEST(FolderPartAndJoin, KeepTheTextAsGiven) {
    struct Case {
        std::string path, folder;
    } folders[] = {
        {"/x.mp3", "/"},      {"/m/a.mp3", "/m"}, {"/m//a.mp3", "/m"},   {"a.mp3", ""},
        {"rel/a.mp3", "rel"}, {"//a.mp3", "/"},   {"/m/sub/", "/m/sub"},
    };
    for (const auto& c : folders)
        EXPECT_EQ(paths::folder_part(c.path), c.folder) << c.path;

    struct Join {
        std::string folder, name, out;
    } joins[] = {
        {"/m", "a.mp3", "/m/a.mp3"}, {"/m/", "a.mp3", "/m/a.mp3"},    {"", "a.mp3", "a.mp3"},
        {"/", "a.mp3", "/a.mp3"},    {"./x/../y", "a", "./x/../y/a"},
    };
    // A slash is added only where the folder is not empty and does not end in one, and dot parts
    // stay: "./x/../y" with "a" gives "./x/../y/a".
    for (const auto& c : joins)
        EXPECT_EQ(paths::join(c.folder, c.name), c.out);
}

// Both ends are trimmed by character, not by byte, since U+00A0 and U+3000 take several bytes in
// UTF-8. The control separators 0x1c to 0x1f go as well, while inner spaces stay.
TEST(Trim, RemovesUnicodeWhiteSpaceAndSeparators) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  /music  ", "/music"},
        {"\t\n\v\f\r/m\r\n", "/m"},
        {"\x1c\x1d/m\x1e\x1f", "/m"},
        {"\u00a0\u2003/m\u3000\u2029", "/m"},
        {"\u0085/m\u202f\u205f\u1680", "/m"},
        {"\u200b/m", "\u200b/m"},  // zero-width space is not White_Space
        {"a b", "a b"},
        {"   ", ""},
        {"", ""},
        {" \xff ", "\xff"},  // invalid bytes stay
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

TEST(Mp3Names, MatchIgnoringCase) {
    EXPECT_TRUE(text::ends_with_mp3_ignoring_case("Track.MP3"));
    EXPECT_TRUE(text::ends_with_mp3_ignoring_case("a.Mp3"));
    EXPECT_TRUE(text::ends_with_mp3_ignoring_case(".mp3"));
    EXPECT_FALSE(text::ends_with_mp3_ignoring_case("track.mp3.bak"));
    EXPECT_FALSE(text::ends_with_mp3_ignoring_case("track.mp3x"));
    EXPECT_FALSE(text::ends_with_mp3_ignoring_case("mp3"));
}

}  // namespace
}  // namespace tunvera
