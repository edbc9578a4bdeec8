/*
 * Moves a USB disk from the uas driver to usb-storage and checks the result. prepare_usb_transport
 * matches the record against a fresh inventory; then, under a process-wide mutex, prepare_locked
 * collects identity proofs, has preflight build plans without changing anything, and locks the
 * quirks file. write_usb_storage_quirks writes the merged value, rebinds the interfaces and tries
 * to put the old value back. These steps share a UsbRebindContext, whose proofs are compared with
 * the connected devices again just before the first unbind. Once the mutex is released, the disk
 * is awaited and its transport checked.
 */
#include "linux/usb_transport.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "linux/fs_util.hpp"
#include "linux/native_inventory.hpp"
#include "linux/unused_proof.hpp"

namespace korvu::linux_io {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ConnectionBus;
using protocol::TransportKind;
using protocol::UsbTransport;
using protocol::WindowsDisk;

// Counted separately for each interface, from the end of its probe write; at one look every 50 ms
// this allows about 100 looks at the driver link.
constexpr auto kRebindWait = 5s;
constexpr auto kRebindPoll = 50ms;
// After the driver has bound, the disk itself comes back a moment later (its SCSI scan runs then).
constexpr auto kReappearWait = 10s;
constexpr auto kReappearPoll = 250ms;

// Replaces the text but keeps the kind of `first`, also as the cause kind, so a caller that
// branches on the kind sees the first failure and not what went wrong after it.
Unexpected error_like(const Error& first, std::string message) {
    return fail(Error(first.kind(), std::move(message)).with_cause_kind(first.kind()));
}

// Zero-padded lower-case hex: 0x5ac and 0x12 give "05ac:0012". The padding matters because
// merge_usb_storage_quirk recognises only ids of exactly four characters.
std::string key_of(std::uint16_t vendor, std::uint16_t product) { return fmt::format("{:04x}:{:04x}", vendor, product); }

// Takes off one newline at most, so a value read back can equal the text that was written. Other
// white space stays and counts as a difference in the comparisons.
std::string strip_final_newline(std::string text) {
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

// The original, the read-back and the pre-restore values all come through here, so they have the
// same form. The limit of 128 leaves room for a value of 127 characters and its newline.
Result<std::string> read_quirks_at(const fs::path& path) {
    return strip_final_newline(TRY(read_bounded_sysfs_text(path, kQuirksReadLimit)));
}

Unexpected limit_error() {
    return fail(ErrorKind::invalid_data, "merged usb-storage quirks exceed the kernel parameter limit");
}

// The preflight of one disk; nothing on the machine is changed.
Result<std::optional<UsbRebindPlan>> preflight(const WindowsDisk& disk, std::span<const UsbIdentityProof> proofs,
                                               std::span<const fs::path> prepared_blocks, const LinuxHost& host) {
    const fs::path& sys = host.sys_root;
    auto unknown_transport = [] {
        return fail(ErrorKind::unsupported, "active USB transport is unknown; cannot force Bulk safely");
    };
    if (!disk.connection) return unknown_transport();
    // An empty optional means that no rebind is needed. It is returned before the identity checks
    // below, which matter only for a disk that is about to be unbound.
    if (disk.connection->active_transport == UsbTransport::bulk_only) return std::optional<UsbRebindPlan>{};
    if (disk.connection->active_transport != UsbTransport::uas) return unknown_transport();
    if (!usb_record_is_safe(disk)) return fail(ErrorKind::permission_denied, "disk failed USB identity or protection checks");
    if (disk.connection->bus != ConnectionBus::usb) {
        return fail(ErrorKind::permission_denied, "USB bus is not positively identified");
    }
    // A serial of blanks only is refused like a missing one, since the comparison with sysfs below
    // would prove nothing with it.
    if (!disk.serial || trim_ascii(*disk.serial).empty()) {
        return fail(ErrorKind::invalid_data, "disk serial identity is unavailable");
    }
    if (!disk.connection->vendor_id) return fail(ErrorKind::invalid_data, "USB vendor ID is unavailable");
    if (!disk.connection->product_id) return fail(ErrorKind::invalid_data, "USB product ID is unavailable");
    fs::path block = TRY(block_dir_of(sys, disk.path, "invalid disk path"));
    // Must succeed before any plan exists, because unbinding the interface takes the disk away
    // from whatever still uses it.
    TRY_V(prove_usb_disk_unused(block, disk.path, host));
    UasInterfacePath uas = TRY(find_uas_interface(block));

    // The ids are read again from the device directory above the interface. A failed read counts
    // as a mismatch, so another device that has taken the same place since the inventory does not
    // pass as this disk.
    auto v = read_usb_id_attribute(uas.usb_device_dir / "idVendor");
    auto p = read_usb_id_attribute(uas.usb_device_dir / "idProduct");
    if (!v || !p || *v != *disk.connection->vendor_id || *p != *disk.connection->product_id) {
        return fail(ErrorKind::invalid_data, "USB hardware identity changed before rebind");
    }
    auto serial = read_sysfs_attribute(uas.usb_device_dir / "serial");
    if (!serial) return fail(ErrorKind::invalid_data, "USB serial identity is unavailable in sysfs");
    // Only the inventory's serial is trimmed here, and letter case is ignored: " ab12 " in the
    // record matches "AB12" in sysfs.
    if (!equal_ascii_case(*serial, trim_ascii(*disk.serial))) {
        return fail(ErrorKind::invalid_data, "USB serial identity changed before rebind");
    }
    TRY_V(check_sibling_luns(sys, block, uas.interface_dir, prepared_blocks));
    TRY_V(check_usb_peers(sys, proofs));

    fs::path quirks = sys / "module/usb_storage/parameters/quirks";
    // Each plan carries the value it read itself. prepare_locked compares these copies to notice a
    // change made between two preflights.
    std::string original = TRY(read_quirks_at(quirks));
    std::string merged = TRY(merge_usb_storage_quirk(original, *v, *p));
    if (merged.size() > kQuirksValueLimit) return limit_error();

    std::string name = uas.interface_dir.filename().string();
    // The name is later written to the unbind and probe controls to say which interface is meant,
    // so an empty or dot name must not get that far.
    if (name.empty() || name == "." || name == "..") return fail(ErrorKind::invalid_data, "USB interface has no name");
    fs::path unbind = sys / "bus/usb/drivers/uas/unbind";
    fs::path probe = sys / "bus/usb/drivers_probe";
    // Tested while nothing has been altered: finding a control absent after the quirk was written
    // would leave a changed parameter to undo.
    if (!stat_path(unbind) || !stat_path(probe)) {
        return fail(ErrorKind::unsupported, "kernel does not expose the required scoped USB rebind controls");
    }
    return std::optional<UsbRebindPlan>{UsbRebindPlan{name, quirks, std::move(original), std::move(merged), unbind,
                                                      probe, uas.interface_dir / "driver", uas.interface_dir}};
}

// Steps 5 to 9 of a Force Bulk preparation, under the rebind lock.
Result<void> prepare_locked(const WindowsDisk& saved, const LinuxHost& host, const InventorySource& inventory) {
    // Comes first, so an unprivileged call ends before it takes an inventory or reads sysfs.
    if (host.euid() != 0) return fail(ErrorKind::permission_denied, "Force Bulk requires elevated privileges on Linux");
    std::vector<WindowsDisk> disks{TRY(reverify_destination_disk(inventory, saved))};
    std::vector<UsbIdentityProof> proofs;
    // One failed proof ends the preparation. The proofs are needed in full before the first
    // preflight, which hands them to check_usb_peers to tell the disks being prepared from other
    // devices of the same model.
    for (const auto& d : disks) proofs.push_back(TRY(verify_usb_identity(d, host.sys_root)));

    std::vector<fs::path> blocks;
    for (const auto& p : proofs) blocks.push_back(p.block_dir);
    std::vector<UsbRebindPlan> plans;
    for (const auto& d : disks) {
        if (auto plan = TRY(preflight(d, proofs, blocks, host))) plans.push_back(std::move(*plan));
    }
    // Every disk is already Bulk Only, so the parameter is neither opened nor locked, and the
    // caller's own check confirms the transport.
    if (plans.empty()) return {};
    std::vector<UsbRebindPlan> unique;
    for (auto& plan : plans) {
        // Disks behind one interface yield the same interface_dir, and neighbouring plans for it
        // shrink to one, so that it is not unbound a second time after it has been rebound.
        if (unique.empty() || unique.back().interface_dir != plan.interface_dir) unique.push_back(std::move(plan));
    }
    for (const auto& plan : unique) {
        // Differing originals mean that the parameter changed while the preflights ran. Going on
        // from the first one would silently drop that change from the final text.
        if (plan.original != unique.front().original) {
            return fail(ErrorKind::would_block, "usb-storage quirks changed during USB preflight");
        }
    }
    std::string final_text = unique.front().merged;
    // Folds every model into one value, starting from the first plan's merged text. Merging a
    // model twice changes nothing, because an entry that already has the flag is left as it is.
    for (const auto& p : proofs) final_text = TRY(merge_usb_storage_quirk(final_text, p.vendor_id, p.product_id));
    // Checked again because each preflight measured the text with its own model only, and several
    // added entries can exceed 127 characters together.
    if (final_text.size() > kQuirksValueLimit) return limit_error();
    TRY_V(check_usb_peers(host.sys_root, proofs));

    UniqueFd quirks(::open(unique.front().quirks_path.c_str(), O_RDWR | O_CLOEXEC));
    if (!quirks) return fail_os(errno);
    // The lock is not waited for: if another process holds it, the call fails at once with the
    // system's error. It is advisory, so it holds off only programs that also use flock; the value
    // comparisons catch the others. The lock lasts until `quirks` is closed on return, which
    // covers the write, the rebind and the restore.
    if (::flock(quirks.get(), LOCK_EX | LOCK_NB) != 0) return fail_os(errno);
    // `proofs` is moved from here and must not be used below. The context keeps only a plain
    // number for the descriptor and a pointer to `host`, so it must not outlive this function.
    UsbRebindContext context{std::move(proofs), host.sys_root, quirks.get(), &host};
    return write_usb_storage_quirks(unique, unique.front().original, final_text, context);
}

}  // namespace

std::mutex& usb_transport_rebind_lock() {
    static std::mutex lock;
    return lock;
}

// Writes through a descriptor of its own and not the locked one; flock does not hinder this, as it
// blocks no writes.
Result<void> write_parameter_file(const fs::path& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail_os(errno);
    static constexpr char nul = '\0';
    // Without the substitute byte the loop below would not run for an empty text and nothing would
    // be written, so an originally empty parameter could not be restored.
    std::string_view bytes = text.empty() ? std::string_view(&nul, 1) : text;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) return fail(ErrorKind::write_zero, "failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Splits the text at commas, drops blank pieces and keeps the other entries in order. For
// 1234:5678, an empty text becomes "1234:5678:u", "1234:5678:t" becomes "1234:5678:tu", and
// "abcd:0001:m, ," becomes "abcd:0001:m,1234:5678:u". Entries for other models keep their text
// apart from the blanks around them.
Result<std::string> merge_usb_storage_quirk(std::string_view text, std::uint16_t vendor_id, std::uint16_t product_id) {
    std::string key = key_of(vendor_id, product_id);
    std::vector<std::string> entries;
    while (true) {
        auto comma = text.find(',');
        std::string_view piece = trim_ascii(text.substr(0, comma));
        if (!piece.empty()) entries.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    bool matched = false;
    for (auto& entry : entries) {
        std::string_view e = entry;
        auto c1 = e.find(':');
        if (c1 == std::string_view::npos) continue;
        auto c2 = e.find(':', c1 + 1);
        std::string_view vendor = e.substr(0, c1);
        // In "1234:5678:t" the colons are at 4 and 9, so the product is the 9 - 4 - 1 = 4
        // characters from 5 on. Without a second colon it runs to the end.
        std::string_view product = e.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
        auto parsed = [](std::string_view s) -> std::optional<std::uint16_t> {
            if (s.size() != 4) return std::nullopt;
            return parse_usb_id(s);
        };
        // An id that does not parse is an empty optional, which differs from every number, so a
        // malformed entry is passed over and kept.
        if (parsed(vendor) != vendor_id || parsed(product) != product_id) continue;
        // An entry for this very model without a flags field is an error, as there is nothing to
        // add the flag to; the same shape for another model is merely kept.
        if (c2 == std::string_view::npos) return fail(ErrorKind::invalid_data, "malformed usb-storage quirk entry");
        std::string_view flags = e.substr(c2 + 1);
        // The right-hand side is built in full before the assignment, which is needed because
        // `flags` points into `entry`. Flags already set stay in front of the new one.
        if (flags.find('u') == std::string_view::npos) entry = key + ":" + std::string(flags) + "u";
        matched = true;
        break;
    }
    if (!matched) entries.push_back(key + ":u");
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        out += entries[i];
    }
    return out;
}

Result<std::string> read_usb_storage_quirks(const UsbRebindContext& context) {
    return read_quirks_at(context.quirks_path());
}

// Writes `value` only while the parameter still holds `expected`, then reads it back. A mismatch
// before the write leaves the parameter untouched; one after it is reported although the write was
// made.
Result<void> restore_usb_storage_quirks(const UsbRebindContext& context, const std::string& expected,
                                        const std::string& value) {
    std::string current = TRY(read_usb_storage_quirks(context));
    if (current != expected) {
        return fail(ErrorKind::would_block,
                    "usb-storage quirks changed before restore; refusing to overwrite an external update");
    }
    TRY_V(write_parameter_file(context.quirks_path(), value));
    if (TRY(read_usb_storage_quirks(context)) != value) {
        return fail(ErrorKind::other, "usb-storage quirks restore did not read back the original value");
    }
    return {};
}

// After a failed write the parameter may hold either the old or the new value, and both are
// accepted as the starting point. Anything else is taken for someone else's update and left alone.
Result<void> restore_quirks_after_failed_write(const UsbRebindContext& context, const std::string& original,
                                               const std::string& merged) {
    std::string current = TRY(read_usb_storage_quirks(context));
    if (current != original && current != merged) {
        return fail(ErrorKind::would_block,
                    "usb-storage quirks changed during a failed parameter write; refusing to overwrite an external "
                    "update");
    }
    return restore_usb_storage_quirks(context, current, original);
}

Result<void> wait_for_usb_storage_rebind(const UsbRebindPlan& plan, const LinuxHost& host) {
    // The probe is requested once; the loop then only watches the link.
    TRY_V(write_parameter_file(plan.probe_path, plan.interface_name));
    const auto deadline = host.now() + kRebindWait;
    while (true) {
        // The link cannot be resolved while no driver is bound, which just means another round. It
        // is tested before the deadline, so a bind seen in the last round still counts. An
        // interface bound to any other driver ends in the timeout.
        if (auto driver = canonical_path(plan.driver_link); driver && driver->filename() == "usb-storage") return {};
        auto now = host.now();
        if (now >= deadline) return fail(ErrorKind::timed_out, "USB interface did not rebind to usb-storage");
        host.clock->sleep_for(kRebindPoll);
    }
}

// Takes the interfaces one after another and stops at the first failure, which can leave earlier
// ones on usb-storage and the current one without a driver. write_usb_storage_quirks deals with
// that by probing them all again.
Result<void> rebind_usb_interfaces(const UsbRebindContext& context, std::span<const UsbRebindPlan> plans) {
    // A device of the same model may have been plugged in since prepare_locked looked, so the
    // peers are checked once more with the quirk in force and before any unbind.
    TRY_V(check_usb_peers(context.sys_root, context.proofs));
    for (const auto& plan : plans) {
        TRY_V(write_parameter_file(plan.unbind_path, plan.interface_name));
        TRY_V(wait_for_usb_storage_rebind(plan, *context.host));
    }
    return {};
}

Result<void> write_usb_storage_quirks(std::span<const UsbRebindPlan> plans, const std::string& original,
                                      const std::string& merged, const UsbRebindContext& context) {
    // The plans were made before the flock was taken. This comparison finds a change from that
    // gap, so the merged text is never written over a newer value.
    std::string current = TRY(read_usb_storage_quirks(context));
    if (current != original) return fail(ErrorKind::would_block, "usb-storage quirks changed before preparation");

    // Tries to bring the old value back and returns the write's error in either case; a failed
    // restore only adds its message to it.
    auto after_failed_write = [&](const Error& write_error) -> Unexpected {
        auto restored = restore_quirks_after_failed_write(context, original, merged);
        if (!restored) {
            return error_like(write_error, fmt::format("{}; restoring the prior quirk value also failed: {}",
                                                       write_error.message(), restored.error().message()));
        }
        return fail(write_error);
    };
    if (auto w = write_parameter_file(context.quirks_path(), merged); !w) return after_failed_write(w.error());
    auto back = read_usb_storage_quirks(context);
    if (!back) return after_failed_write(back.error());
    // A write can succeed and the parameter still read differently, so no interface is unbound
    // until the read-back equals the merged text.
    if (*back != merged) {
        return after_failed_write(Error(ErrorKind::other, "usb-storage quirks write did not apply the requested value"));
    }

    // The result is held back, not returned, because the parameter has to be restored after a
    // failed rebind as well.
    auto rebound = rebind_usb_interfaces(context, plans);

    std::optional<Error> restore_error;
    if (auto now = read_usb_storage_quirks(context); !now) {
        restore_error = now.error();
    } else if (*now != merged) {
        restore_error = Error(ErrorKind::would_block,
                              "usb-storage quirks changed during preparation; refusing to overwrite an external update");
    } else if (auto r = restore_usb_storage_quirks(context, merged, original); !r) {
        restore_error = r.error();
    }

    if (!rebound) {
        Error e = rebound.error();
        std::optional<Error> recovery;
        // Runs after the restore attempt, so that interfaces left without a driver are probed
        // under the original quirks if that succeeded. Every plan is tried even when one write
        // fails; the last such failure is the one reported.
        for (const auto& plan : plans) {
            if (auto w = write_parameter_file(plan.probe_path, plan.interface_name); !w) recovery = w.error();
        }
        if (recovery) {
            e = Error(e.kind(), fmt::format("{}; driver recovery failed: {}", e.message(), recovery->message()));
        }
        if (restore_error) {
            e = Error(e.kind(),
                      fmt::format("{}; failed to restore original usb-storage quirks: {}", e.message(), restore_error->message()));
        }
        return fail(std::move(e));
    }
    // The rebind itself worked here, yet the call fails, because the parameter may still hold the
    // added quirk.
    if (restore_error) {
        return error_like(*restore_error,
                          fmt::format("USB transport changed but original usb-storage quirks could not be safely "
                                      "restored: {}",
                                      restore_error->message()));
    }
    return {};
}

// Passes when every connected device is either one of the proved ones or of a different model.
// With two units of one model and a proof for one, the other matches by ids but not by directory
// and the check fails.
Result<void> check_usb_peers(const fs::path& sys_root, std::span<const UsbIdentityProof> proofs) {
    auto entries = TRY(list_directory(sys_root / "bus/usb/devices"));
    std::size_t examined = 0;
    for (const auto& name : entries) {
        // Interfaces are counted too, not only devices. The 4096th entry is still examined; a
        // further one is an error, not the end of the search.
        if (examined == 4096) return fail(ErrorKind::invalid_data, "too many USB devices to inspect safely");
        ++examined;
        fs::path entry = TRY(canonical_path(sys_root / "bus/usb/devices" / name));
        // Entries without an idVendor, such as interfaces, are not devices with a model of their
        // own.
        if (!path_exists(entry / "idVendor")) continue;
        auto v = read_usb_id_attribute(entry / "idVendor");
        // A device whose ids cannot be read might be of the same model, so it counts as a refusal
        // and not as a stranger.
        if (!v) return fail(ErrorKind::invalid_data, "USB peer VID is unknown; refusing model-wide quirk");
        auto p = read_usb_id_attribute(entry / "idProduct");
        if (!p) return fail(ErrorKind::invalid_data, "USB peer PID is unknown; refusing model-wide quirk");
        bool prepared = false;
        bool same_model = false;
        for (const auto& proof : proofs) {
            bool ids = proof.vendor_id == *v && proof.product_id == *p;
            same_model = same_model || ids;
            prepared = prepared || (ids && entry == proof.usb_device_dir);
        }
        if (prepared) continue;
        if (same_model) {
            return fail(ErrorKind::permission_denied,
                        "another USB device with the same VID:PID is connected; refusing the model-wide quirk");
        }
    }
    return {};
}

Result<WindowsDisk> prepare_usb_transport(const WindowsDisk& record, protocol::UsbTransportMode mode,
                                          const LinuxHost& host, InventorySource inventory) {
    const bool force_bulk = mode == protocol::UsbTransportMode::force_bulk;
    // The default source refers to `host` without copying it, which is enough because the source
    // is used only during this call.
    if (!inventory) inventory = [&host] { return collect_native_inventory(host); };
    if (force_bulk && (record.transport_kind != TransportKind::usb || !record.usb_ancestry_verified)) {
        return fail(ErrorKind::unsupported, "Force Bulk is available only for a positively identified USB disk");
    }
    WindowsDisk verified = TRY(reverify_source_disk(inventory, record));
    // In any other mode the freshly verified record is the whole result and no driver is touched.
    if (!force_bulk) return verified;
    {
        std::lock_guard guard(usb_transport_rebind_lock());
        TRY_V(prepare_locked(verified, host, inventory));
    }
    // The disk leaves and comes back with the driver change; wait for it before proving what it became.
    const auto deadline = host.now() + kReappearWait;
    // Errors are expected while the disk is away, so each one leads to another try until the
    // deadline. At least one attempt is made, and the last error is the one returned.
    Result<WindowsDisk> fresh = reverify_source_disk(inventory, verified);
    while (!fresh && host.now() < deadline) {
        host.clock->sleep_for(kReappearPoll);
        fresh = reverify_source_disk(inventory, verified);
    }
    if (!fresh) return fail(fresh.error());
    // The switch is judged by what the new inventory reports, not by the writes having succeeded.
    if (!fresh->connection || fresh->connection->active_transport != UsbTransport::bulk_only) {
        return fail(ErrorKind::other, "USB mass-storage transport rebind did not verify as Bulk Only");
    }
    return std::move(*fresh);
}

}  // namespace korvu::linux_io
