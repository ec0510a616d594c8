#include "tag_utils/id3.hpp"

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include <exception>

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

Outcome<bool> write_tag(const std::string& path, const TagValues& values,
                        std::string& picture_error) {
    MPEG::File file(path.c_str(), false);
    if (!file.isOpen() || file.readOnly()) {
        return Outcome<bool>::failure("Could not open " + path + " to write its tag");
    }
    ID3v2::Tag* tag = file.ID3v2Tag(true);
    set_text_frame(*tag, "TIT2", values.title);
    set_text_frame(*tag, "TPE1", values.artist);
    set_text_frame(*tag, "TALB", values.album);
    if (values.picture) {
        try {
            set_picture(*tag, *values.picture);
        } catch (const std::exception& e) {
            picture_error = e.what();
        }
    }
    if (!file.save(MPEG::File::ID3v2, File::StripNone, ID3v2::v3, File::DoNotDuplicate)) {
        return Outcome<bool>::failure("Could not write the ID3 tag of " + path);
    }
    return Outcome<bool>::success(true);
}

}  // namespace tunvera::tags::id3
