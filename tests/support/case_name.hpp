#pragma once
// GoogleTest names for the cases of a table, made from each case's own label, so that CTest
// lists `Suite/Table.Test/the_label` (not the case's bytes) and `ctest -R the_label` picks it.
#include <string>
#include <string_view>

namespace tunvera::testing {

// `label` as a test name: letters and digits kept, every run of anything else one '_'
// ("built-in template" is "built_in_template").
std::string case_name(std::string_view label);

}  // namespace tunvera::testing
