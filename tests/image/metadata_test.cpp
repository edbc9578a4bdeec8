/*
 * Checks the text form of an image's metadata in both directions, along with the SHA-256 manifest
 * and the partition-table reference stored beside the image. Small builders put together version 1
 * and version 2 headers, and tables of inputs run through the parser, where a refused input is
 * pinned to its exact message. Since some inputs break several rules at once, the tables also fix
 * the order in which the rules are applied. The rendering test feeds its output back into both
 * parsers. The tests on sidecars write real files into a temporary directory and let the library
 * find them by path.
 */
#include "image/metadata.hpp"

#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "image/image_set.hpp"
#include "support/image_fixtures.hpp"

namespace korvu::image {
namespace {

using korvu::test_support::ImageTempDir;
using korvu::test_support::image_write_file;

// Two well-formed digests that differ from each other, so swapping the original and the stored
// hash would show. The digest mismatch row also relies on A not being the hash of the table.
const std::string A(64, 'a');
const std::string B(64, 'b');

// Builds a complete version 1 header, 265 bytes long when extra is empty. The extra text follows
// the last field and must bring its own newline, because the parser refuses a file that does not
// end with one.
std::string v1(std::string_view extra = "") {
    return "[image]\nversion=1\ncompression=zstandard\noriginal_size=100\nstored_size=50\noriginal_sha256=" + A +
           "\nstored_sha256=" + B + "\ncreated_unix_seconds=1700000000\n" + std::string(extra);
}

// The middle text must be empty or end with a newline, or it would run into created_unix_seconds.
// Left empty, the header has neither hashes nor an integrity field, which is refused for version 1
// and version 2 alike.
std::string base(std::string_view version, std::string_view middle) {
    return "[image]\nversion=" + std::string(version) +
           "\ncompression=raw\noriginal_size=1\nstored_size=1\n" + std::string(middle) + "created_unix_seconds=5\n";
}

// The header ends with its own newline and the section marker begins with another, which leaves a
// blank line between them. The digest is a separate argument, so a row can pair a table with a
// digest that is not its own.
std::string with_table(std::string_view table, std::string_view declared) {
    return v1("partition_table_sha256=" + std::string(declared) + "\n") + "\n[partition_table]\n" + std::string(table);
}

// Hashes the raw bytes, final newline included, so trimming the text or changing its line ends
// gives another digest.
std::string table_digest(std::string_view table) {
    return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(table.data()), table.size()));
}

// Rows that break several rules show which check comes first. The garbage row is refused for its
// two partition_table sections before its first line is judged, and an uppercase
// partition_table_sha256 is refused before the missing version is noticed. A space before the
// equals sign makes an unknown field, because keys are compared untrimmed.
TEST(ParseImageMetadata, MessagesTable) {
    const std::string table = "label: dos\n\n/dev/sda1 : start=2048\n";
    const std::string good_digest = table_digest(table);
    std::string pad_header = v1();
    // The 265 bytes take 2049 - 265 = 1784 zeros before the final newline, one byte above the 2048
    // allowed. The number they form is far too large for 64 bits, yet the size message is
    // expected, so the bound is applied before values are read.
    pad_header.insert(pad_header.size() - 1, std::string(2049 - pad_header.size(), '0'));  // created_unix_seconds=...000
    const struct {
        // Rows that use replace call base twice, because the position has to be searched in a
        // second, equal string. In one of them raw becomes zstd, which is refused: the accepted
        // name is zstandard, as v1 writes it.
        std::string content;
        // Overflow rows sit one past the top: 4294967296 is 2^32 for version and
        // logical_sector_bytes, 18446744073709551616 is 2^64 for original_size. The invalid sector
        // sizes each miss differently: 768 is not a power of two, 256 is below 512, and 131072 is
        // above 65536, the largest size accepted further down.
        const char* message;
    } cases[] = {
        {with_table(table, good_digest) + "\n[partition_table]\nx\n", "image metadata has duplicate partition_table sections"},
        {"garbage\n[partition_table]\n\n[partition_table]\n", "image metadata has duplicate partition_table sections"},
        {pad_header, "image metadata header exceeds the size limit"},
        {"[image]\nversion=\xff\n", "image metadata is not UTF-8"},
        {"", "image metadata must end with a newline"},
        {"[image]\nversion=1", "image metadata must end with a newline"},
        {"[Image]\n", "image metadata has an invalid section header"},
        {" [image]\n", "image metadata has an invalid section header"},
        {"[image]\n\nversion=1\n", "image metadata has a malformed field"},
        {"[image]\nversion\n", "image metadata has a malformed field"},
        {"[image]\nversion = 1\n", "image metadata has an unknown field"},
        {"[image]\nVersion=1\n", "image metadata has an unknown field"},
        {"[image]\nversion=\n", "image metadata has a duplicate or empty field"},
        {"[image]\nversion=1\nversion=1\n", "image metadata has a duplicate or empty field"},
        {"[image]\npartition_table_sha256=" + std::string(64, 'A') + "\n",
         "image metadata partition_table_sha256 must be lowercase SHA-256 hex"},
        {"[image]\nversion=1\n", "image metadata is missing a required field"},
        {base("4294967296", ""), "image metadata version overflows"},
        {base("x", ""), "image metadata version must be decimal"},
        {base("1", "integrity=sha256\noriginal_sha256=" + A + "\nstored_sha256=" + A + "\n"),
         "unsupported image metadata version"},
        {base("1", ""), "unsupported image metadata version"},
        {base("3", ""), "unsupported image metadata version"},
        {base("2", "integrity=none\noriginal_sha256=" + A + "\n"), "image metadata has an incomplete hash pair"},
        {base("2", "integrity=sha256\nstored_sha256=" + A + "\n"), "image metadata has an incomplete hash pair"},
        {base("2", "integrity=md5\n"), "image metadata v2 integrity field is invalid"},
        {base("2", ""), "image metadata v2 integrity field is invalid"},
        {base("2", "integrity=none\n").replace(base("2", "integrity=none\n").find("raw"), 3, "zstd"),
         "image metadata compression is unsupported"},
        {base("2", "integrity=none\n").replace(base("2", "integrity=none\n").find("original_size=1"), 15,
                                               "original_size=+1"),
         "image metadata original_size must be decimal"},
        {base("2", "integrity=none\n").replace(base("2", "integrity=none\n").find("original_size=1"), 15,
                                               "original_size=18446744073709551616"),
         "image metadata original_size overflows"},
        {base("2", "integrity=none\n").replace(base("2", "integrity=none\n").find("stored_size=1"), 13,
                                               "stored_size=1 "),
         "image metadata stored_size must be decimal"},
        {base("1", "original_sha256=" + std::string(64, 'C') + "\nstored_sha256=" + A + "\n"),
         "image metadata original_sha256 must be lowercase SHA-256 hex"},
        {base("1", "original_sha256=" + A + "\nstored_sha256=" + A.substr(1) + "\n"),
         "image metadata stored_sha256 must be lowercase SHA-256 hex"},
        {base("2", "integrity=none\nlogical_sector_bytes=768\n"), "logical_sector_bytes is invalid"},
        {base("2", "integrity=none\nlogical_sector_bytes=256\n"), "logical_sector_bytes is invalid"},
        {base("2", "integrity=none\nlogical_sector_bytes=131072\n"), "logical_sector_bytes is invalid"},
        {base("2", "integrity=none\nlogical_sector_bytes=4294967296\n"), "logical_sector_bytes overflows"},
        {v1("partition_table_sha256=" + good_digest + "\n") + "\n[partition_table]\n\xff\n",
         "embedded sfdisk reference is not UTF-8"},
        {v1("partition_table_sha256=" + good_digest + "\n") + "\n[partition_table]\n",
         "embedded sfdisk reference must be nonempty and end with a newline"},
        {with_table("label: dos", table_digest("label: dos")),
         "embedded sfdisk reference must be nonempty and end with a newline"},
        {with_table("label: dos\n[other]\n", table_digest("label: dos\n[other]\n")),
         "embedded sfdisk reference is oversized or contains an unknown section"},
        {v1() + "\n[partition_table]\n" + table, "embedded sfdisk reference has no declared SHA-256"},
        {with_table(table, A), "embedded sfdisk reference SHA-256 does not match metadata"},
    };
    // The section row with byte 0xFF declares the hash of another table and still gets the UTF-8
    // message, so the text rules run before the hash is compared. A correct hash does not excuse a
    // missing final newline or an [other] section.
    for (const auto& c : cases) {
        auto r = parse_image_metadata(c.content);
        // This has to be an ASSERT because error() is read next. It ends the whole test at the
        // first row that parses, whereas the EXPECT lines let later rows run.
        ASSERT_FALSE(r.has_value()) << c.content;
        EXPECT_EQ(r.error().message(), c.message) << c.content;
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
    }
}

// A version written 02 counts as 2, CRLF line ends are accepted throughout, and a creation time of
// 0 is a value, not a missing field.
TEST(ParseImageMetadata, AcceptedForms) {
    const std::string table = "label: gpt\n\n/dev/sda1 : start=2048\n";
    const struct {
        std::string content;
        // True for the rows with integrity=none. Version 1 has no such field, and integrity=sha256
        // requires both hashes.
        bool hashless;
        std::optional<std::uint32_t> sector;
    } cases[] = {
        {v1(), false, std::nullopt},
        {base("2", "integrity=none\n"), true, std::nullopt},
        {base("2", "integrity=sha256\noriginal_sha256=" + A + "\nstored_sha256=" + B + "\n"), false, std::nullopt},
        {base("02", "integrity=none\nlogical_sector_bytes=4096\n"), true, 4096u},
        {base("2", "integrity=none\nlogical_sector_bytes=65536\n"), true, 65536u},
        {"[image]\r\nversion=2\r\ncompression=lz4\r\noriginal_size=1\r\nstored_size=1\r\nintegrity=none\r\n"
         "created_unix_seconds=0\r\n",
         true, std::nullopt},
        // A declared digest without a section parses; the reference check reports it.
        {v1("partition_table_sha256=" + A + "\n"), false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_image_metadata(c.content);
        // The streamed r.error() is evaluated only when the assertion fails, so it is not called
        // on a result that holds a value.
        ASSERT_TRUE(r.has_value()) << c.content << ": " << r.error().message();
        EXPECT_EQ(r->hashless, c.hashless);
        EXPECT_EQ(r->logical_sector_bytes, c.sector);
    }
    // The header bound is 2048 bytes before the marker.
    std::string header = v1("partition_table_sha256=" + table_digest(table) + "\n");
    // The zeros go after the equals sign, 21 characters into the match, so they lead the number
    // instead of multiplying it. The header is 353 bytes, 1695 zeros fill it to 2048, and the
    // value still reads as 1700000000.
    header.insert(header.find("created_unix_seconds=") + 21, std::string(2048 - header.size(), '0'));
    ASSERT_EQ(header.size(), 2048u);
    auto exact = parse_image_metadata(header + "\n[partition_table]\n" + table);
    ASSERT_TRUE(exact.has_value()) << exact.error().message();
    // The table comes back without its marker and with its inner blank line intact.
    EXPECT_EQ(exact->partition_table, table);
    EXPECT_EQ(exact->created_unix_seconds, 1700000000u);
}

TEST(RenderImageMetadata, RoundTripsEveryShape) {
    // The version and hashless fields keep their defaults, which render as version=1 with no
    // integrity line.
    ImageMetadata hashed;
    hashed.compression = ImageFormat::lz4;
    hashed.original_size = 4194305;
    hashed.stored_size = 1234;
    hashed.original_sha256 = A;
    hashed.stored_sha256 = B;
    hashed.created_unix_seconds = 1700000001;
    EXPECT_EQ(render_image_metadata_header(hashed),
              "[image]\nversion=1\ncompression=lz4\noriginal_size=4194305\nstored_size=1234\noriginal_sha256=" + A +
                  "\nstored_sha256=" + B + "\ncreated_unix_seconds=1700000001\n");

    // Version 2 puts its integrity line ahead of the hashes, and the optional fields follow
    // created_unix_seconds. The header only declares the table's digest; the table text itself
    // comes from render_image_metadata_file.
    ImageMetadata v2 = hashed;
    v2.version = 2;
    v2.compression = ImageFormat::zstandard;
    v2.logical_sector_bytes = 512;
    const std::string table = "label: dos\n";
    v2.partition_table = table;
    v2.partition_table_sha256 = table_digest(table);
    EXPECT_EQ(render_image_metadata_header(v2),
              "[image]\nversion=2\ncompression=zstandard\noriginal_size=4194305\nstored_size=1234\n"
              "integrity=sha256\noriginal_sha256=" + A + "\nstored_sha256=" + B +
                  "\ncreated_unix_seconds=1700000001\nlogical_sector_bytes=512\npartition_table_sha256=" +
                  table_digest(table) + "\n");

    // Sizes and time that were not set are written out as zeros, not left out, and integrity=none
    // takes the place of both hash lines.
    ImageMetadata none;
    none.version = 2;
    none.hashless = true;
    none.compression = ImageFormat::gzip;
    EXPECT_EQ(render_image_metadata_header(none),
              "[image]\nversion=2\ncompression=gzip\noriginal_size=0\nstored_size=0\nintegrity=none\n"
              "created_unix_seconds=0\n");

    for (const auto& m : {hashed, v2, none}) {
        auto parsed = parse_image_metadata(render_image_metadata_file(m));
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        // Comparing whole records catches a field that is written correctly but lost on reading.
        EXPECT_EQ(*parsed, m);
        // The file parser, which keeps the section in place, reads the same record.
        auto owned = parse_image_metadata_file(render_image_metadata_file(m));
        ASSERT_TRUE(owned.has_value()) << owned.error().message();
        EXPECT_EQ(*owned, m);
    }
}

// Exactly partition_table_text_limit line feeds pass the size rule, so the refusal is for the
// undeclared digest. One more line feed changes the message, which shows that size is checked
// before a digest is asked for.
TEST(ParseImageMetadata, SectionOfLineFeedsIsRefusedAtTheCostOfItsBytes) {
    ImageMetadata m;
    m.original_sha256 = A;
    m.stored_sha256 = B;
    const std::string text = render_image_metadata_header(m) + std::string(partition_table_marker) +
                             std::string(partition_table_text_limit, '\n');
    for (auto r : {parse_image_metadata(text), parse_image_metadata_file(text)}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "embedded sfdisk reference has no declared SHA-256");
    }
    auto over = parse_image_metadata(text + "\n");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "embedded sfdisk reference is oversized or contains an unknown section");
}

// The second argument supplies the field name for the message. 18446744073709551615 is the largest
// 64-bit value and must pass, while twenty nines lie above it and must be refused, not wrapped.
TEST(MetadataValues, DecimalAndDigestRules) {
    EXPECT_EQ(*parse_metadata_decimal("007", "k"), 7u);
    EXPECT_EQ(*parse_metadata_decimal("18446744073709551615", "k"), UINT64_MAX);
    EXPECT_EQ(parse_metadata_decimal("-1", "k").error().message(), "image metadata k must be decimal");
    EXPECT_EQ(parse_metadata_decimal("", "k").error().message(), "image metadata k must be decimal");
    EXPECT_EQ(parse_metadata_decimal("99999999999999999999", "k").error().message(), "image metadata k overflows");
    EXPECT_EQ(*parse_logical_sector_bytes("512"), 512u);
    EXPECT_TRUE(check_metadata_sha256_hex(A, "k").has_value());
    EXPECT_EQ(check_metadata_sha256_hex(std::string(63, 'a') + "G", "k").error().message(),
              "image metadata k must be lowercase SHA-256 hex");
    EXPECT_EQ(*parse_image_compression("zstandard"), ImageFormat::zstandard);
    EXPECT_FALSE(parse_image_compression("Zstandard").has_value());
}

// A manifest is 64 lowercase hex digits and one line feed. Length is judged first: CRLF makes 66
// bytes, a missing newline 64, and both get the size message. Capital A is valid hex and has its
// own message, while a g or a trailing space is a syntax error.
TEST(ReadSha256Manifest, MessagesTable) {
    ImageTempDir dir;
    const struct {
        std::string content;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {A + "\n", nullptr},
        {A + "\r\n", "SHA-256 manifest sidecar must be exactly 65 bytes"},
        {A, "SHA-256 manifest sidecar must be exactly 65 bytes"},
        {std::string(64, 'A') + "\n", "SHA-256 manifest sidecar must use lowercase hexadecimal"},
        {A + " ", "SHA-256 manifest sidecar has invalid syntax"},
        {std::string(63, 'a') + "g\n", "SHA-256 manifest sidecar has invalid syntax"},
    };
    for (const auto& c : cases) {
        image_write_file(dir / "m", c.content);
        auto r = read_sha256_manifest(dir / "m");
        if (!c.message) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, A);
        } else {
            ASSERT_FALSE(r.has_value()) << c.content;
            EXPECT_EQ(r.error().message(), c.message);
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
        }
    }
    fs::create_directory(dir / "d");
    EXPECT_EQ(read_sha256_manifest(dir / "d").error().message(), "SHA-256 manifest sidecar must be a regular file");
    // The kind not_found lets a caller tell a missing manifest from a bad one.
    EXPECT_EQ(read_sha256_manifest(dir / "absent").error().kind(), ErrorKind::not_found);
}

TEST(VerifyPartitionTableArtifact, Cases) {
    const std::string table = "label: dos\nunit: sectors\n\n/dev/sda1 : start=2048, size=100, type=83\n";
    const std::string digest = table_digest(table);
    const struct {
        const char* name;
        std::string meta;
        std::optional<std::string> reference;  // nullopt: no file
        // In skip mode the missing reference goes unnoticed. The mode allow_unverified does not
        // excuse one: with neither section nor file present, the missing file is what gets
        // reported.
        VerificationMode mode;
        // The prefix row cuts the reference to its first 10 bytes, "label: dos". They all match
        // the embedded table, so the file counts as changed during the check; an altered or longer
        // file is reported as different.
        const char* message;  // nullptr: success
        // Success without a digest means that nothing was compared, as in skip mode or when the
        // metadata declares no digest, even if a reference file exists.
        bool expect_digest;
    } cases[] = {
        {"match", with_table(table, digest), table, VerificationMode::require, nullptr, true},
        {"no declared digest", v1(), table, VerificationMode::require, nullptr, false},
        {"skip mode", with_table(table, digest), std::nullopt, VerificationMode::skip, nullptr, false},
        {"missing reference", with_table(table, digest), std::nullopt, VerificationMode::require,
         "declared sfdisk reference file is missing", false},
        {"declared without section", v1("partition_table_sha256=" + digest + "\n"), table,
         VerificationMode::require, "metadata declares an sfdisk hash but has no embedded partition table", false},
        {"declared without section, no file", v1("partition_table_sha256=" + digest + "\n"), std::nullopt,
         VerificationMode::allow_unverified, "declared sfdisk reference file is missing", false},
        {"differs", with_table(table, digest), std::string(table).replace(0, 5, "LABEL"), VerificationMode::require,
         "external sfdisk reference differs from embedded metadata", false},
        {"longer", with_table(table, digest), table + "x\n", VerificationMode::require,
         "external sfdisk reference differs from embedded metadata", false},
        {"prefix", with_table(table, digest), table.substr(0, 10), VerificationMode::require,
         "sfdisk reference changed while being checked", false},
    };
    for (const auto& c : cases) {
        // A fresh directory for each row keeps out files of earlier rows. The missing reference
        // row would otherwise find the one left by the match row.
        ImageTempDir dir;
        const fs::path image = dir / "disk.img";
        // One byte of image stands against stored_size=50 in the metadata and the match row still
        // succeeds, so this check says nothing about the image itself.
        image_write_file(image, "x");
        image_write_file(metadata_sidecar_path(image), c.meta);
        if (c.reference) image_write_file(sfdisk_sidecar_path(image), *c.reference);
        auto r = verify_partition_table_artifact(image, c.mode);
        if (!c.message) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
            // The result wraps an optional: r->has_value() asks whether a digest was returned, and
            // **r unwraps both layers.
            EXPECT_EQ(r->has_value(), c.expect_digest) << c.name;
            if (c.expect_digest) {
                EXPECT_EQ(**r, digest);
            }
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        }
    }
    ImageTempDir dir;
    const fs::path image = dir / "disk.img";
    image_write_file(metadata_sidecar_path(image), with_table(table, digest));
    // A directory takes the reference's name. No image is written this time, and the error is
    // still about the reference.
    fs::create_directory(sfdisk_sidecar_path(image));
    EXPECT_EQ(verify_partition_table_artifact(image, VerificationMode::require).error().message(),
              "partition-table artifact is not a bounded regular file");
}

// Neither an ordinary cancellation nor an error built by hand with a cancellation text counts as
// the marker, so callers have to ask this function instead of comparing messages.
TEST(IsVerificationCancelled, RecognisesTheMarker) {
    EXPECT_TRUE(is_verification_cancelled(Error::verification_cancelled()));
    EXPECT_FALSE(is_verification_cancelled(Error::cancelled()));
    EXPECT_FALSE(is_verification_cancelled(Error(ErrorKind::interrupted, "SHA-256 verification cancelled")));
}

}  // namespace
}  // namespace korvu::image
