/*
 * Small image files with different companion files beside them are opened to see which companion
 * is chosen, which hash it yields and which combinations are refused. The verification mode
 * decides whether a missing manifest is an error and whether a manifest is read at all. Two
 * narrower calls, one for the metadata and one for the expected hash, are tested on the same
 * files. Other tests match stream signatures and output formats against file names, and check
 * bounded skipping in LZ4 data and the rewording of errors. Every test that touches the disk works
 * in its own temporary directory.
 */
#include "image/image_set.hpp"

#include <gtest/gtest.h>

#include "support/image_fixtures.hpp"

namespace korvu::image {
namespace {

using korvu::test_support::Bytes;
using korvu::test_support::ImageTempDir;
using korvu::test_support::image_write_file;

// Two distinct well-formed digests. They are not the real hashes of the image contents, and
// opening a set succeeds all the same, so these calls do not compare the image with them.
const std::string A(64, 'a');
const std::string B(64, 'b');

// The original hash is A and the stored hash is B, so a check for B also shows that the two fields
// were not swapped.
std::string hashed_meta() {
    return "[image]\nversion=1\ncompression=raw\noriginal_size=1\nstored_size=1\noriginal_sha256=" + A +
           "\nstored_sha256=" + B + "\ncreated_unix_seconds=1\n";
}

// The variant without hashes: version 2 with integrity=none in place of both digest lines.
std::string hashless_meta() {
    return "[image]\nversion=2\ncompression=raw\noriginal_size=1\nstored_size=1\nintegrity=none\n"
           "created_unix_seconds=1\n";
}

TEST(OpenImageSet, SidecarCombinations) {
    // Bit flags, so one row can ask for several files. sha and bad_sha write to the same path and
    // must not be combined, or the second write would replace the first.
    enum Side { meta = 1, txt = 2, sha = 4, bad_sha = 8 };
    const struct {
        const char* name;
        // Any two of metadata, .sha256.txt and .sha256 conflict, even in skip mode: the "meta and
        // sha" row expects the error there. So the check for duplicates cannot be left out when
        // verification is skipped.
        int sides;
        VerificationMode mode;
        // Rows that expect an error leave this at {}, and the loop does not look at it for them.
        ImageSidecars::Kind kind;
        const char* message;  // nullptr: success
    } cases[] = {
        {"metadata", meta, VerificationMode::require, ImageSidecars::Kind::metadata, nullptr},
        {"metadata in skip", meta, VerificationMode::skip, ImageSidecars::Kind::metadata, nullptr},
        {"meta and sha", meta | sha, VerificationMode::skip, {}, "multiple image metadata or SHA-256 sidecars exist"},
        {"txt and sha", txt | sha, VerificationMode::require, {}, "multiple image metadata or SHA-256 sidecars exist"},
        {"all three", meta | txt | sha, VerificationMode::allow_unverified, {},
         "multiple image metadata or SHA-256 sidecars exist"},
        {"txt manifest", txt, VerificationMode::require, ImageSidecars::Kind::manifest, nullptr},
        {"sha manifest", sha, VerificationMode::allow_unverified, ImageSidecars::Kind::manifest, nullptr},
        {"none require", 0, VerificationMode::require, {}, "required SHA-256 manifest is missing"},
        {"none allow", 0, VerificationMode::allow_unverified, ImageSidecars::Kind::none, nullptr},
        {"none skip", 0, VerificationMode::skip, ImageSidecars::Kind::none, nullptr},
        // In skip mode the manifest is not read, so its faults are not reported.
        {"bad sha skip", bad_sha, VerificationMode::skip, ImageSidecars::Kind::none, nullptr},
        {"bad sha require", bad_sha, VerificationMode::require, {}, "SHA-256 manifest sidecar has invalid syntax"},
    };
    for (const auto& c : cases) {
        ImageTempDir dir;
        const fs::path image = dir / "disk.img";
        image_write_file(image, "x");
        if (c.sides & meta) image_write_file(metadata_sidecar_path(image), hashed_meta());
        if (c.sides & txt) image_write_file(sha256_txt_sidecar_path(image), A + "\n");
        if (c.sides & sha) image_write_file(sha256_sidecar_path(image), B + "\n");
        // A digest followed by a space and nothing else: the separator promises a file name that
        // is not there.
        if (c.sides & bad_sha) image_write_file(sha256_sidecar_path(image), B + " ");
        auto r = open_image_set(image, c.mode);
        if (!c.message) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
            EXPECT_EQ(r->kind, c.kind) << c.name;
            if (c.kind == ImageSidecars::Kind::manifest) {
                // The two manifest files hold different digests, so the value tells which of them
                // was read.
                EXPECT_EQ(r->manifest_sha256, (c.sides & txt) ? A : B);
            }
            if (c.kind == ImageSidecars::Kind::metadata) {
                EXPECT_EQ(r->metadata->stored_sha256, B);
            }
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        }
    }
}

// The image itself is not created here, so the errors must come from looking at the metadata path.
// A directory with that name is refused, not treated as absent.
TEST(OpenImageSet, MetadataFileBounds) {
    ImageTempDir dir;
    const fs::path image = dir / "disk.img";
    fs::create_directory(metadata_sidecar_path(image));
    auto r = open_image_set(image, VerificationMode::require);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "image metadata must be a regular file");
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
    // The directory has to go before a file can be written under the same name.
    fs::remove(metadata_sidecar_path(image));

    image_write_file(metadata_sidecar_path(image), "");
    // One byte over the limit, so the comparison is tested at its edge. The file holds no valid
    // metadata either; the size error must come before any parsing error.
    fs::resize_file(metadata_sidecar_path(image), metadata_file_limit + 1);  // sparse
    EXPECT_EQ(open_image_set(image, VerificationMode::require).error().message(),
              "image metadata exceeds the size limit");
}

TEST(OpenImageSet, MetadataLinkRefused) {
    ImageTempDir dir;
    const fs::path image = dir / "disk.img";
    // The link's target does not exist. A check that followed the link would find nothing and
    // report a missing manifest; the expected message shows that the link itself is examined.
    fs::create_symlink(dir / "elsewhere", metadata_sidecar_path(image));
    EXPECT_EQ(open_image_set(image, VerificationMode::require).error().message(),
              "image metadata must be a regular file");
}

// The steps build on each other in one directory, so their order matters. An empty optional inside
// a successful result means that there is nothing to report, whereas a damaged file is an error.
TEST(OpenImageSet, HelpersOnTop) {
    ImageTempDir dir;
    const fs::path image = dir / "disk.img";
    image_write_file(image, "x");
    EXPECT_FALSE(load_image_metadata(image)->has_value());
    EXPECT_FALSE(probe_image_sidecars(image)->has_value());
    image_write_file(sha256_sidecar_path(image), A + "\n");
    // A manifest alone gives a hash to the probe but no metadata to the loader.
    EXPECT_FALSE(load_image_metadata(image)->has_value());
    EXPECT_EQ(probe_image_sidecars(image)->value(), A);
    // Needed before the metadata is written, since both files together would be refused as
    // multiple sidecars.
    fs::remove(sha256_sidecar_path(image));
    image_write_file(metadata_sidecar_path(image), hashed_meta());
    EXPECT_EQ(load_image_metadata(image)->value().stored_sha256, B);
    EXPECT_EQ(probe_image_sidecars(image)->value(), B);
    image_write_file(metadata_sidecar_path(image), hashless_meta());
    EXPECT_TRUE(load_image_metadata(image)->value().hashless);
    // Metadata without hashes is valid and loads, but the probe has no digest to return, which
    // looks the same as having no sidecar.
    EXPECT_FALSE(probe_image_sidecars(image)->has_value());
    image_write_file(metadata_sidecar_path(image), "junk\n");
    EXPECT_EQ(probe_image_sidecars(image).error().message(), "image metadata has an invalid section header");
}

// The suffix is added after the complete name and replaces no extension. "disk.dd.gz" and
// "disk.dd" therefore get different companion files.
TEST(SidecarPaths, AppendToWholePath) {
    EXPECT_EQ(metadata_sidecar_path("d/disk.dd.gz").string(), "d/disk.dd.gz.meta.ini");
    EXPECT_EQ(seek_index_path("disk.dd.gz").string(), "disk.dd.gz.seek");
    EXPECT_EQ(sfdisk_sidecar_path("disk").string(), "disk.sfdisk");
    EXPECT_EQ(sha256_txt_sidecar_path("disk").string(), "disk.sha256.txt");
    EXPECT_EQ(sha256_sidecar_path("disk").string(), "disk.sha256");
}

// The leading bytes decide the format, and a name that claims a compression must agree with them.
// A name such as x.dd claims none, so gzip data under it is accepted as gzip, while zeros under
// x.gz are refused.
TEST(DetectStreamCompression, SignaturesAgainstNames) {
    const struct {
        // A lone 0x1F is too short for the two-byte gzip signature and counts as raw, as does an
        // empty file. Skippable LZ4 frames start with a first byte from 0x50 to 0x5F, so 0x5F is
        // refused and 0x60, just past the range, is raw.
        Bytes head;
        const char* name;
        std::optional<ImageFormat> format;  // nullopt: error
        const char* message;
    } cases[] = {
        {{0x1F}, "x.dd", ImageFormat::raw, nullptr},
        {{0x1F, 0x8B}, "x.dd", ImageFormat::gzip, nullptr},
        {{0x1F, 0x8B, 0x08, 0x00, 0x00}, "x.gz", ImageFormat::gzip, nullptr},
        {{}, "x.img", ImageFormat::raw, nullptr},
        {{0x28, 0xB5, 0x2F, 0xFD}, "x.zst", ImageFormat::zstandard, nullptr},
        {{0x28, 0xB5, 0x2F, 0xFD}, "x.ZSTD", ImageFormat::zstandard, nullptr},
        {{0x04, 0x22, 0x4D, 0x18}, "x.DD.LZ4", ImageFormat::lz4, nullptr},
        {{0x04, 0x22, 0x4D, 0x18}, "x.dd.zst", std::nullopt, "compressed image extension does not match its stream header"},
        {{0x00, 0x00, 0x00, 0x00}, "x.gz", std::nullopt, "compressed image extension does not match its stream header"},
        {{0x02, 0x21, 0x4C, 0x18}, "x.dd", std::nullopt, "legacy and skippable LZ4 frames are not supported"},
        {{0x50, 0x2A, 0x4D, 0x18}, "x.lz4", std::nullopt, "legacy and skippable LZ4 frames are not supported"},
        {{0x5F, 0x2A, 0x4D, 0x18}, "x", std::nullopt, "legacy and skippable LZ4 frames are not supported"},
        {{0x60, 0x2A, 0x4D, 0x18}, "x", ImageFormat::raw, nullptr},
    };
    for (const auto& c : cases) {
        ImageTempDir dir;
        const fs::path path = dir / c.name;
        image_write_file(path, c.head);
        auto file = platform::File::open_existing_regular(path);
        ASSERT_TRUE(file.has_value());
        // The bytes come from the open file and the extension from the path, so both have to be
        // passed.
        auto r = detect_stream_compression(*file, path);
        if (c.format) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, *c.format) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), c.message);
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        }
    }
}

// A plain extension is allowed with a compressed output format. What is refused is an extension
// that names a compression other than the selected one, including a.gz for raw output. Case does
// not matter.
TEST(CheckOutputExtension, SuffixRule) {
    EXPECT_TRUE(check_output_extension("a.dd", ImageFormat::gzip).has_value());
    EXPECT_TRUE(check_output_extension("a.img.GZ", ImageFormat::gzip).has_value());
    EXPECT_TRUE(check_output_extension("a.zst", ImageFormat::zstandard).has_value());
    EXPECT_TRUE(check_output_extension("a.lz4", ImageFormat::lz4).has_value());
    for (auto [name, format] : {std::pair{"a.gz", ImageFormat::raw}, std::pair{"a.zstd", ImageFormat::lz4},
                                std::pair{"a.lz4", ImageFormat::gzip}}) {
        auto r = check_output_extension(name, format);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().message(), "compressed image extension does not match the selected output format");
    }
}

// The name must end in ".sfdisk" with its dot, so a file called just "sfdisk" passes. The last
// name has a byte after the suffix that is not valid UTF-8; it must pass without trouble from the
// conversion to lower case.
TEST(RejectSfdiskAsImage, ByLowerCasedName) {
    EXPECT_EQ(reject_sfdisk_as_image("dir/table.SFDISK").error().message(),
              "a partition-table reference file is not a disk image");
    EXPECT_EQ(reject_sfdisk_as_image("disk.img.sfdisk").error().kind(), ErrorKind::invalid_data);
    EXPECT_TRUE(reject_sfdisk_as_image("disk.img").has_value());
    EXPECT_TRUE(reject_sfdisk_as_image("sfdisk").has_value());
    EXPECT_TRUE(reject_sfdisk_as_image("x.sfdisk\xff").has_value());
}

TEST(Lz4Helpers, SkipAndEofMapping) {
    ImageTempDir dir;
    image_write_file(dir / "f", Bytes(100, 0));
    auto file = platform::File::open_existing_regular(dir / "f");
    ASSERT_TRUE(file.has_value());
    // Starting at 10, the first skip of 50 moves to 60. From there 41 would reach 101, past the
    // file's 100 bytes, and 21 would reach 81, past the limit of 80.
    ASSERT_TRUE(file->seek(10).has_value());
    ASSERT_TRUE(skip_lz4_block_bytes(*file, 50, 100).has_value());
    EXPECT_EQ(skip_lz4_block_bytes(*file, 41, 200).error().message(), "truncated LZ4 frame");  // past the size
    EXPECT_EQ(skip_lz4_block_bytes(*file, 21, 80).error().kind(), ErrorKind::unexpected_eof);  // past the limit
    // 60 + UINT64_MAX does not fit in 64 bits. It gets its own message instead of wrapping to a
    // small position that would pass both bounds.
    EXPECT_EQ(skip_lz4_block_bytes(*file, UINT64_MAX, UINT64_MAX).error().message(), "LZ4 frame length overflow");
    // Succeeds and ends exactly at 100 only if the three refused skips left the position at 60.
    ASSERT_TRUE(skip_lz4_block_bytes(*file, 40, 100).has_value());
    std::uint8_t b = 0;
    EXPECT_EQ(*file->read(std::span(&b, 1)), 0u);  // now at 100

    // The mapping goes by the error kind: an unexpected end gets the LZ4 wording and keeps its
    // kind, and the other error passes through with its own text.
    const Error eof = map_eof_to_truncated_lz4(Error(ErrorKind::unexpected_eof, "short"));
    EXPECT_EQ(eof.message(), "truncated LZ4 frame");
    EXPECT_EQ(eof.kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(map_eof_to_truncated_lz4(Error(ErrorKind::other, "x")).message(), "x");
}

// A missing index file is turned into invalid_data, so a caller can no longer recognise it by
// not_found. The permission error has to come back equal in kind and message, or a real access
// problem would be reported as an image without an index.
TEST(MapMissingSeekIndexError, OnlyNotFoundIsReworded) {
    const Error missing = map_missing_seek_index_error(Error(ErrorKind::not_found, "no such file"));
    EXPECT_EQ(missing.kind(), ErrorKind::invalid_data);
    EXPECT_EQ(missing.message(),
              "compressed image has no seek index; legacy images remain restorable; this browser requires "
              "independently framed images with a seek index");
    const Error other = map_missing_seek_index_error(Error(ErrorKind::permission_denied, "denied"));
    EXPECT_EQ(other, Error(ErrorKind::permission_denied, "denied"));
}

}  // namespace
}  // namespace korvu::image
