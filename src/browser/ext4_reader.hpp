#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "browser/device.hpp"
#include "core/error.hpp"

namespace korvu::browser {

struct Ext4Entry {
    enum class Type { directory, symlink, other };
    std::string name;  // display form: invalid UTF-8 becomes U+FFFD
    Type type = Type::other;
    std::uint64_t size = 0;  // the inode's size
};

// The user's consent to read an ext4 volume that needs journal recovery as it is stored.
enum class AsIsConsent { withheld, given };

// Lists the directory at `path` of the ext4 filesystem on `device`, "." and ".." included, until `visit`
// returns false. The filesystem is opened read-only; the journal is never replayed. Without consent, a
// volume that needs recovery is refused; with it, it is read as stored, checksums not enforced.
// Errors carry the reader's own message.
Result<void> ext4_for_each_entry(disk::ByteSource& device, std::string_view path, AsIsConsent consent,
                                 const std::function<Result<bool>(const Ext4Entry&)>& visit);

}  // namespace korvu::browser
