/*
 * Reads and builds ID3v2 tags byte by byte, without a tagging library, so tests can compare exact
 * contents. Reading goes from the whole file in memory through the tag header to a list of raw
 * frames, whose data the text and picture parsers then take apart. In the other direction,
 * fixtures are assembled as strings and can be written to disk. The functions share no state; the
 * two size decoders matter throughout, because tag sizes and frame sizes are not always stored
 * alike.
 */
#include "tests/support/id3_frames.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tunvera::testing {

namespace {

// Four bytes of 7 bits each, high byte first: 00 00 02 01 gives 2 * 128 + 1 = 257, where plain32
// would give 513.
std::size_t syncsafe(const unsigned char* p) {
    return (std::size_t(p[0]) << 21) | (std::size_t(p[1]) << 14) | (std::size_t(p[2]) << 7) |
           std::size_t(p[3]);
}

std::size_t plain32(const unsigned char* p) {
    return (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) |
           std::size_t(p[3]);
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

}  // namespace

// Gives the first frame with that id. The pointer refers into `frames`, so it lasts only as long
// as the tag and its unchanged vector.
const Id3Frame* Id3Tag::find(const std::string& id) const {
    for (const auto& f : frames) {
        if (f.id == id)
            return &f;
    }
    return nullptr;
}

std::size_t Id3Tag::count(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& f : frames)
        n += f.id == id;
    return n;
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open too, since writing to an unopened stream also fails.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::optional<Id3Tag> read_id3(const std::filesystem::path& path) {
    std::string bytes = read_bytes(path);
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < 10 || bytes.compare(0, 3, "ID3") != 0)
        return std::nullopt;
    Id3Tag tag;
    tag.major_version = b[3];
    // The stored size leaves out the 10-byte header.
    tag.size = 10 + syncsafe(b + 6);
    std::size_t pos = 10;
    std::size_t end = std::min(tag.size, bytes.size());
    // A zero byte where an id should begin marks the start of padding.
    while (pos + 10 <= end && b[pos] != 0) {
        Id3Frame frame;
        frame.id = bytes.substr(pos, 4);
        // Version 2.4 stores frame sizes as 7-bit bytes, 2.3 as plain 32-bit numbers; mixing them
        // up goes wrong from 128 bytes upwards.
        std::size_t size = tag.major_version == 4 ? syncsafe(b + pos + 4) : plain32(b + pos + 4);
        // A frame running past the tag or the file ends the walk; the frames before it are kept.
        if (pos + 10 + size > end)
            break;
        frame.data = bytes.substr(pos + 10, size);
        tag.frames.push_back(std::move(frame));
        pos += 10 + size;
    }
    return tag;
}

std::string utf16_frame_text(const std::string& data) {
    if (data.size() < 3 || data[0] != 1)
        return {};
    const auto* b = reinterpret_cast<const unsigned char*>(data.data());
    bool little = b[1] == 0xFF && b[2] == 0xFE;
    bool big = b[1] == 0xFE && b[2] == 0xFF;
    if (!little && !big)
        return {};
    std::string out;
    // Starts after the encoding byte and the BOM, and stops at a zero unit or an odd last byte.
    for (std::size_t i = 3; i + 1 < data.size(); i += 2) {
        char32_t unit = little ? (b[i] | (b[i + 1] << 8)) : ((b[i] << 8) | b[i + 1]);
        if (unit == 0)
            break;
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < data.size()) {
            char32_t low = little ? (b[i + 2] | (b[i + 3] << 8)) : ((b[i + 2] << 8) | b[i + 3]);
            // Joins a surrogate pair: D83D DE00 gives 10000 + F400 + 200 = 1F600 (hex).
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        append_utf8(out, unit);
    }
    return out;
}

std::optional<PictureFields> parse_apic(const std::string& data) {
    PictureFields p;
    if (data.empty())
        return std::nullopt;
    p.encoding = static_cast<unsigned char>(data[0]);
    std::size_t mime_end = data.find('\0', 1);
    if (mime_end == std::string::npos || mime_end + 1 >= data.size())
        return std::nullopt;
    p.mime = data.substr(1, mime_end - 1);
    p.picture_type = static_cast<unsigned char>(data[mime_end + 1]);
    std::size_t pos = mime_end + 2;
    if (p.encoding == 1) {
        std::size_t end = pos;
        // Steps by whole units, because in 41 00 00 00 a bytewise search would find the terminator
        // one byte early.
        while (end + 1 < data.size() && !(data[end] == 0 && data[end + 1] == 0))
            end += 2;
        p.description_raw = data.substr(pos, end - pos);
        pos = end + 2;
    } else {
        std::size_t end = data.find('\0', pos);
        if (end == std::string::npos)
            return std::nullopt;
        p.description_raw = data.substr(pos, end - pos);
        pos = end + 1;
    }
    // Without a terminator, `pos` lands beyond the end. Landing exactly on the end is accepted and
    // gives an empty picture.
    if (pos > data.size())
        return std::nullopt;
    p.picture = data.substr(pos);
    return p;
}

std::string utf16le_with_bom(const std::string& utf8) {
    std::string out = "\xFF\xFE";
    const auto* b = reinterpret_cast<const unsigned char*>(utf8.data());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c = b[i];
        // The lead byte tells how many continuation bytes follow; each adds 6 bits.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        c &= extra == 3 ? 0x07 : extra == 2 ? 0x0F : extra == 1 ? 0x1F : 0x7F;
        for (int k = 1; k <= extra; ++k)
            c = (c << 6) | (b[i + k] & 0x3F);
        i += 1 + extra;
        auto put = [&](char32_t u) {
            out += char(u & 0xFF);
            out += char(u >> 8);
        };
        if (c >= 0x10000) {
            // The reverse of the joining in utf16_frame_text: 1F600 less 10000 leaves F600, split
            // into D83D and DE00.
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    return out;
}

// Adds no encoding byte itself, so each content must already begin with its $00.
std::string make_id3v23(const std::vector<std::pair<std::string, std::string>>& latin1_frames,
                        std::size_t padding) {
    std::string body;
    for (const auto& [id, content] : latin1_frames) {
        std::size_t size = content.size();
        body += id;
        body += char(size >> 24);
        body += char((size >> 16) & 0xFF);
        body += char((size >> 8) & 0xFF);
        body += char(size & 0xFF);
        // The two flag bytes that complete the 10-byte frame header.
        body += std::string(2, '\0');
        body += content;
    }
    body += std::string(padding, '\0');
    std::size_t n = body.size();
    std::string header = "ID3\x03";
    // Appended singly, as a zero inside the literal would end the string there.
    header += '\0';
    header += '\0';
    // Padding counts towards the size, the header does not: 300 is stored as 00 00 02 2C.
    header += char((n >> 21) & 0x7F);
    header += char((n >> 14) & 0x7F);
    header += char((n >> 7) & 0x7F);
    header += char(n & 0x7F);
    return header + body;
}

std::string after_id3(const std::string& file_bytes) {
    if (file_bytes.size() < 10 || file_bytes.compare(0, 3, "ID3") != 0)
        return file_bytes;
    const auto* b = reinterpret_cast<const unsigned char*>(file_bytes.data());
    // A 2.4 tag with flag 0x10 has a 10-byte footer that its stored size leaves out.
    std::size_t size = 10 + syncsafe(b + 6) + (b[3] == 4 && (b[5] & 0x10) ? 10 : 0);
    return size >= file_bytes.size() ? std::string() : file_bytes.substr(size);
}

}  // namespace tunvera::testing
