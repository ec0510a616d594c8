// The signature decoder: any bytes decode or fail with a text; what decodes encodes back to
// a message that decodes to the same peaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "audio_utils/signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view message(reinterpret_cast<const char*>(data), size);
    using namespace tunvera::audio_utils;
    auto decoded = decode_signature(message);
    if (!decoded.ok()) {
        if (decoded.error.empty())
            std::abort();
    } else {
        auto again = decode_signature(encode_signature(*decoded.value));
        if (!again.ok() || again.value->bands != decoded.value->bands ||
            again.value->number_samples != decoded.value->number_samples ||
            again.value->sample_rate != decoded.value->sample_rate)
            std::abort();
    }
    (void)decode_signature_uri(message);
    return 0;
}
