#pragma once

// The parts of the machine that the helper's Linux layer reads, as one record of roots and hooks, so
// that tests can point sysfs, /proc and /dev at a prepared tree, give fake lsblk/findmnt programs,
// drive time and pretend to be another user. The defaults are the real machine.
//
// Every function of this folder takes `const LinuxHost&` last, defaulting to real_linux_host().
// Namespace korvu::linux_io (the folder's name is a predefined macro in GNU modes).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/clock.hpp"

namespace korvu::linux_io {

struct LinuxHost {
    std::filesystem::path sys_root = "/sys";
    std::filesystem::path proc_root = "/proc";
    std::filesystem::path dev_root = "/dev";
    // Directories searched for lsblk and findmnt; absent: the PATH of the environment.
    std::optional<std::vector<std::filesystem::path>> search_path{};
    const Clock* clock = &system_clock();
    // Absent: geteuid().
    std::function<std::uint32_t()> effective_uid{};

    std::uint32_t euid() const;
    std::chrono::nanoseconds now() const { return clock->monotonic(); }
};

const LinuxHost& real_linux_host();

}  // namespace korvu::linux_io
