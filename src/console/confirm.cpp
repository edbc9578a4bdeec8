/*
 * Asks yes/no questions on a console stream pair and strips Unicode white space from text. The
 * answer goes through the trimmer, which peels one character at a time from either end with two
 * byte-level matchers, the back one built on the front one. End of input and malformed UTF-8 count
 * as no, while a failed read or an over-long line is an error.
 */
#include "console/confirm.hpp"

#include "console/ctrl_c.hpp"
#include "core/utf.hpp"

namespace korvu::console {
namespace {

// Length of the Unicode white-space character at the front (or back) of s, 0 when there is none.
std::size_t white_space_prefix(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
    static constexpr std::string_view kMulti[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    for (auto p : kMulti)
        if (starts(p)) return p.size();
    // U+2000..U+200A
    if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
        static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
        return 3;
    return 0;
}

// Tries tails of 1 to 3 bytes and accepts one only if a single white-space character fills it. For
// "y" followed by C2 A0, the tail A0 fails at n=1 and C2 A0 matches at n=2.
std::size_t white_space_suffix(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::string_view tail = s.substr(s.size() - n);
        if (white_space_prefix(tail) == n) return n;
    }
    return 0;
}

}  // namespace

std::string_view trim_text(std::string_view text) {
    while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
    while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
    return text;
}

Result<bool> read_confirmation_line(LineReader& input, OutputStream& output, std::string_view question) {
    // Set before the prompt is written, so a Ctrl+C ends the process from the moment the question
    // shows; the destructor clears it on every return path.
    ConfirmationMark mark;
    TRY_V(output.write(fmt::format("{} [y/N]: ", question)));
    TRY_V(output.flush());
    LineRead line;
    {
        std::lock_guard lock(input.mutex());
        line = TRY(input.read_line(kMaxInputLine));
    }
    if (line.status == LineRead::Status::too_long)
        return fail(ErrorKind::invalid_input, "confirmation line exceeds 4096 bytes");
    if (line.status == LineRead::Status::end_of_input || !is_valid_utf8(line.bytes)) return false;
    std::string_view answer = trim_text(line.bytes);
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

Result<bool> read_confirmation_line(std::string_view question) {
    return read_confirmation_line(standard_input(), standard_output(), question);
}

}  // namespace korvu::console
