#pragma once

// The job record and the journal are small bounded texts read and written whole.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/file.hpp"

namespace korvu::transfer {

inline std::span<const std::uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads at most `limit` bytes (fewer only at the end of the file): a caller passes its bound plus one to
// tell a text at the bound from a longer one.
inline Result<std::string> read_text_at_most(platform::File& file, std::size_t limit) {
    std::string out(limit, '\0');
    std::size_t done = 0;
    while (done < limit) {
        auto* data = reinterpret_cast<std::uint8_t*>(out.data()) + done;
        std::size_t n = TRY(file.read(std::span<std::uint8_t>(data, limit - done)));
        if (n == 0) break;
        done += n;
    }
    out.resize(done);
    return out;
}

}  // namespace korvu::transfer
