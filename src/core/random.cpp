/*
 * Fills the buffer with repeated getrandom calls, going on after a short count or an interrupting
 * signal; any other failure may leave it partly filled.
 */
#include "core/random.hpp"

#include <cerrno>

#include <sys/random.h>

namespace korvu {

Result<void> random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno, "random source");
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace korvu
