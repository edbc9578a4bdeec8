#pragma once

#include "console/command_line.hpp"

namespace korvu::console {

// Runs one command line and returns the exit status: 0 after success, 1 after an error, which has been printed
// as "Error: {}" on standard error. (Status 130 comes from the Ctrl+C handling.)
int run_main(const Args& args);

}  // namespace korvu::console
