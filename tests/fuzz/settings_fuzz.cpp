// The settings reader and writer: whatever parses, written out and parsed again, is the same
// object, and the written text is pure ASCII.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config_store/config_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = tunvera::config_store::parse_settings_text(text);
    if (!parsed)
        return 0;
    std::string written = tunvera::config_store::layout_json(*parsed);
    for (unsigned char c : written)
        if (c >= 0x80)
            std::abort();
    auto again = tunvera::config_store::parse_settings_text(written);
    if (!again || *again != *parsed)
        std::abort();
    if (tunvera::config_store::layout_json(*again) != written)
        std::abort();
    return 0;
}
