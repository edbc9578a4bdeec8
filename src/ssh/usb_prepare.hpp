#pragma once

// The helper's one-shot USB preparation on the remote machine: directly as root, through sudo without a
// password, or through sudo with a password asked from the console.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvu::ssh {

struct UsbPrepared {};
struct UsbPasswordRequired {};
struct UsbFailed {};
struct UsbRefused {
    std::string text;
};
using UsbPreparationOutcome = std::variant<UsbPrepared, UsbPasswordRequired, UsbFailed, UsbRefused>;

UsbPreparationOutcome classify_usb_preparation_outcome(std::optional<int> exit_status, std::string_view output,
                                                       bool password_sent);

inline constexpr std::size_t kUsbRequestMaxBytes = 65536;

}  // namespace korvu::ssh
