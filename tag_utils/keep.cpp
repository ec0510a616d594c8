/*
 * Reshapes a tag held in TagLib's ID3v2.4 form so that writing it as ID3v2.3 loses as little as
 * possible. Values from an end tag are first taken in where the ID3v2 tag has none, and the end
 * tag can then be given the resulting values. fit_for_v23 changes the frames in memory, and
 * with_utf16_genre works last, on the rendered bytes. follow_values has to run before fit_for_v23,
 * which removes the TDRC frame that TagLib reads the year from.
 */
#include "tag_utils/keep.hpp"

#include <taglib/id3v2tag.h>
#include <taglib/relativevolumeframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/unknownframe.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string>

namespace tunvera::tag_utils::id3 {

namespace {

using namespace TagLib;

// ID3v2.4 frames without an ID3v2.3 counterpart whose text is kept in a TXXX of their name.
constexpr std::array<const char*, 9> TEXT_WITHOUT_V23_FORM = {
    "TDEN", "TDRL", "TDTG", "TMOO", "TPRO", "TSOA", "TSOP", "TSOT", "TSST"};

// Text too short for the range gives false, so callers can use this as their length check as well.
bool digits(const std::string& s, std::size_t from, std::size_t count) {
    if (s.size() < from + count)
        return false;
    for (std::size_t i = from; i < from + count; ++i) {
        if (std::isdigit(static_cast<unsigned char>(s[i])) == 0)
            return false;
    }
    return true;
}

// Adds without removing, so callers clear old frames of that id first. The tag takes ownership of
// the frame.
void add_text(ID3v2::Tag& tag, const char* id, const std::string& text) {
    auto* frame = new ID3v2::TextIdentificationFrame(ByteVector(id), String::UTF16);
    frame->setText(String(text, String::UTF8));
    tag.addFrame(frame);
}

// A TXXX named `name` holding `text`, in place of any TXXX of that name.
void set_user_text(ID3v2::Tag& tag, const String& name, const String& text) {
    // `find` gives one match at a time, so the loop runs until no frame of that name is left.
    while (auto* old = ID3v2::UserTextIdentificationFrame::find(&tag, name))
        tag.removeFrame(old);
    auto* frame = new ID3v2::UserTextIdentificationFrame(String::UTF16);
    frame->setDescription(name);
    frame->setText(text);
    tag.addFrame(frame);
}

void remove_all(ID3v2::Tag& tag, const char* id) {
    tag.removeFrames(ByteVector(id));
}

// The first frame `id`'s text (values joined by "/", the ID3v2.3 way), all of them removed.
std::string take_text(ID3v2::Tag& tag, const char* id) {
    // Removing the frames deletes them, so the text is copied out before remove_all and `frames`
    // must not be used after it.
    const ID3v2::FrameList frames = tag.frameList(ByteVector(id));
    if (frames.isEmpty())
        return {};
    std::string text;
    if (const auto* t = dynamic_cast<const ID3v2::TextIdentificationFrame*>(frames.front()))
        text = t->fieldList().toString("/").to8Bit(true);
    else
        text = frames.front()->toString().to8Bit(true);
    remove_all(tag, id);
    return text;
}

// TDRC "yyyy-MM-ddTHH:mm" as TYER "yyyy", TDAT "ddMM", TIME "HHmm", as far as it goes.
void date_to_v23(ID3v2::Tag& tag) {
    // Without a TDRC, any TYER, TDAT and TIME already in the tag stay as they are.
    if (tag.frameList("TDRC").isEmpty())
        return;
    const std::string date = take_text(tag, "TDRC");
    for (const char* id : {"TYER", "TDAT", "TIME"})
        remove_all(tag, id);
    std::string held;
    if (digits(date, 0, 4)) {
        add_text(tag, "TYER", date.substr(0, 4));
        held = date.substr(0, 4);
        if (date.size() >= 10 && date[4] == '-' && date[7] == '-' && digits(date, 5, 2) &&
            digits(date, 8, 2)) {
            add_text(tag, "TDAT", date.substr(8, 2) + date.substr(5, 2));
            held = date.substr(0, 10);
            if (date.size() >= 16 && date[10] == 'T' && date[13] == ':' && digits(date, 11, 2) &&
                digits(date, 14, 2)) {
                add_text(tag, "TIME", date.substr(11, 2) + date.substr(14, 2));
                held = date.substr(0, 16);
            }
        }
    }
    // `held` is the part the three frames can express; if anything is left over, the whole date
    // also goes into a TXXX. "2019-05-17" becomes TYER 2019 and TDAT 1705 with nothing over, while
    // "2019-05" gives only TYER 2019 and is kept whole as text.
    if (held != date)
        set_user_text(tag, "TDRC", String(date, String::UTF8));
}

void original_date_to_v23(ID3v2::Tag& tag) {
    if (tag.frameList("TDOR").isEmpty())
        return;
    const std::string date = take_text(tag, "TDOR");
    remove_all(tag, "TORY");
    if (digits(date, 0, 4))
        add_text(tag, "TORY", date.substr(0, 4));
    // "1975" fits TORY alone; "1975-03-01" gives TORY 1975 and a TXXX with the full date; text
    // without a leading year gives only the TXXX.
    if (!digits(date, 0, 4) || date.size() > 4)
        set_user_text(tag, "TDOR", String(date, String::UTF8));
}

// RVA2 (ReplayGain and the like) as text: "track: master -6.50 dB", one line a frame.
void volume_to_text(ID3v2::Tag& tag) {
    const ID3v2::FrameList frames = tag.frameList("RVA2");
    if (frames.isEmpty())
        return;
    std::string text;
    for (const auto* frame : frames) {
        const auto* volume = dynamic_cast<const ID3v2::RelativeVolumeFrame*>(frame);
        if (volume == nullptr)
            continue;
        // Each channel gets its own line, with the channel as its number: "track: channel 1 -6.50
        // dB".
        for (auto channel : volume->channels()) {
            std::array<char, 64> line{};
            std::snprintf(line.data(), line.size(), "%d %.2f dB", static_cast<int>(channel),
                          static_cast<double>(volume->volumeAdjustment(channel)));
            if (!text.empty())
                text += '\n';
            text += volume->identification().to8Bit(true) + ": channel " + line.data();
        }
    }
    remove_all(tag, "RVA2");
    if (!text.empty())
        set_user_text(tag, "RVA2", String(text, String::UTF8));
}

// v2.4 lists genres as separate texts and numbers as bare numbers; v2.3 writes "(17)" for a
// number and one text after the numbers, so further texts are joined with "/".
void genre_to_v23(ID3v2::Tag& tag) {
    const ID3v2::FrameList frames = tag.frameList("TCON");
    if (frames.isEmpty())
        return;
    auto* frame = dynamic_cast<ID3v2::TextIdentificationFrame*>(frames.front());
    if (frame == nullptr)
        return;
    const StringList genres = frame->fieldList();
    String references;
    StringList texts;
    for (const auto& genre : genres) {
        // `number` is set only if the whole text is a number, so "80s" stays a text. The list
        // "17", "Indie", "Folk" becomes "(17)Indie/Folk".
        bool number = false;
        const int n = genre.toInt(&number);
        if ((number && n >= 0 && n <= 255) || genre == "RX" || genre == "CR")
            references += "(" + genre + ")";
        else if (!genre.isEmpty())
            texts.append(genre);
    }
    const String joined = references + texts.toString("/");
    // A single genre that needs no change leaves the frame untouched.
    if (genres.size() == 1 && joined == genres.front())
        return;
    frame->setText(joined);
}

// v2.3 frames that v2.4 dropped (volume and equaliser settings, recording dates, audio
// size): TagLib reads them as frames to be discarded on a rewrite, so they are made anew
// from their bytes, as frames TagLib keeps.
void keep_v23_only_frames(ID3v2::Tag& tag) {
    for (const char* id : {"EQUA", "RVAD", "TRDA", "TSIZ"}) {
        const ID3v2::FrameList frames = tag.frameList(ByteVector(id));
        for (auto* frame : frames) {
            const auto* unknown = dynamic_cast<const ID3v2::UnknownFrame*>(frame);
            if (unknown == nullptr || unknown->data().isEmpty())
                continue;
            // A whole v2.4 frame: the size is sync-safe, the flags none.
            const unsigned size = unknown->data().size();
            // The bytes are laid out as id, four size bytes of 7 bits each, two flag bytes and the
            // data; a size of 200 is written as 0, 0, 1, 72. `raw` must be complete before
            // removeFrame, which deletes the frame that `unknown` points to.
            ByteVector raw(id, 4);
            for (int shift = 21; shift >= 0; shift -= 7)
                raw.append(static_cast<char>((size >> shift) & 0x7F));
            raw.append(ByteVector(2, '\0'));
            raw.append(unknown->data());
            tag.removeFrame(frame);
            tag.addFrame(new ID3v2::UnknownFrame(raw));
        }
    }
}

// A value outside Latin-1 becomes empty, which clears the field in the end tag rather than storing
// wrong letters.
String fitting(const String& value, bool latin1_only) {
    return !latin1_only || value.isLatin1() ? value : String();
}

}  // namespace

// A value the tag already has wins. With several end tags the one passed first wins, since its
// values are in the tag by the next call.
void take_missing_values(ID3v2::Tag& tag, const PropertyMap& properties) {
    const PropertyMap have = tag.properties();
    for (const auto& [key, values] : properties) {
        if (have.contains(key) || values.toString().isEmpty())
            continue;
        if (ID3v2::Frame* frame = ID3v2::Frame::createTextualFrame(key, values))
            tag.addFrame(frame);
    }
}

// Only these seven fields are set, and an empty value in the tag empties the end tag's field as
// well.
void follow_values(const ID3v2::Tag& tag, TagLib::Tag& end_tag, bool latin1_only) {
    end_tag.setTitle(fitting(tag.title(), latin1_only));
    end_tag.setArtist(fitting(tag.artist(), latin1_only));
    end_tag.setAlbum(fitting(tag.album(), latin1_only));
    end_tag.setComment(fitting(tag.comment(), latin1_only));
    end_tag.setGenre(fitting(tag.genre(), latin1_only));
    end_tag.setYear(tag.year());
    end_tag.setTrack(tag.track());
}

void fit_for_v23(ID3v2::Tag& tag) {
    date_to_v23(tag);
    original_date_to_v23(tag);
    volume_to_text(tag);
    genre_to_v23(tag);
    keep_v23_only_frames(tag);
    // A sort name in TSOP, for example, moves to a TXXX described as "TSOP"; take_text has removed
    // the old frame by the time the new one is added.
    for (const char* id : TEXT_WITHOUT_V23_FORM) {
        if (tag.frameList(ByteVector(id)).isEmpty())
            continue;
        set_user_text(tag, id, String(take_text(tag, id), String::UTF8));
    }
}

// Expects a rendered ID3v2.3 tag, and as `genre` the text left by genre_to_v23. The input comes
// back unchanged if the genre is empty, there is no TCON or the frame sizes do not add up.
ByteVector with_utf16_genre(const ByteVector& rendered, const String& genre) {
    constexpr unsigned header_size = 10;
    if (genre.isEmpty() || rendered.size() < header_size)
        return rendered;
    // The tag header holds its size in four bytes of 7 bits each, while the v2.3 frame sizes read
    // below are plain 32-bit numbers, highest byte first.
    auto syncsafe = [&rendered](unsigned at) {
        unsigned value = 0;
        for (unsigned i = 0; i < 4; ++i)
            value = (value << 7) |
                    (static_cast<unsigned char>(rendered[static_cast<int>(at + i)]) & 0x7F);
        return value;
    };
    const unsigned end = std::min(header_size + syncsafe(6), rendered.size());
    // The frames: where TCON is and where the padding begins.
    unsigned pos = header_size;
    unsigned tcon_at = 0;
    unsigned tcon_size = 0;
    // A zero byte where a frame id should start marks the padding, so `pos` ends up just after the
    // last frame.
    while (pos + header_size <= end && rendered[static_cast<int>(pos)] != '\0') {
        const unsigned size = rendered.mid(pos + 4, 4).toUInt(true) + header_size;
        if (rendered.mid(pos, 4) == "TCON") {
            tcon_at = pos;
            tcon_size = size;
        }
        pos += size;
    }
    if (tcon_size == 0 || pos > end)
        return rendered;
    // The leading 1 marks UTF-16 with a byte-order mark, which TagLib puts before the text. "Rock"
    // takes 1 + 2 + 8 = 11 bytes, a frame of 21 with its header.
    ByteVector data(1, '\x01');
    data.append(genre.data(String::UTF16));
    ByteVector frame("TCON", 4);
    frame.append(ByteVector::fromUInt(data.size(), true));
    frame.append(ByteVector(2, '\0'));
    frame.append(data);

    ByteVector out = rendered.mid(0, tcon_at);
    out.append(frame);
    out.append(rendered.mid(tcon_at + tcon_size, pos - tcon_at - tcon_size));
    // The padding absorbs the change in size, so the tag usually keeps its length: a TCON growing
    // from 15 to 21 bytes turns 1024 bytes of padding into 1018. If there is too little, 1024 new
    // bytes are added and the tag grows.
    const long long padding =
        static_cast<long long>(end - pos) - (static_cast<long long>(frame.size()) - tcon_size);
    out.resize(out.size() + static_cast<unsigned>(padding >= 0 ? padding : 1024), '\0');
    // The stored size leaves out the 10-byte header and must match the new length, or a reader
    // would look for the audio in the wrong place. A body of 2000 is written as 0, 0, 15, 80.
    const unsigned body = out.size() - header_size;
    for (unsigned i = 0; i < 4; ++i)
        out[static_cast<int>(6 + i)] = static_cast<char>((body >> (7 * (3 - i))) & 0x7F);
    return out;
}

}  // namespace tunvera::tag_utils::id3
