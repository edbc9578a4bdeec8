#pragma once

#include <string>

#include "console/command_line.hpp"
#include "console/disk_views.hpp"
#include "image/image_format.hpp"
#include "storage/windows_disk.hpp"

namespace korvu::console {

// What the physical-device commands hand to their operation once every gate has passed and the notice has been
// printed: the re-verified disks (never the records resolved from the typed paths) and the options.

struct PreparedClone {
    storage::WindowsDisk source;
    storage::WindowsDisk destination;
    PhysicalDeviceOptions options;
};
Result<PreparedClone> prepare_clone_disks(const std::string& source, const std::string& destination,
                                          const Args& options, const DiskInventory& inventory);

struct PreparedDiskImage {
    storage::WindowsDisk source;
    image::ImageFormat format = image::ImageFormat::raw;
    PhysicalDeviceOptions options;
};
Result<PreparedDiskImage> prepare_create_disk_image(const std::string& source, const std::string& output,
                                                    const Args& options, const DiskInventory& inventory);

struct PreparedRestoreToDisk {
    storage::WindowsDisk destination;
    bool missing_digest_consent = false;
    PhysicalDeviceOptions options;
};
Result<PreparedRestoreToDisk> prepare_restore_image_to_disk(const std::string& image, const std::string& destination,
                                                            const Args& options, const DiskInventory& inventory);

}  // namespace korvu::console

namespace korvu::console {

Result<void> run_clone_disks_command(const std::string& source, const std::string& destination, const Args& options);
Result<void> run_create_disk_image_command(const std::string& source, const std::string& output, const Args& options);
Result<void> run_restore_image_to_disk_command(const std::string& image, const std::string& destination,
                                               const Args& options);

}  // namespace korvu::console
