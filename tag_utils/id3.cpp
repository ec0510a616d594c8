#include "tag_utils/id3.hpp"

#include <fcntl.h>

#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/unsynchronizedlyricsframe.h>

#include <exception>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "tag_utils/copy_stream.hpp"
#include "tag_utils/keep.hpp"
#include "tag_utils/tag_guard.hpp"

namespace tunvera::tag_utils::id3 {

namespace {

using namespace TagLib;

void set_text_frame(ID3v2::Tag& tag, const char* id, const std::string& value) {
    if (value.empty())
        return;
    tag.removeFrames(id);
    auto* frame = new ID3v2::TextIdentificationFrame(ByteVector(id), String::UTF16);
    frame->setText(String(value, String::UTF8));
    tag.addFrame(frame);
}

// TagLib holds a read year as TDRC (written as TYER): a new year replaces it, and with it
// the day and time of the old date; the same year keeps them.
void set_year(ID3v2::Tag& tag, const std::string& year) {
    if (year.empty())
        return;
    const ID3v2::FrameList dates = tag.frameList("TDRC");
    if (!dates.isEmpty() && dates.front()->toString().substr(0, 4) == String(year, String::UTF8))
        return;
    for (const char* id : {"TDRC", "TYER", "TDAT", "TIME"})
        tag.removeFrames(id);
    set_text_frame(tag, "TDRC", year);
}

// Lyrics with a description of their own (another version, a translation) stay.
void set_lyrics(ID3v2::Tag& tag, const std::string& lyrics) {
    if (lyrics.empty())
        return;
    const ID3v2::FrameList frames = tag.frameList("USLT");
    for (auto* frame : frames) {
        const auto* old = dynamic_cast<const ID3v2::UnsynchronizedLyricsFrame*>(frame);
        if (old == nullptr || old->description().isEmpty())
            tag.removeFrame(frame);
    }
    auto* frame = new ID3v2::UnsynchronizedLyricsFrame(String::UTF16);
    frame->setLanguage("XXX");
    frame->setText(String(lyrics, String::UTF8));
    tag.addFrame(frame);
}

void set_values(ID3v2::Tag& tag, const TagValues& values) {
    set_text_frame(tag, "TIT2", values.title);
    set_text_frame(tag, "TPE1", values.artist);
    set_text_frame(tag, "TALB", values.album);
    set_year(tag, values.year);
    set_text_frame(tag, "TCON", values.genre);
    set_text_frame(tag, "TPUB", values.label);
    set_text_frame(tag, "TSRC", values.isrc);
    set_lyrics(tag, values.lyrics);
}

void set_picture(ID3v2::Tag& tag, const std::string& bytes) {
    auto* frame = new ID3v2::AttachedPictureFrame;
    frame->setTextEncoding(String::UTF16);
    frame->setMimeType("image/jpeg");
    frame->setType(ID3v2::AttachedPictureFrame::FrontCover);
    frame->setDescription("Cover");
    frame->setPicture(ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size())));
    tag.removeFrames("APIC");
    tag.addFrame(frame);
}

// The ID3v2.3 tag put in place of the old one at the start, as TagLib's own save does, but
// with its genre in UTF-16 (tag_utils/keep.hpp). A tag TagLib found further in is left to
// TagLib's own writer, which knows where it is.
bool put_id3v23(MPEG::File& file, ID3v2::Tag& tag, CopyStream& stream) {
    stream.seek(0);
    const bool at_start = stream.readBlock(3) == ByteVector("ID3", 3);
    if (file.hasID3v2Tag() && !at_start)
        return file.save(MPEG::File::ID3v2, File::StripNone, ID3v2::v3, File::DoNotDuplicate);
    const unsigned replaced = file.hasID3v2Tag() ? tag.header()->completeTagSize() : 0;
    if (tag.isEmpty()) {
        stream.removeBlock(0, replaced);
        return true;
    }
    const ID3v2::FrameList genres = tag.frameList("TCON");
    const String genre = genres.isEmpty() ? String() : genres.front()->toString();
    stream.insert(with_utf16_genre(tag.render(ID3v2::v3), genre), 0, replaced);
    return true;
}

// Every frame of the tag as written, in order; none for a file without one.
std::vector<std::string> rendered_frames(ID3v2::Tag* tag) {
    std::vector<std::string> out;
    if (!tag)
        return out;
    for (const auto* frame : tag->frameList()) {
        const ByteVector bytes = frame->render();
        out.emplace_back(bytes.data(), bytes.size());
    }
    return out;
}

}  // namespace

namespace {

// The frames of the ID3v2 tag of the open file `fd`, which `path` names.
Outcome<std::vector<std::string>> frames_of(files::Fd fd, const std::string& path) {
    FileStream stream(fd.get(), true);
    // The stream closes the descriptor it took.
    if (stream.isOpen())
        fd.release();
    MPEG::File file(&stream, ID3v2::FrameFactory::instance(), false);
    if (!file.isValid())
        return Outcome<std::vector<std::string>>::failure(FailureKind::tag_error,
                                                          "Could not read the tag of " + path);
    return Outcome<std::vector<std::string>>::success(rendered_frames(file.ID3v2Tag(false)));
}

// The same for a path, opened through the one opener of user paths.
Outcome<std::vector<std::string>> frames_of(const std::string& path) {
    auto opened = files::open_regular(path);
    if (!opened.ok())
        return Outcome<std::vector<std::string>>::failure_of(opened);
    return frames_of(std::move(opened.value->fd), path);
}

Outcome<std::vector<std::string>> frames_of(int fd, const std::string& path) {
    files::Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return Outcome<std::vector<std::string>>::failure(FailureKind::file_error,
                                                          files::path_reason(path, errno));
    return frames_of(std::move(copy), path);
}

}  // namespace

Outcome<bool> same_tag_values(const std::string& a, const std::string& b) {
    auto frames_a = frames_of(a);
    if (!frames_a.ok())
        return Outcome<bool>::failure_of(frames_a);
    auto frames_b = frames_of(b);
    if (!frames_b.ok())
        return Outcome<bool>::failure_of(frames_b);
    return Outcome<bool>::success(*frames_a.value == *frames_b.value);
}

Outcome<bool> same_tag_values(int a, const std::string& shown_a, int b,
                              const std::string& shown_b) {
    auto frames_a = frames_of(a, shown_a);
    if (!frames_a.ok())
        return Outcome<bool>::failure_of(frames_a);
    auto frames_b = frames_of(b, shown_b);
    if (!frames_b.ok())
        return Outcome<bool>::failure_of(frames_b);
    return Outcome<bool>::success(*frames_a.value == *frames_b.value);
}

Outcome<Written> write_tagged_copy(const std::string& source, int out_fd,
                                   const std::string& out_path, const TagValues& values) {
    CopyStream stream(source);
    if (!stream.is_open())
        return Outcome<Written>::failure(FailureKind::file_error, stream.open_error());
    Written written;
    {
        GuardedFrames frames;
        if (!guard_reading(stream, frames)) {
            return Outcome<Written>::failure(
                FailureKind::tag_error,
                "The tag of " + source + " is over 32 MB; the file is left as it is");
        }
        MPEG::File file(&stream, &frames, false);
        if (!file.isValid()) {
            return Outcome<Written>::failure(FailureKind::tag_error,
                                             "Could not read the tag of " + source);
        }
        ID3v2::Tag* tag = file.ID3v2Tag(true);
        // APE before ID3v1: where both hold a field, APE's is the longer, UTF-8 one.
        APE::Tag* ape = file.hasAPETag() ? file.APETag() : nullptr;
        ID3v1::Tag* v1 = file.hasID3v1Tag() ? file.ID3v1Tag() : nullptr;
        if (ape != nullptr)
            take_missing_values(*tag, ape->properties());
        if (v1 != nullptr)
            take_missing_values(*tag, v1->properties());
        set_values(*tag, values);
        // Players that read only the end tags then agree with the new one.
        if (ape != nullptr)
            follow_values(*tag, *ape, false);
        if (v1 != nullptr)
            follow_values(*tag, *v1, true);
        fit_for_v23(*tag);
        if (values.picture) {
            try {
                set_picture(*tag, *values.picture);
            } catch (const std::exception& e) {
                written.picture_error = e.what();
            }
        }
        const int end_tags =
            (ape != nullptr ? MPEG::File::APE : 0) | (v1 != nullptr ? MPEG::File::ID3v1 : 0);
        const bool saved = (end_tags == 0 || file.save(end_tags, File::StripNone, ID3v2::v3,
                                                       File::DoNotDuplicate)) &&
                           put_id3v23(file, *tag, stream);
        if (!saved) {
            return Outcome<Written>::failure(FailureKind::tag_error,
                                             "Could not write the ID3 tag of " + out_path);
        }
    }
    written.changed = stream.changed();
    auto out = stream.write_to(out_fd, out_path);
    if (!out.ok())
        return Outcome<Written>::failure_of(out);
    return Outcome<Written>::success(std::move(written));
}

}  // namespace tunvera::tag_utils::id3
