#pragma once

#include <cstdint>
#include <filesystem>
#include <variant>

#include "console/streams.hpp"
#include "engine/cancel.hpp"
#include "image/image_format.hpp"
#include "storage/windows_disk.hpp"

namespace korvu::console {

// What the menu hands to its operation runner.
struct MenuClone {
    storage::WindowsDisk source;
    storage::WindowsDisk destination;
    std::uint64_t block_size = 0;
    bool repair_gpt = true;
};
struct MenuDiskImage {
    storage::WindowsDisk source;
    std::filesystem::path image;
    image::ImageFormat format = image::ImageFormat::zstandard;
    std::uint64_t block_size = 0;
};
struct MenuRestoreToDisk {
    std::filesystem::path image;
    storage::WindowsDisk destination;
    std::uint64_t block_size = 0;
    bool missing_digest_consent = false;
    bool repair_gpt = true;
};
using MenuOperation = std::variant<MenuClone, MenuDiskImage, MenuRestoreToDisk>;

// Runs one disk operation with the sleep inhibitor held, prints its summary on standard error and ends with
// "Operation completed." or the failure line on the console output. Only a failed console write is an error.
Result<void> run_menu_operation(OutputStream& out, const engine::CancelFlag& flag, const MenuOperation& operation);

}  // namespace korvu::console
