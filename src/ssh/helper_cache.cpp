#include "ssh/helper_cache.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/utf.hpp"
#include "embedded/embedded_helper.hpp"
#include "platform/file.hpp"

namespace korvu::ssh {
namespace fs = std::filesystem;
using platform::File;
using platform::FileKind;

namespace {

// The transfer-state directory rules (the transfer layer sits above this one, so they are repeated here):
// a directory is created one level at a time and must then be real, and no existing component may be a link.
Result<void> create_real_directory(const fs::path& dir) {
    auto made = platform::make_directory(dir);
    if (!made && made.error().kind() != ErrorKind::already_exists) return fail(made.error());
    auto kind = TRY(platform::lookup_no_follow(dir));
    if (kind != FileKind::directory) return fail(ErrorKind::other, "transfer path is not a real directory");
    return {};
}

Result<void> reject_symlinked_transfer_path(const fs::path& path) {
    fs::path walked;
    for (const auto& part : path) {
        walked /= part;
        auto kind = platform::lookup_no_follow(walked);
        if (!kind) {
            if (kind.error().kind() == ErrorKind::not_found) return {};
            return fail(kind.error());
        }
        if (*kind == FileKind::link) return fail(ErrorKind::other, "transfer state path contains a symlink");
    }
    return {};
}

Result<void> make_checked_directory(const fs::path& dir) {
    TRY_V(reject_symlinked_transfer_path(dir.parent_path()));
    TRY_V(create_real_directory(dir));
    return reject_symlinked_transfer_path(dir);
}

Result<std::string> generate_transfer_id() {
    std::array<std::uint8_t, 16> bytes{};
    if (!random_bytes(bytes)) return fail(ErrorKind::other, "could not generate transfer identifier");
    return hex_lower(bytes);
}

}  // namespace

Result<void> verify_cached_helper(const fs::path& cached, std::span<const std::uint8_t> carried) {
    auto kind = TRY(platform::lookup_no_follow(cached));
    if (kind == FileKind::link) return fail(ErrorKind::other, "cached helper is a reparse point");
    if (kind != FileKind::regular) return fail(ErrorKind::other, "cached helper does not match this build");
    File file = TRY(File::open_existing_regular(cached));
    if (TRY(file.kind()) != FileKind::regular || TRY(file.size()) != carried.size()) {
        return fail(ErrorKind::other, "cached helper does not match this build");
    }
    std::vector<std::uint8_t> buf(65536);
    std::size_t at = 0;
    for (;;) {
        const std::size_t want = std::min<std::size_t>(buf.size(), carried.size() + 1 - at);
        auto n = TRY(file.read(std::span(buf).first(want)));
        if (n == 0) break;
        if (at + n > carried.size() || std::memcmp(buf.data(), carried.data() + at, n) != 0) {
            return fail(ErrorKind::other, "cached helper does not match this build");
        }
        at += n;
        if (at > carried.size()) break;
    }
    if (at < carried.size()) return fail(ErrorKind::other, "cached helper changed while reading");
    return {};
}

Result<fs::path> write_cached_helper(const fs::path& temp, const fs::path& cached, std::span<const std::uint8_t> carried) {
    {
        File out = TRY(File::create_new(temp));
        TRY_V(out.write_all(carried));
        TRY_V(out.flush());
    }
    auto renamed = platform::rename_no_replace(temp, cached);
    if (!renamed && renamed.error().kind() != ErrorKind::already_exists) return fail(renamed.error());
    // Another process may have published it first: its file is checked like ours.
    TRY_V(verify_cached_helper(cached, carried));
    return cached;
}

Result<fs::path> bundled_helper_path(const fs::path& executable, std::span<const std::uint8_t> carried) {
    fs::path dir = executable.parent_path();
    if (dir.empty()) return fail(ErrorKind::other, "executable has no parent");
    fs::path work = dir / "work";
    TRY_V(make_checked_directory(work));
    TRY_V(make_checked_directory(work / "transfers"));
    fs::path helpers = work / "helpers";
    TRY_V(make_checked_directory(helpers));
    fs::path build = helpers / sha256_hex(carried);
    TRY_V(make_checked_directory(build));
    fs::path cached = build / "korvu-ssh-helper";
    auto kind = platform::lookup_no_follow(cached);
    if (kind) {
        TRY_V(verify_cached_helper(cached, carried));
        return cached;
    }
    if (kind.error().kind() != ErrorKind::not_found) return fail(kind.error());
    fs::path temp = build / ("helper." + TRY(generate_transfer_id()) + ".tmp");
    auto written = write_cached_helper(temp, cached, carried);
    if (platform::lookup_no_follow(temp)) (void)platform::remove_file(temp);
    return written;
}

Result<fs::path> carried_helper_path(const fs::path& executable) {
    const auto bytes = embedded::helper_bytes();
    return bundled_helper_path(executable,
                               std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<fs::path> resolve_helper_path(const std::string& given, const fs::path& executable,
                                     std::span<const std::uint8_t> carried) {
    if (!given.empty()) return path_from_utf8(given);
    return bundled_helper_path(executable, carried);
}

}  // namespace korvu::ssh
