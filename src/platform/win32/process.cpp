#include "platform/process.hpp"

#include <malloc.h>

#include <bit>
#include <thread>

#include "core/random.hpp"
#include "core/utf.hpp"
#include "platform/win32/win32_api.hpp"

namespace korvu::platform {

void prepare_process() {
    // No "insert a disk" or "cannot open" dialogs from the system for a missing or removed medium.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

unsigned long process_id() { return ::GetCurrentProcessId(); }

Result<std::string> executable_path() {
    std::u16string buffer(32768, u'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer.data()),
                                         static_cast<DWORD>(buffer.size()));
    if (n == 0) return Unexpected(win32::os_error(::GetLastError(), "cannot find the running executable"));
    if (n >= buffer.size()) return fail(ErrorKind::other, "executable path is too long");
    buffer.resize(n);
    return utf16_to_utf8(buffer);
}

std::vector<std::string> command_line_arguments(int, char**) {
    // The narrow argv went through the ANSI code page; the UTF-16 command line has every name intact.
    std::vector<std::string> out;
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!args) return out;
    for (int i = 1; i < count; ++i) out.push_back(utf16_to_utf8(reinterpret_cast<const char16_t*>(args[i])));
    ::LocalFree(args);
    return out;
}

unsigned available_processors() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    unsigned available = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask))
        available = static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
    if (!available) available = std::thread::hardware_concurrency();
    return available ? available : 1;
}

void* aligned_allocate(std::size_t alignment, std::size_t size) { return ::_aligned_malloc(size, alignment); }
void aligned_free(void* p) { ::_aligned_free(p); }
void advise_huge_pages(void*, std::size_t) {}


std::string lower_case(std::string_view text) {
    const std::u16string wide = utf8_to_utf16(text);
    if (wide.empty()) return {};
    // The invariant locale: the same answer whatever the user's locale.
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, win32::wide(wide.c_str()),
                                  static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) return std::string(text);
    std::u16string lower(static_cast<std::size_t>(n), u'\0');
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, win32::wide(wide.c_str()), static_cast<int>(wide.size()),
                    win32::wide(lower.data()), n, nullptr, nullptr, 0);
    return utf16_to_utf8(lower);
}

}  // namespace korvu::platform

// Declared by core (core/random.hpp), defined by the back end.
namespace korvu {

Result<void> random_bytes(std::span<std::uint8_t> out) {
    static const auto prng = platform::win32::system_function<platform::win32::ProcessPrngFn>(L"bcryptprimitives.dll", "ProcessPrng");
    if (out.empty()) return {};
    // ProcessPrng never fails once resolved; older systems (and wine) lack it and get the system RNG.
    if (prng && prng(out.data(), out.size())) return {};
    std::size_t done = 0;
    while (done < out.size()) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
        const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) return Unexpected(platform::win32::os_error(::RtlNtStatusToDosError(status), "random source"));
        done += n;
    }
    return {};
}

}  // namespace korvu
