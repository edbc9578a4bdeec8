#pragma once

// The JSON form of a simulated host description (docs/simulated-host.md).

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "platform/sim/sim_host.hpp"

namespace korvu::sim {

// Relative backing and state-file paths are taken from `base_dir`. Errors are invalid data
// "simulated host description: {}".
Result<HostDescription> parse_host_description(std::string_view json_text, const std::filesystem::path& base_dir);
// A description file; its state file defaults to "<file>.state" and its event scope to the file's absolute path.
Result<HostDescription> load_host_description(const std::filesystem::path& file);

}  // namespace korvu::sim
