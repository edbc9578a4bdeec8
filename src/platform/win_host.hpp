#pragma once

// The Windows facilities of the storage layer, one call for one Windows call, at the level of bytes and
// status codes. Everything the program decides from these codes lives above this interface, so that it is
// the same code whether a real Windows backend or the simulated host answers.
//
// Conventions: calls return their status code (HResult, Win32Error or ConfigRet) and write results through
// out-parameters, as the Windows calls do. Buffers are caller-owned spans whose size is the buffer size
// passed to Windows; a "returned" count says how many bytes were filled. Texts are UTF-16 as Windows has
// them. Every object a call creates (COM object, handle, device information set, volume search) is counted
// by the host until it is released.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace korvu::platform {

using HResult = std::int32_t;
using Win32Error = std::uint32_t;
using ConfigRet = std::uint32_t;
using DevInst = std::uint32_t;

// Opaque ids of host objects; 0 is never a valid id.
using ComObject = std::uint64_t;   // any COM interface pointer (locator, services, enumerator, class object)
using Handle = std::uint64_t;      // kernel handle (file, device, volume, event, token)
using DevInfoSet = std::uint64_t;  // SetupAPI device information set
using FindVolume = std::uint64_t;  // volume enumeration

inline constexpr Handle invalid_handle = 0;

constexpr HResult hresult(std::uint32_t bits) { return static_cast<HResult>(bits); }
constexpr bool hr_failed(HResult hr) { return hr < 0; }
constexpr std::uint32_t hr_bits(HResult hr) { return static_cast<std::uint32_t>(hr); }
// HRESULT_FROM_WIN32.
constexpr HResult hresult_from_win32(Win32Error e) {
    return e == 0 ? 0 : hresult(0x80070000u | (e & 0xFFFFu));
}

// HRESULT values.
inline constexpr HResult s_ok = 0;
inline constexpr HResult s_false = 1;
inline constexpr HResult e_notimpl = hresult(0x80004001);
inline constexpr HResult e_fail = hresult(0x80004005);
inline constexpr HResult e_accessdenied = hresult(0x80070005);
inline constexpr HResult e_invalidarg = hresult(0x80070057);
inline constexpr HResult hr_error_timeout = hresult(0x800705B4);
inline constexpr HResult rpc_e_changed_mode = hresult(0x80010106);
inline constexpr HResult rpc_e_too_late = hresult(0x80010119);
inline constexpr HResult rpc_e_timeout = hresult(0x8001011F);
inline constexpr HResult wbem_s_no_error = 0;
inline constexpr HResult wbem_s_false = 1;
inline constexpr HResult wbem_s_timedout = hresult(0x00040004);
inline constexpr HResult wbem_e_failed = hresult(0x80041001);
inline constexpr HResult wbem_e_not_found = hresult(0x80041002);
inline constexpr HResult wbem_e_access_denied = hresult(0x80041003);
inline constexpr HResult wbem_e_invalid_namespace = hresult(0x8004100E);
inline constexpr HResult wbem_e_invalid_class = hresult(0x80041010);
inline constexpr HResult wbem_e_invalid_query = hresult(0x80041017);

// COM and WMI arguments.
inline constexpr std::uint32_t coinit_multithreaded = 0x0;
inline constexpr std::uint32_t coinit_apartmentthreaded = 0x2;
inline constexpr std::int32_t rpc_c_authn_default = -1;  // automatic authentication services
inline constexpr std::uint32_t rpc_c_authn_winnt = 10;
inline constexpr std::uint32_t rpc_c_authz_none = 0;
inline constexpr std::uint32_t rpc_c_authn_level_default = 0;
inline constexpr std::uint32_t rpc_c_authn_level_pkt_privacy = 6;
inline constexpr std::uint32_t rpc_c_imp_level_impersonate = 3;
inline constexpr std::uint32_t eoac_none = 0;
inline constexpr std::uint32_t clsctx_inproc_server = 0x1;
inline constexpr std::int32_t wbem_flag_connect_use_max_wait = 0x80;
inline constexpr std::int32_t wbem_flag_return_immediately = 0x10;
inline constexpr std::int32_t wbem_flag_forward_only = 0x20;
inline constexpr std::int32_t wbem_infinite = -1;

// The COM classes and interfaces the layer creates (CLSID / IID).
enum class ComClass { wbem_locator };
enum class ComInterface { wbem_locator };

// VARIANT as WMI hands property values over: uint16 and uint32 as VT_I4, uint64 as decimal text (VT_BSTR),
// booleans as VT_BOOL, string arrays as VT_ARRAY | VT_BSTR, absent values as VT_NULL (or VT_EMPTY).
enum VarType : std::uint16_t {
    vt_empty = 0,
    vt_null = 1,
    vt_i2 = 2,
    vt_i4 = 3,
    vt_r8 = 5,
    vt_bstr = 8,
    vt_bool = 11,
    vt_ui1 = 17,
    vt_ui2 = 18,
    vt_ui4 = 19,
    vt_i8 = 20,
    vt_ui8 = 21,
    vt_array = 0x2000,
};

struct Variant {
    std::uint16_t vt = vt_empty;
    std::int64_t integer = 0;             // VT_I2, VT_I4, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8
    double real = 0;                      // VT_R8
    bool boolean = false;                 // VT_BOOL
    std::u16string text{};                  // VT_BSTR
    std::vector<std::u16string> texts{};    // VT_ARRAY | VT_BSTR

    static Variant null() { return Variant{.vt = vt_null}; }
    static Variant i4(std::int32_t v) { return Variant{.vt = vt_i4, .integer = v}; }
    static Variant bstr(std::u16string v) { return Variant{.vt = vt_bstr, .text = std::move(v)}; }
    static Variant boolean_value(bool v) { return Variant{.vt = vt_bool, .boolean = v}; }
    static Variant bstr_array(std::vector<std::u16string> v) {
        return Variant{.vt = static_cast<std::uint16_t>(vt_array | vt_bstr), .texts = std::move(v)};
    }
    friend bool operator==(const Variant&, const Variant&) = default;
};

// Win32 error codes.
inline constexpr Win32Error error_success = 0;
inline constexpr Win32Error error_invalid_function = 1;
inline constexpr Win32Error error_file_not_found = 2;
inline constexpr Win32Error error_path_not_found = 3;
inline constexpr Win32Error error_access_denied = 5;
inline constexpr Win32Error error_invalid_handle = 6;
inline constexpr Win32Error error_not_enough_memory = 8;
inline constexpr Win32Error error_no_more_files = 18;
inline constexpr Win32Error error_not_ready = 21;
inline constexpr Win32Error error_crc = 23;
inline constexpr Win32Error error_sector_not_found = 27;
inline constexpr Win32Error error_write_fault = 29;
inline constexpr Win32Error error_read_fault = 30;
inline constexpr Win32Error error_gen_failure = 31;
inline constexpr Win32Error error_sharing_violation = 32;
inline constexpr Win32Error error_lock_violation = 33;
inline constexpr Win32Error error_handle_eof = 38;
inline constexpr Win32Error error_not_supported = 50;
inline constexpr Win32Error error_broken_pipe = 109;
inline constexpr Win32Error error_file_exists = 80;
inline constexpr Win32Error error_invalid_parameter = 87;
inline constexpr Win32Error error_insufficient_buffer = 122;
inline constexpr Win32Error error_no_data = 232;  // the pipe is being closed
inline constexpr Win32Error error_already_exists = 183;
inline constexpr Win32Error error_more_data = 234;
inline constexpr Win32Error error_no_more_items = 259;
inline constexpr Win32Error error_operation_aborted = 995;
inline constexpr Win32Error error_io_device = 1117;
inline constexpr Win32Error error_no_such_device = 433;
inline constexpr Win32Error error_device_not_connected = 1167;
inline constexpr Win32Error error_not_found = 1168;
inline constexpr Win32Error error_timeout = 1460;

// CreateFileW arguments.
inline constexpr std::uint32_t generic_read = 0x80000000u;
inline constexpr std::uint32_t generic_write = 0x40000000u;
inline constexpr std::uint32_t file_share_read = 0x1;
inline constexpr std::uint32_t file_share_write = 0x2;
inline constexpr std::uint32_t file_share_delete = 0x4;
inline constexpr std::uint32_t open_existing = 3;
inline constexpr std::uint32_t file_attribute_normal = 0x80;

// SetFilePointerEx move methods.
inline constexpr std::uint32_t file_begin = 0;
inline constexpr std::uint32_t file_current = 1;
inline constexpr std::uint32_t file_end = 2;

// GetFinalPathNameByHandleW flags.
inline constexpr std::uint32_t volume_name_dos = 0x0;
inline constexpr std::uint32_t volume_name_guid = 0x1;

// Device I/O control codes, with the sizes of the structures they exchange.
inline constexpr std::uint32_t ioctl_storage_get_device_number = 0x002D1080;   // out STORAGE_DEVICE_NUMBER, 12
inline constexpr std::uint32_t ioctl_storage_query_property = 0x002D1400;      // in STORAGE_PROPERTY_QUERY, 12
inline constexpr std::uint32_t ioctl_disk_get_length_info = 0x0007405C;        // out GET_LENGTH_INFORMATION, 8
inline constexpr std::uint32_t ioctl_disk_get_drive_geometry_ex = 0x000700A0;  // out DISK_GEOMETRY_EX, >= 32
inline constexpr std::uint32_t ioctl_disk_get_disk_attributes = 0x000700F0;    // out GET_DISK_ATTRIBUTES, 16
inline constexpr std::uint32_t ioctl_disk_set_disk_attributes = 0x0007C0F4;    // in SET_DISK_ATTRIBUTES, 40
inline constexpr std::uint32_t ioctl_volume_get_volume_disk_extents = 0x00560000;  // out VOLUME_DISK_EXTENTS
inline constexpr std::uint32_t fsctl_lock_volume = 0x00090018;
inline constexpr std::uint32_t fsctl_unlock_volume = 0x0009001C;
inline constexpr std::uint32_t fsctl_dismount_volume = 0x00090020;
inline constexpr std::uint32_t ioctl_usb_get_node_connection_driverkey_name = 0x00220420;
inline constexpr std::uint32_t ioctl_usb_get_node_connection_information_ex = 0x00220448;
inline constexpr std::uint32_t ioctl_usb_get_hub_information_ex = 0x00220454;
inline constexpr std::uint32_t ioctl_usb_get_node_connection_information_ex_v2 = 0x0022045C;

// STORAGE_PROPERTY_QUERY fields.
inline constexpr std::uint32_t storage_device_property = 0;
inline constexpr std::uint32_t storage_access_alignment_property = 6;
inline constexpr std::uint32_t property_standard_query = 0;
inline constexpr std::size_t storage_property_query_size = 12;

// Structure sizes and field offsets the layer's callers and the simulated host share.
inline constexpr std::size_t storage_device_number_size = 12;       // DeviceType, DeviceNumber, PartitionNumber
inline constexpr std::uint32_t file_device_disk = 7;
inline constexpr std::size_t storage_device_descriptor_header = 40;  // fixed part of STORAGE_DEVICE_DESCRIPTOR
inline constexpr std::size_t storage_access_alignment_size = 28;
inline constexpr std::size_t disk_geometry_ex_min = 32;              // DISK_GEOMETRY (24) + DiskSize (8)
inline constexpr std::size_t get_disk_attributes_size = 16;
inline constexpr std::size_t set_disk_attributes_size = 40;
inline constexpr std::uint64_t disk_attribute_offline = 0x1;
inline constexpr std::size_t disk_extent_size = 24;                  // DiskNumber (+4 padding), offset, length
inline constexpr std::size_t volume_disk_extents_header = 8;         // NumberOfDiskExtents (+4 padding)
inline constexpr std::size_t usb_hub_information_ex_size = 77;
inline constexpr std::size_t usb_node_connection_information_ex_min = 35;  // before the pipe list
inline constexpr std::size_t usb_pipe_info_size = 11;
inline constexpr std::size_t usb_node_connection_information_ex_v2_size = 16;
inline constexpr std::uint32_t usb_device_connected = 1;
inline constexpr std::uint32_t usb_protocol_usb300 = 0x4;
inline constexpr std::uint32_t usb_v2_operating_at_superspeed = 0x1;
inline constexpr std::uint32_t usb_v2_operating_at_superspeed_plus = 0x4;

// SetupAPI and the configuration manager.
enum class DeviceInterfaceClass { disk, usb_hub };  // GUID_DEVINTERFACE_DISK, GUID_DEVINTERFACE_USB_HUB
inline constexpr std::uint32_t digcf_present = 0x2;
inline constexpr std::uint32_t digcf_deviceinterface = 0x10;
inline constexpr std::uint32_t sp_device_interface_detail_header = 4;  // cbSize before DevicePath
inline constexpr ConfigRet cr_success = 0x0;
inline constexpr ConfigRet cr_failure = 0x13;
inline constexpr ConfigRet cr_invalid_devnode = 0x5;
inline constexpr ConfigRet cr_no_such_devnode = 0xD;
inline constexpr ConfigRet cr_buffer_small = 0x1A;
inline constexpr ConfigRet cr_no_such_value = 0x25;
inline constexpr std::uint32_t cm_drp_service = 0x5;
inline constexpr std::uint32_t cm_drp_driver = 0xA;
inline constexpr std::uint32_t reg_sz = 1;

// SetupDiEnumDeviceInterfaces' SP_DEVICE_INTERFACE_DATA, reduced to what identifies the interface.
struct DeviceInterfaceData {
    std::uint64_t id = 0;
};

// Token queries.
inline constexpr std::uint32_t token_query = 0x8;
inline constexpr std::uint32_t token_elevation_class = 20;  // TokenElevation: one 4-byte value

// SetThreadExecutionState flags.
inline constexpr std::uint32_t es_system_required = 0x1;
inline constexpr std::uint32_t es_display_required = 0x2;
inline constexpr std::uint32_t es_awaymode_required = 0x40;
inline constexpr std::uint32_t es_continuous = 0x80000000u;

class WinHost {
public:
    virtual ~WinHost() = default;

    // COM.
    virtual HResult co_initialize_ex(std::uint32_t coinit) = 0;
    virtual void co_uninitialize() = 0;
    // CoInitializeSecurity with no descriptor, no authentication list and no reserved arguments.
    virtual HResult co_initialize_security(std::int32_t authn_services, std::uint32_t authn_level,
                                           std::uint32_t imp_level, std::uint32_t capabilities) = 0;
    virtual HResult co_create_instance(ComClass clsid, std::uint32_t clsctx, ComInterface iid, ComObject* out) = 0;
    virtual HResult co_set_proxy_blanket(ComObject proxy, std::uint32_t authn_service, std::uint32_t authz_service,
                                         std::optional<std::u16string_view> principal, std::uint32_t authn_level,
                                         std::uint32_t imp_level, std::uint32_t capabilities) = 0;
    // IUnknown::Release.
    virtual void com_release(ComObject object) = 0;

    // WMI. ConnectServer with no user, password, locale, authority or context.
    virtual HResult wbem_connect_server(ComObject locator, std::u16string_view resource, std::int32_t security_flags,
                                        ComObject* services) = 0;
    virtual HResult wbem_exec_query(ComObject services, std::u16string_view language, std::u16string_view query,
                                    std::int32_t flags, ComObject* enumerator) = 0;
    // IEnumWbemClassObject::Next: fills up to objects.size() entries (a slot may be 0: a null pointer).
    virtual HResult wbem_enum_next(ComObject enumerator, std::int32_t timeout_ms, std::span<ComObject> objects,
                                   std::uint32_t* returned) = 0;
    // IWbemClassObject::Get of one named property.
    virtual HResult wbem_get(ComObject object, std::u16string_view name, Variant* value) = 0;

    // SetupAPI and the configuration manager.
    virtual Win32Error setup_di_get_class_devs(DeviceInterfaceClass cls, std::uint32_t flags, DevInfoSet* out) = 0;
    virtual Win32Error setup_di_enum_device_interfaces(DevInfoSet set, DeviceInterfaceClass cls, std::uint32_t index,
                                                       DeviceInterfaceData* out) = 0;
    // SetupDiGetDeviceInterfaceDetailW: the detail (cbSize, then the UTF-16 device path) goes to `buffer`,
    // whose size is the size passed; an empty buffer asks for the required size (ERROR_INSUFFICIENT_BUFFER).
    virtual Win32Error setup_di_get_device_interface_detail(DevInfoSet set, const DeviceInterfaceData& iface,
                                                            std::span<std::uint8_t> buffer,
                                                            std::uint32_t* required_size, DevInst* devinst) = 0;
    virtual Win32Error setup_di_destroy_device_info_list(DevInfoSet set) = 0;
    virtual ConfigRet cm_get_parent(DevInst* parent, DevInst node, std::uint32_t flags) = 0;
    // CM_Get_Device_IDW into a buffer of buffer.size() units.
    virtual ConfigRet cm_get_device_id(DevInst node, std::span<char16_t> buffer, std::uint32_t flags) = 0;
    // CM_Get_DevNode_Registry_PropertyW: *length is the buffer size in, the value size out.
    virtual ConfigRet cm_get_devnode_registry_property(DevInst node, std::uint32_t property, std::uint32_t* reg_type,
                                                       std::span<std::uint8_t> buffer, std::uint32_t* length,
                                                       std::uint32_t flags) = 0;

    // Kernel handles.
    virtual Win32Error create_file(std::u16string_view path, std::uint32_t access, std::uint32_t share,
                                   std::uint32_t disposition, std::uint32_t flags_and_attributes, Handle* out) = 0;
    virtual Win32Error close_handle(Handle handle) = 0;
    virtual Win32Error device_io_control(Handle handle, std::uint32_t code, std::span<const std::uint8_t> in,
                                         std::span<std::uint8_t> out, std::uint32_t* returned) = 0;
    virtual Win32Error set_file_pointer_ex(Handle handle, std::int64_t distance, std::uint32_t method,
                                           std::int64_t* new_position) = 0;
    virtual Win32Error read_file(Handle handle, std::span<std::uint8_t> buffer, std::uint32_t* read) = 0;
    virtual Win32Error write_file(Handle handle, std::span<const std::uint8_t> bytes, std::uint32_t* written) = 0;
    virtual Win32Error flush_file_buffers(Handle handle) = 0;
    virtual Win32Error get_final_path_name_by_handle(Handle handle, std::uint32_t flags, std::u16string* path) = 0;

    // Volumes: names are "\\?\Volume{...}\" with the trailing backslash, written NUL-terminated into the buffer.
    virtual Win32Error find_first_volume(std::span<char16_t> name, FindVolume* out) = 0;
    virtual Win32Error find_next_volume(FindVolume search, std::span<char16_t> name) = 0;
    virtual Win32Error find_volume_close(FindVolume search) = 0;

    // Named events. The thread's last error says whether the event already existed (ERROR_ALREADY_EXISTS);
    // an existing event still yields a handle. invalid_handle on failure, with the error as last error.
    virtual Handle create_event(std::optional<std::u16string_view> name, bool manual_reset, bool initial_state) = 0;
    virtual void set_last_error(Win32Error code) = 0;
    virtual Win32Error get_last_error() = 0;

    // The process.
    virtual Win32Error get_module_file_name(std::u16string* path) = 0;
    virtual Win32Error open_process_token(std::uint32_t access, Handle* token) = 0;
    virtual Win32Error get_token_information(Handle token, std::uint32_t info_class, std::span<std::uint8_t> buffer,
                                             std::uint32_t* returned) = 0;
    // SetThreadExecutionState: the previous state, or 0 when the call failed.
    virtual std::uint32_t set_thread_execution_state(std::uint32_t flags) = 0;

    // FormatMessageW from the system table, without inserts; empty when the system has no text for the code.
    virtual std::u16string format_message(std::uint32_t code) = 0;

    // Monotonic and wall time, and waiting (the simulated host's clock is virtual).
    virtual const Clock& clock() = 0;
};

// A host without Windows: every call fails, so that storage operations end with a clear error.
class UnavailableWinHost final : public WinHost {
public:
    UnavailableWinHost() = default;
    explicit UnavailableWinHost(std::string reason) : reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

    HResult co_initialize_ex(std::uint32_t coinit) override;
    void co_uninitialize() override {}
    HResult co_initialize_security(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t) override;
    HResult co_create_instance(ComClass, std::uint32_t, ComInterface, ComObject*) override;
    HResult co_set_proxy_blanket(ComObject, std::uint32_t, std::uint32_t, std::optional<std::u16string_view>,
                                 std::uint32_t, std::uint32_t, std::uint32_t) override;
    void com_release(ComObject) override {}
    HResult wbem_connect_server(ComObject, std::u16string_view, std::int32_t, ComObject*) override;
    HResult wbem_exec_query(ComObject, std::u16string_view, std::u16string_view, std::int32_t, ComObject*) override;
    HResult wbem_enum_next(ComObject, std::int32_t, std::span<ComObject>, std::uint32_t*) override;
    HResult wbem_get(ComObject, std::u16string_view, Variant*) override;
    Win32Error setup_di_get_class_devs(DeviceInterfaceClass, std::uint32_t, DevInfoSet*) override;
    Win32Error setup_di_enum_device_interfaces(DevInfoSet, DeviceInterfaceClass, std::uint32_t,
                                               DeviceInterfaceData*) override;
    Win32Error setup_di_get_device_interface_detail(DevInfoSet, const DeviceInterfaceData&, std::span<std::uint8_t>,
                                                    std::uint32_t*, DevInst*) override;
    Win32Error setup_di_destroy_device_info_list(DevInfoSet) override;
    ConfigRet cm_get_parent(DevInst*, DevInst, std::uint32_t) override;
    ConfigRet cm_get_device_id(DevInst, std::span<char16_t>, std::uint32_t) override;
    ConfigRet cm_get_devnode_registry_property(DevInst, std::uint32_t, std::uint32_t*, std::span<std::uint8_t>,
                                               std::uint32_t*, std::uint32_t) override;
    Win32Error create_file(std::u16string_view, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                           Handle*) override;
    Win32Error close_handle(Handle) override;
    Win32Error device_io_control(Handle, std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t>,
                                 std::uint32_t*) override;
    Win32Error set_file_pointer_ex(Handle, std::int64_t, std::uint32_t, std::int64_t*) override;
    Win32Error read_file(Handle, std::span<std::uint8_t>, std::uint32_t*) override;
    Win32Error write_file(Handle, std::span<const std::uint8_t>, std::uint32_t*) override;
    Win32Error flush_file_buffers(Handle) override;
    Win32Error get_final_path_name_by_handle(Handle, std::uint32_t, std::u16string*) override;
    Win32Error find_first_volume(std::span<char16_t>, FindVolume*) override;
    Win32Error find_next_volume(FindVolume, std::span<char16_t>) override;
    Win32Error find_volume_close(FindVolume) override;
    Handle create_event(std::optional<std::u16string_view>, bool, bool) override;
    void set_last_error(Win32Error code) override;
    Win32Error get_last_error() override;
    Win32Error get_module_file_name(std::u16string*) override;
    Win32Error open_process_token(std::uint32_t, Handle*) override;
    Win32Error get_token_information(Handle, std::uint32_t, std::span<std::uint8_t>, std::uint32_t*) override;
    std::uint32_t set_thread_execution_state(std::uint32_t) override { return 0; }
    std::u16string format_message(std::uint32_t code) override;
    const Clock& clock() override { return system_clock(); }

private:
    // The text every failure of this host carries.
    std::string reason_ = "no Windows host is available; set KORVU_SIMULATED_HOST to a simulated host description";
};

// Kind of a failed Win32 call by its code.
ErrorKind win32_error_kind(Win32Error code);
// The system's message for a code, trimmed of the trailing line break and full stop; empty when it has none.
std::string system_message_text(WinHost& host, std::uint32_t code);
// The operating-system error of a failed Win32 call: the system's message and the code, kind by the code.
Error win32_error(WinHost& host, Win32Error code);
Unexpected fail_win32(WinHost& host, Win32Error code);

// Texts between UTF-8 (the program's) and UTF-16 (Windows').
std::u16string to_wide(std::string_view text);
std::string from_wide(std::u16string_view text);
// A buffer's text up to its first NUL.
std::u16string_view wide_until_nul(std::span<const char16_t> buffer);

}  // namespace korvu::platform
