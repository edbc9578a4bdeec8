#include "ssh/helper_file.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/sha256.hpp"
#include "platform/file.hpp"

namespace korvu::ssh {
namespace fs = std::filesystem;
using platform::File;
using platform::FileKind;

Result<std::string> check_helper_elf(const fs::path& path) {
    File file = TRY(File::open_existing_regular(path));
    std::array<std::uint8_t, 20> head{};
    std::size_t held = 0;
    while (held < head.size()) {
        auto n = file.read(std::span(head).subspan(held));
        if (!n) {
            if (n.error().kind() == ErrorKind::interrupted) continue;
            return fail(n.error());
        }
        if (*n == 0) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
        held += *n;
    }
    if (head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F' || head[5] != 1) {
        return fail(ErrorKind::invalid_input, "helper must be a little-endian Linux ELF executable");
    }
    const unsigned machine = head[18] | (head[19] << 8);
    const unsigned klass = head[4];
    if (machine == 62 && klass == 2) return std::string("x86_64");
    if (machine == 183 && klass == 2) return std::string("aarch64");
    if (machine == 40 && klass == 1) return std::string("armv7l");
    return fail(ErrorKind::unsupported, "helper ELF architecture is unsupported");
}

Result<void> check_helper_file(const fs::path& path) {
    auto kind = TRY(platform::lookup_no_follow(path));
    bool ok = kind == FileKind::regular;
    if (ok) {
        File file = TRY(File::open_existing_regular(path));
        auto size = TRY(file.size());
        ok = size >= 1 && size <= kHelperMaxBytes;
    }
    if (!ok) return fail(ErrorKind::invalid_input, "helper binary must be a nonempty regular file under 32 MiB");
    return {};
}

Result<std::string> read_helper_identity_file(const fs::path& path) {
    auto kind = TRY(platform::lookup_no_follow(path));
    if (kind != FileKind::regular) return fail(ErrorKind::invalid_input, "helper identity file is outside limits");
    File file = TRY(File::open_existing_regular(path));
    auto size = TRY(file.size());
    if (size < 1 || size > kHelperMaxBytes) {
        return fail(ErrorKind::invalid_input, "helper identity file is outside limits");
    }
    Sha256 hash;
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        auto n = TRY(file.read(buf));
        if (n == 0) break;
        total += n;
        if (total > kHelperMaxBytes) return fail(ErrorKind::invalid_data, "helper identity file exceeds limit");
        hash.update(std::span(buf.data(), n));
    }
    return digest_hex(hash.finish());
}

bool local_aes_support() {
    static const bool aes = [] {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        return __builtin_cpu_supports("aes") != 0;
#else
        return false;
#endif
    }();
    return aes;
}

std::vector<SshCipherChoice> cipher_attempts(SshCipherChoice choice, bool aes) {
    using C = SshCipherChoice;
    if (choice != C::automatic) return {choice};
    if (aes) return {C::aes128_gcm, C::aes256_gcm, C::cha_cha20_poly1305};
    return {C::cha_cha20_poly1305, C::aes128_gcm, C::aes256_gcm};
}

std::string_view cipher_name(SshCipherChoice choice) {
    switch (choice) {
        case SshCipherChoice::aes128_gcm: return "aes128-gcm@openssh.com";
        case SshCipherChoice::aes256_gcm: return "aes256-gcm@openssh.com";
        case SshCipherChoice::cha_cha20_poly1305: return "chacha20-poly1305@openssh.com";
        case SshCipherChoice::automatic: break;
    }
    std::fputs("internal error: entered unreachable code: Auto must be expanded to single-cipher attempts\n", stderr);
    std::abort();
}

std::string_view cipher_label(SshCipherChoice choice) {
    switch (choice) {
        case SshCipherChoice::aes128_gcm: return "AES-128-GCM";
        case SshCipherChoice::aes256_gcm: return "AES-256-GCM";
        case SshCipherChoice::cha_cha20_poly1305: return "ChaCha20-Poly1305";
        case SshCipherChoice::automatic: break;
    }
    return "unknown";
}

}  // namespace korvu::ssh
