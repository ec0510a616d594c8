// POST /api/save over files whose tags came from other programs (made with ffmpeg, tagged
// with TagLib): every value they held is still there for mutagen and ffprobe after the save,
// the ID3v1 and APE tags at the end agree with the new tag, and the tag written is ID3v2.3
// that exiftool, eyeD3 and mutagen accept without a warning.
#include <gtest/gtest.h>
#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/relativevolumeframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "cover_server.hpp"
#include "id3_frames.hpp"
#include "server_harness.hpp"
#include "tag_tools.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tunvera::testing;

namespace {

using TagLib::String;
using TagLib::StringList;

// Without the explicit encoding TagLib's String reads a std::string as Latin-1, and each byte of a
// UTF-8 "ë" or "Ф" would become a letter of its own.
String utf8(const std::string& s) {
    return String(s, String::UTF8);
}

// Builds one text frame, with several values if the list has them. The tag owns the frame once
// addFrame has it, so the bare new needs no delete. The default encoding holds Latin-1 letters
// only, so a caller with Cyrillic text must pass a Unicode one.
void add_text(TagLib::ID3v2::Tag& tag, const char* id, const StringList& values,
              String::Type encoding = String::Latin1) {
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(TagLib::ByteVector(id), encoding);
    frame->setText(values);
    tag.addFrame(frame);
}

// Fills the ID3v1 tag in memory, making it if the file has none; nothing reaches the disk until
// the caller saves with the ID3v1 flag. Album, comment and genre are fixed, so a caller that needs
// others sets them afterwards, as ape_and_v1 does.
void set_v1(TagLib::MPEG::File& file, const std::string& title, const std::string& artist,
            unsigned year, unsigned track) {
    auto* v1 = file.ID3v1Tag(true);
    v1->setTitle(utf8(title));
    v1->setArtist(utf8(artist));
    v1->setAlbum("V1 Album");
    v1->setYear(year);
    v1->setComment("v1 comment");
    v1->setTrack(track);
    // ID3v1 stores the genre as a number into a fixed list, so only a name on that list survives
    // the write.
    v1->setGenre("Grunge");
}

void only_v1(TagLib::MPEG::File& file) {
    set_v1(file, "V1 Title", "V1 Artist", 1991, 5);
    // StripOthers removes the other kinds of tag, so whatever the ID3v2 tag holds after the save
    // can only have come from these ID3v1 fields or the request.
    file.save(TagLib::MPEG::File::ID3v1, TagLib::File::StripOthers);
}

void v23(TagLib::MPEG::File& file) {
    auto* tag = file.ID3v2Tag(true);
    add_text(*tag, "TIT2", {"Old Title"});
    add_text(*tag, "TPE1", {"Old Artist"});
    add_text(*tag, "TALB", {"Old Album"});
    add_text(*tag, "TYER", {"1999"});
    // TDAT is day then month: "0312" with TYER "1999" is 3 December 1999, which is why cases()
    // expects "1999-12-03" and not a date in March.
    add_text(*tag, "TDAT", {"0312"});
    add_text(*tag, "TRCK", {"3/12"});
    add_text(*tag, "TCON", {"Trip-Hop"});
    add_text(*tag, "TPUB", {"Old Label"});
    add_text(*tag, "TCOM", {utf8("Zoë Composer")}, String::UTF16);
    add_text(*tag, "TSOP", {"Artist, Old"});        // common in ID3v2.3 tags, though not part of it
    add_text(*tag, "TRDA", {"4th-7th June 1999"});  // dropped from v2.4, so TagLib drops it
    tag->setComment("kept comment");
    // mutagen keys such a frame by its description, so this one is looked up as "TXXX:MusicBrainz
    // Album Id".
    auto* user = new TagLib::ID3v2::UserTextIdentificationFrame(String::UTF16);
    user->setDescription("MusicBrainz Album Id");
    user->setText("0b1f-42");
    tag->addFrame(user);
    // The version has to be given, as TagLib writes ID3v2.4 by default. With the other tags
    // stripped the file has no ID3v1 tag, so the case expects none afterwards.
    file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v3);
}

// Writes an ID3v2.4 tag that cannot be carried over to ID3v2.3 frame by frame: it uses the
// encodings UTF-8 and UTF-16BE, which v2.3 lacks, and frames that have no v2.3 counterpart or only
// a narrower one.
void v24(TagLib::MPEG::File& file) {
    auto* tag = file.ID3v2Tag(true);
    add_text(*tag, "TIT2", {"Old Title"}, String::UTF8);
    add_text(*tag, "TPE1", {utf8("Фёдор Шаляпин")}, String::UTF8);
    add_text(*tag, "TALB", {"Old Album"}, String::UTF16BE);
    add_text(*tag, "TDRC", {"2001-05-14T12:30"});
    // ID3v2.3 has room only for the year of the original release. The case therefore expects
    // "1969" under TDOR and the full "1969-09-26" in a TXXX frame described as TDOR.
    add_text(*tag, "TDOR", {"1969-09-26"});
    // TSOP, TSOA, TMOO, TSST and TDRL are no part of ID3v2.3; cases() expects each value in a TXXX
    // frame that has the old frame id as its description.
    add_text(*tag, "TSOP", {"Beatles, The"});
    add_text(*tag, "TSOA", {"Abbey Road"});
    add_text(*tag, "TMOO", {"Calm"});
    add_text(*tag, "TSST", {"Side One"});
    add_text(*tag, "TDRL", {"2009-09-09"});
    // Two values in a single frame. The expected list does not name them, so it is the comparison
    // of all texts before and after that notices if either composer is lost.
    StringList writers("Lennon");
    writers.append("McCartney");
    add_text(*tag, "TCOM", writers);
    add_text(*tag, "TCON", {utf8("Русский рок")}, String::UTF8);
    // The map's keys are roles and its values names; TIPL stores them as pairs in one frame. Each
    // pair has its own line in the expected list.
    TagLib::PropertyMap people;
    people["PRODUCER"] = StringList("George Martin");
    people["ENGINEER"] = StringList("Geoff Emerick");
    tag->addFrame(TagLib::ID3v2::TextIdentificationFrame::createTIPLFrame(people));
    auto* gain = new TagLib::ID3v2::RelativeVolumeFrame;
    gain->setIdentification("track");
    // RVA2 counts in steps of 1/512 dB, so -6.5 is stored exactly, as -3328, and can be expected
    // back as "-6.50 dB". MasterVolume is channel type 1, the "channel 1" of the expected text.
    gain->setVolumeAdjustment(-6.5F, TagLib::ID3v2::RelativeVolumeFrame::MasterVolume);
    tag->addFrame(gain);
    file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4);
}

void ape_and_v1(TagLib::MPEG::File& file) {
    auto* ape = file.APETag(true);
    ape->setTitle("APE Title");
    ape->setArtist("Ape Artist");
    ape->setAlbum("APE Album with a name longer than thirty letters");
    ape->setYear(1977);
    ape->setTrack(9);
    ape->setGenre("Krautrock");
    ape->addValue("Composer", "Ape Composer");
    ape->addValue("REPLAYGAIN_TRACK_GAIN", "-7.10 dB");
    set_v1(file, "APE Title", "Ape Artist", 1977, 9);
    // set_v1 has just put in "V1 Album" and "Grunge". Both are replaced so that the ID3v1 tag
    // tells the same as the APE tag; otherwise they would count as values of the file that the
    // save must keep.
    file.ID3v1Tag()->setAlbum(ape->album());  // cut at 30 letters
    file.ID3v1Tag()->setGenre("Krautrock");
    file.save(TagLib::MPEG::File::APE | TagLib::MPEG::File::ID3v1, TagLib::File::StripOthers);
}

// The ID3v2 tag has only a title and an artist, while ID3v1 contradicts both and adds year, track
// and genre. The case expects ID3v2 to win where the two differ and ID3v1 to fill the gaps: "Right
// Artist", but also 1987, 7 and Grunge.
void v2_and_v1_disagreeing(TagLib::MPEG::File& file) {
    auto* tag = file.ID3v2Tag(true);
    add_text(*tag, "TIT2", {"Right Title"});
    add_text(*tag, "TPE1", {"Right Artist"});
    set_v1(file, "Wrong Title", "Wrong Artist", 1987, 7);
    file.save(TagLib::MPEG::File::ID3v2 | TagLib::MPEG::File::ID3v1, TagLib::File::StripOthers,
              TagLib::ID3v2::v3);
}

// One source file and what must be true of it after the save. The test hands the tag function an
// open, untagged mp3, and that function must save the file itself.
struct KeepCase {
    std::string name;
    std::function<void(TagLib::MPEG::File&)> tag;
    std::set<std::string> old_titles;  // replaced by the save's title, so not kept
    // What ffprobe cannot read after the save although the values are kept, and why.
    std::set<std::string> ffprobe_unread;
    // mutagen's keys and texts after the save ("ape:" keys are the APE tag's).
    std::vector<std::pair<std::string, std::string>> expected;
    std::string v1_title;  // the ID3v1 title after the save; empty: no ID3v1 tag
    // Given in UTF-8 and compared after converting the field's Latin-1 bytes. It is not looked at
    // when v1_title is empty.
    std::string v1_artist;
    // Frames the tag must hold that mutagen hides (it drops what v2.4 lacks as it reads).
    std::set<std::string> frames = {};
};

// The tests are numbered by position in this list, so a new entry is a new test without further
// changes. The list is static, which keeps the reference each test holds into it valid.
const std::vector<KeepCase>& cases() {
    static const std::vector<KeepCase> all = {
        {"only ID3v1",
         only_v1,
         {"V1 Title"},
         {},
         {{"TPE1", "V1 Artist"},
          {"TALB", "V1 Album"},
          {"TDRC", "1991"},
          {"TRCK", "5"},
          {"TCON", "Grunge"},
          {"COMM::XXX", "v1 comment"}},
         "Saved Title",
         "V1 Artist"},
        {"ID3v2.3",
         v23,
         {"Old Title"},
         {},
         {{"TPE1", "Old Artist"},
          {"TDRC", "1999-12-03"},
          {"TRCK", "3/12"},
          {"TCON", "Trip-Hop"},
          {"TPUB", "Old Label"},
          {"TCOM", "Zoë Composer"},
          {"TXXX:MusicBrainz Album Id", "0b1f-42"},
          {"TXXX:TSOP", "Artist, Old"}},
         "",
         "",
         {"TRDA"}},
        {"ID3v2.4 with frames ID3v2.3 lacks",
         v24,
         {"Old Title"},
         // ffprobe gives one "date" (TDRL's before, TDRC's after; both are in the tag), and
         // of TIPL only its first text ("ENGINEER"); it does not read IPLS at all.
         {"2009-09-09", "ENGINEER"},
         {{"TPE1", "Фёдор Шаляпин"},
          {"TALB", "Old Album"},
          {"TDRC", "2001-05-14 12:30:00"},
          {"TDOR", "1969"},
          {"TXXX:TDOR", "1969-09-26"},
          {"TXXX:TSOP", "Beatles, The"},
          {"TXXX:TSOA", "Abbey Road"},
          {"TXXX:TMOO", "Calm"},
          {"TXXX:TSST", "Side One"},
          {"TXXX:TDRL", "2009-09-09"},
          {"TIPL", "PRODUCER: George Martin"},
          {"TIPL", "ENGINEER: Geoff Emerick"},
          {"TXXX:RVA2", "track: channel 1 -6.50 dB"},
          {"TCON", "Русский рок"}},
         "",
         ""},
        {"APEv2 and ID3v1",
         ape_and_v1,
         {"APE Title"},
         {},
         {{"TPE1", "Ape Artist"},
          {"TALB", "APE Album with a name longer than thirty letters"},
          {"TDRC", "1977"},
          {"TRCK", "9"},
          {"TCON", "Krautrock"},
          {"TCOM", "Ape Composer"},
          {"TXXX:REPLAYGAIN_TRACK_GAIN", "-7.10 dB"},
          {"ape:TITLE", "Saved Title"},
          {"ape:Composer", "Ape Composer"}},
         "Saved Title",
         "Ape Artist"},
        {"ID3v2 and an ID3v1 that disagrees",
         v2_and_v1_disagreeing,
         {"Right Title", "Wrong Title"},
         {},
         {{"TPE1", "Right Artist"}, {"TRCK", "7"}, {"TDRC", "1987"}, {"TCON", "Grunge"}},
         "Saved Title",
         "Right Artist"},
    };
    return all;
}

// Every text a reader gives, whatever its key; a date in one form ("2001-05-14 12:30"),
// whether written with a "T" (ID3v2.4) or read with seconds (mutagen, from TIME).
std::multiset<std::string> texts_of(const json::object& view) {
    // Keys are dropped because a value may rightly move to another frame, such as TSOP to TXXX.
    // Whether it landed under the right key is checked separately, through KeepCase's expected
    // list.
    std::multiset<std::string> texts;
    auto add = [&texts](std::string text) {
        // "2001-05-14 12:30:00" has 19 characters and becomes "2001-05-14 12:30"; seconds other
        // than 00 stay, since they would be real information. The length is tested first, so the
        // index and the compare stay inside the text.
        if (text.size() == 19 && text[10] == ' ' && text.compare(16, 3, ":00") == 0)
            text.resize(16);
        if (text.size() == 16 && text[10] == 'T')
            text[10] = ' ';
        texts.insert(std::move(text));
    };
    // The texts of both tags go into one set. A reader's view may lack either part, or hold
    // something other than an object there, and then that part adds nothing.
    for (const char* part : {"id3", "ape"}) {
        const auto* tags = view.if_contains(part);
        if (tags == nullptr || !tags->is_object())
            continue;
        for (const auto& [key, values] : tags->as_object()) {
            for (const auto& v : values.as_array())
                add(std::string(v.as_string()));
        }
    }
    return texts;
}

// Puts ffprobe's flat key and value pairs into the shape of a mutagen view, one-element arrays
// under "id3", so that texts_of brings the dates of both readers into the same form.
std::multiset<std::string> ffprobe_texts(const json::object& tags) {
    json::object wrapped;
    json::object id3;
    for (const auto& [key, value] : tags)
        id3[key] = json::array{value};
    wrapped["id3"] = id3;
    return texts_of(wrapped);
}

// An ID3v1 field cut at 30 letters counts as kept when a text after the save starts with it.
std::string missing_from(const std::multiset<std::string>& before,
                         const std::multiset<std::string>& after,
                         const std::set<std::string>& replaced,
                         const std::set<std::string>& unread = {}) {
    // Collects the lost texts in brackets instead of returning a bool: the tests compare the
    // result with "", and a failure then prints exactly what was lost.
    std::string missing;
    for (const auto& text : before) {
        // Only presence counts, not how often a text occurs. Texts in "replaced" and "unread" are
        // excused by their exact wording, whatever key they stood under.
        if (replaced.contains(text) || unread.contains(text) || after.contains(text))
            continue;
        // "APE Album with a name longer t" is exactly 30 long and begins the full album name, so
        // it is not lost. A shorter text gets no such allowance, as ID3v1 had no need to cut it.
        const bool cut = text.size() == 30 &&
                         std::any_of(after.begin(), after.end(), [&text](const std::string& whole) {
                             return whole.rfind(text, 0) == 0;
                         });
        if (!cut)
            missing += " [" + text + "]";
    }
    return missing;
}

// True if one of the key's values equals the text, so a key with several values, like TIPL, can be
// asked for each in turn. "ape:TITLE" looks up TITLE in the APE part. An absent key gives false,
// but an absent part throws.
bool has(const json::object& view, const std::string& key, const std::string& text) {
    const bool ape = key.rfind("ape:", 0) == 0;
    const auto& tags = view.at(ape ? "ape" : "id3").as_object();
    const auto* values = tags.if_contains(ape ? key.substr(4) : key);
    if (values == nullptr)
        return false;
    return std::ranges::any_of(values->as_array(),
                               [&](const auto& v) { return v.as_string() == text; });
}

// The fields as they stand in the file: Latin-1 bytes without their padding, not yet UTF-8.
struct V1 {
    std::string title;
    std::string artist;
};

// Reads the tag from the raw bytes, so the check does not depend on any tag library. An ID3v1 tag
// is the last 128 bytes of a file and starts with "TAG".
std::optional<V1> read_v1(const fs::path& file) {
    const std::string bytes = read_bytes(file);
    // The size comes first: for a file under 128 bytes the unsigned subtraction would wrap round
    // to a huge offset.
    if (bytes.size() < 128 || bytes.compare(bytes.size() - 128, 3, "TAG") != 0)
        return std::nullopt;
    auto field = [&bytes](std::size_t at) {
        std::string text = bytes.substr(bytes.size() - 128 + at, 30);
        // A field may be filled up with zero bytes or with spaces, so it is cut at the first zero
        // and then stripped of trailing spaces. The zero is searched for as a one-character
        // std::string, since the literal "\0" would be taken for an empty string and match
        // nothing.
        text.resize(text.find_first_of(std::string(1, '\0')) == std::string::npos
                        ? text.size()
                        : text.find_first_of(std::string(1, '\0')));
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return text;
    };
    return V1{field(3), field(33)};
}

// Latin-1 bytes of an ID3v1 field, as UTF-8.
std::string latin1_to_utf8(const std::string& latin1) {
    std::string out;
    // The loop variable must be unsigned: where char is signed, bytes from 0x80 up would be
    // negative and pass for ASCII.
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Latin-1 bytes equal their code points, so two UTF-8 bytes are enough. For "ë", 0xEB,
            // the top two bits give 0xC3 and the low six give 0xAB.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The parameter is an index into cases(). All tests of the suite share one server and one untagged
// mp3 held in memory, while each has its own directory, so no test sees another's files.
class SaveKeep : public ::testing::TestWithParam<std::size_t> {
  protected:
    static void SetUpTestSuite() {
        // Held as a plain pointer so that TearDownTestSuite can end the server when the suite is
        // done and not at program exit.
        server_ = start_server().release();
        static TempDir made;
        make_mp3(made.path / "tone.mp3", 1.0);
        mp3_ = new std::string(read_bytes(made.path / "tone.mp3"));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // A skip in SetUp also keeps the test body from running, so a machine without one of the
    // readers reports skipped tests instead of failures.
    void SetUp() override {
        for (const char* reader : {"mutagen", "ffprobe", "exiftool", "eyeD3"}) {
            if (auto missing = tag_reader_missing(reader))
                GTEST_SKIP() << *missing;
        }
    }
    static Server& server() { return *server_; }
    static const std::string& mp3() { return *mp3_; }
    TempDir dir;

  private:
    static inline Server* server_ = nullptr;
    static inline std::string* mp3_ = nullptr;
};

TEST_P(SaveKeep, EveryValueTheFileHadIsStillReadableAndTheTagIsValidV23) {
    // Tags a fresh copy, notes what two readers see in it, saves it through the API with only a
    // new title, and then compares the saved file with those notes.
    const KeepCase& c = cases()[GetParam()];
    const fs::path source = dir.path / "in.mp3";
    write_bytes(source, mp3());
    {
        // The block closes the file before its bytes are read and other programs open it.
        TagLib::MPEG::File file(source.c_str());
        c.tag(file);
    }
    // Taken after tagging and before the request, for the last check, that the save left the
    // source as it was.
    const std::string source_bytes = read_bytes(source);
    const json::object before = mutagen_view(source);
    const json::object probed_before = ffprobe_tags(source);

    // Only the title is given. The empty artist and album must leave the old values in place, as
    // the expected lists show, and delete_original is false so that the source can still be
    // compared at the end.
    auto reply = post_json(server().port, "/api/save",
                           json::object{{"file_path", source.string()},
                                        {"title", "Saved Title"},
                                        {"artist", ""},
                                        {"album", ""},
                                        {"coverart_url", ""},
                                        {"format_str", ""},
                                        {"output_dir", (dir.path / "out").string()},
                                        {"delete_original", false}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json::object result = reply.json().as_object();
    ASSERT_TRUE(result.at("success").as_bool()) << reply.body;
    const fs::path saved = std::string(result.at("new_path").as_string());

    const json::object after = mutagen_view(saved);
    EXPECT_EQ(missing_from(texts_of(before), texts_of(after), c.old_titles), "")
        << "mutagen before: " << json::serialize(before) << "\nafter: " << json::serialize(after);
    const json::object probed_after = ffprobe_tags(saved);
    // The same comparison through a second reader, with its own list of excuses: a value ffprobe
    // cannot show must still turn up in mutagen's view, where no such excuse is made.
    EXPECT_EQ(missing_from(ffprobe_texts(probed_before), ffprobe_texts(probed_after), c.old_titles,
                           c.ffprobe_unread),
              "")
        << "ffprobe before: " << json::serialize(probed_before)
        << "\nafter: " << json::serialize(probed_after);
    EXPECT_EQ(probed_after.at("title"), "Saved Title");

    EXPECT_TRUE(has(after, "TIT2", "Saved Title"));
    for (const auto& [key, text] : c.expected)
        EXPECT_TRUE(has(after, key, text))
            << key << " = " << text << " in " << json::serialize(after);

    // Valid ID3v2.3 for all three readers.
    EXPECT_EQ(after.at("version"), json::parse("[2,3,0]"));
    EXPECT_EQ(after.at("unknown"), json::array());
    EXPECT_EQ(after.at("warnings"), json::array());
    EXPECT_EQ(exiftool_warnings(saved), "");
    EXPECT_EQ(eyed3_warnings(saved), "");
    auto tag = read_id3(saved);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->major_version, 3);
    for (const auto& frame : tag->frames) {
        // The first byte of a text frame is its encoding: 0 is Latin-1 and 1 is UTF-16 with a byte
        // order mark, while 2 and 3 came with ID3v2.4. The v2.4 source holds both newer ones, so
        // frames copied over unchanged would fail. An empty frame has no such byte to look at.
        if (frame.id[0] == 'T' && !frame.data.empty()) {
            EXPECT_LE(frame.data[0], 1) << frame.id << " has a text encoding ID3v2.3 lacks";
        }
    }
    EXPECT_EQ(utf16_frame_text(tag->find("TIT2")->data), "Saved Title");
    for (const auto& id : c.frames)
        EXPECT_TRUE(tag->find(id)) << id;

    // The end tags agree with the new one.
    auto v1 = read_v1(saved);
    // A source without an ID3v1 tag must not gain one through the save.
    if (c.v1_title.empty()) {
        EXPECT_FALSE(v1);
    } else {
        ASSERT_TRUE(v1);
        EXPECT_EQ(v1->title, c.v1_title);
        EXPECT_EQ(latin1_to_utf8(v1->artist), c.v1_artist);
    }
    EXPECT_EQ(read_bytes(source), source_bytes) << "the source is only read";
}

// The range excludes its end, so five cases give the indexes 0 to 4.
INSTANTIATE_TEST_SUITE_P(Sources, SaveKeep, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             // gtest allows only letters, digits and underscores in a test name,
                             // and the case names have spaces and dots, so they go through
                             // case_name.
                             return case_name(cases()[info.param].name);
                         });

// The further values of one answer written as the preferences say, read back by mutagen and
// ffprobe; the large cover taken when asked for and small enough.
TEST(SaveFurtherValues, WrittenAsThePreferencesSayAndReadByOtherPrograms) {
    for (const char* reader : {"mutagen", "ffprobe"}) {
        if (auto missing = tag_reader_missing(reader))
            GTEST_SKIP() << *missing;
    }
    // A server of its own, because the test changes the preferences half way through and reads the
    // server's output at the end.
    auto server = start_server();
    TempDir dir;
    make_mp3(dir.path / "tone.mp3", 1.0);
    // The covers differ in size, and the size is how the checks below tell which of them was
    // attached.
    const std::string standard = fake_jpeg(3000);
    const std::string large = fake_jpeg(40000);
    // The huge one is asked for with 2 * 1048576 + 1 = 2097153 bytes, one more than 2 MiB.
    CoverServer covers({{"/standard.jpg", {200, standard, {}, {}}},
                        {"/large.jpg", {200, large, {}, {}}},
                        {"/huge.jpg", {200, fake_jpeg((2u << 20) + 1), {}, {}}}});
    int saves = 0;
    // Saves a new untagged copy with the same values each time; only the large cover's address
    // differs. The counter is in both the source name and the format string, so the three saves do
    // not meet in one file name.
    auto save = [&](const std::string& hq) {
        const fs::path source = dir.path / ("in" + std::to_string(++saves) + ".mp3");
        fs::copy_file(dir.path / "tone.mp3", source);
        auto reply = post_json(server->port, "/api/save",
                               json::object{{"file_path", source.string()},
                                            {"title", "Song"},
                                            {"artist", "Artist"},
                                            {"album", "Album"},
                                            {"coverart_url", covers.url("/standard.jpg")},
                                            {"coverart_hq", covers.url(hq)},
                                            {"format_str", "{title} " + std::to_string(saves)},
                                            {"output_dir", nullptr},
                                            {"year", "1994"},
                                            {"genre", "Trip-Hop"},
                                            {"label", "Wall of Sound"},
                                            {"isrc", "GBAAA9400001"},
                                            {"lyrics", "First line\nSecond line"}});
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do
        // not compile in a function that returns one.
        EXPECT_EQ(reply.status, 200u);
        const json::object result = reply.json().as_object();
        EXPECT_TRUE(result.at("success").as_bool()) << reply.body;
        return fs::path(std::string(result.at("new_path").as_string()));
    };
    // The text expected for an attached cover; 3 is the ID3v2 picture type of a front cover.
    auto picture_of = [](std::size_t size) {
        return "image/jpeg picture 3 of " + std::to_string(size) + " bytes";
    };

    // Saved before any preference is changed: every further value is written, and the standard
    // cover is taken although a large one is offered.
    fs::path saved = save("/large.jpg");
    json::object view = mutagen_view(saved);
    const std::vector<std::pair<std::string, std::string>> all = {
        {"TDRC", "1994"},
        {"TCON", "Trip-Hop"},
        {"TPUB", "Wall of Sound"},
        {"TSRC", "GBAAA9400001"},
        {"USLT::XXX", "First line\nSecond line"}};
    for (const auto& [key, text] : all)
        EXPECT_TRUE(has(view, key, text)) << key << " in " << json::serialize(view);
    EXPECT_TRUE(has(view, "APIC:Cover", picture_of(standard.size()))) << json::serialize(view);
    const json::object probed = ffprobe_tags(saved);
    EXPECT_EQ(probed.at("date"), "1994");
    EXPECT_EQ(probed.at("genre"), "Trip-Hop");
    EXPECT_EQ(probed.at("publisher"), "Wall of Sound");
    EXPECT_EQ(probed.at("TSRC"), "GBAAA9400001");

    // The requests after this still send genre and lyrics, so their absence from the tag comes
    // from the preferences alone. The label, which is not switched off, must still be written.
    auto prefs = post_json(
        server->port, "/api/save-preferences",
        json::object{{"write_genre", false}, {"write_lyrics", false}, {"cover_size", "large"}});
    ASSERT_EQ(prefs.status, 200u);
    saved = save("/large.jpg");
    view = mutagen_view(saved);
    EXPECT_FALSE(view.at("id3").as_object().contains("TCON")) << json::serialize(view);
    EXPECT_FALSE(view.at("id3").as_object().contains("USLT::XXX")) << json::serialize(view);
    EXPECT_TRUE(has(view, "TPUB", "Wall of Sound"));
    EXPECT_TRUE(has(view, "APIC:Cover", picture_of(large.size()))) << json::serialize(view);

    // Beyond its cap the large cover gives way to the standard one.
    saved = save("/huge.jpg");
    EXPECT_TRUE(has(mutagen_view(saved), "APIC:Cover", picture_of(standard.size())));
    // Falling back to the standard cover is a normal outcome and must not be logged as a failed
    // download.
    EXPECT_EQ(server->read_stdout().find("Failed to download/attach cover art"), std::string::npos);
}

}  // namespace
