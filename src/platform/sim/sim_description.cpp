/*
 * Turns a JSON text into the description of a simulated Windows host. Loading reads the file,
 * parsing walks its objects into plain structs, and a final pass checks that disk ids are unique
 * and that volume extents name known disks. Objects with a fixed set of members are read through a
 * reader that remembers the names asked for, so that a misspelt one is reported instead of passing
 * unnoticed. Optional members that are left out keep the defaults of the struct they would fill.
 * The first error found ends the work.
 */
#include "platform/sim/sim_description.hpp"

#include <set>

#include "core/json.hpp"
#include "platform/file.hpp"

namespace korvu::sim {

using platform::Variant;

namespace {

// 64 MiB, checked against the file size before the text is allocated and handed to the parser as
// its limit.
constexpr std::size_t max_description_bytes = 64 << 20;

Unexpected bad(std::string_view where, std::string_view what) {
    return failf(ErrorKind::invalid_data, "simulated host description: {}: {}", where, what);
}

// Members of one object, read once each; what is left over is a typing error in the description.
class Members {
public:
    // Keeps a reference to the value, so the parsed document must outlive the reader and stay
    // unchanged meanwhile.
    Members(const json::Value& v, std::string where) : v_(v), where_(std::move(where)) {}
    bool is_object() const { return v_.is_object(); }
    const std::string& where() const { return where_; }
    const json::Value* get(std::string_view key) {
        // Marked even when the member is absent, which does no harm: finish only looks at members
        // that exist.
        seen_.insert(std::string(key));
        return v_.find(key);
    }
    // Must come after the last read of the object; a member read later would be reported as
    // unknown.
    Result<void> finish() const {
        for (const auto& m : v_.as_object()) {
            if (!seen_.count(m.key)) return bad(where_, fmt::format("unknown member \"{}\"", m.key));
        }
        return {};
    }
    template <typename T>
    Result<void> number(std::string_view key, T& out) {
        const json::Value* x = get(key);
        if (!x) return {};
        auto n = x->get_u64();
        // A value too large for T is refused rather than cut: 70000 for a 16-bit member is an
        // error, not 4464.
        if (!n || *n > std::numeric_limits<T>::max()) return bad(where_, fmt::format("\"{}\" must be a number", key));
        out = static_cast<T>(*n);
        return {};
    }
    template <typename T>
    Result<void> number(std::string_view key, std::optional<T>& out) {
        const json::Value* x = get(key);
        // Null is taken like a missing member, so out keeps what it held.
        if (!x || x->is_null()) return {};
        T v{};
        seen_.erase(std::string(key));
        TRY_V(number(key, v));
        out = v;
        return {};
    }
    Result<void> text(std::string_view key, std::string& out) {
        const json::Value* x = get(key);
        if (!x) return {};
        if (!x->is_string()) return bad(where_, fmt::format("\"{}\" must be a text", key));
        out = x->as_string();
        return {};
    }
    Result<void> text(std::string_view key, std::optional<std::string>& out) {
        const json::Value* x = get(key);
        // Null leaves out untouched, as if the member were missing; the overload for a plain
        // string refuses null.
        if (!x || x->is_null()) return {};
        if (!x->is_string()) return bad(where_, fmt::format("\"{}\" must be a text", key));
        out = x->as_string();
        return {};
    }
    Result<void> flag(std::string_view key, bool& out) {
        const json::Value* x = get(key);
        if (!x) return {};
        if (!x->is_bool()) return bad(where_, fmt::format("\"{}\" must be true or false", key));
        out = x->as_bool();
        return {};
    }
    Result<const json::Array*> list(std::string_view key) {
        const json::Value* x = get(key);
        // A missing member gives a null pointer, not an error, so callers test it before looping.
        // Otherwise the pointer leads into the document and lasts only as long as that does.
        if (!x) return static_cast<const json::Array*>(nullptr);
        if (!x->is_array()) return bad(where_, fmt::format("\"{}\" must be a list", key));
        return &x->as_array();
    }
    // A missing member and an empty list both give an empty vector.
    Result<std::vector<std::string>> texts(std::string_view key) {
        std::vector<std::string> out;
        const json::Array* items = TRY(list(key));
        if (!items) return out;
        for (const auto& i : *items) {
            if (!i.is_string()) return bad(where_, fmt::format("\"{}\" must be a list of texts", key));
            out.push_back(i.as_string());
        }
        return out;
    }

private:
    const json::Value& v_;
    std::string where_;
    std::set<std::string> seen_;
};

// The type is checked before a reader is made, because finish walks the value as an object.
Result<Members> object(const json::Value& v, std::string where) {
    if (!v.is_object()) return bad(where, "must be an object");
    return Members(v, std::move(where));
}

// WMI values as WMI hands them over; "Size" (a uint64 property) as decimal text.
Result<Variant> wmi_value(const std::string& name, const json::Value& v, const std::string& where) {
    if (v.is_null()) return Variant::null();
    if (v.is_bool()) return Variant::boolean_value(v.as_bool());
    if (v.is_string()) return Variant::bstr(platform::to_wide(v.as_string()));
    if (v.is_integer()) {
        if (name == "Size") {
            // Disk sizes soon pass 32 bits: 500107862016 goes out as the text "500107862016",
            // where the checks below would refuse it.
            if (auto u = v.get_u64()) return Variant::bstr(platform::to_wide(std::to_string(*u)));
        }
        // Values above 2147483647 keep their bits and turn negative: 4294967295 is stored as -1,
        // the way an unsigned number looks in a signed 32-bit variant.
        if (auto u = v.get_u64(); u && *u <= 0xFFFFFFFFu) return Variant::i4(static_cast<std::int32_t>(*u));
        // Negative numbers are taken down to -2147483648; anything beyond that is refused below.
        if (auto i = v.get_i64(); i && *i < 0 && *i >= INT32_MIN) return Variant::i4(static_cast<std::int32_t>(*i));
        return bad(where, fmt::format("\"{}\" does not fit a 32-bit WMI integer; give it as text", name));
    }
    if (v.is_array()) {
        std::vector<std::u16string> items;
        for (const auto& i : v.as_array()) {
            if (!i.is_string()) return bad(where, fmt::format("\"{}\" must be a list of texts", name));
            items.push_back(platform::to_wide(i.as_string()));
        }
        return Variant::bstr_array(std::move(items));
    }
    // {"vt": <VARTYPE>, "value": ...}: any variant, for values WMI should not send.
    Members m = TRY(object(v, where + "." + name));
    Variant out;
    std::uint16_t vt = 0;
    TRY_V(m.number("vt", vt));
    // The type is stored as given and not compared with the kind of value that follows, so a
    // description can build a mismatched variant.
    out.vt = vt;
    if (const json::Value* x = m.get("value")) {
        // The JSON type alone picks the field to fill: true goes to boolean, "x" to text, 5 to
        // integer.
        if (x->is_bool()) {
            out.boolean = x->as_bool();
        } else if (x->is_string()) {
            out.text = platform::to_wide(x->as_string());
        } else if (auto i = x->get_i64()) {
            out.integer = *i;
        } else if (x->is_array()) {
            for (const auto& i : x->as_array()) {
                if (i.is_string()) out.texts.push_back(platform::to_wide(i.as_string()));
            }
        } else if (x->is_floating()) {
            out.real = x->as_floating();
        }
    }
    TRY_V(m.finish());
    return out;
}

// Takes the parent's reader so that "wmi" counts as read there. The names inside are free, so none
// is refused as unknown.
Result<WmiOverrides> wmi_overrides(Members& parent) {
    WmiOverrides out;
    const json::Value* w = parent.get("wmi");
    if (!w) return out;
    if (!w->is_object()) return bad(parent.where(), "\"wmi\" must be an object");
    // A null member is stored as a null variant, which differs from leaving the name out of the
    // map.
    for (const auto& m : w->as_object()) out[m.key] = TRY(wmi_value(m.key, m.value, parent.where() + ".wmi"));
    return out;
}

std::string resolve_path(const std::string& path, const std::filesystem::path& base) {
    // An empty path stays empty instead of turning into the base directory; "d.img" with the base
    // /srv/sim gives /srv/sim/d.img.
    if (path.empty() || path.front() == '/') return path;
    return (base / path).string();
}

Result<SimDisk> disk_from(const json::Value& v, std::size_t index, const std::filesystem::path& base) {
    Members m = TRY(object(v, fmt::format("disks[{}]", index)));
    SimDisk d;
    TRY_V(m.text("id", d.id));
    // Volume extents refer to disks by this id.
    if (d.id.empty()) return bad(m.where(), "\"id\" is required");
    TRY_V(m.number("number", d.number));
    TRY_V(m.text("backing", d.backing));
    d.backing = resolve_path(d.backing, base);
    TRY_V(m.number("size", d.size));
    TRY_V(m.number("sector_size", d.sector_size));
    TRY_V(m.number("physical_sector_size", d.physical_sector_size));
    TRY_V(m.text("model", d.model));
    TRY_V(m.text("serial", d.serial));
    TRY_V(m.number("bus_type", d.bus_type));
    TRY_V(m.flag("boot", d.is_boot));
    TRY_V(m.flag("system", d.is_system));
    TRY_V(m.flag("offline", d.offline));
    TRY_V(m.flag("alignment_query", d.alignment_query));
    TRY_V(m.text("descriptor_serial", d.descriptor_serial));
    TRY_V(m.number("descriptor_bus_type", d.descriptor_bus_type));
    TRY_V(m.text("device", d.device));
    TRY_V(m.text("interface_path", d.interface_path));
    TRY_V(m.flag("has_interface", d.has_interface));
    d.wmi = TRY(wmi_overrides(m));
    const json::Array* parts = TRY(m.list("partitions"));
    if (parts) {
        for (std::size_t i = 0; i < parts->size(); ++i) {
            Members p = TRY(object((*parts)[i], fmt::format("{}.partitions[{}]", m.where(), i)));
            SimPartition part;
            part.access_paths = TRY(p.texts("access_paths"));
            part.wmi = TRY(wmi_overrides(p));
            TRY_V(p.finish());
            d.partitions.push_back(std::move(part));
        }
    }
    TRY_V(m.finish());
    return d;
}

}  // namespace

Result<HostDescription> parse_host_description(std::string_view json_text, const std::filesystem::path& base_dir) {
    json::ParseOptions options;
    options.max_bytes = max_description_bytes;
    auto doc = json::parse(json_text, options);
    if (!doc) return failf(ErrorKind::invalid_data, "simulated host description: {}", doc.error().message());
    // top and the readers made from it refer into doc, which therefore has to stay alive until
    // parsing ends.
    Members top = TRY(object(*doc, "host"));
    HostDescription h;
    TRY_V(top.flag("elevated", h.elevated));
    TRY_V(top.flag("keep_awake_refused", h.keep_awake_refused));
    std::string state;
    TRY_V(top.text("state_file", state));
    if (!state.empty()) h.state_file = resolve_path(state, base_dir);
    TRY_V(top.text("event_scope", h.event_scope));

    // Three cases: a missing member keeps the default, null clears the value, and a list replaces
    // it, even an empty one.
    if (const json::Value* pf = top.get("page_files")) {
        if (pf->is_null()) {
            h.page_files.reset();  // the page-file query fails
        } else {
            h.page_files = TRY(top.texts("page_files"));
        }
    }
    if (const json::Value* e = top.get("executable")) {
        Members m = TRY(object(*e, "executable"));
        TRY_V(m.text("path", h.executable.path));
        TRY_V(m.text("final_path", h.executable.final_path));
        TRY_V(m.text("volume", h.executable.volume));
        TRY_V(m.finish());
    }
    if (const json::Array* disks = TRY(top.list("disks"))) {
        for (std::size_t i = 0; i < disks->size(); ++i) h.disks.push_back(TRY(disk_from((*disks)[i], i, base_dir)));
    }
    if (const json::Array* devices = TRY(top.list("devices"))) {
        for (std::size_t i = 0; i < devices->size(); ++i) {
            // The index goes into the place name, so an error in the third device is reported at
            // devices[2].
            Members m = TRY(object((*devices)[i], fmt::format("devices[{}]", i)));
            SimDevice d;
            TRY_V(m.text("instance_id", d.instance_id));
            TRY_V(m.text("parent", d.parent));
            TRY_V(m.text("service", d.service));
            TRY_V(m.text("driver", d.driver));
            TRY_V(m.finish());
            h.devices.push_back(std::move(d));
        }
    }
    if (const json::Array* hubs = TRY(top.list("hubs"))) {
        for (std::size_t i = 0; i < hubs->size(); ++i) {
            Members m = TRY(object((*hubs)[i], fmt::format("hubs[{}]", i)));
            SimHub hub;
            TRY_V(m.text("device", hub.device));
            TRY_V(m.text("interface_path", hub.interface_path));
            TRY_V(m.number("highest_port", hub.highest_port));
            if (const json::Array* ports = TRY(m.list("ports"))) {
                for (std::size_t j = 0; j < ports->size(); ++j) {
                    // Nested readers extend the parent's place: the second port of the first hub
                    // is hubs[0].ports[1].
                    Members p = TRY(object((*ports)[j], fmt::format("{}.ports[{}]", m.where(), j)));
                    SimPort port;
                    TRY_V(p.number("port", port.port));
                    TRY_V(p.text("device", port.device));
                    TRY_V(p.number("speed", port.speed));
                    TRY_V(p.flag("v2", port.v2_supported));
                    TRY_V(p.number("v2_flags", port.v2_flags));
                    TRY_V(p.number("connection_status", port.connection_status));
                    TRY_V(p.finish());
                    hub.ports.push_back(std::move(port));
                }
            }
            TRY_V(m.finish());
            h.hubs.push_back(std::move(hub));
        }
    }
    if (const json::Array* volumes = TRY(top.list("volumes"))) {
        for (std::size_t i = 0; i < volumes->size(); ++i) {
            Members m = TRY(object((*volumes)[i], fmt::format("volumes[{}]", i)));
            SimVolume vol;
            TRY_V(m.text("name", vol.name));
            TRY_V(m.flag("busy", vol.busy));
            if (const json::Array* extents = TRY(m.list("extents"))) {
                for (std::size_t j = 0; j < extents->size(); ++j) {
                    Members x = TRY(object((*extents)[j], fmt::format("{}.extents[{}]", m.where(), j)));
                    SimExtent e;
                    TRY_V(x.text("disk", e.disk));
                    TRY_V(x.number("offset", e.offset));
                    TRY_V(x.number("length", e.length));
                    TRY_V(x.finish());
                    vol.extents.push_back(std::move(e));
                }
            }
            TRY_V(m.finish());
            h.volumes.push_back(std::move(vol));
        }
    }
    // Comes after the last section; a new top-level member has to be read above this line, or
    // descriptions that use it are refused.
    TRY_V(top.finish());

    // Needs the complete disk list, so it runs last; disks and volumes may stand in either order
    // in the text.
    std::set<std::string> ids;
    for (const auto& d : h.disks) {
        if (!ids.insert(d.id).second) return bad("disks", fmt::format("disk id \"{}\" is used twice", d.id));
    }
    for (const auto& v : h.volumes) {
        for (const auto& e : v.extents) {
            if (!ids.count(e.disk)) return bad("volumes", fmt::format("extent names unknown disk \"{}\"", e.disk));
        }
    }
    return h;
}

Result<HostDescription> load_host_description(const std::filesystem::path& file) {
    auto f = platform::File::open_existing_regular(file);
    if (!f) return fail(f.error().wrap(fmt::format("simulated host description {}: ", file.string())));
    std::uint64_t size = TRY(f->size());
    // Checked before the allocation, so an oversized file is turned away without setting memory
    // aside for it.
    if (size > max_description_bytes) {
        return failf(ErrorKind::invalid_data, "simulated host description {} is too large", file.string());
    }
    std::string text(size, '\0');
    TRY_V(f->read_exact_at(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size())));
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    // Without an absolute form the given path is used, and relative entries then resolve against
    // that path's parent.
    if (ec) absolute = file;
    HostDescription h = TRY(parse_host_description(text, absolute.parent_path()));
    // An unnamed state file sits beside the description: /srv/host.json gets /srv/host.json.state.
    if (h.state_file.empty()) h.state_file = absolute.string() + ".state";
    // The word "default" becomes the description's path, so runs that load the same absolute path
    // get the same scope. Direct callers of parse_host_description see the word itself.
    if (h.event_scope == "default") h.event_scope = absolute.string();
    return h;
}

}  // namespace korvu::sim
