// The audio comparison that guards every save: it must see a single changed byte wherever
// it lies, also at the edges of the pieces a long file is compared in.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tag_utils/placement.hpp"
#include "tests/support/server_harness.hpp"

namespace {

namespace placement = tunvera::tag_utils::placement;

// An ID3v2.3 tag of `body` bytes (all padding), as a tag writer leaves one.
std::string id3v2(std::size_t body) {
    std::string tag = "ID3";
    tag += '\x03';
    tag += '\0';
    tag += '\0';
    for (int shift : {21, 14, 7, 0})
        tag += static_cast<char>((body >> shift) & 0x7f);
    return tag + std::string(body, '\0');
}

std::string audio(std::size_t size) {
    std::string bytes(size, '\0');
    unsigned state = 7;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<char>(state >> 16);
    }
    return bytes;
}

void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Case {
    const char* name;
    std::size_t audio_size;
    long long changed_at;  // -1: nothing changed
    bool same;
};

TEST(SameAudio, SeesOneChangedByteAnywhereBehindAnyTag) {
    tunvera::testing::TempDir dir;
    const std::string source = (dir.path / "source.mp3").string();
    const std::string tagged = (dir.path / "tagged.mp3").string();
    const std::size_t big = std::size_t{5} << 20;  // compared in pieces of 256 KiB
    for (const auto& c : std::vector<Case>{
             {"small, unchanged", 70000, -1, true},
             {"small, first byte", 70000, 0, false},
             {"big, unchanged", big, -1, true},
             {"big, first half", big, 12345, false},
             {"big, last byte of the first piece", big, (256 << 10) - 1, false},
             {"big, first byte of the second piece", big, 256 << 10, false},
             {"big, just past the middle", big, static_cast<long long>(big / 2) + 1, false},
             {"big, last byte", big, static_cast<long long>(big) - 1, false},
         }) {
        SCOPED_TRACE(c.name);
        const std::string sound = audio(c.audio_size);
        std::string copy = sound;
        if (c.changed_at >= 0)
            copy[static_cast<std::size_t>(c.changed_at)] ^= 0x20;
        // Tags of other sizes, so the audio lies at other offsets in the two files.
        write(source, id3v2(35) + sound);
        write(tagged, id3v2(5000) + copy);
        auto same = placement::same_audio(source, tagged);
        ASSERT_TRUE(same.ok()) << same.error;
        EXPECT_EQ(*same.value, c.same);
    }
}

}  // namespace
