#pragma once

#include <functional>
#include <string>

#include "support/console_run.hpp"

namespace korvu::test_support {

// Runs `body` in a forked child whose standard input is fed `input` and whose standard output and error are
// captured; the child ends with the status `body` returns. This drives the program's own entry in-process with
// a simulated host built by the test.
RunResult run_in_child(const std::function<int()>& body, const std::string& input = {});

}  // namespace korvu::test_support
