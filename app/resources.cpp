#include "app/resources.hpp"

#include <system_error>

namespace tunvera::app {

std::filesystem::path find_static_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto bin = exe.parent_path();
        for (const auto& candidate : {bin / "../share/tunvera/static", bin / "../Resources/static"})
            if (std::filesystem::is_directory(candidate, ec))
                return candidate.lexically_normal();
    }
    return TUNVERA_SOURCE_STATIC_DIR;
}

}  // namespace tunvera::app
