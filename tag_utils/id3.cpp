#include "tag_utils/id3.hpp"

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include <exception>

#include "tag_utils/copy_stream.hpp"

namespace tunvera::tags::id3 {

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

}  // namespace

Outcome<Written> write_tagged_copy(const std::string& source, int out_fd,
                                   const std::string& out_path, const TagValues& values) {
    CopyStream stream(source);
    if (!stream.is_open())
        return Outcome<Written>::failure(stream.open_error());
    Written written;
    {
        MPEG::File file(&stream, ID3v2::FrameFactory::instance(), false);
        if (!file.isValid()) {
            return Outcome<Written>::failure(FailureKind::tag_error,
                                             "Could not read the tag of " + source);
        }
        ID3v2::Tag* tag = file.ID3v2Tag(true);
        set_text_frame(*tag, "TIT2", values.title);
        set_text_frame(*tag, "TPE1", values.artist);
        set_text_frame(*tag, "TALB", values.album);
        if (values.picture) {
            try {
                set_picture(*tag, *values.picture);
            } catch (const std::exception& e) {
                written.picture_error = e.what();
            }
        }
        if (!file.save(MPEG::File::ID3v2, File::StripNone, ID3v2::v3, File::DoNotDuplicate)) {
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

}  // namespace tunvera::tags::id3
