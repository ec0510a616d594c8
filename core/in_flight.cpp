#include "core/in_flight.hpp"

#include <filesystem>
#include <set>

namespace tunvera::in_flight {

namespace {
std::set<std::string>& tracked() {
    static std::set<std::string> files;
    return files;
}
}  // namespace

void track(const std::string& path) {
    tracked().insert(path);
}

void untrack(const std::string& path) {
    tracked().erase(path);
}

void remove_all() {
    for (const auto& path : tracked()) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    tracked().clear();
}

}  // namespace tunvera::in_flight
