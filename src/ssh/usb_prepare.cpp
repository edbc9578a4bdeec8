/*
 * Turns the exit status and output of one USB preparation run into an outcome. The tests go from
 * certain to vague: success, a missing password, a refusal worded by the helper itself, then plain
 * failure.
 */
#include "ssh/usb_prepare.hpp"

#include "core/ascii.hpp"
#include "ssh/helper_io.hpp"

namespace korvu::ssh {

UsbPreparationOutcome classify_usb_preparation_outcome(std::optional<int> exit_status, std::string_view output,
                                                       bool password_sent) {
    if (exit_status && *exit_status == 0) return UsbPrepared{};
    std::string text = lossy_text(std::span(reinterpret_cast<const std::uint8_t*>(output.data()), output.size()));
    const std::string lower = ascii_lower(text);
    // After a password was sent, the same text no longer counts as a request for one, so the run
    // ends as refused or failed.
    if (!password_sent && lower.find("password is required") != std::string::npos) return UsbPasswordRequired{};
    constexpr std::string_view kPrefix = "korvu-ssh-helper USB transport preparation failed:";
    if (auto at = text.find(kPrefix); at != std::string::npos) {
        std::string rest = text.substr(at + kPrefix.size());
        rest = rest.substr(0, rest.find('\n'));
        std::string kept;
        for (char c : rest)
            if (static_cast<unsigned char>(c) >= 32 && c != 127) kept += c;
        // Control bytes are gone already, so only spaces are left to trim.
        kept = std::string(trim_ascii_blanks(kept));
        // The limit covers the helper's words, not the fixed text put in front of them.
        if (kept.size() > 512) kept.resize(512);
        if (!kept.empty()) return UsbRefused{"USB transport preparation refused: " + kept};
    }
    return UsbFailed{};
}

}  // namespace korvu::ssh
