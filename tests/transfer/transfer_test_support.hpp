/*
 * Supplies what the transfer tests share: a fixed identifier and digest, ready-made journals,
 * small file helpers, and a fixture with an existing state root. The journals exist only in memory
 * until a test writes them, and they default to the same identifier as the fixture's dir(), so the
 * two line up without arguments.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/file_faults.hpp"
#include "support/temp_dir.hpp"
#include "transfer/transfer_journal.hpp"

namespace korvu::test_support {

namespace fs = std::filesystem;

inline constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";
inline const std::string kDigest(64, 'a');

// Describes a disk copy stopped partway: 4096 of 1,048,576 source bytes are committed, so a digest
// for the last batch is present.
inline transfer::TransferJournal disk_journal(std::string_view id = kId) {
    transfer::TransferJournal j;
    j.id = std::string(id);
    j.kind = transfer::TransferKind::disk;
    j.phase = transfer::TransferPhase::copying;
    j.source_description = "nas.example:22 /dev/sdb";
    j.destination_description = "\\\\.\\PhysicalDrive2";
    j.source_identity = "ata-disk-1|" + std::string(64, 'b');
    j.destination_identity = "SERIAL-2";
    j.host_key_fingerprint = "SHA256:abc";
    j.total_source_bytes = 1 << 20;
    j.committed_source_bytes = 4096;
    j.committed_output_bytes = 4096;
    j.active_elapsed_millis = 1500;
    j.last_batch_sha256 = kDigest;
    j.settings_fingerprint = std::string(64, 'c');
    return j;
}

// Starts from the disk journal and keeps its source, total size and fingerprints. The counters go
// to zero and the batch digest is cleared together, since nothing has been committed yet.
inline transfer::TransferJournal fresh_image_journal(std::string_view id = kId) {
    transfer::TransferJournal j = disk_journal(id);
    j.kind = transfer::TransferKind::image;
    j.phase = transfer::TransferPhase::copying;
    j.destination_description = "D:\\images\\nas.img.zst";
    // The identity repeats the destination path, so change both strings together.
    j.destination_identity = "resumable-image-v1|D:\\images\\nas.img.zst";
    j.committed_source_bytes = 0;
    j.committed_output_bytes = 0;
    j.active_elapsed_millis = 0;
    j.last_batch_sha256.reset();
    return j;
}

// Binary mode keeps line endings as stored. A file that cannot be opened reads as an empty string.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces existing content. The parent directory must already exist.
inline void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::string> entry_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so sorting lets tests compare against a plain list.
    std::sort(names.begin(), names.end());
    return names;
}

// A state root in a fresh temporary directory; faults are cleared around every test.
class StateRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clear_file_faults();
        // Built directly, not through transfer_state_root, so tests using this fixture do not
        // depend on that function.
        root = tmp.path() / "work" / "transfers";
        fs::create_directories(root);
    }
    void TearDown() override { platform::clear_file_faults(); }
    // Only names the path; a test that needs the directory has to create it.
    fs::path dir(std::string_view id = kId) const { return root / std::string(id); }

    test_support::TempDir tmp{"korvu-transfer"};
    fs::path root;
};

}  // namespace korvu::test_support
