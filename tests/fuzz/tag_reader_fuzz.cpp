// Any bytes as an MP3 file whose tags are read and saved: TagLib, behind the guard, never
// crashes, recurses without bound (nested chapter frames) or inflates without bound
// (compressed frames).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tag_utils/id3.hpp"
#include "tag_utils/tag_guard.hpp"
#include "tag_utils/tag_reader.hpp"

namespace {

// One scratch file for the whole run, rewritten for each input.
const std::string& scratch() {
    static const std::string path = [] {
        std::string name = "/tmp/tunvera-tag-fuzz-" + std::to_string(std::rand()) + ".mp3";
        return name;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (unsigned version : {3U, 4U}) {
        if (tunvera::tag_utils::scan_chapters(bytes, version).depth < 0)
            std::abort();
    }
    std::ofstream(scratch(), std::ios::binary | std::ios::trunc) << bytes;
    (void)tunvera::tag_utils::read_file_tags(scratch());
    static std::FILE* sink = std::fopen("/dev/null", "wb");
    tunvera::tag_utils::id3::TagValues values;
    values.title = "T";
    (void)tunvera::tag_utils::id3::write_tagged_copy(scratch(), fileno(sink), "/dev/null", values);
    return 0;
}
