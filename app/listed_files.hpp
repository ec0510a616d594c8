#pragma once
// The paths the latest scan listed: the one thing the service keeps about the page's list, so
// that a route which hands out a file's content (its picture) answers only for those files,
// never for any path another local program names.
#include <string>
#include <unordered_set>

namespace tunvera::app {

struct ListedFiles {
    std::unordered_set<std::string> paths;  // as the scan's reply spelled them
};

}  // namespace tunvera::app
