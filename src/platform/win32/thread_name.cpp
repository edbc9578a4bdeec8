#include "core/thread_name.hpp"

#include "core/utf.hpp"
#include "platform/win32/win32_api.hpp"

namespace korvu {
namespace {
thread_local std::string g_name;
}

void set_current_thread_name(std::string_view name) {
    static const auto set =
        platform::win32::system_function<platform::win32::SetThreadDescriptionFn>(L"kernel32.dll", "SetThreadDescription");
    g_name = std::string(name);
    if (set) {
        const std::u16string wide = utf8_to_utf16(name);
        set(::GetCurrentThread(), platform::win32::wide(wide.c_str()));
    }
}

const std::string& current_thread_name() { return g_name; }

std::string os_thread_name() {
    static const auto get =
        platform::win32::system_function<platform::win32::GetThreadDescriptionFn>(L"kernel32.dll", "GetThreadDescription");
    if (!get) return g_name;
    PWSTR text = nullptr;
    std::string out;
    if (SUCCEEDED(get(::GetCurrentThread(), &text)) && text) out = utf16_to_utf8(reinterpret_cast<const char16_t*>(text));
    if (text) ::LocalFree(text);
    return out;
}

}  // namespace korvu
