#pragma once

// Where a remote transfer job writes: a local disk named by a saved selection, or a local image set named
// by its output path and encoding, with the replacement plan when it overwrites an existing set. Stored as
// the "destination" member of job.json, one object whose "kind" member names the kind.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_record.hpp"
#include "image/replacement.hpp"
#include "storage/local_disk_selection.hpp"

namespace korvu::image {

// The stored form of a replacement plan inside a saved job; unknown members are skipped.
inline auto json_record(json::Tag<ReplacementConsent::Entry>) {
    using namespace json;
    using E = ReplacementConsent::Entry;
    return record<E>("Entry", Unknown::skip, field("suffix", &E::suffix), field("identity", &E::identity));
}
inline auto json_record(json::Tag<ReplacementConsent>) {
    using namespace json;
    using C = ReplacementConsent;
    return record<C>("ReplacementConsent", Unknown::skip, field("parent", &C::parent), field("image", &C::image),
                     field("entries", &C::entries));
}
inline auto json_record(json::Tag<ReplacementPlan>) {
    using namespace json;
    using P = ReplacementPlan;
    return record<P>("ReplacementPlan", Unknown::skip, field("consent", &P::consent),
                     field("stage_dir", &P::stage_dir), field("stage_image", &P::stage_image),
                     field("stage_identity", &P::stage_identity), field("backup_dir", &P::backup_dir),
                     field("backup_identity", &P::backup_identity));
}

}  // namespace korvu::image

namespace korvu::transfer {

enum class SshImageFormat { raw, gzip, zstandard, lz4 };

inline std::span<const std::string_view> json_enum_names(SshImageFormat) {
    static constexpr std::string_view names[] = {"raw", "gzip", "zstandard", "lz4"};
    return names;
}

// Paths equal component by component: "\" and "/" both separate, repeated separators, a trailing
// separator and "." components after the first do not count; the prefix and every component compare
// exactly (letter case counts).
bool plan_paths_equal(std::string_view a, std::string_view b);
bool replacement_plans_equal(const image::ReplacementPlan& a, const image::ReplacementPlan& b);

struct DiskDestination {
    storage::LocalDiskSelection selection;

    friend bool operator==(const DiskDestination&, const DiskDestination&) = default;
    static auto json_record() {
        using namespace json;
        return variant_record<DiskDestination>("disk", "Destination::Disk", Unknown::refuse,
                                               field("selection", &DiskDestination::selection));
    }
};

struct ImageDestination {
    std::string output_path;
    SshImageFormat format = SshImageFormat::raw;
    std::optional<image::ReplacementPlan> replacement_plan;

    // The output path byte for byte; the plans by replacement_plans_equal.
    friend bool operator==(const ImageDestination& a, const ImageDestination& b) {
        if (a.output_path != b.output_path || a.format != b.format) return false;
        if (a.replacement_plan.has_value() != b.replacement_plan.has_value()) return false;
        return !a.replacement_plan || replacement_plans_equal(*a.replacement_plan, *b.replacement_plan);
    }
    static auto json_record() {
        using namespace json;
        return variant_record<ImageDestination>(
            "image", "Destination::Image", Unknown::refuse, field("output_path", &ImageDestination::output_path),
            field("format", &ImageDestination::format),
            field("replacement_plan", &ImageDestination::replacement_plan, omit_when_absent));
    }
};

using Destination = std::variant<DiskDestination, ImageDestination>;

inline json::TaggedDecl json_tagged(json::Tag<Destination>) { return {"kind", "internally tagged enum Destination"}; }

inline const ImageDestination* image_destination(const Destination& d) { return std::get_if<ImageDestination>(&d); }
inline const DiskDestination* disk_destination(const Destination& d) { return std::get_if<DiskDestination>(&d); }

// The compact object, and its reading on its own (errors are invalid input).
Result<std::string> destination_json_text(const Destination& destination);
Result<Destination> parse_destination(std::string_view text);

}  // namespace korvu::transfer
