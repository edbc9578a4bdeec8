#include "platform/console.hpp"

#include <algorithm>
#include <mutex>

#include "core/utf.hpp"
#include "platform/win32/win32_api.hpp"

namespace korvu::platform {
namespace {

HANDLE handle_of(StandardStream stream) {
    switch (stream) {
        case StandardStream::input: return ::GetStdHandle(STD_INPUT_HANDLE);
        case StandardStream::output: return ::GetStdHandle(STD_OUTPUT_HANDLE);
        case StandardStream::error: return ::GetStdHandle(STD_ERROR_HANDLE);
    }
    return nullptr;
}

bool console_handle(HANDLE h) {
    DWORD mode = 0;
    return h && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

// How many bytes at the end of `text` start a UTF-8 sequence that the text does not finish.
std::size_t incomplete_tail(std::string_view text) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
        const auto c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

// A console takes UTF-16 (the C runtime's bytes would be read in the console's code page); a sequence split
// between two writes is held back until its end arrives.
std::mutex g_console_mutex;
std::string g_console_tail[2];

Result<std::size_t> write_console(StandardStream stream, HANDLE h, std::string_view text) {
    std::lock_guard lock(g_console_mutex);
    std::string& tail = g_console_tail[stream == StandardStream::error ? 1 : 0];
    std::string joined = tail + std::string(text);
    const std::size_t keep = incomplete_tail(joined);
    tail = joined.substr(joined.size() - keep);
    joined.resize(joined.size() - keep);
    const std::u16string wide = utf8_to_utf16(joined);
    std::size_t done = 0;
    while (done < wide.size()) {
        DWORD written = 0;
        const DWORD n = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
        if (!::WriteConsoleW(h, win32::wide(wide.data() + done), n, &written, nullptr))
            return Unexpected(win32::os_error(::GetLastError()));
        if (written == 0) return fail(ErrorKind::write_zero, "failed to write whole buffer");
        done += written;
    }
    return text.size();
}

// Console input already converted but not yet handed out, and a high surrogate waiting for its pair.
std::string g_input_pending;
char16_t g_input_high = 0;

Result<std::size_t> read_console(HANDLE h, std::span<char> out) {
    while (g_input_pending.empty()) {
        char16_t units[1024];
        std::size_t have = 0;
        if (g_input_high) units[have++] = std::exchange(g_input_high, 0);
        DWORD read = 0;
        if (!::ReadConsoleW(h, units + have, static_cast<DWORD>(std::size(units) - have), &read, nullptr))
            return Unexpected(win32::os_error(::GetLastError()));
        if (read == 0) return std::size_t{0};
        have += read;
        // Ctrl+Z at the start of a line is the console's end of input.
        if (units[0] == u'\x1a') return std::size_t{0};
        if (units[have - 1] >= 0xD800 && units[have - 1] < 0xDC00) g_input_high = units[--have];
        g_input_pending = utf16_to_utf8(std::u16string_view(units, have));
    }
    const std::size_t n = std::min(out.size(), g_input_pending.size());
    std::copy_n(g_input_pending.begin(), n, out.begin());
    g_input_pending.erase(0, n);
    return n;
}

std::mutex g_mode_mutex;
DWORD g_saved_mode = 0;
bool g_mode_saved = false;

std::mutex g_control_mutex;
std::function<void()> g_on_event;
std::string g_failure_text;

BOOL WINAPI on_console_control(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    std::function<void()> handler;
    {
        std::lock_guard lock(g_control_mutex);
        handler = g_on_event;
    }
    if (!handler) return FALSE;
    // The system runs this on a thread of its own, as the POSIX watcher does.
    handler();
    return TRUE;
}

}  // namespace

bool is_console(StandardStream stream) { return console_handle(handle_of(stream)); }

Result<std::size_t> write_standard(StandardStream stream, std::string_view text) {
    HANDLE h = handle_of(stream);
    if (console_handle(h)) return write_console(stream, h, text);
    if (!h || h == INVALID_HANDLE_VALUE) return Unexpected(win32::os_error(ERROR_INVALID_HANDLE));
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(h, text.data(), n, &written, nullptr)) return Unexpected(win32::os_error(::GetLastError()));
    return static_cast<std::size_t>(written);
}

Result<std::size_t> read_standard_input(std::span<char> out) {
    HANDLE h = handle_of(StandardStream::input);
    if (!h || h == INVALID_HANDLE_VALUE) return std::size_t{0};
    if (console_handle(h)) return read_console(h, out);
    DWORD read = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
    if (!::ReadFile(h, out.data(), n, &read, nullptr)) {
        const DWORD code = ::GetLastError();
        // The writer of a pipe went away, or there is no input at all: the end.
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF || code == ERROR_INVALID_HANDLE)
            return std::size_t{0};
        return Unexpected(win32::os_error(code));
    }
    return static_cast<std::size_t>(read);
}

Result<bool> disable_input_echo() {
    HANDLE h = handle_of(StandardStream::input);
    DWORD mode = 0;
    if (!h || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return false;
    {
        std::lock_guard lock(g_mode_mutex);
        g_saved_mode = mode;
        g_mode_saved = true;
    }
    if (!::SetConsoleMode(h, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
        const DWORD code = ::GetLastError();
        std::lock_guard lock(g_mode_mutex);
        g_mode_saved = false;
        return Unexpected(win32::os_error(code));
    }
    return true;
}

void restore_input_echo() {
    std::lock_guard lock(g_mode_mutex);
    if (!g_mode_saved) return;
    ::SetConsoleMode(handle_of(StandardStream::input), g_saved_mode);
    g_mode_saved = false;
}

Result<void> install_console_control_handler(std::function<void()> on_event, std::string_view failure_text) {
    {
        std::lock_guard lock(g_control_mutex);
        g_on_event = std::move(on_event);
        g_failure_text = std::string(failure_text);
    }
    if (!::SetConsoleCtrlHandler(on_console_control, TRUE)) {
        const DWORD code = ::GetLastError();
        std::lock_guard lock(g_control_mutex);
        g_on_event = nullptr;
        return fail(ErrorKind::other, fmt::format("Ctrl+C handler setup failed: {}", win32::error_text(code)));
    }
    return {};
}

void simulate_console_control_failure() {
    // As when events can no longer be acted upon: the system's own Ctrl+C handling comes back.
    ::SetConsoleCtrlHandler(on_console_control, FALSE);
    std::string text;
    {
        std::lock_guard lock(g_control_mutex);
        g_on_event = nullptr;
        text = g_failure_text;
    }
    (void)write_standard(StandardStream::error, text);
}

}  // namespace korvu::platform
