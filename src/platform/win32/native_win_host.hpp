#pragma once

#include "platform/win_host.hpp"

namespace korvu::platform::win32 {

// The real Windows: every call is the Win32, COM or configuration-manager call of the same name. Ids are the
// native handles and interface pointers themselves; VARIANTs and GUIDs are converted here, at the edge.
class NativeWinHost final : public WinHost {
public:
    HResult co_initialize_ex(std::uint32_t coinit) override;
    void co_uninitialize() override;
    HResult co_initialize_security(std::int32_t authn_services, std::uint32_t authn_level, std::uint32_t imp_level,
                                   std::uint32_t capabilities) override;
    HResult co_create_instance(ComClass clsid, std::uint32_t clsctx, ComInterface iid, ComObject* out) override;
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

    Win32Error setup_di_get_class_devs(DeviceInterfaceClass cls, std::uint32_t flags, DevInfoSet* out) override;
    Win32Error setup_di_enum_device_interfaces(DevInfoSet set, DeviceInterfaceClass cls, std::uint32_t index,
                                               DeviceInterfaceData* out) override;
    Win32Error setup_di_get_device_interface_detail(DevInfoSet set, const DeviceInterfaceData& iface,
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
    const Clock& clock() override;
};

// Converts a VARIANT as IWbemClassObject::Get fills it (exposed for tests of the conversion).
Variant variant_from_native(const void* native_variant);

}  // namespace korvu::platform::win32
