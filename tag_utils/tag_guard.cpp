#include "tag_utils/tag_guard.hpp"

#include <taglib/id3v2header.h>
#include <taglib/id3v2synchdata.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace tunvera::tag_utils {

namespace {

using TagLib::ByteVector;

bool is_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool valid_id(const std::string& b, long long at, long long end) {
    if (at < 0 || at + 4 > end)
        return false;
    return std::all_of(b.begin() + at, b.begin() + at + 4, is_id_char);
}

long long plain_size(const std::string& b, long long at) {
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
        size = size << 8 | static_cast<unsigned char>(b[static_cast<std::size_t>(at + i)]);
    return size;
}

// As TagLib reads a synchsafe size: a byte with its top bit set makes it a plain one.
long long synchsafe_size(const std::string& b, long long at) {
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(b[static_cast<std::size_t>(at + i)]);
        if (byte & 0x80)
            return plain_size(b, at);
        size = size << 7 | byte;
    }
    return size;
}

// The size TagLib takes from the frame header at `at`, its data running to `end`
// (including its reading of iTunes' plain sizes in version 4 tags).
long long frame_size(const std::string& b, long long at, long long end, unsigned version) {
    if (version == 3)
        return plain_size(b, at + 4);
    long long size = synchsafe_size(b, at + 4);
    if (size > 127 && !valid_id(b, at + 10 + size, end)) {
        const long long plain = plain_size(b, at + 4);
        if (valid_id(b, at + 10 + plain, end))
            size = plain;
    }
    return size;
}

bool compressed(const std::string& b, long long at, unsigned version) {
    const auto flags = static_cast<unsigned char>(b[static_cast<std::size_t>(at + 9)]);
    return version == 3 ? (flags & 0x80) != 0 : (flags & 0x08) != 0;
}

// Past a null-terminated text from `pos`, as TagLib reads it (no terminator: no move).
long long past_text(const std::string& b, long long pos, long long end) {
    const auto zero = b.find('\0', static_cast<std::size_t>(pos));
    return zero != std::string::npos && static_cast<long long>(zero) < end
               ? static_cast<long long>(zero) + 1
               : pos;
}

// Where the frames inside the chapter frame whose body is [body, end) begin.
long long embedded_start(const std::string& b, long long body, long long end, bool toc) {
    long long pos = past_text(b, body, end);  // the element's ID
    if (!toc)
        return pos + 16;  // start and end times and offsets
    if (pos + 2 > end)
        return end;
    const unsigned entries = static_cast<unsigned char>(b[static_cast<std::size_t>(pos + 1)]);
    pos += 2;  // flags, entry count
    for (unsigned i = 0; i < entries && pos < end; ++i)
        pos = past_text(b, pos, end);
    return pos;
}

// Whether a frame among those inside the chapter frame is compressed.
bool holds_compressed(const std::string& b, long long body, long long end, bool toc,
                      unsigned version) {
    for (long long at = embedded_start(b, body, end, toc); at + 10 <= end;) {
        if (!valid_id(b, at, end))
            return false;
        if (compressed(b, at, version))
            return true;
        const long long size = frame_size(b, at, end, version);
        if (size <= 0)
            return false;
        at += 10 + size;
    }
    return false;
}

}  // namespace

ChapterScan scan_chapters(const std::string& frames, unsigned version) {
    ChapterScan scan;
    const auto n = static_cast<long long>(frames.size());
    // Every place a chapter frame could begin, with every size TagLib could take for it.
    std::vector<std::pair<long long, long long>> spans;
    for (const char* id : {"CHAP", "CTOC"}) {
        for (auto at = frames.find(id); at != std::string::npos; at = frames.find(id, at + 1)) {
            const auto begin = static_cast<long long>(at);
            if (begin + 10 > n)
                break;
            long long widest = -1;
            for (long long size : {plain_size(frames, begin + 4), synchsafe_size(frames, begin + 4),
                                   frame_size(frames, begin, n, version)}) {
                if (size > 0 && begin + 10 + size <= n)
                    widest = std::max(widest, begin + 10 + size);
            }
            if (widest < 0)
                continue;
            spans.emplace_back(begin, widest);
            const long long own_end = begin + 10 + frame_size(frames, begin, n, version);
            if (own_end <= n &&
                holds_compressed(frames, begin + 10, own_end, id[1] == 'T', version))
                scan.compressed_inside = true;
        }
    }
    // Spans that cover each other, counted at each span's start: never fewer than the
    // chapters nested there, however the frames are read.
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    std::vector<long long> open_ends;
    for (const auto& [begin, end] : spans) {
        while (!open_ends.empty() && open_ends.back() <= begin)
            open_ends.pop_back();
        open_ends.push_back(end);
        scan.depth = std::max(scan.depth, static_cast<int>(open_ends.size()));
    }
    return scan;
}

bool GuardedFrames::updateFrame(FrameAccess::Header* header) const {
    if (header->version() < 3)
        return FrameFactory::updateFrame(header);
    const ByteVector id = header->frameID();
    const bool chapter = id == "CHAP" || id == "CTOC";
    const bool inflated = header->compression() && !header->encryption();
    // A compressed chapter could unfold into any nesting.
    bool refused = chapter && (refuse_chapters || inflated);
    if (inflated && !refused) {
        const long long size = header->frameSize();
        refused = size > MAX_COMPRESSED_FRAME || size > compressed_left_;
        if (!refused)
            compressed_left_ -= size;
    }
    if (!refused)
        return FrameFactory::updateFrame(header);
    // Unread: its flags blanked, so that TagLib neither inflates nor parses it, and kept
    // as a frame that TagLib never writes back.
    header->setData(header->render(), header->version());
    return false;
}

bool guard_reading(CopyStream& stream, GuardedFrames& frames) {
    const long long length = stream.source_length();
    long long audio_start = 0;
    bool whole_tag_read = true;
    const std::string head = stream.read_source(0, 10);
    if (head.size() == 10 && head.compare(0, 3, "ID3") == 0) {
        const TagLib::ID3v2::Header header(ByteVector(head.data(), 10));
        const long long whole = std::min<long long>(header.completeTagSize(), length);
        if (std::min<long long>(header.tagSize(), length) > MAX_TAG) {
            stream.removeBlock(0, static_cast<unsigned long>(whole));
            whole_tag_read = false;
        } else if (header.majorVersion() >= 3) {
            const std::string body = stream.read_source(10, header.tagSize());
            if (body.find("CHAP") != std::string::npos || body.find("CTOC") != std::string::npos) {
                // Read as it is and with unsynchronisation undone, the two ways TagLib may.
                const ByteVector decoded =
                    TagLib::ID3v2::SynchData::decode(ByteVector(body.data(), body.size()));
                const auto as_is = scan_chapters(body, header.majorVersion());
                const auto undone = scan_chapters(std::string(decoded.data(), decoded.size()),
                                                  header.majorVersion());
                frames.refuse_chapters =
                    std::max(as_is.depth, undone.depth) > MAX_CHAPTER_NESTING ||
                    as_is.compressed_inside || undone.compressed_inside;
            }
        }
        audio_start = whole;
    }
    stream.hide_source(audio_start + AUDIO_SEARCH, length - AUDIO_SEARCH);
    return whole_tag_read;
}

}  // namespace tunvera::tag_utils
