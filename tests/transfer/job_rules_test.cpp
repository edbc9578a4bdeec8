/*
 * Checks the rules a job configuration must pass before it may run, the digest that identifies its
 * settings, the comparison of a session with a saved endpoint, and the search for the local disk
 * chosen earlier. Most tests are tables: each row starts from a valid job, endpoint or disk,
 * changes a little and names the expected result. Error texts are compared in full, so rewording
 * one breaks these tests. The digest depends on the serialized text, so a change to the
 * serialization changes digests too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/sha256.hpp"
#include "transfer/job_rules.hpp"
#include "support/usb_disk.hpp"
#include "transfer/job_test_support.hpp"

namespace korvu::transfer {
namespace {

using namespace test_support;

constexpr std::string_view kFields = "SSH job config contains invalid or oversized fields";
constexpr std::string_view kChunk = "chunk size must be 1, 2, 4, 8, or 16 MiB";
constexpr std::string_view kLevel = "compression level is out of range for selected codec";
// The ranges are written with en dashes, not hyphens, and the message has to match byte for byte.
constexpr std::string_view kCheckpoint =
    "image checkpoint interval must be 1\u20134096 MiB and 1\u20133600 seconds; local buffer must be 64\u2013500 "
    "MiB; remote buffer must be 64\u2013512 MiB";
constexpr std::string_view kSelection = "local disk selection is invalid";

// Both helpers return a reference into the job, so a row can change it in place. Used on a job of
// the other kind, std::get throws bad_variant_access.
storage::LocalDiskSelection& selection(SshJobConfig& j) { return std::get<DiskDestination>(j.destination).selection; }
ImageDestination& image(SshJobConfig& j) { return std::get<ImageDestination>(j.destination); }

// The size counts bytes, not characters: each of the four en dashes takes three bytes in UTF-8, so
// 130 characters make 138 bytes.
TEST(JobRules, CheckpointMessageIsExact) { EXPECT_EQ(kCheckpoint.size(), 138u); }

TEST(JobRules, AbsolutePaths) {
    // A drive needs a letter and a separator after the colon: C:x is relative to the current
    // directory of that drive, and 1: is no drive. A share needs both a server and a share name,
    // so a server alone fails with or without a closing separator. The rules are applied to the
    // text itself, which makes the rows hold on every host.
    const std::pair<std::string_view, bool> rows[] = {
        {"C:\\x", true},
        {"c:/x", true},
        {"C:\\", true},
        {"C:x", false},
        {"C:", false},
        {"\\x", false},
        {"x\\y", false},
        {"", false},
        {"\\\\server\\share\\known_hosts", true},
        {"//server/share", true},
        {"\\\\server", false},
        {"\\\\server\\", false},
        {"\\\\?\\C:\\x", true},
        {"\\\\.\\PhysicalDrive1", true},
        {"1:\\x", false},
    };
    for (auto [text, absolute] : rows) EXPECT_EQ(is_absolute_job_path(text), absolute) << text;
    // The host's own rooted paths count too, so that the program's own files can be named where it runs.
    EXPECT_EQ(is_absolute_job_path("/opt/korvu/korvu-ssh-helper"), std::filesystem::path("/opt").is_absolute());
}

TEST(JobRules, PathEquality) {
    // Equality is decided from the text, without touching the disk. The drive letter ignores case
    // but the rest does not; either separator will do, and doubled separators, single dots and a
    // closing separator are dropped. Two dots are kept as they are, so b\..\a.img differs from
    // a.img. Two leading separators mark a share and one does not, so those two forms stay
    // different.
    const std::tuple<std::string_view, std::string_view, bool> rows[] = {
        {"D:\\images\\a.img", "d:/images//a.img", true},
        {"D:\\images\\a.img", "D:\\images\\.\\a.img\\", true},
        {"D:\\images\\a.img", "D:\\images\\A.img", false},
        {"D:\\images\\a.img", "D:\\images\\b\\..\\a.img", false},
        {"\\\\srv\\share\\a", "//srv/share/a", true},
        {"\\\\srv\\share\\a", "\\srv\\share\\a", false},
        {"C:\\k", "C:k", false},
    };
    for (auto [a, b, equal] : rows) EXPECT_EQ(job_paths_equal(a, b), equal) << a << " vs " << b;
}

// The function builds a new job for each row, so no change leaks into the next. The message is
// only a view and has to point at text that lives as long as the program, such as a literal or one
// of the constants above. The kind is read only when a message is expected.
struct RuleRow {
    std::string name;
    std::function<SshJobConfig()> make;
    std::string_view message;  // empty: passes
    ErrorKind kind = ErrorKind::invalid_input;
};

// Starts from a job that passes every rule, so the error a row gets can come only from its own
// change.
SshJobConfig disk_with(const std::function<void(SshJobConfig&)>& change) {
    SshJobConfig j = disk_job();
    change(j);
    return j;
}
SshJobConfig image_with(const std::function<void(SshJobConfig&)>& change) {
    SshJobConfig j = image_job();
    change(j);
    return j;
}

// The numbers in the table follow the order in which the rules are applied, and the first broken
// rule decides the message. Two rows break two rules to prove it: chunk size 0 with level 99
// reports the chunk size, and a checksum mismatch with an empty host reports the mismatch. Moving
// a check in the validator can therefore change the message a job gets.
TEST(JobRules, OneBrokenRulePerRow) {
    // Limits are tested on both sides where possible: a host of 255 bytes passes and one of 256
    // fails. The helper path has 3 bytes of drive and 4094 of name, 4097 in all, one over its
    // limit. Strings with a NUL are given an explicit length, as they would otherwise end at the
    // NUL. The literal with DEL is split in two because a hex escape would swallow the following
    // letter a, itself a hex digit.
    const std::vector<RuleRow> rows = {
        {"disk job", [] { return disk_job(); }, ""},
        {"image job", [] { return image_job(); }, ""},
        {"empty id", [] { return disk_with([](auto& j) { j.id.clear(); }); }, ""},
        // 1: chunk size, before the level is looked at
        {"chunk 0", [] { return disk_with([](auto& j) { j.transfer.chunk_size = 0; j.transfer.compression_level = 99; }); }, kChunk},
        {"chunk 512 KiB", [] { return disk_with([](auto& j) { j.transfer.chunk_size = 512 * 1024; }); }, kChunk},
        {"chunk 3 MiB", [] { return disk_with([](auto& j) { j.transfer.chunk_size = 3 << 20; }); }, kChunk},
        {"chunk 32 MiB", [] { return disk_with([](auto& j) { j.transfer.chunk_size = 32 << 20; }); }, kChunk},
        {"chunk 1 MiB", [] { return disk_with([](auto& j) { j.transfer.chunk_size = 1 << 20; }); }, ""},
        {"chunk 16 MiB", [] { return disk_with([](auto& j) { j.transfer.chunk_size = 16 << 20; }); }, ""},
        // 2: level per codec
        {"lz4 level 1", [] { return disk_with([](auto& j) { j.transfer.compression_level = 1; }); }, kLevel},
        {"none level -1", [] { return disk_with([](auto& j) { j.transfer.compression = TransferCompression::none; j.transfer.compression_level = -1; }); }, kLevel},
        {"gzip 9", [] { return disk_with([](auto& j) { j.transfer.compression = TransferCompression::gzip; j.transfer.compression_level = 9; }); }, ""},
        {"gzip 10", [] { return disk_with([](auto& j) { j.transfer.compression = TransferCompression::gzip; j.transfer.compression_level = 10; }); }, kLevel},
        {"gzip -1", [] { return disk_with([](auto& j) { j.transfer.compression = TransferCompression::gzip; j.transfer.compression_level = -1; }); }, kLevel},
        {"zstd -7", [] { return disk_with([](auto& j) { j.transfer.compression = TransferCompression::zstd; j.transfer.compression_level = -7; }); }, ""},
        {"zstd 22", [] { return disk_with([](auto& j) { j.transfer.compression = TransferCompression::zstd; j.transfer.compression_level = 22; }); }, ""},
        {"zstd -8", [] { return disk_with([](auto& j) { j.transfer.compression = TransferCompression::zstd; j.transfer.compression_level = -8; }); }, kLevel},
        {"zstd 23", [] { return disk_with([](auto& j) { j.transfer.compression = TransferCompression::zstd; j.transfer.compression_level = 23; }); }, kLevel},
        {"auto 22", [] { return disk_with([](auto& j) { j.transfer.compression = TransferCompression::automatic; j.transfer.compression_level = 22; }); }, ""},
        {"auto 23", [] { return disk_with([](auto& j) { j.transfer.compression = TransferCompression::automatic; j.transfer.compression_level = 23; }); }, kLevel},
        // 3: checksum against batch hashing, before any endpoint field
        {"hash without checksum", [] { return disk_with([](auto& j) { j.transfer.checksum = false; j.endpoint.host.clear(); }); },
         "transfer checksum setting must match the batch-hash setting"},
        // 4: identifier
        {"31-digit id", [] { return disk_with([](auto& j) { j.id.pop_back(); }); }, kFields},
        {"mixed-case id", [] { return disk_with([](auto& j) { j.id = "0123456789ABCDEF0123456789abcdef"; }); }, ""},
        // 5: host
        {"host of 255 bytes", [] { return disk_with([](auto& j) { j.endpoint.host = std::string(255, 'h'); }); }, ""},
        {"host of 256 bytes", [] { return disk_with([](auto& j) { j.endpoint.host = std::string(256, 'h'); }); }, kFields},
        {"empty host", [] { return disk_with([](auto& j) { j.endpoint.host.clear(); }); }, kFields},
        {"host with a trailing space", [] { return disk_with([](auto& j) { j.endpoint.host += " "; }); }, kFields},
        {"host with a leading no-break space", [] { return disk_with([](auto& j) { j.endpoint.host = "\u00a0nas"; }); }, kFields},
        {"host with DEL", [] { return disk_with([](auto& j) { j.endpoint.host = "n\x7f" "as"; }); }, kFields},
        // 6, 7: port and username
        {"port 0", [] { return disk_with([](auto& j) { j.endpoint.port = 0; }); }, kFields},
        {"username with a trailing space", [] { return disk_with([](auto& j) { j.endpoint.username = " backup "; }); }, ""},
        {"username with a tab", [] { return disk_with([](auto& j) { j.endpoint.username = "back\tup"; }); }, kFields},
        {"empty username", [] { return disk_with([](auto& j) { j.endpoint.username.clear(); }); }, kFields},
        {"username of 256 bytes", [] { return disk_with([](auto& j) { j.endpoint.username = std::string(256, 'u'); }); }, kFields},
        // 8, 9: known hosts and helper paths
        {"known hosts without root", [] { return disk_with([](auto& j) { j.endpoint.known_hosts_path = "C:known_hosts.json"; }); }, kFields},
        {"known hosts on a share", [] { return disk_with([](auto& j) { j.endpoint.known_hosts_path = "\\\\srv\\share\\known_hosts.json"; }); }, ""},
        {"long known hosts path", [] { return disk_with([](auto& j) { j.endpoint.known_hosts_path = "C:\\" + std::string(5000, 'k'); }); }, ""},
        {"relative helper", [] { return disk_with([](auto& j) { j.helper_binary = "korvu-ssh-helper"; }); }, kFields},
        {"helper over 4096 bytes", [] { return disk_with([](auto& j) { j.helper_binary = "C:\\" + std::string(4094, 'h'); }); }, kFields},
        // 10-12: source
        {"empty source path", [] { return disk_with([](auto& j) { j.source.path.clear(); }); }, kFields},
        {"source path with NUL", [] { return disk_with([](auto& j) { j.source.path = std::string("/dev/sd\0b", 9); }); }, kFields},
        {"empty source serial", [] { return disk_with([](auto& j) { j.source.serial.clear(); }); }, kFields},
        {"source serial of 257 bytes", [] { return disk_with([](auto& j) { j.source.serial = std::string(257, 's'); }); }, kFields},
        {"source model of 257 bytes", [] { return disk_with([](auto& j) { j.source.model = std::string(257, 'm'); }); }, kFields},
        {"source id of 513 bytes", [] { return disk_with([](auto& j) { j.source.source_id = std::string(513, 'i'); }); }, kFields},
        {"upper-case fingerprint", [] { return disk_with([](auto& j) { j.source.prefix_fingerprint = std::string(64, 'F'); }); }, ""},
        {"fingerprint of 63 digits", [] { return disk_with([](auto& j) { j.source.prefix_fingerprint.pop_back(); }); }, kFields},
        {"fingerprint with g", [] { return disk_with([](auto& j) { j.source.prefix_fingerprint[0] = 'g'; }); }, kFields},
        {"4096-byte sectors", [] { return disk_with([](auto& j) { j.source.logical_sector_bytes = 4096; j.source.size_bytes = 4096 * 3; }); }, ""},
        {"source size 0", [] { return disk_with([](auto& j) { j.source.size_bytes = 0; }); }, kFields},
        {"source size off the sector", [] { return disk_with([](auto& j) { j.source.size_bytes += 1; }); }, kFields},
        {"sector not a power of two", [] { return disk_with([](auto& j) { j.source.logical_sector_bytes = 520; j.source.size_bytes = 520 * 8; }); }, kFields},
        // 13: key path
        {"relative key path", [] { return image_with([](auto& j) { j.endpoint.auth = ssh::PrivateKeyAuth{"id_ed25519"}; }); },
         "private-key path must be absolute and bounded"},
        // 14: checkpoint limits
        {"3600 seconds", [] { return image_with([](auto& j) { j.image_checkpoint.interval_seconds = 3600; }); }, ""},
        {"3601 seconds", [] { return image_with([](auto& j) { j.image_checkpoint.interval_seconds = 3601; }); }, kCheckpoint, ErrorKind::invalid_data},
        {"0 MiB interval", [] { return image_with([](auto& j) { j.image_checkpoint.interval_mib = 0; }); }, kCheckpoint, ErrorKind::invalid_data},
        {"4097 MiB interval", [] { return image_with([](auto& j) { j.image_checkpoint.interval_mib = 4097; }); }, kCheckpoint, ErrorKind::invalid_data},
        {"prefetch 500", [] { return image_with([](auto& j) { j.image_checkpoint.prefetch_ram_mib = 500; }); }, ""},
        {"prefetch 501", [] { return image_with([](auto& j) { j.image_checkpoint.prefetch_ram_mib = 501; }); }, kCheckpoint, ErrorKind::invalid_data},
        {"prefetch 63", [] { return image_with([](auto& j) { j.image_checkpoint.prefetch_ram_mib = 63; }); }, kCheckpoint, ErrorKind::invalid_data},
        {"remote buffer 512", [] { return image_with([](auto& j) { j.image_checkpoint.remote_buffer_mib = 512; }); }, ""},
        {"remote buffer 513", [] { return image_with([](auto& j) { j.image_checkpoint.remote_buffer_mib = 513; }); }, kCheckpoint, ErrorKind::invalid_data},
        // 15: block size
        {"block 32", [] { return disk_with([](auto& j) { j.block_mib = 32; }); }, "SSH job block size must be 1, 2, 4, 8 or 16 MiB"},
        {"block 0", [] { return disk_with([](auto& j) { j.block_mib = 0; }); }, "SSH job block size must be 1, 2, 4, 8 or 16 MiB"},
        {"block 3", [] { return disk_with([](auto& j) { j.block_mib = 3; }); }, "SSH job block size must be 1, 2, 4, 8 or 16 MiB"},
        // 16a, 16b: image destination
        {"relative output", [] { return image_with([](auto& j) { image(j).output_path = "nas.img"; image(j).replacement_plan.reset(); }); },
         "image output path must be absolute and bounded"},
        {"plan names the output with a lower-case drive", [] { return image_with([](auto& j) { image(j).output_path = "d:\\images\\nas.img.zst"; }); }, ""},
        {"plan names the output with forward slashes", [] { return image_with([](auto& j) { image(j).output_path = "D:/images//nas.img.zst"; }); }, ""},
        {"plan names a file of other case", [] { return image_with([](auto& j) { image(j).output_path = "D:\\images\\NAS.img.zst"; }); },
         "replacement plan does not match image output path"},
        // 16c: disk destination
        {"selection bus unknown", [] { return disk_with([](auto& j) { selection(j).connection_bus = protocol::ConnectionBus::unknown; }); }, kSelection},
        {"selection without bus", [] { return disk_with([](auto& j) { selection(j).connection_bus.reset(); }); }, kSelection},
        {"selection without model", [] { return disk_with([](auto& j) { selection(j).model.reset(); }); }, ""},
        {"selection model of 257 bytes", [] { return disk_with([](auto& j) { selection(j).model = std::string(257, 'm'); }); }, kSelection},
        {"selection sector 520", [] { return disk_with([](auto& j) { selection(j).logical_sector_bytes = 520; }); }, kSelection},
        {"selection size 0", [] { return disk_with([](auto& j) { selection(j).size_bytes = 0; }); }, kSelection},
        {"selection size off the sector", [] { return disk_with([](auto& j) { selection(j).size_bytes += 512 + 1; }); }, kSelection},
        {"selection without serial", [] { return disk_with([](auto& j) { selection(j).serial.clear(); }); }, kSelection},
        {"selection path with NUL", [] { return disk_with([](auto& j) { selection(j).path = std::string("\\\\.\\P\0", 6); }); }, kSelection},
    };
    // Many field rules share one message, so it does not tell which field was refused. The row
    // name is added to every check for that reason.
    for (const RuleRow& row : rows) {
        auto r = validate_ssh_job_config(row.make());
        if (row.message.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(r) << row.name << ": " << r.error().message();
            continue;
        }
        // Must be an ASSERT, because the next lines read the error, which a successful result does
        // not have. The price is that the first row wrongly accepted ends the whole table.
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().message(), row.message) << row.name;
        EXPECT_EQ(r.error().kind(), row.kind) << row.name;
    }
}

TEST(JobRules, SizeLimitCountsTheWholeText) {
    // Grow the source model's neighbour (the source id is bounded at 512) through the known-hosts path,
    // which has no bound of its own, until the text is exactly 65,536 bytes.
    SshJobConfig j = disk_job();
    // Measures the text before padding. Each added k needs no escape in the text and so adds
    // exactly one byte: a base of 1,500 bytes, for example, would need 64,036 more to reach
    // 65,536. The assertion below confirms the sum before the limit is tested.
    const std::size_t base = j.serialize()->size();
    j.endpoint.known_hosts_path += std::string(kMaxJobConfigBytes - base, 'k');
    ASSERT_EQ(j.serialize()->size(), kMaxJobConfigBytes);
    EXPECT_TRUE(validate_ssh_job_config(j));
    // One byte more gives 65,537. The limit itself is still allowed, and only a longer text is
    // refused.
    j.endpoint.known_hosts_path += "k";
    auto r = validate_ssh_job_config(j);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "SSH job config exceeds size limit");
}

TEST(JobRules, AnUnwritablePlanPathIsAnOtherError) {
    SshJobConfig j = image_job();
    // A name that is no Unicode text: stray bytes on POSIX, an unpaired surrogate where names are UTF-16.
#if defined(_WIN32)
    image(j).replacement_plan->backup_dir = fs::path(L"D:\\images\\\xD800");
#else
    // The byte 0xFE occurs nowhere in valid UTF-8, so this name cannot be written into the job's
    // text.
    image(j).replacement_plan->backup_dir = fs::path("D:\\images\\\xfe");
#endif
    auto r = validate_ssh_job_config(j);
    ASSERT_FALSE(r);
    // The kind is other, not the invalid_input of a broken field rule, so callers can tell a path
    // that cannot be written as text from a setting that is out of range.
    EXPECT_EQ(r.error().kind(), ErrorKind::other);
    EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
    // The digest is taken over the job's text, so it has to report the same failure instead of
    // hashing a damaged path.
    auto d = ssh_job_config_digest(j);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), ErrorKind::other);
}

TEST(JobRules, TransferOptionsAlone) {
    // The options are codec, level, chunk size and checksum, here with 4 MiB chunks. Checksum off
    // passes because the match with batch hashing can be judged only with the whole job at hand.
    EXPECT_TRUE(validate_transfer_options({TransferCompression::lz4, 0, 4194304, false}));
    EXPECT_EQ(validate_transfer_options({TransferCompression::lz4, 1, 4194304, true}).error().message(), kLevel);
    // Both the level and the chunk size are wrong here, and the chunk size is reported, in the
    // same order as for a whole job.
    EXPECT_EQ(validate_transfer_options({TransferCompression::lz4, 1, 3 << 20, true}).error().message(), kChunk);
}

TEST(Fingerprint, StableAndSensitiveToEverySetting) {
    const SshJobConfig job = image_job();
    const std::string digest = *ssh_job_config_digest(job);
    EXPECT_EQ(digest.size(), 64u);
    // A SHA-256 digest has 32 bytes and so 64 digits. They must be lower case, since a comparison
    // of the digests as text would take upper case for another job.
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto back = SshJobConfig::deserialize(*job.serialize());
    ASSERT_TRUE(back);
    // Writing a job and reading it back must not change its digest, or a job loaded from its saved
    // text would no longer match itself.
    EXPECT_EQ(*ssh_job_config_digest(*back), digest);
    SshJobConfig other_id = job;
    other_id.id = "ffffffffffffffffffffffffffffffff";
    // The identifier is left out of the digest, so two jobs with equal settings but different ids
    // count as the same.
    EXPECT_EQ(*ssh_job_config_digest(other_id), digest);
    SshJobConfig no_id = job;
    no_id.id.clear();
    EXPECT_EQ(*ssh_job_config_digest(no_id), digest);
    auto empty_id_text = *no_id.serialize();
    EXPECT_TRUE(empty_id_text.starts_with(R"({"id":"","endpoint":)"));
    // Pins the exact recipe: the id is emptied but its key stays in the text, and the result is
    // hashed as it stands. Dropping the key, or moving it from the front, would change the digest
    // of every job.
    EXPECT_EQ(digest, digest_hex(sha256(std::string_view(empty_id_text))));

    // Each change must set a value that differs from the one in image_job, or the text stays the
    // same and the row fails. The changed job need not be valid: checksum and batch hashing are
    // switched on separately here, which validation would refuse as a mismatch, while the digest
    // is still computed. A new setting in the job needs a row here to prove that it counts.
    const std::vector<std::pair<std::string, std::function<void(SshJobConfig&)>>> changes = {
        {"host", [](auto& j) { j.endpoint.host = "10.0.0.6"; }},
        {"port", [](auto& j) { j.endpoint.port = 22; }},
        {"username", [](auto& j) { j.endpoint.username = "admin"; }},
        {"auth", [](auto& j) { j.endpoint.auth = ssh::PasswordAuth{}; }},
        {"known hosts", [](auto& j) { j.endpoint.known_hosts_path = "C:\\kh.json"; }},
        {"cipher", [](auto& j) { j.endpoint.cipher = ssh::SshCipherChoice::aes128_gcm; }},
        {"host key checking", [](auto& j) { j.endpoint.ignore_host_key_verification = true; }},
        {"helper", [](auto& j) { j.helper_binary = "C:\\h"; }},
        {"source path", [](auto& j) { j.source.path = "/dev/sdc"; }},
        {"source connection", [](auto& j) { j.source.connection = protocol::ConnectionInfo{}; }},
        {"source model", [](auto& j) { j.source.model = "m"; }},
        {"output path", [](auto& j) { image(j).output_path = "D:\\other.img"; }},
        {"format", [](auto& j) { image(j).format = SshImageFormat::gzip; }},
        {"plan", [](auto& j) { image(j).replacement_plan->stage_identity = "v1:9:0:4"; }},
        {"block", [](auto& j) { j.block_mib = 8; }},
        {"checkpoint interval", [](auto& j) { j.image_checkpoint.interval_mib = 100; }},
        {"remote buffer", [](auto& j) { j.image_checkpoint.remote_buffer_mib = 128; }},
        {"decoded verification", [](auto& j) { j.image_checkpoint.verify_decoded_contents = false; }},
        {"repair gpt", [](auto& j) { j.repair_gpt = true; }},
        {"batch hashing", [](auto& j) { j.hash_batches = true; }},
        {"image hashing", [](auto& j) { j.hash_image = true; }},
        {"codec", [](auto& j) { j.transfer.compression = TransferCompression::gzip; }},
        {"level", [](auto& j) { j.transfer.compression_level = 4; }},
        {"chunk", [](auto& j) { j.transfer.chunk_size = 1 << 20; }},
        {"checksum", [](auto& j) { j.transfer.checksum = true; }},
        {"source usb", [](auto& j) { j.source_usb_transport = UsbTransportMode::automatic; }},
        {"destination usb", [](auto& j) { j.destination_usb_transport = UsbTransportMode::force_bulk; }},
        {"destination kind", [](auto& j) { j.destination = disk_job().destination; }},
    };
    for (const auto& [name, change] : changes) {
        // Copied anew for each row, so that a digest differs because of that one setting and not
        // because of earlier rows.
        SshJobConfig j = job;
        change(j);
        EXPECT_NE(*ssh_job_config_digest(j), digest) << name;
    }
    SshJobConfig disk = disk_job();
    const std::string disk_digest = *ssh_job_config_digest(disk);
    // The same setting is tested in the other direction, on a disk job, where turning image
    // hashing off must show as well.
    disk.hash_image = false;
    EXPECT_NE(*ssh_job_config_digest(disk), disk_digest);
}

TEST(SavedEndpoint, SessionMustMatch) {
    // The image job signs in with a private key, so the rows can vary both the method and the key
    // path.
    const ssh::SshEndpointConfig saved = image_job().endpoint;
    struct Row {
        std::string name;
        std::function<void(ssh::SshEndpointConfig&)> change;
        std::string_view message;
    };
    // The known-hosts path may differ, as it is not part of the comparison. Key paths are compared
    // as paths, not as strings, so c:/Users/me/.ssh/id_ed25519 still names the saved key. A
    // different method and a different key give the same message, while the other settings share a
    // second one.
    const std::vector<Row> rows = {
        {"same", [](auto&) {}, ""},
        {"other known hosts", [](auto& e) { e.known_hosts_path = "C:\\elsewhere.json"; }, ""},
        {"key path with forward slashes", [](auto& e) { e.auth = ssh::PrivateKeyAuth{"c:/Users/me/.ssh/id_ed25519"}; }, ""},
        {"other cipher", [](auto& e) { e.cipher = ssh::SshCipherChoice::automatic; }, "SSH options do not match the saved endpoint settings"},
        {"other host", [](auto& e) { e.host = "10.0.0.50"; }, "SSH options do not match the saved endpoint settings"},
        {"other port", [](auto& e) { e.port = 22; }, "SSH options do not match the saved endpoint settings"},
        {"other user", [](auto& e) { e.username = "Root"; }, "SSH options do not match the saved endpoint settings"},
        {"host key flag", [](auto& e) { e.ignore_host_key_verification = true; }, "SSH options do not match the saved endpoint settings"},
        {"password instead of key", [](auto& e) { e.auth = ssh::PasswordAuth{}; }, "SSH authentication method does not match saved settings"},
        {"other key", [](auto& e) { e.auth = ssh::PrivateKeyAuth{"C:\\Users\\me\\.ssh\\id_rsa"}; }, "SSH authentication method does not match saved settings"},
    };
    for (const Row& row : rows) {
        // The saved side stays untouched and only the session copy is changed, so each row
        // compares against the same endpoint.
        ssh::SshEndpointConfig session = saved;
        row.change(session);
        auto r = check_saved_endpoint_settings(saved, session);
        if (row.message.empty()) {
            EXPECT_TRUE(r) << row.name;
        } else {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error().message(), row.message) << row.name;
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        }
    }
    // The reverse of the table's case: a password was saved and the session offers a key, which
    // must be refused just the same.
    const ssh::SshEndpointConfig password = disk_job().endpoint;
    ssh::SshEndpointConfig keyed = password;
    keyed.auth = ssh::PrivateKeyAuth{"C:\\k"};
    EXPECT_EQ(check_saved_endpoint_settings(password, keyed).error().message(),
              "SSH authentication method does not match saved settings");
}

// Builds a disk that agrees with the selection in every compared property. Only the drive number
// in the path is free, so a test can give the disk a new number without changing its identity.
storage::WindowsDisk eligible_disk(const storage::LocalDiskSelection& s, std::string number) {
    storage::WindowsDisk d = test_support::eligible_usb_disk("\\\\.\\PhysicalDrive" + number, s.serial, s.size_bytes);
    d.model = s.model;
    d.logical_sector_size = s.logical_sector_bytes;
    d.connection = protocol::ConnectionInfo{.bus = s.connection_bus};
    return d;
}

TEST(LocalDestination, FoundAgainByIdentityAlone) {
    SshJobConfig job = disk_job();
    const storage::LocalDiskSelection s = selection(job);
    const storage::WindowsDisk good = eligible_disk(s, "7");  // renumbered since the selection
    // Checked first, because each row below starts from this disk; if it did not match, the rows
    // expecting a refusal would prove nothing. On failure the output names the protection class,
    // which points at the disk's safety rating rather than its identity.
    ASSERT_TRUE(local_destination_matches(s, good)) << storage::protection_class_name(storage::classify_disk_protection(good));
    // Takes a copy of the good disk, applies one change and returns it, so the original stays
    // intact for the next row.
    auto with = [&](auto change) {
        storage::WindowsDisk d = good;
        change(d);
        return d;
    };
    struct Row {
        std::string name;
        storage::WindowsDisk disk;
        bool matches;
    };
    // Model and serial are compared without regard to case or surrounding blanks, and the model
    // also tolerates repeated blanks inside. A property the system could not report counts as a
    // mismatch, not as a wildcard: missing serial, sector size or connection all refuse the disk.
    // The last two rows match in identity and are still refused, since a system disk or one with a
    // page file must not be overwritten.
    const std::vector<Row> rows = {
        {"as selected", good, true},
        {"model with other spacing and case", with([](auto& d) { d.model = "  wd   ELEMENTS "; }), true},
        {"serial with blanks and other case", with([](auto& d) { d.serial = " wx1 "; }), true},
        {"other size", with([](auto& d) { d.size_bytes += 512; }), false},
        {"unknown sector size", with([](auto& d) { d.logical_sector_size.reset(); }), false},
        {"other model", with([](auto& d) { d.model = "WD Elements 2"; }), false},
        {"no serial", with([](auto& d) { d.serial.reset(); }), false},
        {"blank serial", with([](auto& d) { d.serial = "  "; }), false},
        {"unknown transport", with([](auto& d) { d.transport_kind = storage::TransportKind::unknown; }), false},
        {"no connection", with([](auto& d) { d.connection.reset(); }), false},
        {"other bus", with([](auto& d) { d.connection->bus = protocol::ConnectionBus::sata; }), false},
        {"system disk", with([](auto& d) { d.is_system = true; }), false},
        {"page file", with([](auto& d) { d.holds_pagefile = true; }), false},
    };
    for (const Row& row : rows) EXPECT_EQ(local_destination_matches(s, row.disk), row.matches) << row.name;

    storage::LocalDiskSelection no_bus = s;
    // The same holds for the selection: without a recorded bus it matches no disk, not even one
    // that agrees in everything else.
    no_bus.connection_bus.reset();
    EXPECT_FALSE(local_destination_matches(no_bus, good));

    auto inventory = [](std::vector<storage::WindowsDisk> disks) {
        // The list is captured by value because the source is called after the argument has gone,
        // and each call returns a fresh copy of it.
        return storage::InventorySource([disks] { return Result<std::vector<storage::WindowsDisk>>(disks); });
    };
    // A disk with another serial stands first, so the search has to pass over it and not simply
    // take the first entry. The returned path is the current one, which is what a caller needs
    // after the disk was renumbered.
    auto found = check_local_destination_eligible(inventory({with([](auto& d) { d.serial = "other"; }), good}), s);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->path, "\\\\.\\PhysicalDrive7");
    auto none = check_local_destination_eligible(inventory({}), s);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "local destination is no longer eligible; refresh inventory");
    EXPECT_EQ(none.error().kind(), ErrorKind::invalid_data);
    // The second disk has another path, and its serial differs only in case, so both match the
    // selection. With two candidates the search refuses rather than picks one, as the wrong choice
    // would overwrite a disk.
    auto twins = check_local_destination_eligible(inventory({good, with([](auto& d) { d.serial = "wX1"; d.path = "x"; })}), s);
    ASSERT_FALSE(twins);
    EXPECT_EQ(twins.error().message(), "local destination hardware identity is ambiguous");
    auto broken = check_local_destination_eligible(
        [] { return Result<std::vector<storage::WindowsDisk>>(fail(ErrorKind::timed_out, "storage query timed out")); }, s);
    ASSERT_FALSE(broken);
    // A failed query is passed on unchanged. Reporting it as a disk that is no longer eligible
    // would hide that the disks could not be listed at all.
    EXPECT_EQ(broken.error().message(), "storage query timed out");
}

}  // namespace
}  // namespace korvu::transfer
