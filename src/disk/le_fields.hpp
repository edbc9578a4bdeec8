#pragma once

// The shared little-endian field helpers under the names the disk code and its tests use.
#include "core/le_bytes.hpp"

namespace korvu::disk {

using korvu::le16;
using korvu::le32;
using korvu::le64;
using korvu::put_le32;
using korvu::put_le64;

}  // namespace korvu::disk
