#pragma once

// SimHost: a simulated Windows host for running and testing the storage layer on Linux. Disks are backed by
// plain files or loop devices, so reads and writes are real; everything else (WMI, the device tree, hubs,
// volumes, named events, the token, the clock) comes from a host description. It behaves like Windows where
// the storage code depends on it, and it counts every object it hands out so that tests can prove that
// nothing leaked. The description format is documented in docs/simulated-host.md.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "platform/win_host.hpp"

namespace korvu::sim {

using platform::ComObject;
using platform::ConfigRet;
using platform::DevInst;
using platform::DevInfoSet;
using platform::FindVolume;
using platform::Handle;
using platform::HResult;
using platform::Variant;
using platform::Win32Error;

// WMI property values that replace (or, as Variant::null(), blank out) what the host derives itself.
using WmiOverrides = std::map<std::string, Variant>;

struct SimPartition {
    std::vector<std::string> access_paths{};
    WmiOverrides wmi{};  // e.g. {"DiskNumber", null} or {"AccessPaths", null}
};

struct SimDisk {
    std::string id{};                // stable name in the description (keys the offline state)
    std::uint32_t number = 0;      // \\.\PhysicalDrive{number}
    std::string backing{};           // file or block device holding the bytes; empty: no media
    std::uint64_t size = 0;        // 0 with a backing: the backing's size
    std::uint32_t sector_size = 512;
    std::uint32_t physical_sector_size = 0;  // 0: the logical size
    std::optional<std::string> model{};
    std::optional<std::string> serial{};
    std::uint16_t bus_type = 11;   // STORAGE_BUS_TYPE as WMI and the descriptor report it
    bool is_boot = false;
    bool is_system = false;
    bool offline = false;          // initial state; the state file overrides it
    bool alignment_query = true;   // the access-alignment property is supported
    std::optional<std::string> descriptor_serial{};  // the storage descriptor's serial when it differs
    std::optional<std::uint32_t> descriptor_bus_type{};
    std::string device{};            // instance id of its device node; empty: a node of its own without parents
    std::string interface_path{};    // disk device interface path; empty: derived from the id
    bool has_interface = true;
    WmiOverrides wmi{};              // MSFT_Disk properties
    std::vector<SimPartition> partitions{};
};

struct SimDevice {
    std::string instance_id{};
    std::string parent{};  // instance id of the parent; empty: the device tree's root is above it
    std::optional<std::string> service{};
    std::optional<std::string> driver{};  // driver key, "{class guid}\NNNN"
};

struct SimPort {
    std::uint32_t port = 1;
    std::string device{};            // instance id of the attached device; empty: nothing attached
    std::uint8_t speed = 2;        // USB_DEVICE_SPEED: 0 low, 1 full, 2 high, 3 super
    bool v2_supported = true;      // the hub answers the V2 connection query
    std::uint32_t v2_flags = 0;    // USB_NODE_CONNECTION_INFORMATION_EX_V2 flags
    std::uint32_t connection_status = platform::usb_device_connected;
};

struct SimHub {
    std::string device{};            // instance id of the hub's node
    std::string interface_path{};    // empty: derived from the device
    std::optional<std::uint16_t> highest_port{};  // default: the highest port listed
    std::vector<SimPort> ports{};
};

struct SimExtent {
    std::string disk{};              // disk id
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct SimVolume {
    std::string name{};              // "\\?\Volume{...}\"
    std::vector<SimExtent> extents{};
    bool busy = false;             // files are open on it: a lock fails
};

struct SimExecutable {
    std::string path = "C:\\Program Files\\korvu-clone\\korvu-clone.exe";  // what GetModuleFileNameW says
    std::optional<std::string> final_path{};  // where the open file really is (links resolved); default: path
    std::string volume{};            // the volume holding the file; empty: its volume cannot be named
};

struct HostDescription {
    std::vector<SimDisk> disks{};
    std::vector<SimDevice> devices{};
    std::vector<SimHub> hubs{};
    std::vector<SimVolume> volumes{};
    std::optional<std::vector<std::string>> page_files = std::vector<std::string>{};  // nullopt: query fails
    SimExecutable executable;
    bool elevated = true;
    bool keep_awake_refused = false;  // SetThreadExecutionState fails (returns 0) for every request
    std::filesystem::path state_file{};  // offline state kept across runs; empty: kept in memory only
    std::string event_scope = "default";  // named events collide only within one scope
};

enum class SimOp {
    co_initialize_ex,
    co_initialize_security,
    co_create_instance,
    co_set_proxy_blanket,
    wbem_connect_server,
    wbem_exec_query,
    wbem_enum_next,
    wbem_get,
    setup_di_get_class_devs,
    setup_di_enum_device_interfaces,
    setup_di_get_device_interface_detail,
    cm_get_parent,
    cm_get_device_id,
    cm_get_devnode_registry_property,
    create_file,
    device_io_control,
    set_file_pointer_ex,
    read_file,
    write_file,
    flush_file_buffers,
    get_final_path_name_by_handle,
    find_first_volume,
    find_next_volume,
    create_event,
    get_module_file_name,
    open_process_token,
    get_token_information,
    set_thread_execution_state,
    count_,
};

#if KORVU_TEST_HOOKS
// One fault: from the nth call that matches the filters, `times` calls (0: all later ones) are changed.
// Faults, changes of the host between calls and the virtual clock exist in test builds only: the shipped
// program runs the simulated host on the real clock and obeys no injected failure.
struct SimFault {
    SimOp op = SimOp::create_file;
    std::uint64_t nth = 1;
    std::uint64_t times = 1;
    std::optional<std::uint32_t> ioctl{};        // device_io_control: only this code
    std::optional<std::string> path{};           // calls on this path (the open's path; case-insensitive)
    std::optional<std::string> wmi_class{};      // WMI query/enumeration calls for this class
    std::optional<std::uint32_t> port{};         // hub port queries for this connection index
    std::optional<std::uint32_t> property{};     // cm_get_devnode_registry_property: only this property
    // Return this status (HRESULT, Win32 error or CONFIGRET, as the call returns) without doing the call.
    std::optional<std::uint32_t> status{};
    // device_io_control / read_file: hand back these bytes (and success, unless a status is given).
    std::optional<std::vector<std::uint8_t>> bytes{};
    std::optional<std::uint32_t> returned{};   // override the returned count after the call
    bool null_object = false;                  // wbem_enum_next: one object returned, a null pointer
    std::optional<Variant> value{};            // wbem_get: return this value
    std::function<void(HostDescription&)> before{};  // change the host just before the call runs
    std::chrono::milliseconds delay{0};        // the call takes this long (advances the virtual clock)
    std::uint64_t matched = 0;                 // calls that matched so far (maintained by the host)
};
#endif

struct SimCounters {
    std::size_t handles = 0;
    std::size_t com_objects = 0;
    std::size_t device_info_sets = 0;
    std::size_t volume_searches = 0;
    long com_balance = 0;           // CoInitializeEx successes not yet balanced by CoUninitialize
    std::size_t execution_requests = 0;  // threads with a continuous execution state set
};

class SimHost final : public platform::WinHost {
public:
    explicit SimHost(HostDescription description);
    ~SimHost() override;
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

#if KORVU_TEST_HOOKS
    // Test controls.
    void add_fault(SimFault fault);
    void clear_faults();
    // Changes the host between two calls (a disk swapped, renumbered, repartitioned...).
    void modify(const std::function<void(HostDescription&)>& change);
    korvu::ManualClock& manual_clock() { return clock_; }
#endif
    // Waits until the disks' write-behind has handled every write made so far.
    void settle_write_behind();
    HostDescription description() const;
    SimCounters counters() const;
    // "" when every object was released and COM is balanced; else what is left open.
    std::string leak_report() const;
    std::uint64_t calls(SimOp op) const;
    platform::Variant disk_property(const std::string& disk_id, const std::string& name) const;
    bool disk_offline(const std::string& disk_id) const;
    std::uint32_t thread_execution_state() const;

    // WinHost.
    HResult co_initialize_ex(std::uint32_t coinit) override;
    void co_uninitialize() override;
    HResult co_initialize_security(std::int32_t authn_services, std::uint32_t authn_level, std::uint32_t imp_level,
                                   std::uint32_t capabilities) override;
    HResult co_create_instance(platform::ComClass clsid, std::uint32_t clsctx, platform::ComInterface iid,
                               ComObject* out) override;
    HResult co_set_proxy_blanket(ComObject proxy, std::uint32_t authn_service, std::uint32_t authz_service,
                                 std::optional<std::u16string_view> principal, std::uint32_t authn_level,
                                 std::uint32_t imp_level, std::uint32_t capabilities) override;
    void com_release(ComObject object) override;
    HResult wbem_connect_server(ComObject locator, std::u16string_view resource, std::int32_t security_flags,
                                ComObject* services) override;
    HResult wbem_exec_query(ComObject services, std::u16string_view language, std::u16string_view query,
                            std::int32_t flags, ComObject* enumerator) override;
    HResult wbem_enum_next(ComObject enumerator, std::int32_t timeout_ms, std::span<ComObject> objects,
                           std::uint32_t* returned) override;
    HResult wbem_get(ComObject object, std::u16string_view name, Variant* value) override;
    Win32Error setup_di_get_class_devs(platform::DeviceInterfaceClass cls, std::uint32_t flags,
                                       DevInfoSet* out) override;
    Win32Error setup_di_enum_device_interfaces(DevInfoSet set, platform::DeviceInterfaceClass cls,
                                               std::uint32_t index, platform::DeviceInterfaceData* out) override;
    Win32Error setup_di_get_device_interface_detail(DevInfoSet set, const platform::DeviceInterfaceData& iface,
                                                    std::span<std::uint8_t> buffer, std::uint32_t* required_size,
                                                    DevInst* devinst) override;
    Win32Error setup_di_destroy_device_info_list(DevInfoSet set) override;
    ConfigRet cm_get_parent(DevInst* parent, DevInst node, std::uint32_t flags) override;
    ConfigRet cm_get_device_id(DevInst node, std::span<char16_t> buffer, std::uint32_t flags) override;
    ConfigRet cm_get_devnode_registry_property(DevInst node, std::uint32_t property, std::uint32_t* reg_type,
                                               std::span<std::uint8_t> buffer, std::uint32_t* length,
                                               std::uint32_t flags) override;
    Win32Error create_file(std::u16string_view path, std::uint32_t access, std::uint32_t share,
                           std::uint32_t disposition, std::uint32_t flags_and_attributes, Handle* out) override;
    Win32Error close_handle(Handle handle) override;
    Win32Error device_io_control(Handle handle, std::uint32_t code, std::span<const std::uint8_t> in,
                                 std::span<std::uint8_t> out, std::uint32_t* returned) override;
    Win32Error set_file_pointer_ex(Handle handle, std::int64_t distance, std::uint32_t method,
                                   std::int64_t* new_position) override;
    Win32Error read_file(Handle handle, std::span<std::uint8_t> buffer, std::uint32_t* read) override;
    Win32Error write_file(Handle handle, std::span<const std::uint8_t> bytes, std::uint32_t* written) override;
    Win32Error flush_file_buffers(Handle handle) override;
    Win32Error get_final_path_name_by_handle(Handle handle, std::uint32_t flags, std::u16string* path) override;
    Win32Error find_first_volume(std::span<char16_t> name, FindVolume* out) override;
    Win32Error find_next_volume(FindVolume search, std::span<char16_t> name) override;
    Win32Error find_volume_close(FindVolume search) override;
    Handle create_event(std::optional<std::u16string_view> name, bool manual_reset, bool initial_state) override;
    void set_last_error(Win32Error code) override;
    Win32Error get_last_error() override;
    Win32Error get_module_file_name(std::u16string* path) override;
    Win32Error open_process_token(std::uint32_t access, Handle* token) override;
    Win32Error get_token_information(Handle token, std::uint32_t info_class, std::span<std::uint8_t> buffer,
                                     std::uint32_t* returned) override;
    std::uint32_t set_thread_execution_state(std::uint32_t flags) override;
    std::u16string format_message(std::uint32_t code) override;
#if KORVU_TEST_HOOKS
    const Clock& clock() override { return clock_; }
#else
    const Clock& clock() override { return system_clock(); }
#endif

    struct State;  // the simulated machine (sim_host.cpp)

private:
    std::unique_ptr<State> state_{};
    mutable std::mutex mutex_;
#if KORVU_TEST_HOOKS
    korvu::ManualClock clock_;
#endif
};

}  // namespace korvu::sim
