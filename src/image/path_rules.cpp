/*
 * Screens paths by Windows naming rules, opens image inputs and takes an output from a temporary
 * name to its final one. Opening an input and checking a new output both start with
 * validate_windows_path, so a refused path never reaches the file system lookup. An output is then
 * created under a unique name beside its target, flushed and closed with its digest, and renamed
 * last. The temporary names share one process-wide counter.
 */
#include "image/path_rules.hpp"


#include <array>
#include <atomic>
#include <string_view>

#include "core/utf.hpp"
#include "image/path_text.hpp"
#include "platform/process.hpp"

namespace korvu::image {

namespace {

// Entries are lower case with backslashes, so the text compared must be lowered and have its
// slashes turned first.
constexpr std::array<std::string_view, 4> device_prefixes = {"\\\\.\\", "\\\\?\\", "\\??\\", "\\device\\"};

// Expects the name without extension or trailing spaces. "COM1" splits into "com" and "1" and is
// reserved, while "com0" and "com10" are not.
bool is_reserved_stem(std::string_view stem) {
    std::string lower = ascii_lower(stem);
    static constexpr std::array<std::string_view, 6> plain = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (auto name : plain)
        if (lower == name) return true;
    if (lower.size() < 4) return false;
    std::string_view head = std::string_view(lower).substr(0, 3);
    if (head != "com" && head != "lpt") return false;
    std::string_view rest = std::string_view(lower).substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    // Superscript one, two and three in UTF-8.
    return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

// Atomic, so threads creating outputs at the same time draw different numbers; the process id in
// the name separates processes.
std::atomic<std::uint64_t> incomplete_counter{0};

}  // namespace

Result<void> validate_windows_path(const fs::path& path) {
    const std::string text = sanitize_utf8(path_to_utf8(path));
    std::string lower = ascii_lower(text);
    // Forward slashes reach the same device namespaces as backslashes.
    for (char& c : lower)
        if (c == '/') c = '\\';
    for (auto prefix : device_prefixes)
        if (lower.starts_with(prefix))
            return fail(ErrorKind::invalid_input, "device and NT namespace paths are not supported");

    // A colon here also refuses "C:" and "C:file.txt", because without a separator the drive stays
    // part of the last component.
    const std::string_view last = last_path_component(text);
    if (last.find(':') != std::string_view::npos)
        return fail(ErrorKind::invalid_input, "Windows alternate data stream paths are not supported");

    // The stem ends at the first dot, so "nul.tar.gz" gives "nul"; the trimming below turns "NUL
    // .txt" into "NUL". A name such as ".profile" has an empty stem and skips the test.
    std::string_view stem = last.substr(0, std::min(last.find('.'), last.size()));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
    if (!stem.empty() && is_reserved_stem(stem))
        return fail(ErrorKind::invalid_input, "Windows reserved device names are not supported");

    if (!text.empty() && (text.back() == ' ' || text.back() == '.'))
        return fail(ErrorKind::invalid_input, "Windows paths ending in spaces or dots are not supported");

    // Looks for colons in the earlier components: "C:\a\b" passes with its colon at index 1,
    // "C:\a:b\c" fails at the second one.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ':') continue;
        const bool drive_colon = i == 1 && static_cast<unsigned char>(text[0]) < 0x80;
        if (!drive_colon)
            return fail(ErrorKind::invalid_input, "Windows alternate data stream paths are not supported");
    }
    return {};
}

Result<platform::File> open_regular_input(const fs::path& path) {
    TRY_V(validate_windows_path(path));
    const auto kind = TRY(platform::lookup_no_follow(path));
    // Devices and pipes are refused here as well as links: a device opened as a plain input would bypass
    // the disk protection policy.
    if (kind != platform::FileKind::regular)
        return fail(ErrorKind::invalid_input, "input must be an existing regular file, not a link or device");
    auto file = TRY(platform::File::open_existing_regular(path));
    // The name may lead elsewhere by the time it is opened, so the opened handle is asked for its
    // kind as well.
    const auto opened = TRY(file.kind());
    if (opened == platform::FileKind::link)
        return fail(ErrorKind::invalid_input, "input must not be a Windows reparse point");
    if (opened != platform::FileKind::regular) return fail(ErrorKind::invalid_input, "input must be a regular file");
    return file;
}

Result<void> validate_new_output_path(const fs::path& path) {
    TRY_V(validate_windows_path(path));
    if (!names_a_file(path_to_utf8(path))) return fail(ErrorKind::invalid_input, "output must name a file");
    auto kind = platform::lookup_no_follow(path);
    // Named, because a run stopped between publication renames leaves sidecars that are easy to overlook.
    if (kind)
        return failf(ErrorKind::already_exists, "output already exists; refusing to overwrite: {}", path_to_utf8(path));
    // Not found is the one lookup error that means the name is free. Others, such as denied
    // access, leave that unknown and are passed on.
    if (kind.error().kind() == ErrorKind::not_found) return {};
    return Unexpected(std::move(kind).error());
}

Result<fs::path> incomplete_output_name(const fs::path& final_path, unsigned long pid, std::uint64_t counter) {
    const std::string text = path_to_utf8(final_path);
    if (!names_a_file(text) || !final_path.has_filename())
        return fail(ErrorKind::invalid_input, "output must name a file");
    // For "disk.img", process 42 and counter 7 this gives ".disk.img.42.7.incomplete".
    const fs::path name =
        path_from_utf8(fmt::format(".{}.{}.{}.incomplete", path_to_utf8(final_path.filename()), pid, counter));
    return final_path.has_parent_path() ? final_path.parent_path() / name : name;
}

Result<IncompleteOutput> create_unique_incomplete_output(const fs::path& final_path) {
    const unsigned long pid = platform::process_id();
    // A trial call whose name is dropped: an unusable target fails here before a counter value is
    // spent.
    TRY_V(incomplete_output_name(final_path, pid, 0));
    for (int attempt = 0; attempt < 32; ++attempt) {
        const std::uint64_t counter = incomplete_counter.fetch_add(1);
        auto temporary = TRY(incomplete_output_name(final_path, pid, counter));
        auto file = platform::File::create_new(temporary);
        if (file) return IncompleteOutput{std::move(temporary), std::move(*file)};
        // A taken name moves on to the next counter value; another error would probably repeat, so
        // it ends the loop at once.
        if (file.error().kind() != ErrorKind::already_exists) return Unexpected(std::move(file).error());
    }
    return fail(ErrorKind::already_exists, "could not allocate a unique incomplete output");
}

Result<std::string> finish_hashed_output(platform::File& file, Sha256& digest) {
    // The flush result is held across the close, and the digest is finished only if the flush
    // succeeded.
    auto flushed = file.flush();
    file.close();
    if (!flushed) return Unexpected(std::move(flushed).error());
    return digest_hex(digest.finish());
}

Result<void> publish_by_rename(const fs::path& temporary, const fs::path& final_path) {
    return platform::rename_no_replace(temporary, final_path);
}

}  // namespace korvu::image
