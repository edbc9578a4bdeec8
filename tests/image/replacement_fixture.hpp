#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf.hpp"
#include "image/replacement.hpp"
#include "platform/file_status.hpp"
#include "support/image_fixtures.hpp"

namespace korvu::image::test {

using korvu::test_support::Bytes;
using korvu::test_support::ImageTempDir;
using korvu::test_support::image_bytes;
using korvu::test_support::image_read_file;
using korvu::test_support::image_write_file;

inline fs::path plus(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

// Member suffix -> bytes.
using SetFiles = std::map<std::string, Bytes>;

// A directory with an old image set, a staging directory holding a new one and a backup directory, and
// the plan that ties them together. The consented parent is the directory as the file system reports it,
// in its ordinary form (no verbatim prefix), as the program records it; the directory and image names are
// UTF-8 text.
struct Scene {
    ImageTempDir tmp;
    fs::path dir, image, stage, backup, staged_image;
    SetFiles old_set, new_set;
    ReplacementPlan plan;

    Scene(SetFiles old_files, SetFiles new_files, std::string_view dir_name = "",
          std::string_view image_name = "disk.img.zst")
        : old_set(std::move(old_files)), new_set(std::move(new_files)) {
        fs::path base = tmp.path();
        if (!dir_name.empty()) {
            base /= path_from_utf8(dir_name);
            fs::create_directory(base);
        }
        dir = strip_verbatim_prefix(*platform::final_directory_path(base));
        const std::string name(image_name);
        image = dir / path_from_utf8(name);
        stage = dir / path_from_utf8(name + ".stage");
        backup = dir / path_from_utf8(name + ".backup");
        staged_image = stage / path_from_utf8(name);
        fs::create_directory(stage);
        fs::create_directory(backup);
        image_write_file(stage / ".korvu-identity", "");
        image_write_file(backup / ".korvu-identity", "");
        for (const auto& [suffix, bytes] : old_set) image_write_file(plus(image, suffix), bytes);
        for (const auto& [suffix, bytes] : new_set) image_write_file(plus(staged_image, suffix), bytes);
        plan = make_plan();
    }

    ReplacementPlan make_plan() const {
        ReplacementPlan p;
        p.consent.parent = dir;
        p.consent.image = image;
        for (std::string_view suffix : image_set_suffixes)
            if (auto id = existing_file_identity(plus(image, suffix)); id && *id)
                p.consent.entries.push_back({std::string(suffix), **id});
        p.stage_dir = stage;
        p.stage_image = staged_image;
        p.stage_identity = *owned_directory_identity(stage);
        p.backup_dir = backup;
        p.backup_identity = *owned_directory_identity(backup);
        return p;
    }

    std::optional<Bytes> at(const fs::path& p) const {
        if (!fs::is_regular_file(fs::symlink_status(p))) return std::nullopt;
        return image_read_file(p);
    }
    // Where each member of a set can be found: its final name or the other place it may be in.
    bool whole(const SetFiles& set, const fs::path& elsewhere_dir, const std::string& elsewhere_prefix) const {
        for (const auto& [suffix, bytes] : set) {
            const bool final_ok = at(plus(image, suffix)) == bytes;
            const bool elsewhere_ok = at(elsewhere_dir / (elsewhere_prefix + suffix)) == bytes;
            if (!final_ok && !elsewhere_ok) return false;
        }
        return true;
    }
    bool in_place(const SetFiles& set) const {
        for (const auto& [suffix, bytes] : set)
            if (at(plus(image, suffix)) != bytes) return false;
        for (std::string_view suffix : image_set_suffixes)
            if (!set.contains(std::string(suffix)) && fs::exists(fs::symlink_status(plus(image, suffix)))) return false;
        return true;
    }
    // Every name in the directory tree with its bytes, to prove that a refused run changed nothing.
    std::map<std::string, Bytes> snapshot() const {
        std::map<std::string, Bytes> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) out[e.path().string()] = image_read_file(e.path());
        return out;
    }
};

inline SetFiles small_set(std::string_view tag, bool with_seek = true) {
    const std::string t(tag);
    SetFiles s{{"", image_bytes("image " + t)}, {".meta.ini", image_bytes("[image] " + t)}};
    if (with_seek) s[".seek"] = image_bytes("seek " + t);
    return s;
}

inline void expect_error(const Result<void>& r, std::string_view message) {
    ASSERT_FALSE(r.has_value()) << "expected: " << message;
    EXPECT_EQ(r.error().message(), message);
}

template <class T>
void expect_error(const Result<T>& r, std::string_view message) {
    ASSERT_FALSE(r.has_value()) << "expected: " << message;
    EXPECT_EQ(r.error().message(), message);
}

}  // namespace korvu::image::test
