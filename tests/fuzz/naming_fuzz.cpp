// Output naming: sanitizing twice changes nothing, and planning a path from any template and
// values never crashes. Folders it may create stay inside a scratch folder removed at exit.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tag_utils/naming.hpp"

namespace fs = std::filesystem;

namespace {

struct Scratch {
    fs::path dir;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "tunvera-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        dir = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const Scratch& scratch() {
    static Scratch s;
    return s;
}

// Splits the input at NUL bytes into at most `count` fields.
std::vector<std::string> fields(std::string_view in, std::size_t count) {
    std::vector<std::string> out;
    while (out.size() + 1 < count) {
        auto at = in.find('\0');
        if (at == std::string_view::npos)
            break;
        out.emplace_back(in.substr(0, at));
        in.remove_prefix(at + 1);
    }
    out.emplace_back(in);
    out.resize(count);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    using tunvera::tag_utils::sanitize_filename;

    std::string once = sanitize_filename(in);
    if (sanitize_filename(once) != once)
        std::abort();

    // title, artist, album, template, target folder name (inside the scratch folder)
    auto f = fields(in, 5);
    const fs::path& base = scratch().dir;
    std::string file_path = (base / "source.mp3").string();
    std::optional<std::string> output_dir;
    if (!f[4].empty())
        output_dir = (base / sanitize_filename(f[4])).string();
    // A folder the file system refuses (a name too long) is an ordinary failure.
    auto plan = tunvera::tag_utils::plan_output_path(file_path, f[0], f[1], f[2], f[3], output_dir);
    if (plan.ok() && sanitize_filename(plan.value->new_name) != plan.value->new_name)
        std::abort();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec))
        fs::remove_all(entry.path(), ec);
    return 0;
}
