// Feeds arbitrary bytes to the replacement transaction record reader; an accepted record written out
// again with LF line ends equals the input with its CRs before LF removed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <fmt/format.h>

#include "image/replacement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvu::image;
    auto record = parse_replacement_transaction_text(std::span<const std::uint8_t>(data, size));
    if (!record) return 0;
    std::string plain;
    for (std::size_t i = 0; i < size; ++i)
        if (!(data[i] == '\r' && i + 1 < size && data[i + 1] == '\n')) plain += static_cast<char>(data[i]);
    const std::string again =
        fmt::format("{}\n{}\n{}\n", transaction_magic, replacement_state_text(record->state), record->image_path);
    if (again != plain) std::abort();
    return 0;
}
