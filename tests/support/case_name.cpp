/*
 * Maps a label to a test name in one pass, avoiding leading and doubled '_', then trims the tail,
 * giving "unnamed" when nothing is left.
 */
#include "case_name.hpp"

#include <cctype>

namespace tunvera::testing {

std::string case_name(std::string_view label) {
    std::string name;
    for (char ch : label) {
        if (std::isalnum(static_cast<unsigned char>(ch)))
            name += ch;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name.empty() ? "unnamed" : name;
}

}  // namespace tunvera::testing
