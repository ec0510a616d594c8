#include "tag_utils/tag_reader.hpp"

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>

#include <cerrno>
#include <cstring>

#include "core/files.hpp"
#include "tag_utils/copy_stream.hpp"
#include "tag_utils/tag_guard.hpp"
#include "tag_utils/tag_quality.hpp"

namespace tunvera::tag_utils {

namespace {

std::string utf8(const TagLib::String& s) {
    return s.to8Bit(true);
}

// Text in a legacy 8-bit encoding shown decoded, and whether the tag can stand as it is:
// decoded text still needs the user's word, so it does not count as usable.
void judge(FileTags& tags) {
    if (auto legacy = decode_legacy({tags.title, tags.artist, tags.album})) {
        tags.encoding = std::move(legacy->encoding);
        tags.title = std::move(legacy->decoded[0]);
        tags.artist = std::move(legacy->decoded[1]);
        tags.album = std::move(legacy->decoded[2]);
        tags.genre = decode_as(tags.genre, tags.encoding);
        tags.label = decode_as(tags.label, tags.encoding);
    }
    tags.usable = tags.encoding.empty() && is_usable(tags.title, tags.artist);
}

}  // namespace

Outcome<FileTags> read_file_tags(const std::string& path) {
    // Opened without waiting, so that a FIFO under an .mp3 name is answered at once.
    auto opened = files::open_regular(path);
    if (!opened.ok()) {
        return Outcome<FileTags>::failure(
            FailureKind::file_error,
            opened.code ? std::strerror(opened.code.value()) : "Not a regular file");
    }
    CopyStream stream(std::move(*opened.value), path);
    GuardedFrames frames;
    (void)tag_utils::guard_reading(stream, frames);  // an oversized tag reads as no tag
    TagLib::MPEG::File mp3(&stream, &frames, true, TagLib::AudioProperties::Fast);
    // TagLib accepts files without a single MPEG frame; they hold no audio to tag.
    if (!mp3.isValid() || mp3.firstFrameOffset() < 0)
        return Outcome<FileTags>::failure(FailureKind::tag_error,
                                          "No MPEG audio found in the file");

    FileTags tags;
    // The union of ID3v2, APE and ID3v1 gives each field from the first tag that has it.
    if (const TagLib::Tag* tag = mp3.tag()) {
        tags.title = utf8(tag->title());
        tags.artist = utf8(tag->artist());
        tags.album = utf8(tag->album());
        if (tag->track() != 0)
            tags.track = std::to_string(tag->track());
        if (tag->year() != 0)
            tags.year = std::to_string(tag->year());
    }
    // The first tag that has any values gives them (ID3v2, else APE, else ID3v1), as the
    // property names other readers use.
    const TagLib::PropertyMap properties = mp3.properties();
    if (auto genre = properties.find("GENRE"); genre != properties.end())
        tags.genre = utf8(genre->second.toString(" / "));
    if (tags.genre.empty() && mp3.tag())
        tags.genre = utf8(mp3.tag()->genre());
    if (auto label = properties.find("LABEL"); label != properties.end())
        tags.label = utf8(label->second.toString(" / "));
    if (mp3.hasID3v2Tag()) {
        TagLib::ID3v2::Tag* v2 = mp3.ID3v2Tag();
        tags.id3_version = "ID3v2." + std::to_string(v2->header()->majorVersion());
        for (TagLib::ID3v2::Frame* frame : v2->frameList("APIC")) {
            auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
            tags.picture = tags.picture || picture != nullptr;
            if (picture && picture->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover)
                tags.front_cover = true;
        }
    } else if (mp3.hasID3v1Tag()) {
        tags.id3_version = "ID3v1";
    }
    if (const TagLib::AudioProperties* audio = mp3.audioProperties()) {
        tags.duration = audio->lengthInMilliseconds() / 1000.0;
        tags.bitrate = audio->bitrate();
    }
    judge(tags);
    return Outcome<FileTags>::success(std::move(tags));
}

}  // namespace tunvera::tag_utils
