// Static-file path resolution: whatever the request target, the answer is a regular file
// inside the front-end folder, or nothing. The folder holds a link that points out of it.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/http_service.hpp"

namespace fs = std::filesystem;

namespace {

struct Tree {
    fs::path root;    // holds static/ and a secret beside it
    fs::path served;  // canonical static/
    Tree() {
        std::string pattern = (fs::temp_directory_path() / "tunvera-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        root = fs::canonical(pattern);
        served = root / "static";
        fs::create_directories(served / "js");
        fs::create_directories(served / "empty");
        std::ofstream(served / "index.html") << "<p>";
        std::ofstream(served / "js" / "app.js") << "1";
        std::ofstream(served / "js" / "index.html") << "<p>";
        std::ofstream(root / "secret.txt") << "secret";
        fs::create_symlink(root / "secret.txt", served / "out.txt");
        fs::create_directory_symlink(root, served / "up");
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

bool inside(const fs::path& base, const fs::path& p) {
    auto [b, it] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
    return b == base.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Tree tree;
    std::string_view target(reinterpret_cast<const char*>(data), size);
    auto resolved = tunvera::app::resolve_static_path(tree.served, target);
    if (!resolved)
        return 0;
    std::error_code ec;
    if (!inside(tree.served, *resolved) || !fs::is_regular_file(*resolved, ec) ||
        fs::canonical(*resolved, ec) != *resolved)
        std::abort();
    return 0;
}
