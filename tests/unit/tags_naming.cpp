// Naming: the filled and filtered template, the target folder, the move flag and the free
// path with its collision suffix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tag_utils/naming.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/server_harness.hpp"

namespace fs = std::filesystem;
using tunvera::tag_utils::layout_parts;
using tunvera::tag_utils::NameValues;
using tunvera::tag_utils::OutputPlan;
using tunvera::tag_utils::sanitize_filename;
using tunvera::testing::case_name;
using tunvera::testing::TempDir;

namespace {

// Creates the file, or cuts an existing one down to a single byte. The temporary stream closes at
// the end of the statement, so the file is complete when the next plan looks at the disk.
void touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

// The plan of a name that can be had.
OutputPlan had(const tunvera::Outcome<OutputPlan>& plan) {
    // A failed plan is recorded without stopping the test, since a fatal assertion cannot be used
    // in a function that returns a value. The empty plan returned instead keeps the caller from
    // reading a missing value.
    EXPECT_TRUE(plan.ok()) << plan.error;
    return plan.ok() ? *plan.value : OutputPlan{};
}

// Plans with the three-value template and unwraps the result through had. Planning touches the
// disk: it makes a missing target folder, but not the file itself.
OutputPlan planned(const std::string& file_path, const std::string& title,
                   const std::string& artist, const std::string& album,
                   const std::string& format_str, const std::optional<std::string>& output_dir) {
    return had(tunvera::tag_utils::plan_output_path(file_path, title, artist, album, format_str,
                                                    output_dir));
}

// The counterpart of planned for layout templates, where slashes in the template make folders
// below the target.
OutputPlan laid_out(const std::string& file_path, const NameValues& values,
                    const std::string& format_str, const std::optional<std::string>& output_dir) {
    return had(tunvera::tag_utils::plan_layout_path(file_path, values, format_str, output_dir));
}

// A folder that cannot be made is a file error naming it.
void expect_folder_refused(const tunvera::Outcome<OutputPlan>& plan, const std::string& folder) {
    // The fatal assertion leaves this helper alone, and the calling test goes on.
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.kind, tunvera::FailureKind::file_error);
    EXPECT_EQ(plan.error, folder + ": Not a directory");
}

// The text in what also becomes the name of the generated test through case_name. GoogleTest needs
// those names to differ within a suite, so a new row needs its own description.
struct NameCase {
    const char* what;
    std::string format_str, title, artist, album;
    std::string expected_name;
};

// Fallbacks replace empty values before filtering: a title of "!?" is not empty, so it is filtered
// away and "Artist - " is trimmed to "Artist -". The album is filled in after title and artist. A
// title "A {album} B" with album "Alb" therefore gives "A Alb B", while an album "X{title}" comes
// too late for the title and merely loses its braces. A slash is an ordinary dropped character
// here, and ".mp3" is added unless the name already ends in it, in whatever case.
const std::vector<NameCase> NAME_CASES = {
    {"built-in template", "", "Song", "Artist", "", "Artist - Song.mp3"},
    {"fallbacks", "", "", "", "", "Unknown_Artist - Unknown_Title.mp3"},
    {"album fallback", "{album}", "", "", "", "Unknown_Album.mp3"},
    {"spaces-only template is used", "   ", "Song", "Artist", "Album", ".mp3"},
    {"dropped-only title takes no fallback", "", "!?", "Artist", "", "Artist -.mp3"},
    {"spaces-only title takes no fallback", "", "   ", "Artist", "", "Artist -.mp3"},
    {"runs of spaces kept", "{artist} \u2013 {title}", "Song", "Artist", "", "Artist  Song.mp3"},
    {"slash dropped", "{artist}", "", "AC/DC", "", "ACDC.mp3"},
    {"apostrophe, brackets, ampersand", "{title}", "Don't (Stop) & Go", "", "",
     "Dont Stop  Go.mp3"},
    {"precomposed accent kept", "{title}", "Caf\u00e9", "", "", "Caf\u00e9.mp3"},
    {"combining accent composed with its letter", "{title}", "Cafe\u0301", "", "", "Caf\u00e9.mp3"},
    {"combining accent that composes with nothing dropped", "{title}", "Tax\u0301i", "", "",
     "Taxi.mp3"},
    {"numerals of every kind", "{title}", "\u216b \u00b2 \u00bd \u2460 \u0663", "", "",
     "\u216b \u00b2 \u00bd \u2460 \u0663.mp3"},
    {"en dash, right quote, no-break space dropped", "{title}", "a\u2013b\u2019c\u00a0d", "", "",
     "abcd.mp3"},
    {"modifier letter apostrophe is a letter", "{title}", "Hawai\u02bbi o\u02bcclock", "", "",
     "Hawai\u02bbi o\u02bcclock.mp3"},
    {"other scripts", "{title}", "\u6771\u4eac \u041c\u043e\u0441\u043a\u0432\u0430", "", "",
     "\u6771\u4eac \u041c\u043e\u0441\u043a\u0432\u0430.mp3"},
    {"emoji, symbols, controls dropped", "{title}", "a\U0001F600b\u00a9c\x01\td\u200b", "", "",
     "abcd.mp3"},
    {"leading full stop kept", "{title}", ".hidden", "", "", ".hidden.mp3"},
    {"album and title run together", "{album}/{title}", "Song", "", "Album", "AlbumSong.mp3"},
    {"capital extension kept", "{title}", "Song.MP3", "", "", "Song.MP3"},
    {"mixed-case extension kept", "{title}", "Song.Mp3", "", "", "Song.Mp3"},
    {"mp3 without its dot is not an extension", "{title}", "Songmp3", "", "", "Songmp3.mp3"},
    {"unknown placeholder becomes a word", "{year} {title}", "Song", "", "", "year Song.mp3"},
    {"placeholders are case-sensitive", "{Title}", "Song", "", "", "Title.mp3"},
    {"title carrying {album} gets the album", "{title}", "A {album} B", "", "Alb", "A Alb B.mp3"},
    {"album carrying {title} keeps the word", "{album}", "Song", "", "X{title}", "Xtitle.mp3"},
    {"artist carrying {album} gets the album", "{artist}", "", "{album}", "Alb", "Alb.mp3"},
    {"every character dropped", "{title}", "///", "", "", ".mp3"},
    {"ends trimmed after filtering", "{title}", " \u2013 Song \u2013 ", "", "", "Song.mp3"},
    {"underscore and hyphen kept", "{title}", "a_b-c", "", "", "a_b-c.mp3"},
    {"repeated placeholder", "{title}{title}", "ab", "", "", "abab.mp3"},
};

class NameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTable, FillsAndFiltersTheTemplate) {
    const auto& c = GetParam();
    // Each row gets an empty folder of its own, so no name is taken and new_path carries no
    // suffix.
    TempDir dir;
    // The source is just a path in this test. No file is written there, and a plan is still
    // expected.
    std::string source = (dir.path / "source.mp3").string();
    auto plan = planned(source, c.title, c.artist, c.album, c.format_str, std::nullopt);
    EXPECT_EQ(plan.new_name, c.expected_name) << c.what;
    EXPECT_EQ(plan.new_path, (dir.path / c.expected_name).string()) << c.what;
    // Without an output folder the target is the folder part of the source path, which is why
    // nothing counts as moving.
    EXPECT_EQ(plan.target_dir, dir.path.string());
    EXPECT_FALSE(plan.is_moving_to_new_dir);
}

INSTANTIATE_TEST_SUITE_P(Naming, NameTable, ::testing::ValuesIn(NAME_CASES),
                         [](const auto& info) { return case_name(info.param.what); });

// The four characters are the full stop, underscore, hyphen and space. Unlike a planned name, the
// result gets no fallback and no extension, so empty input stays empty.
TEST(Sanitize, KeepsOnlyLettersNumeralsAndFourCharacters) {
    EXPECT_EQ(sanitize_filename("  a.b_c-d e  "), "a.b_c-d e");
    EXPECT_EQ(sanitize_filename("\u00a0x\u00a0"), "x");
    EXPECT_EQ(sanitize_filename("..."), "...");
    // The literal is split because a hex escape takes in as many hex digits as follow, and the
    // letter b would otherwise become part of \xfe.
    EXPECT_EQ(sanitize_filename(std::string("a\xff\xfe"
                                            "b")),
              "ab");  // stray bytes dropped
    EXPECT_EQ(sanitize_filename(""), "");
}

// Text as a macOS file name or a tag may spell it (decomposed, NFD) names the same file and
// folder as its composed form: one artist never gets two folders.
TEST(Sanitize, DecomposedTextGivesTheNameOfItsComposedForm) {
    struct Case {
        const char* what;
        std::string decomposed, composed;
    };
    TempDir dir;
    const std::string source = (dir.path / "in.mp3").string();
    // The rows differ in how many code points must merge: a letter with one mark, one letter with
    // two marks, three jamo making one syllable, and a single sign that is replaced by another
    // single character.
    for (const auto& c : std::vector<Case>{
             {"e and a combining acute", "Beyonce\u0301", "Beyonc\u00e9"},
             {"ring above and diaeresis", "A\u030Angstro\u0308m", "\u00c5ngstr\u00f6m"},
             {"two marks on one letter", "Pho\u031B\u0309", "Ph\u1edf"},
             {"Hangul jamo", "\u1112\u1161\u11ab", "\ud55c"},
             {"Angstrom sign", "\u212b", "\u00c5"},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sanitize_filename(c.decomposed), c.composed);
        // Text that is already composed must come through unchanged, so filtering a name twice
        // does no further harm.
        EXPECT_EQ(sanitize_filename(c.composed), c.composed);
        NameValues decomposed{"Song", c.decomposed, "Album", "", "", "", ""};
        NameValues composed{"Song", c.composed, "Album", "", "", "", ""};
        const std::string out = (dir.path / "out").string();
        // This plan makes the artist's folder on disk; the next one must arrive at that same
        // folder from the other spelling.
        auto a = laid_out(source, decomposed, "{artist}/{title}", out);
        auto b = laid_out(source, composed, "{artist}/{title}", out);
        EXPECT_EQ(a.target_dir, out + "/" + c.composed);
        EXPECT_EQ(a.target_dir, b.target_dir);
    }
    EXPECT_EQ(sanitize_filename("Tax\u0301i"), "Taxi") << "an accent that composes with nothing";
    // The accent joins the e although a stray byte separates them, so invalid bytes have to go
    // before the text is composed. In the other order the accent would find no letter and be
    // dropped.
    EXPECT_EQ(sanitize_filename(std::string("e\xff\u0301")), "\u00e9") << "a stray byte between";
}

// The search starts at the plain name and counts up from _1 until nothing is in the way.
TEST(Collisions, TakeTheNextFreeSuffix) {
    TempDir dir;
    std::string source = (dir.path / "in.mp3").string();
    touch(source);
    touch(dir.path / "Artist - Song.mp3");
    auto plan = planned(source, "Song", "Artist", "", "", std::nullopt);
    EXPECT_EQ(plan.new_path, (dir.path / "Artist - Song_1.mp3").string());
    // new_name keeps the name that was wanted, while new_path holds the one that was free. Code
    // that needs the real file must use new_path.
    EXPECT_EQ(plan.new_name, "Artist - Song.mp3");

    touch(dir.path / "Artist - Song_1.mp3");
    fs::create_directory(dir.path / "Artist - Song_2.mp3");  // a folder is in the way too
    // The plain name and _1 are files and _2 is a folder, so the first free number is 3.
    plan = planned(source, "Song", "Artist", "", "", std::nullopt);
    EXPECT_EQ(plan.new_path, (dir.path / "Artist - Song_3.mp3").string());
}

// A title of "///" filters to nothing and leaves ".mp3" as the whole name. Its full stop is a
// leading one and does not start an extension, so the suffix goes at the end: ".mp3_1", not
// "_1.mp3".
TEST(Collisions, NameWithOnlyALeadingFullStopHasNoExtension) {
    TempDir dir;
    std::string source = (dir.path / "in.mp3").string();
    touch(dir.path / ".mp3");
    auto plan = planned(source, "///", "", "", "{title}", std::nullopt);
    EXPECT_EQ(plan.new_path, (dir.path / ".mp3_1").string());
    touch(dir.path / ".mp3_1");
    plan = planned(source, "///", "", "", "{title}", std::nullopt);
    EXPECT_EQ(plan.new_path, (dir.path / ".mp3_2").string());
}

// The existence check looks through links. While the link leads nowhere its name counts as free;
// once "nowhere" has been created, the same request yields "Song_1.mp3".
TEST(Collisions, LinksCountOnlyWhenTheirTargetExists) {
    TempDir dir;
    std::string source = (dir.path / "in.mp3").string();
    fs::create_symlink(dir.path / "nowhere", dir.path / "Song.mp3");
    auto plan = planned(source, "Song", "", "", "{title}", std::nullopt);
    EXPECT_EQ(plan.new_path, (dir.path / "Song.mp3").string());
    touch(dir.path / "nowhere");
    plan = planned(source, "Song", "", "", "{title}", std::nullopt);
    EXPECT_EQ(plan.new_path, (dir.path / "Song_1.mp3").string());
}

// The wanted name exists, but it is the source itself. Giving it a suffix would rename a file that
// already has the right name.
TEST(Collisions, TheSourcesOwnNameGetsNoSuffix) {
    TempDir dir;
    std::string source = (dir.path / "Artist - Song.mp3").string();
    touch(source);
    auto plan = planned(source, "Song", "Artist", "", "", std::nullopt);
    EXPECT_EQ(plan.new_path, source);
    // Written differently, it is still the same absolute form.
    std::string spelled = dir.path.string() + "//./Artist - Song.mp3";
    // The source has a doubled slash and a "." part, and the output folder has spaces around it
    // and a trailing slash. The check for the source's own name must therefore compare normalized
    // absolute paths, not the strings as given.
    plan = planned(spelled, "Song", "Artist", "", "", std::string(" ") + dir.path.string() + "/ ");
    EXPECT_EQ(plan.new_path, dir.path.string() + "/Artist - Song.mp3");
    EXPECT_FALSE(plan.is_moving_to_new_dir);
}

// Leading full stops are skipped before the last one is looked for. In "..a.mp3" the split falls
// before ".mp3" and gives "..a_1.mp3"; in "..mp3" nothing but leading ones exist, so the suffix is
// appended. A final full stop still counts as a split point, hence "x_1.".
TEST(Suffix, SplitsAtTheLastFullStopAfterTheLeadingOnes) {
    struct Case {
        const char* name;
        const char* expected;
    };
    for (auto c : std::vector<Case>{{"a.mp3", "a_1.mp3"},
                                    {"a.b.mp3", "a.b_1.mp3"},
                                    {".mp3", ".mp3_1"},
                                    {"..mp3", "..mp3_1"},
                                    {"..a.mp3", "..a_1.mp3"},
                                    {"plain", "plain_1"},
                                    {"x.", "x_1."}}) {
        EXPECT_EQ(tunvera::tag_utils::suffixed_name(c.name, 1), c.expected) << c.name;
    }
}

// The expected target folder is not stored in the table, because the test derives it from
// output_dir by the same expansion followed by trimming.
struct FolderCase {
    const char* what;
    std::string output_dir;  // "@" stands for the temp folder, "@src" for the source folder
    bool is_moving;
};

TEST(TargetFolder, ChoosesCreatesAndComparesAbsoluteForms) {
    TempDir dir;
    fs::create_directory(dir.path / "src");
    std::string src = (dir.path / "src").string();
    std::string source = src + "/in.mp3";
    touch(source);
    auto expand = [&](std::string s) {
        // "@src" has to be tried before "@". The other way round, "@src/" would turn into the temp
        // folder's path followed directly by "src/", with no slash between them.
        for (auto [from, to] : {std::pair{std::string("@src"), src},
                                std::pair{std::string("@"), dir.path.string()}}) {
            if (auto at = s.find(from); at != std::string::npos)
                s.replace(at, from.size(), to);
        }
        return s;
    };
    const std::vector<FolderCase> cases = {
        {"blank means the source folder", " \t ", false},
        {"the source folder with a trailing slash", "@src/", false},
        {"the source folder with a single-dot part", "@/./src", false},
        {"the source folder through ..", "@/src/../src", false},
        {"another folder", "@/other", true},
        {"nested folders made", "@/deep/er/still", true},
        {"spaces around are trimmed", "  @/spaced  ", true},
    };
    for (const auto& c : cases) {
        std::string output = expand(c.output_dir);
        // Several rows lead to the source folder and all expect "Song.mp3" without a suffix. That
        // works because a plan makes folders but never creates the file it names.
        auto plan = planned(source, "Song", "", "", "{title}", output);
        EXPECT_EQ(plan.is_moving_to_new_dir, c.is_moving) << c.what;
        std::string trimmed = expand(c.output_dir);
        // For a blank folder, find_first_not_of returns npos and the whole string is erased. The
        // next line then finds npos again, and npos + 1 wraps to 0, a valid position in an empty
        // string.
        trimmed.erase(0, trimmed.find_first_not_of(" \t"));
        trimmed.erase(trimmed.find_last_not_of(" \t") + 1);
        if (trimmed.empty())
            trimmed = src;
        // The target keeps the spelling it was given, with its "..", "." parts and trailing slash.
        // Normalizing serves the comparison behind is_moving_to_new_dir and does not alter the
        // returned path.
        EXPECT_EQ(plan.target_dir, trimmed) << c.what;
        EXPECT_TRUE(fs::is_directory(plan.target_dir)) << c.what;
        // The slash is added when the folder lacks one, so "@src/" does not lead to a doubled
        // separator.
        EXPECT_EQ(plan.new_path, trimmed + (trimmed.back() == '/' ? "" : "/") + "Song.mp3")
            << c.what;
    }
}

TEST(TargetFolder, RelativeAndTildeAreTakenLiterallyFromTheWorkingDirectory) {
    TempDir dir;
    auto previous = fs::current_path();
    // The working directory belongs to the whole process, so it is put back at the end, before the
    // temp folder goes away. The checks in between are non-fatal, so a failed one does not skip
    // that step.
    fs::current_path(dir.path);
    touch("in.mp3");
    // The tilde is not expanded to a home folder: a folder really called "~" appears in the
    // working directory, and new_path stays relative.
    auto plan = planned("in.mp3", "Song", "", "", "{title}", std::string("~/out"));
    EXPECT_EQ(plan.new_path, "~/out/Song.mp3");
    EXPECT_TRUE(fs::is_directory(dir.path / "~" / "out"));
    EXPECT_TRUE(plan.is_moving_to_new_dir);

    // No separator: the folder part is empty, the working directory.
    plan = planned("in.mp3", "in", "", "", "{title}", std::nullopt);
    // The planned name equals the source's own, so there is no suffix, and no "./" is put in front
    // of it.
    EXPECT_EQ(plan.new_path, "in.mp3");
    EXPECT_EQ(plan.target_dir, "");
    // Here "." is kept in the path, giving "./in.mp3". Its absolute form is still that of the
    // source, so it counts neither as a collision nor as a move.
    plan = planned("in.mp3", "in", "", "", "{title}", std::string("."));
    EXPECT_EQ(plan.new_path, "./in.mp3");
    EXPECT_FALSE(plan.is_moving_to_new_dir);
    fs::current_path(previous);
}

TEST(TargetFolder, AFileInTheWayIsNeitherReplacedNorCreated) {
    TempDir dir;
    std::string source = (dir.path / "in.mp3").string();
    touch(source);
    touch(dir.path / "blocker");
    // A file standing exactly where the target folder should be does not fail the plan, and it
    // stays a regular file. The refusal comes with the next request, which needs a folder below
    // that file.
    auto plan = planned(source, "Song", "", "", "{title}", (dir.path / "blocker").string());
    EXPECT_TRUE(fs::is_regular_file(dir.path / "blocker"));
    EXPECT_EQ(plan.new_path, (dir.path / "blocker" / "Song.mp3").string());

    // A folder that cannot be made fails the plan.
    const std::string below = (dir.path / "blocker" / "sub").string();
    expect_folder_refused(
        tunvera::tag_utils::plan_output_path(source, "Song", "", "", "{title}", below), below);
}

// Layout templates: folders from `/`, every part filtered on its own.
struct LayoutCase {
    const char* what;
    std::string format_str;
    NameValues values;
    std::string expected;  // the parts joined with "/"
};

// Joins without a leading slash, so one string in the table can stand for both the number of parts
// and their order. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}

// The values are positional: title, artist, album, year, genre, label, track. The last four are
// fixed, and track "3" shows up padded as "03" in the results.
NameValues song(std::string title, std::string artist = "Artist", std::string album = "Album") {
    return {std::move(title), std::move(artist), std::move(album), "1999", "Rock", "Label", "3"};
}

// Changes the track and leaves the title as "Song", so a row can test the number alone or next to
// a title.
NameValues with_track(std::string track) {
    NameValues v = song("Song");
    v.track = std::move(track);
    return v;
}

// 600 bytes in two-byte characters, so an odd limit falls in the middle of one. It must stay above
// LAYOUT_CASES, which reads it while being initialized; globals in one source file are set up from
// top to bottom.
const std::string LONG_ACCENTS = [] {
    std::string s;
    for (int i = 0; i < 300; ++i)
        s += "\u00e9";  // two bytes each
    return s;
}();
// 300 bytes in three-byte characters, a little over the 255 allowed, and bound to the same order
// of initialization as LONG_ACCENTS.
const std::string LONG_CJK = [] {
    std::string s;
    for (int i = 0; i < 100; ++i)
        s += "\u6771";  // three bytes each
    return s;
}();

// The template is split at its slashes before values go in, so a slash inside a value is just
// filtered out. A part that filters to nothing is dropped if it had no placeholder, and otherwise
// takes the fallback of its first placeholder; the file name always gets one. A track "7/12"
// counts as 7 and becomes "07", while "3/x" is no number and is only filtered. The file name has
// 255 - 4 = 251 bytes before ".mp3": two-byte characters fill 250 of them, three-byte ones 249.
const std::vector<LayoutCase> LAYOUT_CASES = {
    {"folders from slashes", "{artist}/{album}/{track} {title}", song("Song"),
     "Artist/Album/03 Song.mp3"},
    {"no slash is one name", "{artist} - {title}", song("Song"), "Artist - Song.mp3"},
    {"empty template is the built-in one", "", song("Song"), "Artist - Song.mp3"},
    {"a slash in a value is dropped, not a folder", "{artist}/{title}", song("Song", "AC/DC"),
     "ACDC/Song.mp3"},
    {"new placeholders", "{genre}/{label}/{year} - {album}", song("Song"),
     "Rock/Label/1999 - Album.mp3"},
    {"empty part without placeholder dropped", "{artist}//{title}", song("Song"),
     "Artist/Song.mp3"},
    {"leading slash is no root", "/{title}", song("Song"), "Song.mp3"},
    {"punctuation-only part dropped", "!?/{title}", song("Song"), "Song.mp3"},
    {"literal .. (the parent) dropped", "../../{title}", song("Song"), "Song.mp3"},
    {"literal . (this folder) dropped", "./{artist}/./{title}", song("Song"), "Artist/Song.mp3"},
    {"value .. (the parent) takes the fallback", "{album}/{title}", song("Song", "Artist", ".."),
     "Unknown_Album/Song.mp3"},
    {"value . (this folder) takes the fallback", "{artist}/{title}", song("Song", "."),
     "Unknown_Artist/Song.mp3"},
    {"punctuation-only value takes the fallback", "{album}/{title}", song("Song", "Artist", "?!*"),
     "Unknown_Album/Song.mp3"},
    {"empty album takes the fallback", "{album}/{title}", song("Song", "Artist", ""),
     "Unknown_Album/Song.mp3"},
    {"empty year takes the fallback", "{year}/{title}", NameValues{"Song", "", "", "", "", "", ""},
     "Unknown_Year/Song.mp3"},
    {"empty genre, label, track take theirs", "{genre}/{label}/{track}",
     NameValues{"Song", "", "", "", "", "", ""}, "Unknown_Genre/Unknown_Label/Unknown_Track.mp3"},
    {"first placeholder's fallback", "{year}{genre}/{title}",
     NameValues{"Song", "", "", "", "", "", ""}, "Unknown_Year/Song.mp3"},
    {"empty track leaves the title", "{track} {title}", with_track(""), "Song.mp3"},
    {"trailing slash: the name takes the title's fallback", "{artist}/", song("Song"),
     "Artist/Unknown_Title.mp3"},
    {"only slashes", "///", song("Song"), "Unknown_Title.mp3"},
    {"empty title in the name", "{artist}/{title}", song(""), "Artist/Unknown_Title.mp3"},
    {"title of dropped characters", "{artist}/{title}", song("///"), "Artist/Unknown_Title.mp3"},
    {"capital extension kept", "{title}", song("Song.MP3"), "Song.MP3"},
    {"hidden folder kept", "{album}/{title}", song("Song", "Artist", ".hidden"),
     ".hidden/Song.mp3"},
    {"track padded", "{track}", with_track("7"), "07.mp3"},
    {"track of a set padded", "{track}", with_track("7/12"), "07.mp3"},
    {"track leading zeros", "{track}", with_track("007"), "07.mp3"},
    {"track of three digits", "{track}", with_track("123"), "123.mp3"},
    {"track spaced", "{track}", with_track(" 4 "), "04.mp3"},
    {"track zero", "{track}", with_track("0"), "00.mp3"},
    {"track not numeric", "{track}", with_track("A1"), "A1.mp3"},
    {"track half numeric", "{track}", with_track("3/x"), "3x.mp3"},
    {"title carrying a later placeholder gets it", "{title}", song("A {year} B"), "A 1999 B.mp3"},
    {"long name cut before the extension", "{title}", song(LONG_ACCENTS),
     LONG_ACCENTS.substr(0, 250) + ".mp3"},
    {"long name cut on a character boundary", "{title}", song(LONG_CJK),
     LONG_CJK.substr(0, 249) + ".mp3"},
    {"long folder cut", "{album}/{title}", song("Song", "Artist", std::string(300, 'a')),
     std::string(255, 'a') + "/Song.mp3"},
    {"long folder cut on a character boundary", "{album}/{title}",
     song("Song", "Artist", LONG_ACCENTS), LONG_ACCENTS.substr(0, 254) + "/Song.mp3"},
};

class LayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTable, MakesFoldersFromTheTemplate) {
    const auto& c = GetParam();
    // layout_parts works out the names without a target folder or a source, so these rows need no
    // disk. The 255 limits each part in bytes, not the joined path.
    EXPECT_EQ(joined(layout_parts(c.format_str, c.values, 255)), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Naming, LayoutTable, ::testing::ValuesIn(LAYOUT_CASES),
                         [](const auto& info) { return case_name(info.param.what); });

// A limit of 0 means no cutting: all 300 characters stay and ".mp3" follows them.
TEST(Layout, NoLimitLeavesNamesWhole) {
    EXPECT_EQ(joined(layout_parts("{title}", song(std::string(300, 'x')), 0)),
              std::string(300, 'x') + ".mp3");
}

TEST(Layout, PlansFoldersBelowTheTargetAndComparesTheFinalFolder) {
    TempDir dir;
    fs::create_directory(dir.path / "src");
    // The source sits in its own subfolder, so that the temp folder can later serve as a target
    // whose "src" folder is the source's.
    std::string source = (dir.path / "src" / "in.mp3").string();
    touch(source);
    std::string out = (dir.path / "out").string();

    auto plan = laid_out(source, song("Song"), "{artist}/{album}/{title}", out);
    EXPECT_EQ(plan.target_dir, out + "/Artist/Album");
    EXPECT_EQ(plan.new_path, out + "/Artist/Album/Song.mp3");
    EXPECT_EQ(plan.new_name, "Song.mp3");
    EXPECT_TRUE(fs::is_directory(plan.target_dir));
    EXPECT_TRUE(plan.is_moving_to_new_dir);
    EXPECT_EQ(plan.name_max, 255u);
    // made_from is the topmost layout folder this plan had to make. The plan also made "out",
    // which did not exist before, but that is not reported. Anything that clears up from made_from
    // would therefore leave the target folder standing.
    EXPECT_EQ(plan.made_from, out + "/Artist") << "the target folder itself is not the layout's";
    // Both folders exist by now, so made_from is empty, telling the caller that this plan added no
    // layout folder.
    plan = laid_out(source, song("Song"), "{artist}/{album}/{title}", out);
    EXPECT_EQ(plan.made_from, "") << "nothing made the second time";

    // Beside the source, folders below it are a move; no folder is not.
    plan = laid_out(source, song("Song"), "{artist}/{title}", std::nullopt);
    EXPECT_EQ(plan.new_path, (dir.path / "src" / "Artist" / "Song.mp3").string());
    EXPECT_TRUE(plan.is_moving_to_new_dir);
    // "!!" filters to nothing and has no placeholder, so the part vanishes. The title "in" then
    // gives the source's own path, which takes no suffix although the file exists.
    plan = laid_out(source, song("in"), "!!/{title}", std::nullopt);
    EXPECT_EQ(plan.new_path, source);
    EXPECT_FALSE(plan.is_moving_to_new_dir);

    // A folder part that lands on the source's own folder is not a move.
    plan = laid_out(source, song("Song", "src"), "{artist}/{title}", dir.path.string());
    EXPECT_EQ(plan.target_dir, (dir.path / "src").string());
    EXPECT_FALSE(plan.is_moving_to_new_dir);

    // A file where a folder must go.
    touch(dir.path / "out" / "Blocker");
    expect_folder_refused(tunvera::tag_utils::plan_layout_path(source, song("Song", "Blocker"),
                                                               "{artist}/{title}", out),
                          out + "/Blocker");
}

// A folder of the layout that is a link (another account's, planted in a shared target) is
// never followed: the plan fails naming it, and nothing is made where it leads.
TEST(Layout, AFolderOfTheLayoutThatIsALinkFailsThePlanAndNothingGoesWhereItLeads) {
    struct Case {
        const char* what;
        std::string link;   // below the target folder
        std::string leads;  // below the test's folder
    };
    // Everything below `root`, links not followed.
    auto everything = [](const fs::path& root) {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            out.insert(fs::relative(e.path(), root).string());
        return out;
    };
    // The rows cover a link at the first and at the second level, and links that lead outside the
    // target, inside it, to nothing and to the source's own folder. A link is refused wherever it
    // leads, so staying within the target is no exception.
    for (const auto& c : std::vector<Case>{
             {"the artist's folder, to a folder elsewhere", "Artist", "elsewhere"},
             {"the album's folder, to a folder elsewhere", "Artist/Album", "elsewhere"},
             {"the artist's folder, to a folder in the target", "Artist", "out/Other"},
             {"the artist's folder, to nothing", "Artist", "missing"},
             {"the artist's folder, to the source's folder", "Artist", "src"},
         }) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path out = dir.path / "out";
        for (const auto& folder : {dir.path / "src", dir.path / "elsewhere", out / "Other"})
            fs::create_directories(folder);
        const std::string source = (dir.path / "src" / "in.mp3").string();
        touch(source);
        const fs::path link = out / c.link;
        // For "Artist/Album" this makes "Artist" a real folder, so the plan passes the first level
        // and meets the link at the second.
        fs::create_directories(link.parent_path());
        // "missing" is not among the folders made above, so in that row the link dangles.
        fs::create_directory_symlink(dir.path / c.leads, link);
        // Taken after the link is in place and before planning, so any difference later is the
        // plan's doing.
        const auto before = everything(dir.path);

        // Called directly and not through laid_out, which would report the expected refusal as a
        // failure.
        auto plan = tunvera::tag_utils::plan_layout_path(source, song("Song"),
                                                         "{artist}/{album}/{title}", out.string());
        // The message is evaluated only if the expectation fails, which means the plan succeeded
        // and does have a value to read.
        EXPECT_FALSE(plan.ok()) << plan.value->new_path;
        if (!plan.ok()) {
            // This is the system's text for ELOOP. It is expected for a single link as well, with
            // no chain or loop involved.
            EXPECT_EQ(plan.error, link.string() + ": Too many levels of symbolic links");
        }
        // A refusal must come before any folder is made, including "Album" below a linked
        // "Artist", so the two listings have to match exactly.
        EXPECT_EQ(everything(dir.path), before) << "nothing made anywhere";
    }
}

TEST(Layout, ALongNameTakenGetsItsSuffixWithinTheLimit) {
    TempDir dir;
    std::string source = (dir.path / "in.mp3").string();
    touch(source);
    NameValues v = song(LONG_ACCENTS);
    auto plan = laid_out(source, v, "{title}", std::nullopt);
    // Fatal, because the next step creates a file under this name, and a name over the limit could
    // not be created.
    ASSERT_LE(fs::path(plan.new_path).filename().string().size(), 255u);
    touch(plan.new_path);
    plan = laid_out(source, v, "{title}", std::nullopt);
    std::string name = fs::path(plan.new_path).filename().string();
    EXPECT_LE(name.size(), 255u);
    // The suffix is paid for out of the stem: 255 - 4 for ".mp3" - 2 for "_1" leaves 249 bytes,
    // and two-byte characters fill 248. The first name had 250 bytes before its extension, so one
    // more character had to go.
    EXPECT_EQ(name, LONG_ACCENTS.substr(0, 248) + "_1.mp3");
    // The name starts out at exactly 255 bytes. "_12" needs three more, so the stem shrinks from
    // 251 to 248 and the total stays at 255.
    EXPECT_EQ(tunvera::tag_utils::suffixed_name(std::string(251, 'a') + ".mp3", 12, 255),
              std::string(248, 'a') + "_12.mp3");
}

}  // namespace
