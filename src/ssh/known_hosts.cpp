#include "ssh/known_hosts.hpp"

#include <array>

#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "platform/file.hpp"

namespace korvu::ssh {
namespace fs = std::filesystem;
using platform::File;
using platform::FileKind;

namespace {

Result<std::vector<KnownHostEntry>> parse_entries(std::string_view text) {
    return json::read_record<std::vector<KnownHostEntry>>(
        text, {.error_kind = ErrorKind::other, .max_bytes = kKnownHostsMaxBytes});
}

// Each existing component of `dir` must be a real directory; a missing one is created one level at a
// time and then checked like the others. Links are judged before anything is created below them.
Result<void> prepare_parent(const fs::path& dir) {
    fs::path walked;
    for (const auto& part : dir) {
        walked /= part;
        auto kind = platform::lookup_no_follow(walked);
        if (!kind && kind.error().kind() == ErrorKind::not_found) {
            auto made = platform::make_directory(walked);
            if (!made && made.error().kind() != ErrorKind::already_exists) return fail(made.error());
            kind = platform::lookup_no_follow(walked);
        }
        if (!kind) return fail(kind.error());
        if (*kind == FileKind::link) return fail(ErrorKind::permission_denied, "known-hosts parent contains a symlink");
        if (*kind != FileKind::directory) return fail(ErrorKind::invalid_data, "known-hosts parent is not a directory");
    }
    return {};
}

}  // namespace

fs::path known_hosts_lock_path(const fs::path& path) {
    fs::path lock = path;
    lock += ".lock";
    return lock;
}

Result<std::vector<KnownHostEntry>> load_known_hosts(const fs::path& path) {
    auto kind = platform::lookup_no_follow(path);
    if (!kind) {
        if (kind.error().kind() == ErrorKind::not_found) return std::vector<KnownHostEntry>{};
        return fail(kind.error());
    }
    if (*kind != FileKind::regular) return fail(ErrorKind::invalid_data, "unsafe or oversized known-hosts file");
    File file = TRY(File::open_existing_regular(path));
    if (TRY(file.size()) > kKnownHostsMaxBytes) {
        return fail(ErrorKind::invalid_data, "unsafe or oversized known-hosts file");
    }
    std::string text(kKnownHostsMaxBytes + 1, '\0');
    std::size_t held = 0;
    while (held < text.size()) {
        auto n = TRY(file.read(std::span(reinterpret_cast<std::uint8_t*>(text.data()) + held, text.size() - held)));
        if (n == 0) break;
        held += n;
    }
    if (held > kKnownHostsMaxBytes) return fail(ErrorKind::invalid_data, "known-hosts file exceeds limit");
    text.resize(held);
    return parse_entries(text);
}

Result<KnownHostMatch> find_known_host(const fs::path& path, std::string_view host, std::uint16_t port,
                                       std::string_view algorithm, std::string_view fingerprint) {
    auto entries = TRY(load_known_hosts(path));
    for (const auto& e : entries) {
        if (e.host != host || e.port != port) continue;
        return e.algorithm == algorithm && e.fingerprint == fingerprint ? KnownHostMatch::known
                                                                        : KnownHostMatch::changed;
    }
    return KnownHostMatch::unknown;
}

Result<void> write_known_host_list(std::string& out, const std::vector<KnownHostEntry>& entries) {
    auto written = json::write_record(entries, out);
    if (!written) return fail(ErrorKind::other, written.error().message());
    return {};
}

Result<void> store_known_host(const fs::path& path, std::string_view host, std::uint16_t port,
                              std::string_view algorithm, std::string_view fingerprint) {
    if (host.empty() || host.size() > 255 || algorithm.size() > 128 || fingerprint.size() > 128) {
        return fail(ErrorKind::invalid_input, "host key identity exceeds limit");
    }
    if (path.empty() || !path.has_filename() || path == path.root_path()) {
        return fail(ErrorKind::invalid_input, "known-hosts path must have a parent");
    }
    TRY_V(prepare_parent(path.parent_path()));

    File lock = TRY(File::lock_exclusive(known_hosts_lock_path(path)));
    auto entries = TRY(load_known_hosts(path));
    std::erase_if(entries, [&](const KnownHostEntry& e) { return e.host == host && e.port == port; });
    entries.push_back({std::string(host), port, std::string(algorithm), std::string(fingerprint)});
    std::string text;
    text.reserve(128);
    TRY_V(write_known_host_list(text, entries));
    if (text.size() > kKnownHostsMaxBytes) return fail(ErrorKind::invalid_data, "known-hosts file exceeds limit");

    std::array<std::uint8_t, 16> random{};
    if (auto r = random_bytes(random); !r) return fail(ErrorKind::other, r.error().message());
    fs::path temp = path;
    temp.replace_extension("known-hosts-" + hex_lower(random) + ".tmp");
    {
        File out = TRY(File::create_new(temp));
        TRY_V(out.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
        TRY_V(out.flush());
    }
    return platform::rename_replace(temp, path);
}

Result<std::string> known_hosts_digest(const fs::path& path) {
    auto entries = TRY(load_known_hosts(path));
    std::string text;
    TRY_V(write_known_host_list(text, entries));
    return digest_hex(sha256(text));
}

}  // namespace korvu::ssh
