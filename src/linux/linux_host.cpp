/*
 * Answers who the process runs as, preferring the hook, and shares one default-built host record.
 */
#include "linux/linux_host.hpp"

#include <unistd.h>

namespace korvu::linux_io {

std::uint32_t LinuxHost::euid() const {
    if (effective_uid) return effective_uid();
    return static_cast<std::uint32_t>(::geteuid());
}

const LinuxHost& real_linux_host() {
    static const LinuxHost host{};
    return host;
}

}  // namespace korvu::linux_io
