/*
 * Answers questions about the running process and supplies memory, lower-casing and random bytes
 * through Linux and POSIX calls. The functions do not depend on one another. The locale handle in
 * lower_case is the one thing kept here between calls.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cwctype>
#include <thread>

#include <locale.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include "core/random.hpp"
#include "core/utf.hpp"

namespace korvu::platform {

void prepare_process() { std::signal(SIGPIPE, SIG_IGN); }

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

Result<std::string> executable_path() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return fail_os(errno, "cannot find the running executable");
    // readlink does not report a cut path, so a full buffer counts as too long.
    if (static_cast<std::size_t>(n) >= path.size()) return fail(ErrorKind::other, "executable path is too long");
    path.resize(static_cast<std::size_t>(n));
    return path;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

unsigned available_processors() {
    unsigned available = std::thread::hardware_concurrency();
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // The affinity mask is narrower than the machine when the process is pinned: 16 processors
    // with 4 in the mask give 4. If the query fails, the hardware count stands.
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) available = static_cast<unsigned>(CPU_COUNT(&cpus));
    return available ? available : 1;
}

void* aligned_allocate(std::size_t alignment, std::size_t size) {
    void* p = nullptr;
    // posix_memalign also needs the alignment to be a multiple of sizeof(void*), so 4 on a 64-bit
    // system yields nullptr.
    if (::posix_memalign(&p, alignment, size) != 0) return nullptr;
    return p;
}

void aligned_free(void* p) { std::free(p); }

void advise_huge_pages(void* p, std::size_t size) { (void)::madvise(p, size, MADV_HUGEPAGE); }


std::string lower_case(std::string_view text) {
    // The C.UTF-8 locale's case tables, whatever locale the process runs in (ASCII only if it is missing).
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::u16string wide = utf8_to_utf16(text);
    std::u16string back;
    back.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t c = wide[i];
        // Joins a surrogate pair, since the case tables work on whole code points: D801 DC00
        // becomes 10400, which lowers to 10428 and is split below into D801 DC28. An unpaired
        // surrogate goes through the mapping as a single unit.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        }
        if (utf8) {
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
        } else if (c >= U'A' && c <= U'Z') {
            c = c - U'A' + U'a';
        }
        if (c >= 0x10000) {
            back.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            back.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            back.push_back(static_cast<char16_t>(c));
        }
    }
    return utf16_to_utf8(back);
}

}  // namespace korvu::platform

// Declared by core (core/random.hpp), defined by the back end.
namespace korvu {

Result<void> random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver fewer bytes than asked, so each round continues where the last one
        // stopped.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno, "random source");
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace korvu
