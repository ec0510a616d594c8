// Reading what a file's tag says now, from real MP3s made with ffmpeg and tagged with TagLib.
#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "app/replies.hpp"
#include "tag_utils/tag_reader.hpp"
#include "tests/support/id3_frames.hpp"
#include "tests/support/server_harness.hpp"

namespace fs = std::filesystem;
using namespace tunvera;
using namespace tunvera::testing;

namespace {

// TagLib takes a std::string as Latin-1 unless told otherwise, which would turn each accented
// letter of the fixtures into two characters.
TagLib::String utf8(const std::string& s) {
    return TagLib::String(s, TagLib::String::UTF8);
}

// The tag takes ownership of the frame with addFrame, so the picture is not deleted here.
void add_picture(TagLib::ID3v2::Tag* tag, TagLib::ID3v2::AttachedPictureFrame::Type type) {
    auto* picture = new TagLib::ID3v2::AttachedPictureFrame;
    picture->setMimeType("image/jpeg");
    picture->setType(type);
    // The length is given in full: 14 written bytes and the literal's closing NUL make 15.
    picture->setPicture(TagLib::ByteVector("\xff\xd8\xff\xe0 fake jpeg", 15));
    tag->addFrame(picture);
}

// One row of the reading test: `tag` edits the opened file, `save_tags` and `id3v2_version` say
// how it is then saved, and `expected` is what the reader must report.
struct Fixture {
    const char* name;
    std::function<void(TagLib::MPEG::File&)> tag;
    int save_tags;  // TagLib::MPEG::File::TagTypes; 0: the function wrote the file itself
    int id3v2_version;
    tag_utils::FileTags expected;
};

class TagReading : public ::testing::Test {
  protected:
    // Encoding the MP3 is done once for the suite; the tests copy its bytes and leave the file
    // itself alone.
    static void SetUpTestSuite() {
        plain_ = new TempDir();
        make_mp3(plain_->path / "plain.mp3", 3.0);
    }
    static void TearDownTestSuite() { delete plain_; }
    static inline TempDir* plain_ = nullptr;
    // Made anew for each test, unlike `plain_`, so files written by one test are not seen by
    // another.
    TempDir dir;
};

TEST_F(TagReading, ReadsEveryTagVersionWithItsCoverAndDuration) {
    using Picture = TagLib::ID3v2::AttachedPictureFrame;
    // The `usable` value follows from the text as well: the first fixture has a title and an
    // artist, yet "Artist" is a placeholder, so it is expected to be false.
    Fixture fixtures[] = {
        {"ID3v2.3 with a front cover",
         [](TagLib::MPEG::File& f) {
             auto* t = f.ID3v2Tag(true);
             t->setTitle(utf8("Ünïcode Title"));
             t->setArtist(utf8("Artist"));
             t->setAlbum(utf8("Album"));
             t->setTrack(4);
             add_picture(t, Picture::FrontCover);
         },
         TagLib::MPEG::File::ID3v2,
         3,
         {"Ünïcode Title", "Artist", "Album", true, "ID3v2.3", 3.0, "", false, "4", 0, "", "", "",
          true}},
        {"ID3v2.4 with another kind of picture only",
         [](TagLib::MPEG::File& f) {
             auto* t = f.ID3v2Tag(true);
             t->setTitle(utf8("Four"));
             // A back cover counts as a picture but not as a front cover, so the two flags must
             // differ for this file.
             add_picture(t, Picture::BackCover);
         },
         TagLib::MPEG::File::ID3v2,
         4,
         {"Four", "", "", false, "ID3v2.4", 3.0, "", false, "", 0, "", "", "", true}},
        {"ID3v1 only",
         [](TagLib::MPEG::File& f) {
             auto* t = f.ID3v1Tag(true);
             t->setTitle("Old");
             t->setArtist("Timer");
         },
         TagLib::MPEG::File::ID3v1,
         3,
         {"Old", "Timer", "", false, "ID3v1", 3.0, "", true, "", 0, "", "", "", false}},
        {"ID3v1 fills what ID3v2 leaves empty",
         [](TagLib::MPEG::File& f) {
             // The two tags disagree on the title and ID3v1 alone is given an artist: "New" must
             // win over "Old", and "From v1" must fill the gap.
             f.ID3v2Tag(true)->setTitle(utf8("New"));
             f.ID3v1Tag(true)->setTitle("Old");
             f.ID3v1Tag(true)->setArtist("From v1");
         },
         TagLib::MPEG::File::ID3v1 | TagLib::MPEG::File::ID3v2,
         3,
         {"New", "From v1", "", false, "ID3v2.3", 3.0, "", true, "", 0, "", "", "", false}},
        {"ID3v1 in windows-1251",
         [](TagLib::MPEG::File& f) {
             auto* t = f.ID3v1Tag(true);
             // Latin1 maps each byte to the character of the same number, so the tag gets these
             // very bytes. The first, D3, is Ó in ISO-8859-1 and У in windows-1251. The reader
             // must give the decoded text, name the encoding, and still report the tag as not
             // usable.
             t->setTitle(TagLib::String("\xD3\xF2\xE5\xEA\xE0\xE9", TagLib::String::Latin1));
             t->setArtist(TagLib::String("\xCC\xF3\xEC\xE8\xE9 \xD2\xF0\xEE\xEB\xEB\xFC",
                                         TagLib::String::Latin1));
         },
         TagLib::MPEG::File::ID3v1,
         3,
         {"Утекай", "Мумий Тролль", "", false, "ID3v1", 3.0, "windows-1251", false, "", 0, "", "",
          "", false}},
        // ffmpeg writes an ID3v2.4 tag of its own; stripped, the file has none.
        {"no tag",
         [](TagLib::MPEG::File& f) { f.strip(); },
         0,
         3,
         {"", "", "", false, "", 3.0, "", false, "", 0, "", "", "", false}},
    };
    // Read once, so that each fixture starts from the same untouched bytes.
    const std::string audio = read_bytes(plain_->path / "plain.mp3");
    for (const auto& f : fixtures) {
        fs::path path = dir.path / (std::string(f.name) + ".mp3");
        write_bytes(path, audio);
        if (f.tag) {
            // The inner scope closes TagLib's file before the reader opens the same path.
            TagLib::MPEG::File file(path.c_str());
            f.tag(file);
            if (f.save_tags != 0) {
                // StripOthers removes the tag kinds not named in the mask. Without it the "ID3v1
                // only" file would keep the ID3v2.4 tag ffmpeg wrote and would be reported under
                // that version.
                ASSERT_TRUE(file.save(f.save_tags, TagLib::File::StripOthers,
                                      f.id3v2_version == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4))
                    << f.name;
            }
        }
        auto got = tag_utils::read_file_tags(path.string());
        ASSERT_TRUE(got.ok()) << f.name << ": " << got.error;
        EXPECT_EQ(got.value->title, f.expected.title) << f.name;
        EXPECT_EQ(got.value->artist, f.expected.artist) << f.name;
        EXPECT_EQ(got.value->album, f.expected.album) << f.name;
        EXPECT_EQ(got.value->front_cover, f.expected.front_cover) << f.name;
        EXPECT_EQ(got.value->id3_version, f.expected.id3_version) << f.name;
        EXPECT_EQ(got.value->encoding, f.expected.encoding) << f.name;
        EXPECT_EQ(got.value->usable, f.expected.usable) << f.name;
        EXPECT_EQ(got.value->track, f.expected.track) << f.name;
        EXPECT_EQ(got.value->picture, f.expected.picture) << f.name;
        // LAME pads the start and end, and a CBR length is an estimate.
        EXPECT_LT(std::abs(got.value->duration - f.expected.duration), 0.15) << f.name;
    }
}

// Covers two kinds of failure: a path that cannot be opened as a file, and a file whose content
// holds no MPEG audio. They share the error record but differ in its `audio` flag.
TEST_F(TagReading, AFileThatCannotBeReadGivesItsReason) {
    fs::create_directory(dir.path / "folder.mp3");
    write_bytes(dir.path / "text.mp3", std::string(4000, 'a'));
    // What macOS leaves beside a copied file: its metadata, under the song's name.
    std::string apple_double("\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        \x00\x02", 26);
    // Brings the 26 bytes of the header to 4096 in total.
    apple_double += std::string(4070, '\0');
    // The text is exactly 20 characters long and replaces 20 bytes, so the size stays 4096.
    apple_double.replace(200, 20, "com.apple.quarantine");
    write_bytes(dir.path / "._song.mp3", apple_double);
    struct Case {
        fs::path path;
        const char* error;
        bool audio;  // not known to be anything else
    } cases[] = {
        {dir.path / "missing.mp3", "No such file or directory", true},
        {dir.path / "folder.mp3", "Not a regular file", true},
        {dir.path / "text.mp3", "No MPEG audio found in the file", false},
        {dir.path / "._song.mp3", "No MPEG audio found in the file", false},
    };
    for (const auto& c : cases) {
        auto got = tag_utils::read_file_tags(c.path.string());
        EXPECT_FALSE(got.ok()) << c.path;
        EXPECT_EQ(got.error, c.error) << c.path;
        // The failed outcome goes through the same function that builds the reply, so the reader's
        // error text and the record made from it are checked together.
        auto entry = tunvera::app::tags_record(c.path.string(), got);
        // Whole objects are compared, so an extra or a lacking key fails the test too; the order
        // of the keys does not matter.
        EXPECT_EQ(entry, (boost::json::object{{"path", c.path.string()},
                                              {"error", c.error},
                                              {"usable", false},
                                              {"encoding", ""},
                                              {"audio", c.audio}}));
    }
}

}  // namespace
