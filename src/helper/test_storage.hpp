#pragma once

// Test builds only: disks described by a JSON file (their records and the file or loop device behind
// each), so the whole helper can be driven without real removable disks.

#include <memory>
#include <string>

#include "core/error.hpp"
#include "helper/helper_storage.hpp"

namespace korvu::helper {

#if KORVU_TEST_HOOKS
// The description names an array of {"disk": RemoteDisk, "backing": path}; the inventory recomputes each
// disk's prefix fingerprint from its backing at every call.
Result<std::unique_ptr<HelperStorage>> make_described_storage(const std::string& description_path);
inline constexpr const char* kDescribedDisksVariable = "KORVU_HELPER_TEST_DISKS";
#endif

}  // namespace korvu::helper
