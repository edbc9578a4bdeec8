/*
 * Splits paths into a capped count of leading separators and a list of components, then compares
 * those splits to tell whether two replacement plans name the same files. Consent entries and
 * identities compare by their own equality. The JSON functions convert a destination to text and
 * back through the record declarations in the header.
 */
#include "transfer/destination.hpp"

#include <vector>

namespace korvu::transfer {
namespace {

// The leading separators (the root or a share prefix) and the components that count.
struct PathParts {
    std::size_t leading = 0;
    std::vector<std::string_view> components;
    friend bool operator==(const PathParts&, const PathParts&) = default;
};

PathParts path_parts(std::string_view text) {
    PathParts parts;
    auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    std::size_t i = 0;
    while (i < text.size() && is_sep(text[i])) ++i;
    // One leading separator stays distinct from two, but more than two count as two: "///a" gives
    // 2 and "/a" gives 1.
    parts.leading = std::min<std::size_t>(i, 2);
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && !is_sep(text[end])) ++end;
        std::string_view c = text.substr(i, end - i);
        // "a/./b/" gives a and b, while "./a" keeps its first "." and so differs from "a".
        if (!c.empty() && (c != "." || parts.components.empty())) parts.components.push_back(c);
        i = end;
        while (i < text.size() && is_sep(text[i])) ++i;
    }
    return parts;
}

// The component views point into these temporary strings, which live until the comparison has
// returned.
bool fs_paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) { return plan_paths_equal(a.string(), b.string()); }

}  // namespace

bool plan_paths_equal(std::string_view a, std::string_view b) { return a == b || path_parts(a) == path_parts(b); }

bool replacement_plans_equal(const image::ReplacementPlan& a, const image::ReplacementPlan& b) {
    if (!fs_paths_equal(a.consent.parent, b.consent.parent) || !fs_paths_equal(a.consent.image, b.consent.image)) {
        return false;
    }
    if (a.consent.entries != b.consent.entries) return false;
    return fs_paths_equal(a.stage_dir, b.stage_dir) && fs_paths_equal(a.stage_image, b.stage_image) &&
           a.stage_identity == b.stage_identity && fs_paths_equal(a.backup_dir, b.backup_dir) &&
           a.backup_identity == b.backup_identity;
}

Result<std::string> destination_json_text(const Destination& destination) { return json::record_text(destination); }

Result<Destination> parse_destination(std::string_view text) {
    return json::read_record<Destination>(text, {.error_kind = ErrorKind::invalid_input});
}

}  // namespace korvu::transfer
