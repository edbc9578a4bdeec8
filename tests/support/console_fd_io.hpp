#pragma once

#include <cerrno>
#include <span>
#include <string_view>
#include <unistd.h>

#include "console/streams.hpp"

namespace korvu::test_support {

// Descriptor sources and sinks for the console's readers and writers, with the standard streams' rules: an
// interrupted call is repeated, an invalid descriptor reads as the end of input.
inline console::LineReader::ReadSome fd_source(int fd) {
    return [fd](std::span<char> out) -> Result<std::size_t> {
        for (;;) {
            ssize_t n = ::read(fd, out.data(), out.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno == EBADF) return std::size_t{0};
            return fail_os(errno);
        }
    };
}

inline console::BufferedWriter::WriteSome fd_sink(int fd) {
    return [fd](std::string_view text) -> Result<std::size_t> {
        for (;;) {
            ssize_t n = ::write(fd, text.data(), text.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail_os(errno);
        }
    };
}

}  // namespace korvu::test_support
