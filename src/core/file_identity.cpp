#include "core/file_identity.hpp"

namespace korvu {

Result<std::string> file_identity_text(std::uint32_t volume_serial, std::uint64_t file_index) {
    if (file_index == 0) return fail(ErrorKind::invalid_data, "filesystem did not provide a usable image file identity");
    return fmt::format("{:08x}:{:016x}", volume_serial, file_index);
}

}  // namespace korvu
