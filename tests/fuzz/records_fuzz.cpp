// Any bytes as the body of every route's record: the readers give a record or a fault list,
// never a crash, and a fault list is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "app/records.hpp"

namespace {

template <class Result>
void check(const Result& result) {
    if (const auto* faults = std::get_if<tunvera::app::Faults>(&result); faults && faults->empty())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    using namespace tunvera::app;
    check(read_scan_request(body));
    check(read_settings_request(body));
    check(read_identify_request(body));
    check(read_save_request(body));
    return 0;
}
