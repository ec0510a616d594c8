#pragma once
// Reads an ID3v2.3 or v2.4 tag at the start of a file at byte level, for tests that check
// what was written exactly.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tunvera::testing {

struct Id3Frame {
    std::string id;
    std::string data;  // the frame's bytes after its 10-byte header
};

struct Id3Tag {
    int major_version = 0;  // 3 or 4
    std::size_t size = 0;   // of the whole tag, header included
    std::vector<Id3Frame> frames;
    const Id3Frame* find(const std::string& id) const;
    std::size_t count(const std::string& id) const;
};

std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// Absent when the file does not start with an ID3v2 tag.
std::optional<Id3Tag> read_id3(const std::filesystem::path& path);

// The text of a text frame's data written as $01: BOM FF FE or FE FF, UTF-16, converted to
// UTF-8; empty when the encoding byte is not $01 or there is no BOM.
std::string utf16_frame_text(const std::string& data);

struct PictureFields {
    int encoding = -1;
    std::string mime;
    int picture_type = -1;
    std::string description_raw;  // with its BOM, without the terminator
    std::string picture;
};
std::optional<PictureFields> parse_apic(const std::string& data);

// Encodes UTF-8 text as UTF-16LE with a BOM (what TagLib writes for $01).
std::string utf16le_with_bom(const std::string& utf8);

// An ID3v2.3 tag holding the given frames with text in ISO-8859-1 ($00), for fixtures.
std::string make_id3v23(const std::vector<std::pair<std::string, std::string>>& latin1_frames,
                        std::size_t padding = 0);

// The bytes after the ID3v2 tag at the start (the whole file when there is none).
std::string after_id3(const std::string& file_bytes);

}  // namespace tunvera::testing
