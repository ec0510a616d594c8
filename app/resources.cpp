/*
 * Locates the front-end folder by starting from the running executable, so an installed tree can
 * be moved as a whole. When the executable cannot be found, or neither folder near it exists, the
 * path compiled into the program is returned without checking that it exists.
 */
#include "app/resources.hpp"

#include <system_error>

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstring>
#include <string>
#endif

namespace tunvera::app {

namespace {

// This program's own file, links resolved; empty with `ec` set when it cannot be told.
std::filesystem::path executable_path(std::error_code& ec) {
#ifdef __APPLE__
    // The first call only stores the needed size, terminator included.
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        ec = std::make_error_code(std::errc::filename_too_long);
        return {};
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return std::filesystem::canonical(buffer, ec);
#else
    return std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
}

}  // namespace

std::filesystem::path find_static_dir() {
    std::error_code ec;
    auto exe = executable_path(ec);
    if (!ec) {
        auto bin = exe.parent_path();
        // For /opt/x/bin/server the first candidate normalises to /opt/x/share/tunvera/static.
        for (const auto& candidate : {bin / "../share/tunvera/static", bin / "../Resources/static"})
            if (std::filesystem::is_directory(candidate, ec))
                return candidate.lexically_normal();
    }
    return TUNVERA_SOURCE_STATIC_DIR;
}

}  // namespace tunvera::app
