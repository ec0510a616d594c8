// What read-tags gives of a file's year, genre and label, and the thumbnails of the pictures
// files carry: real MP3s made with ffmpeg, tagged with TagLib, pictures made by ffmpeg, the
// values checked against what mutagen and ffprobe read, the thumbnails measured by ffprobe.
#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>

#include "core/process.hpp"
#include "id3_frames.hpp"
#include "server_harness.hpp"
#include "tag_tools.hpp"

namespace tunvera::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The first element is the program, the rest its arguments, so `args` must not be empty. ASSERT
// needs a void function and leaves only this one: a failed tool marks the test as failed, but the
// caller goes on.
void run_tool(const std::vector<std::string>& args) {
    auto done = process::run_blocking(args[0], {args.begin() + 1, args.end()});
    ASSERT_TRUE(done.ok()) << done.error;
    ASSERT_EQ(done.value->exit_code, 0) << args[0] << ": " << done.value->err;
}

// One frame of a lavfi source as an image file (JPEG or PNG by the name).
std::string picture(const fs::path& dir, const std::string& name, const std::string& source) {
    // The color source has no end of its own, so "-frames:v 1" is what stops ffmpeg. The "file:"
    // prefix keeps a colon in the path from being read as a protocol.
    const fs::path out = dir / name;
    run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1", "-q:v",
              "12", "file:" + out.string()});
    return read_bytes(out);
}

void add_picture(TagLib::ID3v2::Tag* tag, const std::string& bytes,
                 TagLib::ID3v2::AttachedPictureFrame::Type type, const char* mime) {
    // Allocated with new because addFrame hands the frame to the tag, which deletes it; deleting
    // it here as well would free it twice.
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setType(type);
    frame->setMimeType(mime);
    // The length is passed explicitly since image data contains zero bytes, at which a plain C
    // string would end.
    frame->setPicture(TagLib::ByteVector(bytes.data(), static_cast<unsigned>(bytes.size())));
    tag->addFrame(frame);
}

void text_frame(TagLib::ID3v2::Tag* tag, const char* id, const std::vector<TagLib::String>& texts,
                TagLib::String::Type encoding = TagLib::String::UTF16) {
    // Drops a frame of the same id first, so the tag ends up with one frame that holds all the
    // texts, not with several frames.
    tag->removeFrames(id);
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, encoding);
    TagLib::StringList list;
    for (const auto& t : texts)
        list.append(t);
    frame->setText(list);
    tag->addFrame(frame);
}

// Edits the file's ID3v2 tag and saves it as `version`, without an ID3v1 tag.
void with_v2(const fs::path& file, int version,
             const std::function<void(TagLib::ID3v2::Tag*)>& edit) {
    TagLib::MPEG::File mp3(file.c_str());
    // Starts from a file without tags, so nothing the encoder wrote can mix with the test's
    // values. strip() also frees the tag objects, so the tag must be fetched after it; `true`
    // creates a new one.
    mp3.strip(TagLib::MPEG::File::AllTags);
    edit(mp3.ID3v2Tag(true));
    // Any version other than 4 is saved as ID3v2.3.
    ASSERT_TRUE(mp3.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers,
                         version == 4 ? TagLib::ID3v2::v4 : TagLib::ID3v2::v3));
}

// A Latin-1 TagLib string of raw 8-bit bytes, as an old ripper wrote windows-1251 text.
TagLib::String raw8(const std::string& bytes) {
    // Each byte becomes the character of the same number, 0xD3 becoming U+00D3, so a frame saved
    // as Latin-1 holds exactly the bytes given here.
    return TagLib::String(bytes, TagLib::String::Latin1);
}

// The defaults are also what measure() returns when ffprobe fails, so an unreadable thumbnail
// shows up as 0 by 0 with no codec and matches no expected size.
struct Dims {
    int width = 0;
    int height = 0;
    std::string codec;
};

Dims measure(const fs::path& file) {
    auto done = process::run_blocking(
        "ffprobe", {"-v", "error", "-show_entries", "stream=width,height,codec_name", "-of", "json",
                    "file:" + file.string()});
    if (!done.ok() || done.value->exit_code != 0)
        return {};
    const json::value probed = json::parse(done.value->out);
    // An image has a single stream, so the first one is the picture.
    const auto& s = probed.at("streams").at(0).as_object();
    return {static_cast<int>(s.at("width").as_int64()), static_cast<int>(s.at("height").as_int64()),
            std::string(s.at("codec_name").as_string())};
}

// GoogleTest builds a new fixture object for each test, so each gets a temporary folder of its
// own.
class Pictures : public ::testing::Test {
  protected:
    // A real MP3 of 3 s at `path`.
    static fs::path song(const fs::path& path) { return put_mp3(path, 3.0); }
    TempDir dir;
};

// Five files are tagged in different ways and asked for in one request. Each entry is compared
// with the expected values, and then ffprobe and mutagen are asked about the same file, so the
// expectations do not rest on the server alone.
TEST_F(Pictures, ReadTagsGivesTheFilesYearGenreAndLabelAfterTheOtherMembers) {
    for (const char* reader : {"mutagen", "ffprobe"})
        if (auto missing = tag_reader_missing(reader))
            GTEST_SKIP() << *missing;
    auto server = start_server();
    const fs::path m = dir.path / "m";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> tag;
        std::string year, genre, label;
        bool picture;
        // Not empty only for the file whose Latin-1 frames hold windows-1251 bytes.
        std::string encoding;
    };
    // The tag functions below capture this by reference and run later, in the loop over the cases,
    // so it has to live as long as they do.
    const std::string jpeg = picture(dir.path, "c.jpg", "color=c=blue:s=64x64");
    const std::vector<Case> cases = {
        {"v23.mp3",
         [&](const fs::path& f) {
             with_v2(f, 3, [&](TagLib::ID3v2::Tag* t) {
                 t->setTitle("Lithium");
                 t->setArtist("Nirvana");
                 // TagLib keeps the year as a TDRC frame and turns it into TYER when it saves as
                 // ID3v2.3, so this case covers the older frame.
                 t->setYear(1991);
                 text_frame(t, "TCON", {"Grunge"});
                 text_frame(t, "TPUB", {"DGC"});
                 add_picture(t, jpeg, TagLib::ID3v2::AttachedPictureFrame::Other, "image/jpeg");
             });
         },
         "1991", "Grunge", "DGC", true, ""},
        {"v24.mp3",
         [&](const fs::path& f) {
             with_v2(f, 4, [&](TagLib::ID3v2::Tag* t) {
                 t->setTitle("Teardrop");
                 t->setArtist("Massive Attack");
                 // A full date, of which only the year 1998 is expected back.
                 text_frame(t, "TDRC", {"1998-04-20"});
                 // Two values in one frame; the expected genre joins them as "Trip-Hop /
                 // Electronic".
                 text_frame(t, "TCON", {"Trip-Hop", "Electronic"});
                 text_frame(t, "TPUB", {"Virgin"});
             });
         },
         "1998", "Trip-Hop / Electronic", "Virgin", false, ""},
        {"v1.mp3",
         [&](const fs::path& f) {
             TagLib::MPEG::File mp3(f.c_str());
             mp3.strip(TagLib::MPEG::File::AllTags);
             // ID3v1 has no field for a label, so the expected label is empty.
             auto* v1 = mp3.ID3v1Tag(true);
             v1->setTitle("Song");
             v1->setArtist("Band");
             v1->setYear(1997);
             // ID3v1 stores the genre as a number from a fixed list, so the name has to be one of
             // that list to survive.
             v1->setGenre("Rock");
             ASSERT_TRUE(mp3.save(TagLib::MPEG::File::ID3v1, TagLib::File::StripOthers));
         },
         "1997", "Rock", "", false, ""},
        {"cp1251.mp3",
         [&](const fs::path& f) {
             // Byte 0xD3 is "У" in windows-1251 but "Ó" in Latin-1, which is what the frame
             // declares. The encoding argument matters: with the default UTF-16, "Ó" would be
             // stored as a real character and there would be no doubtful bytes to decode.
             with_v2(f, 3, [&](TagLib::ID3v2::Tag* t) {
                 // "Утекай", "Мумий Тролль", genre "Поп", label "Капитан" in windows-1251.
                 text_frame(t, "TIT2", {raw8("\xD3\xF2\xE5\xEA\xE0\xE9")}, TagLib::String::Latin1);
                 text_frame(t, "TPE1", {raw8("\xCC\xF3\xEC\xE8\xE9 \xD2\xF0\xEE\xEB\xEB\xFC")},
                            TagLib::String::Latin1);
                 text_frame(t, "TCON", {raw8("\xCF\xEE\xEF")}, TagLib::String::Latin1);
                 text_frame(t, "TPUB", {raw8("\xCA\xE0\xEF\xE8\xF2\xE0\xED")},
                            TagLib::String::Latin1);
             });
         },
         "", "Поп", "Капитан", false, "windows-1251"},
        {"none.mp3", [](const fs::path&) {}, "", "", "", false, ""},
    };
    json::array paths;
    for (const auto& c : cases) {
        // song() writes the bare MP3 and returns its path, and only then does the case's function
        // tag it.
        c.tag(song(m / c.name));
        paths.emplace_back((m / c.name).string());
    }
    auto reply = post_json(server->port, "/api/read-tags", {{"files", paths}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto body = reply.json();
    const auto& files = body.at("files").as_array();
    // Entries are matched to cases by position, so the reply has to keep the order of the
    // requested paths.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto& entry = files[i].as_object();
        // A parsed object keeps its members in the order of the text, so comparing the list checks
        // their order as well as their names. A new member of the reply has to be added here at
        // the same place.
        std::vector<std::string> keys;
        for (const auto& kv : entry)
            keys.emplace_back(kv.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"path", "title", "artist", "album", "track",
                                                  "front_cover", "id3_version", "duration",
                                                  "usable", "encoding", "audio", "bitrate", "year",
                                                  "genre", "label", "picture"}));
        EXPECT_EQ(entry.at("year"), c.year.c_str());
        EXPECT_EQ(entry.at("genre"), c.genre.c_str());
        EXPECT_EQ(entry.at("label"), c.label.c_str());
        EXPECT_EQ(entry.at("picture"), c.picture);
        EXPECT_EQ(entry.at("encoding"), c.encoding.c_str());
        if (!c.encoding.empty())
            continue;  // other readers take the bytes for ISO-8859-1, as the tag says
        // What other readers make of the same file.
        const auto probed = ffprobe_tags(m / c.name);
        // A missing tag reads as an empty string, as it does in the server's reply, so none.mp3
        // goes through the same comparisons as the rest.
        auto probed_text = [&](const char* key) {
            const auto* v = probed.if_contains(key);
            return v ? std::string(v->as_string()) : std::string();
        };
        // ffprobe gives the date as stored, so "1998-04-20" is cut to "1998"; an empty date stays
        // empty.
        EXPECT_EQ(probed_text("date").substr(0, 4), c.year);
        EXPECT_EQ(probed_text("publisher"), c.label);
        const auto view = mutagen_view(m / c.name);
        // The genre of v1.mp3 is not in an ID3v2 frame, so for that file ffprobe is asked instead.
        if (c.name != "v1.mp3") {
            const auto* id3 = view.at("id3").if_object();
            const auto* tcon = id3 ? id3->if_contains("TCON") : nullptr;
            // Rebuilds the server's form from mutagen's separate values: the separator goes before
            // each but the first, and no TCON frame leaves an empty string.
            std::string joined;
            for (const auto& g : tcon ? tcon->as_array() : json::array{})
                joined += (joined.empty() ? "" : " / ") + std::string(g.as_string());
            EXPECT_EQ(joined, c.genre) << json::serialize(view);
        } else {
            EXPECT_EQ(probed_text("genre"), c.genre);
        }
    }
}

TEST_F(Pictures, ThumbnailsOnlyForListedFilesWithAPictureThatCanBeShown) {
    if (auto missing = tag_reader_missing("ffprobe"))
        GTEST_SKIP() << *missing;
    auto server = start_server();
    const fs::path m = dir.path / "m";
    using Type = TagLib::ID3v2::AttachedPictureFrame;
    // Scaled to 96 wide, 600x400 becomes 96x64, as 400 * 96 / 600 = 64. The other picture in
    // front.mp3 is square, so choosing the wrong one would show in the height.
    const std::string front = picture(dir.path, "front.jpg", "color=c=red:s=600x400");
    const std::string back = picture(dir.path, "back.jpg", "color=c=green:s=300x300");
    // Both sides are under 96, so the size must come back as 50x30.
    const std::string clear = picture(dir.path, "clear.png", "color=c=red@0.5:s=50x30,format=rgba");
    // 36 megapixels of noise (several MB): decoded at an eighth of its size.
    const std::string huge =
        picture(dir.path, "huge.jpg", "color=c=gray:s=6000x6000,noise=alls=40:allf=t");
    // 8000x6000 is 48 megapixels and is refused, while the 36 of the JPEG above are accepted. The
    // PNG below is refused at only 25, so the two formats do not share one limit.
    const std::string wide = picture(dir.path, "wide.jpg", "color=c=gray:s=8000x6000");
    const std::string big_png = picture(dir.path, "big.png", "color=c=gray:s=5000x5000");
    // Makes a song under `m` with the given pictures and returns its path. They are added in the
    // order given, which the cases about the choice of picture depend on.
    auto tagged = [&](const std::string& name,
                      std::vector<std::tuple<std::string, Type::Type, const char*>> pictures) {
        fs::path f = song(m / name);
        with_v2(f, 3, [&](TagLib::ID3v2::Tag* t) {
            t->setTitle(name);
            for (auto& [bytes, type, mime] : pictures)
                add_picture(t, bytes, type, mime);
        });
        return f;
    };
    struct Case {
        fs::path file;
        unsigned status;
        std::string content_type;  // of a thumbnail
        int width, height;         // of a thumbnail
        std::string detail;        // of a refusal
    };
    // A good song with a good picture, but outside the scanned folder, so only the list can be the
    // reason for its refusal. The name passed below climbs out of `m` to reach this path.
    const fs::path outside = dir.path / "elsewhere" / "cover.mp3";
    tagged("../elsewhere/cover.mp3", {{front, Type::FrontCover, "image/jpeg"}});
    const fs::path gone = tagged("gone.mp3", {{front, Type::FrontCover, "image/jpeg"}});
    // Building this list also writes the files, so all of them exist before the scan. The last
    // case reaches front.mp3 by a longer spelling, and its 403 shows that naming a listed file in
    // another way is not enough.
    const std::vector<Case> cases = {
        // The front cover wins over a picture before it.
        {tagged("front.mp3",
                {{back, Type::BackCover, "image/jpeg"}, {front, Type::FrontCover, "image/jpeg"}}),
         200, "image/jpeg", 96, 64, ""},
        // Without a front cover, the first picture; a small one is not enlarged, and its
        // transparency stays (PNG).
        {tagged("first.mp3",
                {{clear, Type::Artist, "image/png"}, {back, Type::Other, "image/jpeg"}}),
         200, "image/png", 50, 30, ""},
        {tagged("huge.mp3", {{huge, Type::FrontCover, "image/jpeg"}}), 200, "image/jpeg", 96, 96,
         ""},
        {tagged("wide.mp3", {{wide, Type::FrontCover, "image/jpeg"}}), 404, "", 0, 0,
         "The picture is too large to show"},
        {tagged("bigpng.mp3", {{big_png, Type::FrontCover, "image/png"}}), 404, "", 0, 0,
         "The picture is too large to show"},
        // The MIME text lies: the bytes decide, and these are no image.
        {tagged("junk.mp3", {{std::string(5000, 'x'), Type::FrontCover, "image/jpeg"}}), 404, "", 0,
         0, "The picture is neither JPEG nor PNG"},
        // A JPEG or PNG signature before bytes that are none.
        {tagged("bad.mp3",
                {{"\xFF\xD8\xFF\xE0" + std::string(3000, 'x'), Type::FrontCover, "image/jpeg"}}),
         404, "", 0, 0, "The picture cannot be decoded"},
        {tagged("badpng.mp3",
                {{"\x89PNG\r\n\x1A\n" + std::string(3000, 'x'), Type::FrontCover, "image/png"}}),
         404, "", 0, 0, "The picture cannot be decoded"},
        {tagged("none.mp3", {}), 404, "", 0, 0, "No picture in the file"},
        {gone, 404, "", 0, 0, "File not found"},
        {outside, 403, "", 0, 0, "Only files of the scanned list"},
        {m / ".." / "m" / "front.mp3", 403, "", 0, 0, "Only files of the scanned list"},
    };
    auto scanned = post_json(server->port, "/api/scan", {{"folder_path", m.string()}});
    ASSERT_EQ(scanned.status, 200u) << scanned.body;
    // Removed after the scan, so it is still on the list and must give 404, not the 403 of an
    // unlisted file.
    fs::remove(gone);
    const std::string before = read_bytes(m / "front.mp3");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        auto reply = post_json(server->port, "/api/file-picture", {{"file_path", c.file.string()}});
        // A wrong status ends the test here, since the checks below read the body either as JSON
        // or as an image depending on it.
        ASSERT_EQ(reply.status, c.status) << reply.body;
        if (c.status != 200) {
            EXPECT_EQ(reply.json().at("detail"), c.detail.c_str());
            continue;
        }
        EXPECT_EQ(reply.content_type, c.content_type);
        // Overwritten by each thumbnail. The name has no extension, so ffprobe has to go by the
        // content.
        const fs::path out = dir.path / "thumb";
        write_bytes(out, reply.body);
        const Dims dims = measure(out);
        EXPECT_EQ(dims.width, c.width);
        EXPECT_EQ(dims.height, c.height);
        // ffprobe calls the codec of a JPEG image "mjpeg".
        EXPECT_EQ(dims.codec, c.content_type == "image/png" ? "png" : "mjpeg");
    }
    EXPECT_EQ(read_bytes(m / "front.mp3"), before) << "the file is only read";

    // Another scan is another list.
    scanned =
        post_json(server->port, "/api/scan", {{"folder_path", (dir.path / "elsewhere").string()}});
    ASSERT_EQ(scanned.status, 200u);
    // The two files change places: the one refused before is now served, and front.mp3, served
    // before, is refused. A new scan therefore replaces the list and does not add to it.
    EXPECT_EQ(
        post_json(server->port, "/api/file-picture", {{"file_path", outside.string()}}).status,
        200u);
    EXPECT_EQ(
        post_json(server->port, "/api/file-picture", {{"file_path", (m / "front.mp3").string()}})
            .status,
        403u);
    // A missing path and a path that is not a string are both errors of the request itself, hence
    // 422 and not the 403 or 404 given for a file.
    for (const char* body : {R"({})", R"({"file_path": 3})"}) {
        auto refused = request(server->port, "POST", "/api/file-picture", body,
                               {{"Content-Type", "application/json"}});
        EXPECT_EQ(refused.status, 422u) << body;
    }
}

}  // namespace
}  // namespace tunvera::testing
