// The bound on chapter nesting that is checked before TagLib parses a tag.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tag_utils/tag_guard.hpp"

namespace {

// Writes 28 bits as four bytes of seven bits, high bit clear, most significant first. A size of
// 200 is 1 * 128 + 72 and becomes 00 00 01 48 in hex.
std::string synchsafe(std::uint32_t n) {
    return {static_cast<char>(n >> 21 & 0x7f), static_cast<char>(n >> 14 & 0x7f),
            static_cast<char>(n >> 7 & 0x7f), static_cast<char>(n & 0x7f)};
}

// Builds a ten-byte header (id, four size bytes, two flag bytes) and then the body. The size
// counts the body without the header.
std::string frame(const std::string& id, const std::string& body, char flags = 0) {
    return id + synchsafe(static_cast<std::uint32_t>(body.size())) + '\0' + flags + body;
}

const std::string title = frame("TIT2", std::string("\x03title", 6));

// A chapter body is a zero-terminated element id, sixteen bytes for its four time and offset
// fields, then the embedded frames. The explicit length of 2 keeps the terminator in the string.
std::string chapter(const std::string& inside) {
    return frame("CHAP", std::string("c\0", 2) + std::string(16, '\0') + inside);
}

// Wraps the previous result each time round, so depth equals the number of chapters around the
// innermost title; 0 gives the bare title.
std::string nested(int depth) {
    std::string out = title;
    for (int i = 0; i < depth; ++i)
        out = chapter(out);
    return out;
}

std::string flat(int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += chapter(title);
    return out;
}

struct Case {
    const char* name;
    std::string frames;
    int least_depth;
    int most_depth;
    bool compressed_inside;
};

TEST(ChapterScan, BoundsTheNestingTagLibCouldMeet) {
    // In each case the two depth bounds are equal, so the scan must be exact. The oversized "CHAP"
    // has size bytes of 7f, far more than the tag holds, and must not count as a chapter. In the
    // last case, flags 0x09 set the ID3v2.4 compression and data length bits, which is why four
    // length bytes precede the data.
    const Case cases[] = {
        {"no chapters", title + title, 0, 0, false},
        {"200 chapters side by side", flat(200), 1, 1, false},
        {"a table of contents beside its chapters",
         frame("CTOC", std::string("toc\0\x03\x01"
                                   "c\0",
                                   8) +
                           title) +
             flat(3),
         1, 1, false},
        {"chapters nested 40 deep", nested(40), 40, 40, false},
        {"\"CHAP\" whose size runs past the tag", "CHAP" + std::string(6, '\x7f') + title, 0, 0,
         false},
        {"a compressed title inside a chapter",
         chapter(frame("TIT2", synchsafe(5) + "zzzzz", 0x09)), 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scan = tunvera::tag_utils::scan_chapters(c.frames, 4);
        EXPECT_GE(scan.depth, c.least_depth);
        EXPECT_LE(scan.depth, c.most_depth);
        EXPECT_EQ(scan.compressed_inside, c.compressed_inside);
    }
}

}  // namespace
