#include "platform/win_host.hpp"

#include "core/utf.hpp"

namespace korvu::platform {

HResult UnavailableWinHost::co_initialize_ex(std::uint32_t) { return e_notimpl; }
HResult UnavailableWinHost::co_initialize_security(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
    return e_notimpl;
}
HResult UnavailableWinHost::co_create_instance(ComClass, std::uint32_t, ComInterface, ComObject* out) {
    *out = 0;
    return e_notimpl;
}
HResult UnavailableWinHost::co_set_proxy_blanket(ComObject, std::uint32_t, std::uint32_t,
                                                 std::optional<std::u16string_view>, std::uint32_t, std::uint32_t,
                                                 std::uint32_t) {
    return e_notimpl;
}
HResult UnavailableWinHost::wbem_connect_server(ComObject, std::u16string_view, std::int32_t, ComObject* out) {
    *out = 0;
    return e_notimpl;
}
HResult UnavailableWinHost::wbem_exec_query(ComObject, std::u16string_view, std::u16string_view, std::int32_t,
                                            ComObject* out) {
    *out = 0;
    return e_notimpl;
}
HResult UnavailableWinHost::wbem_enum_next(ComObject, std::int32_t, std::span<ComObject>, std::uint32_t* returned) {
    *returned = 0;
    return e_notimpl;
}
HResult UnavailableWinHost::wbem_get(ComObject, std::u16string_view, Variant*) { return e_notimpl; }
Win32Error UnavailableWinHost::setup_di_get_class_devs(DeviceInterfaceClass, std::uint32_t, DevInfoSet* out) {
    *out = 0;
    return error_not_supported;
}
Win32Error UnavailableWinHost::setup_di_enum_device_interfaces(DevInfoSet, DeviceInterfaceClass, std::uint32_t,
                                                               DeviceInterfaceData*) {
    return error_not_supported;
}
Win32Error UnavailableWinHost::setup_di_get_device_interface_detail(DevInfoSet, const DeviceInterfaceData&,
                                                                    std::span<std::uint8_t>, std::uint32_t*,
                                                                    DevInst*) {
    return error_not_supported;
}
Win32Error UnavailableWinHost::setup_di_destroy_device_info_list(DevInfoSet) { return error_invalid_handle; }
ConfigRet UnavailableWinHost::cm_get_parent(DevInst*, DevInst, std::uint32_t) { return cr_failure; }
ConfigRet UnavailableWinHost::cm_get_device_id(DevInst, std::span<char16_t>, std::uint32_t) { return cr_failure; }
ConfigRet UnavailableWinHost::cm_get_devnode_registry_property(DevInst, std::uint32_t, std::uint32_t*,
                                                               std::span<std::uint8_t>, std::uint32_t*,
                                                               std::uint32_t) {
    return cr_failure;
}
Win32Error UnavailableWinHost::create_file(std::u16string_view, std::uint32_t, std::uint32_t, std::uint32_t,
                                           std::uint32_t, Handle* out) {
    *out = invalid_handle;
    return error_not_supported;
}
Win32Error UnavailableWinHost::close_handle(Handle) { return error_invalid_handle; }
Win32Error UnavailableWinHost::device_io_control(Handle, std::uint32_t, std::span<const std::uint8_t>,
                                                 std::span<std::uint8_t>, std::uint32_t* returned) {
    *returned = 0;
    return error_invalid_handle;
}
Win32Error UnavailableWinHost::set_file_pointer_ex(Handle, std::int64_t, std::uint32_t, std::int64_t*) {
    return error_invalid_handle;
}
Win32Error UnavailableWinHost::read_file(Handle, std::span<std::uint8_t>, std::uint32_t* read) {
    *read = 0;
    return error_invalid_handle;
}
Win32Error UnavailableWinHost::write_file(Handle, std::span<const std::uint8_t>, std::uint32_t* written) {
    *written = 0;
    return error_invalid_handle;
}
Win32Error UnavailableWinHost::flush_file_buffers(Handle) { return error_invalid_handle; }
Win32Error UnavailableWinHost::get_final_path_name_by_handle(Handle, std::uint32_t, std::u16string*) {
    return error_invalid_handle;
}
Win32Error UnavailableWinHost::find_first_volume(std::span<char16_t>, FindVolume* out) {
    *out = 0;
    return error_not_supported;
}
Win32Error UnavailableWinHost::find_next_volume(FindVolume, std::span<char16_t>) { return error_invalid_handle; }
Win32Error UnavailableWinHost::find_volume_close(FindVolume) { return error_invalid_handle; }

namespace {
thread_local Win32Error unavailable_last_error = 0;
}

Handle UnavailableWinHost::create_event(std::optional<std::u16string_view>, bool, bool) {
    unavailable_last_error = error_not_supported;
    return invalid_handle;
}
void UnavailableWinHost::set_last_error(Win32Error code) { unavailable_last_error = code; }
Win32Error UnavailableWinHost::get_last_error() { return unavailable_last_error; }
Win32Error UnavailableWinHost::get_module_file_name(std::u16string*) { return error_not_supported; }
Win32Error UnavailableWinHost::open_process_token(std::uint32_t, Handle* out) {
    *out = invalid_handle;
    return error_not_supported;
}
Win32Error UnavailableWinHost::get_token_information(Handle, std::uint32_t, std::span<std::uint8_t>,
                                                     std::uint32_t* returned) {
    *returned = 0;
    return error_invalid_handle;
}
std::u16string UnavailableWinHost::format_message(std::uint32_t) { return to_wide(reason_); }

ErrorKind win32_error_kind(Win32Error code) {
    switch (code) {
        case error_file_not_found:
        case error_path_not_found:
        case error_not_found:
            return ErrorKind::not_found;
        case error_access_denied:
            return ErrorKind::permission_denied;
        case error_invalid_parameter:
        case error_invalid_handle:
            return ErrorKind::invalid_input;
        case error_sharing_violation:
        case error_lock_violation:
            return ErrorKind::resource_busy;
        case error_file_exists:
        case error_already_exists:
            return ErrorKind::already_exists;
        case error_not_supported:
        case error_invalid_function:
            return ErrorKind::unsupported;
        case error_timeout:
            return ErrorKind::timed_out;
        case error_operation_aborted:
            return ErrorKind::interrupted;
        case error_handle_eof:
            return ErrorKind::unexpected_eof;
        case error_device_not_connected:
            return ErrorKind::not_connected;
        case error_broken_pipe:
        case error_no_data:
            return ErrorKind::pipe_broken;
        default:
            return ErrorKind::other;
    }
}

std::string system_message_text(WinHost& host, std::uint32_t code) {
    std::string text = from_wide(host.format_message(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

Error win32_error(WinHost& host, Win32Error code) {
    std::string text = system_message_text(host, code);
    if (text.empty()) text = "unknown Windows error";
    return Error(win32_error_kind(code), fmt::format("{} (os error {})", text, code))
        .with_os_code(static_cast<int>(code));
}

Unexpected fail_win32(WinHost& host, Win32Error code) { return Unexpected(win32_error(host, code)); }

std::u16string to_wide(std::string_view text) { return utf8_to_utf16(text); }
std::string from_wide(std::u16string_view text) { return utf16_to_utf8(text); }

std::u16string_view wide_until_nul(std::span<const char16_t> buffer) {
    std::size_t n = 0;
    while (n < buffer.size() && buffer[n] != 0) ++n;
    return std::u16string_view(buffer.data(), n);
}

}  // namespace korvu::platform
