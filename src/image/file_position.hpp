#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/error.hpp"
#include "platform/file.hpp"

namespace korvu::image {

// The file layer moves a position but has no query for it; asking the descriptor changes nothing.
inline Result<std::uint64_t> current_offset(platform::File& file) {
    const off_t pos = ::lseek(file.fd(), 0, SEEK_CUR);
    if (pos < 0) return fail_os(errno, "cannot query file position");
    return static_cast<std::uint64_t>(pos);
}

// One read that retries interruptions; a broken pipe counts as the end.
inline Result<std::size_t> read_some(platform::File& file, std::span<std::uint8_t> out) {
    for (;;) {
        auto n = file.read(out);
        if (n) return *n;
        if (n.error().os_code() == EINTR) continue;
        if (n.error().os_code() == EPIPE) return std::size_t{0};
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
