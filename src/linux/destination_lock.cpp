#include "linux/destination_lock.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/ascii.hpp"
#include "core/sha256.hpp"

namespace korvu::linux_io {
namespace {

constexpr std::string_view kPrefix = "korvu-clone.destination.v1.";
constexpr std::size_t kMaxIdentityBytes = 4096;

thread_local std::optional<DestinationLock> t_held;

}  // namespace

Result<std::string> destination_lock_name(std::string_view identity) {
    std::string_view t = trim_ascii(identity);
    if (t.empty() || t.size() > kMaxIdentityBytes) {
        return fail(ErrorKind::invalid_input, "Destination has no bounded stable hardware identity");
    }
    return std::string(kPrefix) + digest_hex(sha256(ascii_lower(t)));
}

Result<DestinationLock> create_destination_lock(std::string_view identity) {
    std::string name = TRY(destination_lock_name(identity));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail_os(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The abstract name: a NUL byte, then the name (27 + 64 bytes fit sun_path).
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        int e = errno;
        if (e == EADDRINUSE) {
            return fail(ErrorKind::would_block,
                        "Destination disk is busy in another running operation; wait for it to finish or cancel it");
        }
        return fail_os(e);
    }
    return DestinationLock{std::move(name), std::make_shared<UniqueFd>(std::move(fd))};
}

Result<DestinationLock> acquire_destination_lock_for_serial(const std::optional<std::string>& serial) {
    std::string_view identity = serial ? std::string_view(*serial) : std::string_view();
    std::string name = TRY(destination_lock_name(identity));
    if (t_held) {
        if (t_held->name == name) return *t_held;
        return fail(ErrorKind::invalid_input, "Destination identity changed after the operation acquired its lock");
    }
    return create_destination_lock(identity);
}

Result<DestinationLock> acquire_destination_lock_for_identity(std::string_view identity) {
    std::string name = TRY(destination_lock_name(identity));
    if (t_held) {
        if (t_held->name == name) return *t_held;
        return fail(ErrorKind::invalid_input, "Destination identity changed after the operation acquired its lock");
    }
    t_held = TRY(create_destination_lock(identity));
    return *t_held;
}

void release_held_destination_lock() { t_held.reset(); }

}  // namespace korvu::linux_io
