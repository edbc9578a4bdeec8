#include "platform/win32/win32_api.hpp"

#include "core/utf.hpp"

namespace korvu::platform::win32 {

FARPROC system_export(const wchar_t* dll, const char* name) {
    HMODULE module = ::GetModuleHandleW(dll);
    if (!module) module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? ::GetProcAddress(module, name) : nullptr;
}

std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n && buffer) text = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), n));
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

Error os_error(DWORD code, std::string_view context) {
    std::string text = error_text(code);
    if (text.empty()) text = "unknown Windows error";
    text = fmt::format("{} (os error {})", text, code);
    if (!context.empty()) text = fmt::format("{}: {}", context, text);
    return Error(win32_error_kind(code), std::move(text)).with_os_code(static_cast<int>(code));
}

}  // namespace korvu::platform::win32
