#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace korvu::test_support {

using ScratchDir = test_support::TempDir;

// Runs a shell command; true when it exits with 0.
bool shell(const std::string& command);

// Whether every named tool is on PATH.
bool have_tools(std::initializer_list<const char*> tools);

// A 120 MiB GPT disk file: partition 1 "EFI" FAT32 with /EFI/BOOT/hello.txt and /README.TXT, partition 2 "root"
// ext4 with /etc/hostname (one directory, so the listing order does not depend on the host directory). Built with sfdisk, mkfs.fat, mtools and mkfs.ext4.
bool make_gpt_disk_file(const std::filesystem::path& file);

}  // namespace korvu::test_support
