/*
 * Draws random names until a directory can be created under one, and ties the result to an object
 * that deletes the whole tree when it goes.
 */
#include "support/temp_dir.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/hex.hpp"
#include "core/random.hpp"

namespace korvu::test_support {

std::filesystem::path make_temp_directory(const std::string& prefix, const std::filesystem::path& parent) {
    const auto base = parent.empty() ? std::filesystem::temp_directory_path() : parent;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<std::uint8_t, 6> random{};
        if (!random_bytes(random)) break;
        std::string name = prefix + "-";
        append_hex_lower(random, name);
        std::error_code ec;
        // False without an error means that the name is already taken, so another is drawn; a real
        // error ends the loop and leads to the throw below.
        if (std::filesystem::create_directory(base / name, ec)) return base / name;
        if (ec) break;
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::TempDir(const std::string& prefix, const std::filesystem::path& parent)
    : path_(make_temp_directory(prefix, parent)) {}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace korvu::test_support
