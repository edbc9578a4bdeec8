#pragma once

// The korvu-ssh-helper program: no arguments runs the request loop on standard input and output,
// "--prepare-usb-transport" runs one USB transport preparation; anything else is refused.

#include <memory>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "helper/helper_storage.hpp"
#include "helper/request_error.hpp"
#include "protocol/helper_frame.hpp"

namespace korvu::helper {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct HelperEnvironment {
    HelperStorage& storage;
    unsigned available_cpus = 1;
    bool aes_hardware = false;
};

// The program: process set-up, the machine's storage (in test builds the disks that
// KORVU_HELPER_TEST_DISKS describes, when it is set), then helper_main. Returns the exit status.
int run_helper_program(int argc, char** argv);

// Returns the exit status; messages go to standard error.
int helper_main(std::span<const std::string_view> args, HelperEnvironment& env);

// The request loop over a given input and output; an error is a protocol failure.
Result<void> run_request_loop(protocol::FrameInput& input, protocol::FrameSink& out, HelperEnvironment& env);

// Kind 7: frames 134, 135... for the requested duration, then 136. Every failure is a protocol failure.
Result<void> run_speed_test(const protocol::HelperFrame& request, protocol::FrameSink& out);

}  // namespace korvu::helper
