// Feeds arbitrary bytes to the JSON readers; whatever they accept must be written back and read again
// to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool keep_duplicates : {false, true}) {
        korvu::json::ParseOptions options;
        options.allow_duplicate_keys = keep_duplicates;
        auto value = korvu::json::parse(text, options);
        if (!value) continue;
        std::string written = korvu::json::to_text(*value);
        auto again = korvu::json::parse(written, options);
        if (!again || !(*again == *value) || korvu::json::to_text(*again) != written) std::abort();
    }
    return 0;
}
