#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "platform/file.hpp"

namespace korvu::image {

inline Result<std::uint64_t> current_offset(platform::File& file) { return file.position(); }

// One read that retries interruptions; a broken pipe counts as the end.
inline Result<std::size_t> read_some(platform::File& file, std::span<std::uint8_t> out) {
    for (;;) {
        auto n = file.read(out);
        if (n) return *n;
        if (n.error().kind() == ErrorKind::interrupted && !n.error().is_cancelled()) continue;
        if (n.error().kind() == ErrorKind::pipe_broken) return std::size_t{0};
        return Unexpected(std::move(n).error());
    }
}

// Reads until `out` is full or the end; returns the count.
inline Result<std::size_t> read_up_to(platform::File& file, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const auto n = TRY(read_some(file, out.subspan(got)));
        if (n == 0) break;
        got += n;
    }
    return got;
}

}  // namespace korvu::image
