// The stream TagLib writes through: any mix of reads, overwrites, inserts, removals and
// truncations must give exactly the bytes the same edits give on a plain string, and the
// source must never change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "tag_utils/copy_stream.hpp"
#include "tests/support/id3_frames.hpp"
#include "tests/support/server_harness.hpp"

using tunvera::tag_utils::CopyStream;
using namespace tunvera::testing;

namespace {

// Draws one number from the shared generator for each byte, so the caller's later draws depend on
// n. An n of 0 gives an empty string, which makes empty writes and empty sources part of the test.
std::string random_bytes(std::mt19937& random, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(random() & 0xFF);
    return s;
}

// The size is passed along with the pointer because random data holds zero bytes, and a length
// taken from a terminator would cut the vector short.
TagLib::ByteVector bytes(const std::string& s) {
    return {s.data(), static_cast<unsigned int>(s.size())};
}

TEST(CopyStream, EditsMatchTheSameEditsOnAString) {
    TempDir dir;
    // The seed is fixed, so each run replays the same rounds and edits, and a failure traced to a
    // round can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string model = random_bytes(random, random() % 5000);
        auto source = dir.path / ("source" + std::to_string(round));
        write_bytes(source, model);
        const std::string original = model;
        CopyStream stream(source.string());
        ASSERT_TRUE(stream.is_open());
        // Mirrors the stream position for the overwrite and read cases. Inserts, removals and
        // truncations leave it alone, so after the model shrinks it may lie past the end. That is
        // why both users seek to it first.
        long pos = 0;
        for (int step = 0; step < 30; ++step) {
            // Picks an offset from 0 to the size inclusive, so edits exactly at the end are tried
            // as well.
            auto at = [&] { return model.empty() ? 0ul : random() % (model.size() + 1); };
            // Values 4 and 5 have no case of their own and land in the default, so reads come up
            // twice as often as each kind of edit.
            switch (random() % 6) {
                case 0: {  // overwrite at the position, possibly past the end
                    std::string data = random_bytes(random, random() % 300);
                    stream.seek(pos);
                    stream.writeBlock(bytes(data));
                    // A write past the end must leave a gap of zeros. With 10 bytes, pos 15 and 3
                    // bytes of data, the model grows to 15, the replace then covers 0 bytes and
                    // appends, giving 18.
                    if (static_cast<std::size_t>(pos) > model.size())
                        model.resize(pos, '\0');
                    // Replaces what exists and appends the rest: with 10 bytes, pos 8 and 5 bytes
                    // of data, 2 bytes are overwritten and the length becomes 13.
                    model.replace(pos, std::min(data.size(), model.size() - pos), data);
                    pos += static_cast<long>(data.size());
                    break;
                }
                case 1: {
                    std::string data = random_bytes(random, random() % 300);
                    unsigned long start = at();
                    unsigned long replace = random() % 400;
                    stream.insert(bytes(data), start, replace);
                    // The replaced range stops at the end: with 10 bytes, start 8 and replace 400,
                    // the new data takes the place of the last 2.
                    model.replace(start, std::min<std::size_t>(replace, model.size() - start),
                                  data);
                    break;
                }
                case 2: {
                    unsigned long start = at();
                    unsigned long length = random() % 400;
                    stream.removeBlock(start, length);
                    model.erase(start, std::min<std::size_t>(length, model.size() - start));
                    break;
                }
                case 3: {
                    // The length may exceed the current size by up to 199, so truncate is also
                    // expected to lengthen the stream with zeros.
                    long length = static_cast<long>(random() % (model.size() + 200));
                    stream.truncate(length);
                    model.resize(length, '\0');
                    break;
                }
                default: {  // read from a random place
                    pos = static_cast<long>(at());
                    stream.seek(pos);
                    unsigned long n = random() % 700;
                    auto got = stream.readBlock(n);
                    EXPECT_EQ(std::string(got.data(), got.size()), model.substr(pos, n));
                    // Advances by what was returned, not by n, since a read near the end comes
                    // back short.
                    pos += static_cast<long>(got.size());
                    break;
                }
            }
            // Checked after each step, so a round stops at the first edit that makes the lengths
            // differ.
            ASSERT_EQ(stream.length(), static_cast<long>(model.size()));
        }
        stream.seek(0);
        // Asks for 10 bytes more than the model holds, so surplus bytes at the end of the stream
        // would show up.
        auto all = stream.readBlock(model.size() + 10);
        EXPECT_EQ(std::string(all.data(), all.size()), model);

        auto out = dir.path / ("out" + std::to_string(round));
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(stream.write_to(fd, out.string()).ok());
        ::close(fd);
        EXPECT_EQ(read_bytes(out), model);
        EXPECT_EQ(read_bytes(source), original);
    }
}

TEST(CopyStream, SeeksFromEveryOrigin) {
    TempDir dir;
    write_bytes(dir.path / "s", "0123456789");
    CopyStream stream((dir.path / "s").string());
    // From the end of 10 bytes, -3 is offset 7; the read of 10 then yields the 3 bytes left.
    stream.seek(-3, TagLib::IOStream::End);
    EXPECT_EQ(stream.readBlock(10), TagLib::ByteVector("789"));
    stream.seek(2);
    // The second seek adds to the first: 2 + 2 is offset 4, where "45" begins.
    stream.seek(2, TagLib::IOStream::Current);
    EXPECT_EQ(stream.readBlock(2), TagLib::ByteVector("45"));
    EXPECT_FALSE(stream.changed());
    EXPECT_FALSE(CopyStream((dir.path / "missing").string()).is_open());
}

}  // namespace
