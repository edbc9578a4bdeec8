/*
 * Declares the commands that benchmark, create and restore image files; each returns success once
 * its summary is written, or an error.
 */
#pragma once

#include <string>

#include "console/command_line.hpp"
#include "core/error.hpp"

namespace korvu::console {

Result<void> run_benchmark_file_command(const std::string& input, const Args& options);
Result<void> run_create_image_command(const std::string& input, const std::string& output, const Args& options);
Result<void> run_restore_image_command(const std::string& input, const std::string& output, const Args& options);

}  // namespace korvu::console
