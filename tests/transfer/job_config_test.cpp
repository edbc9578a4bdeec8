/*
 * Pins the JSON text of SSH job records in both directions and the rules by which two destinations
 * count as equal. Two golden texts, one for a disk job and one for an image job, are the base:
 * they must match the job objects from the test support exactly, and the accepted and refused
 * variants are made from them by small text edits. Tables of rows then carry a name, an edited
 * text and the expected outcome through one loop. The same golden texts must also be the contents
 * of the fuzz seed files, so a change of format has to reach the texts, the job objects and the
 * seeds together.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "transfer/destination.hpp"
#include "transfer/job_config.hpp"
#include "transfer/job_test_support.hpp"

namespace korvu::transfer {
namespace {

using namespace test_support;

// Doubled braces come out of fmt::format single, and the two lone pairs take the id and a
// fingerprint of 64 letters. The strings are raw, so each doubled backslash reaches the JSON as an
// escape for one. Members stand in the order in which the writer puts them, since the comparison
// is byte for byte.
const std::string kDiskJobText = fmt::format(
    R"({{"id":"{}","endpoint":{{"host":"nas.example","port":22,"username":"backup","auth":"password",)"
    R"("known_hosts_path":"C:\\korvu\\work\\known_hosts.json","cipher":"auto","ignore_host_key_verification":false}},)"
    R"("helper_binary":"C:\\korvu\\korvu-ssh-helper","source":{{"path":"/dev/sdb","size_bytes":1073741824,)"
    R"("logical_sector_bytes":512,"model":"Samsung SSD","serial":"S123","source_id":"ata-Samsung_SSD_S123",)"
    R"("prefix_fingerprint":"{}","connection":{{"bus":"usb","usb_speed_kbps":5000000,"active_transport":"uas",)"
    R"("vendor_id":1234,"product_id":5678}}}},"destination":{{"kind":"disk","selection":{{"path":"\\\\.\\PhysicalDrive2",)"
    R"("size_bytes":2000398934016,"logical_sector_bytes":512,"model":"WD Elements","serial":"WX1","connection_bus":"usb"}}}},)"
    R"("block_mib":16,"repair_gpt":true,"hash_batches":true,"hash_image":true,)"
    R"("transfer":{{"compression":"lz4","compression_level":0,"chunk_size":4194304,"checksum":true}}}})",
    kId, std::string(64, 'a'));

// Takes the other branch wherever the disk record took one: a private key instead of a password, a
// null model, no connection, an image with a replacement plan, and a forced USB mode. The
// checkpoint is written because verify_decoded_contents is not at its default; remote_buffer_mib
// is, and so it does not appear. The fingerprint is in capitals and must keep them.
const std::string kImageJobText = fmt::format(
    R"({{"id":"{}","endpoint":{{"host":"10.0.0.5","port":2222,"username":"root",)"
    R"("auth":{{"private_key":{{"key_path":"C:\\Users\\me\\.ssh\\id_ed25519"}}}},)"
    R"("known_hosts_path":"C:\\korvu\\work\\known_hosts.json","cipher":"cha_cha20_poly1305",)"
    R"("ignore_host_key_verification":false}},"helper_binary":"C:\\korvu\\korvu-ssh-helper",)"
    R"("source":{{"path":"/dev/nvme0n1","size_bytes":512110190592,"logical_sector_bytes":4096,"model":null,)"
    R"("serial":"NV1","source_id":"nvme-NV1","prefix_fingerprint":"{}"}},)"
    R"("destination":{{"kind":"image","output_path":"D:\\images\\nas.img.zst","format":"zstandard",)"
    R"("replacement_plan":{{"consent":{{"parent":"D:\\images","image":"D:\\images\\nas.img.zst",)"
    R"("entries":[{{"suffix":"","identity":"v1:7:4096:1"}},{{"suffix":".meta.ini","identity":"v1:8:200:2"}}]}},)"
    R"("stage_dir":"D:\\images\\nas.img.zst.stage","stage_image":"D:\\images\\nas.img.zst.stage\\nas.img.zst",)"
    R"("stage_identity":"v1:9:0:3","backup_dir":"D:\\images\\nas.img.zst.backup","backup_identity":"v1:10:0:4"}}}},)"
    R"("block_mib":4,"image_checkpoint":{{"interval_mib":500,"interval_seconds":30,"prefetch_ram_mib":500,)"
    R"("verify_decoded_contents":true}},"repair_gpt":false,"hash_batches":false,"hash_image":false,)"
    R"("transfer":{{"compression":"zstd","compression_level":3,"chunk_size":8388608,"checksum":false}},)"
    R"("source_usb_transport":"force_bulk"}})",
    kId, std::string(64, 'B'));

// Edits the first match only, which matters for members that occur in both source and selection,
// such as logical_sector_bytes: a search text needs enough of its surroundings to hit the right
// one. A search text that is not found fails the test and returns the input unchanged, so a change
// to a golden text cannot quietly turn a row into a test of the unedited record. EXPECT is used
// because ASSERT cannot leave a function that returns a value.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(JobRecord, GoldenTextsRoundTripByteForByte) {
    for (auto [job, text] : {std::pair{disk_job(), kDiskJobText}, {image_job(), kImageJobText}}) {
        auto written = job.serialize();
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(*written, text);
        // Reads the golden text rather than the text just written, so that an error shared by
        // writer and reader does not cancel out.
        auto back = SshJobConfig::deserialize(text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, job);
        // Equality alone is not enough here: it ignores separator spelling in the plan's
        // directories, as the DestinationEquality rows show. Writing the job again proves that the
        // spelling survived as well.
        EXPECT_EQ(*back->serialize(), text);
    }
}

TEST(JobRecord, TheReplacementPlanIsWrittenAsItsOwnWriterWritesIt) {
    auto own = replacement_plan().serialize();
    ASSERT_TRUE(own);
    // The closing brace after the plan is that of the destination, so this also pins the plan as
    // the destination's last member.
    EXPECT_NE(kImageJobText.find(R"("replacement_plan":)" + *own + "}"), std::string::npos);
}

TEST(JobRecord, MissingMembersWithDefaults) {
    std::string text = kImageJobText;
    // The image record is used because its checkpoint, hash_image, transfer and USB mode all
    // differ from the defaults, so a value that wrongly survived would show. Each edit takes one
    // neighbouring comma along, the leading one for the members at the end, and the text stays
    // valid JSON.
    text = replaced(text, R"("image_checkpoint":{"interval_mib":500,"interval_seconds":30,"prefetch_ram_mib":500,"verify_decoded_contents":true},)", "");
    text = replaced(text, R"("hash_image":false,)", "");
    text = replaced(text, R"(,"transfer":{"compression":"zstd","compression_level":3,"chunk_size":8388608,"checksum":false})", "");
    text = replaced(text, R"(,"source_usb_transport":"force_bulk")", "");
    auto job = SshJobConfig::deserialize(text);
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->image_checkpoint, ImageCheckpointOptions{});
    // The numbers are spelled out besides the comparison with a default object, which would still
    // hold if a default were changed by mistake. Old records without these members would then be
    // read with another meaning.
    EXPECT_EQ(job->image_checkpoint.interval_mib, 500u);
    EXPECT_EQ(job->image_checkpoint.interval_seconds, 30u);
    EXPECT_EQ(job->image_checkpoint.prefetch_ram_mib, 500u);
    EXPECT_EQ(job->image_checkpoint.remote_buffer_mib, 256u);
    EXPECT_FALSE(job->image_checkpoint.verify_decoded_contents);
    // An absent hash_image means true, whereas repair_gpt and hash_batches have no default and
    // their absence is refused in RefusedTexts.
    EXPECT_TRUE(job->hash_image);
    EXPECT_EQ(job->transfer, (TransferOptions{TransferCompression::lz4, 0, 4194304, true}));
    EXPECT_EQ(job->source_usb_transport, UsbTransportMode::automatic);
    EXPECT_EQ(job->destination_usb_transport, UsbTransportMode::automatic);
}

TEST(JobRecord, OmissionsOnWriting) {
    SshJobConfig job = disk_job();
    // A checkpoint equal to the defaults is left out as a whole, and so are both USB modes while
    // they are automatic.
    EXPECT_EQ(job.serialize()->find("image_checkpoint"), std::string::npos);
    EXPECT_EQ(job.serialize()->find("usb_transport"), std::string::npos);
    // One changed option brings back the whole object with its default numbers. The brace after
    // true shows that remote_buffer_mib, still 256, is left out on its own.
    job.image_checkpoint.verify_decoded_contents = true;
    EXPECT_NE(job.serialize()->find(
                  R"("image_checkpoint":{"interval_mib":500,"interval_seconds":30,"prefetch_ram_mib":500,"verify_decoded_contents":true})"),
              std::string::npos);
    // Starts from the defaults again so that only the next change can cause the output. With 128
    // instead of 256 the buffer size is written, and verify_decoded_contents, now false, is the
    // one left out.
    job.image_checkpoint = {};
    job.image_checkpoint.remote_buffer_mib = 128;
    EXPECT_NE(job.serialize()->find(R"("prefetch_ram_mib":500,"remote_buffer_mib":128})"), std::string::npos);
    job.image_checkpoint = {};
    job.destination_usb_transport = UsbTransportMode::force_bulk;
    // Being the end of the record, this match also fixes destination_usb_transport as the last
    // member written.
    EXPECT_TRUE(job.serialize()->ends_with(R"("destination_usb_transport":"force_bulk"})"));
    job.hash_image = false;
    // False is not the default, so it has to be written: were it left out, reading would turn it
    // back into true.
    auto back = SshJobConfig::deserialize(*job.serialize());
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->hash_image);
}

TEST(JobRecord, AcceptedVariations) {
    struct Row {
        std::string name;
        std::string text;
        std::function<void(const SshJobConfig&)> check;
    };
    const std::string disk = kDiskJobText;
    // Unknown members are tolerated in the source, the private key, the plan, its consent and its
    // entries, and dropped on writing. The record itself, the endpoint, transfer, checkpoint,
    // destination and selection refuse them, as RefusedTexts shows. The kind may stand after the
    // members whose meaning it decides, so the reader cannot rely on meeting it first. Bus and
    // password may also come as an object with one member whose name is the choice: {"nvme":{}}
    // reads as nvme.
    const std::vector<Row> rows = {
        {"unknown member inside the source", replaced(disk, R"("path":"/dev/sdb",)", R"("path":"/dev/sdb","wwn":"x",)"),
         [](const SshJobConfig& j) { EXPECT_EQ(j.source, disk_job().source); }},
        {"connection null", replaced(disk, R"(,"connection":{"bus":"usb","usb_speed_kbps":5000000,"active_transport":"uas","vendor_id":1234,"product_id":5678})", R"(,"connection":null)"),
         [](const SshJobConfig& j) { EXPECT_FALSE(j.source.connection); }},
        {"port 0 is read (the rules refuse it)", replaced(disk, R"("port":22)", R"("port":0)"),
         [](const SshJobConfig& j) { EXPECT_EQ(j.endpoint.port, 0); }},
        {"kind last in the destination",
         replaced(disk, R"({"kind":"disk","selection":{"path":"\\\\.\\PhysicalDrive2","size_bytes":2000398934016,"logical_sector_bytes":512,"model":"WD Elements","serial":"WX1","connection_bus":"usb"}})",
                  R"({"selection":{"path":"\\\\.\\PhysicalDrive2","size_bytes":2000398934016,"logical_sector_bytes":512,"model":"WD Elements","serial":"WX1","connection_bus":"usb"},"kind":"disk"})"),
         [](const SshJobConfig& j) { EXPECT_EQ(j.destination, disk_job().destination); }},
        {"bus as a one-member object with an empty object", replaced(disk, R"("connection_bus":"usb")", R"("connection_bus":{"nvme":{}})"),
         [](const SshJobConfig& j) { EXPECT_EQ(std::get<DiskDestination>(j.destination).selection.connection_bus, protocol::ConnectionBus::nvme); }},
        {"selection without model and bus", replaced(disk, R"("model":"WD Elements","serial":"WX1","connection_bus":"usb")", R"("model":null,"serial":"WX1")"),
         [](const SshJobConfig& j) {
             const auto& s = std::get<DiskDestination>(j.destination).selection;
             EXPECT_FALSE(s.model);
             EXPECT_FALSE(s.connection_bus);
             // The two absent values are written differently: a missing model becomes null, a
             // missing bus leaves no member at all. The braces right after the serial close the
             // selection and the destination.
             EXPECT_TRUE(j.serialize()->find(R"("model":null,"serial":"WX1"}})") != std::string::npos);
         }},
        {"extra member in the plan is skipped and dropped", replaced(kImageJobText, R"("stage_identity":)", R"("note":[1],"stage_identity":)"),
         [](const SshJobConfig& j) { EXPECT_EQ(*j.serialize(), kImageJobText); }},
        {"extra member in an entry and the consent", replaced(replaced(kImageJobText, R"("suffix":"",)", R"("suffix":"","x":1,)"), R"("parent":)", R"("y":{},"parent":)"),
         [](const SshJobConfig& j) { EXPECT_EQ(*j.serialize(), kImageJobText); }},
        {"private key with an extra member", replaced(kImageJobText, R"({"key_path":)", R"({"agent":true,"key_path":)"),
         [](const SshJobConfig& j) { EXPECT_EQ(j.endpoint, image_job().endpoint); }},
        {"password as an object", replaced(disk, R"("auth":"password")", R"("auth":{"password":null})"),
         [](const SshJobConfig& j) { EXPECT_EQ(j.endpoint, disk_job().endpoint); }},
        {"record followed by a line feed", disk + "\n", nullptr},
    };
    for (const Row& row : rows) {
        if (!row.check) continue;
        auto job = SshJobConfig::deserialize(row.text);
        // The first text that is refused ends the test here, because the check below needs a job
        // to look at.
        ASSERT_TRUE(job) << row.name << ": " << job.error().message();
        row.check(*job);
    }
    // A null plan reads as absent and is left out on writing.
    const std::string no_plan_text = fmt::format(
        R"({{"kind":"image","output_path":"D:\\x.img","format":"raw","replacement_plan":null}})");
    // Reads a destination on its own, outside a job record. Its doubled braces were already made
    // single by fmt::format.
    auto d = parse_destination(no_plan_text);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_FALSE(std::get<ImageDestination>(*d).replacement_plan);
    // Compares the whole text, so neither a null plan nor any other extra member can slip into the
    // output.
    EXPECT_EQ(*destination_json_text(*d), R"({"kind":"image","output_path":"D:\\x.img","format":"raw"})");
}

TEST(JobRecord, RefusedTexts) {
    struct Row {
        std::string name;
        std::string text;
        // The complete message up to its position, despite the name, since the loop appends the
        // position text before comparing. Expected names are listed by their number: one stands
        // alone, two are joined by "or", three or more follow "one of".
        std::string message_start;
    };
    const std::string disk = kDiskJobText;
    // Names all members in record order, including those that may be absent. A new top-level
    // member has to be added here too.
    const std::string top_members =
        "one of `id`, `endpoint`, `helper_binary`, `source`, `destination`, `block_mib`, `image_checkpoint`, "
        "`repair_gpt`, `hash_batches`, `hash_image`, `transfer`, `source_usb_transport`, `destination_usb_transport`";
    // Reading stops at the first error. In the "null transfer" row the text after the null is not
    // even valid JSON, yet the null is what gets reported. Missing members are reported in record
    // order, so with both id and block_mib gone the message names id. A repeated member is refused
    // even when both values agree. The u32 row uses 4294967296, one more than the largest value
    // that fits, and a float is refused even when it is whole, as 1.0 is.
    const std::vector<Row> rows = {
        {"unknown top member", replaced(disk, R"("block_mib":16,)", R"("block_mib":16,"note":"x",)"),
         "unknown field `note`, expected " + top_members},
        {"missing id before the others", replaced(replaced(disk, fmt::format(R"("id":"{}",)", kId), ""), R"("block_mib":16,)", ""),
         "missing field `id`"},
        {"missing block_mib", replaced(disk, R"("block_mib":16,)", ""), "missing field `block_mib`"},
        {"missing hash_batches", replaced(disk, R"("hash_batches":true,)", ""), "missing field `hash_batches`"},
        {"missing repair_gpt before hash_batches", replaced(replaced(disk, R"("repair_gpt":true,)", ""), R"("hash_batches":true,)", ""),
         "missing field `repair_gpt`"},
        {"duplicate member with equal values", replaced(disk, R"("block_mib":16,)", R"("block_mib":16,"block_mib":16,)"),
         "duplicate field `block_mib`"},
        {"null hash_image", replaced(disk, R"("hash_image":true)", R"("hash_image":null)"), "invalid type: null, expected a boolean"},
        {"null transfer", replaced(disk, R"("hash_image":true,)", R"("hash_image":true,"transfer":null,"x":)"), "invalid type: null, expected struct TransferOptions"},
        {"null usb mode", replaced(disk, R"("hash_image":true,)", R"("source_usb_transport":null,"hash_image":true,)"), "expected value"},
        {"usb mode in capitals", replaced(disk, R"("hash_image":true,)", R"("source_usb_transport":"Auto","hash_image":true,)"),
         "unknown variant `Auto`, expected `auto` or `force_bulk`"},
        {"transfer without checksum", replaced(disk, R"(,"checksum":true)", ""), "missing field `checksum`"},
        {"transfer with an extra member", replaced(disk, R"(,"checksum":true)", R"(,"checksum":true,"window":1)"),
         "unknown field `window`, expected one of `compression`, `compression_level`, `chunk_size`, `checksum`"},
        {"unknown codec", replaced(disk, R"("compression":"lz4")", R"("compression":"brotli")"),
         "unknown variant `brotli`, expected one of `auto`, `none`, `gzip`, `zstd`, `lz4`"},
        {"endpoint with an extra member", replaced(disk, R"("host":"nas.example",)", R"("host":"nas.example","proxy":"p",)"),
         "unknown field `proxy`, expected one of `host`, `port`, `username`, `auth`, `known_hosts_path`, `cipher`, "
         "`ignore_host_key_verification`"},
        {"private key as a bare name", replaced(disk, R"("auth":"password")", R"("auth":"private_key")"),
         "invalid type: unit variant, expected struct variant"},
        {"checkpoint with an extra member", replaced(kImageJobText, R"("verify_decoded_contents":true)", R"("verify_decoded_contents":true,"x":1)"),
         "unknown field `x`, expected one of `interval_mib`, `interval_seconds`, `prefetch_ram_mib`, `remote_buffer_mib`, `verify_decoded_contents`"},
        {"u32 beyond its range", replaced(disk, R"("block_mib":16)", R"("block_mib":4294967296)"),
         "invalid value: integer `4294967296`, expected u32"},
        {"u32 as a float", replaced(disk, R"("block_mib":16)", R"("block_mib":1.0)"), "invalid type: floating point `1.0`, expected u32"},
        {"source sector as a string", replaced(disk, R"("logical_sector_bytes":512,"model":"Samsung)", R"("logical_sector_bytes":"512","model":"Samsung)"),
         "invalid type: string \"512\", expected u32"},
        {"destination without kind", replaced(disk, R"({"kind":"disk","selection")", R"({"selection")"), "missing field `kind`"},
        {"destination with two kinds", replaced(disk, R"({"kind":"disk",)", R"({"kind":"disk","kind":"disk",)"), "duplicate field `kind`"},
        {"kind Disk", replaced(disk, R"("kind":"disk")", R"("kind":"Disk")"), "unknown variant `Disk`, expected `disk` or `image`"},
        {"destination not an object", replaced(disk, R"({"kind":"disk","selection":{"path":"\\\\.\\PhysicalDrive2","size_bytes":2000398934016,"logical_sector_bytes":512,"model":"WD Elements","serial":"WX1","connection_bus":"usb"}})", "7"),
         "invalid type: integer `7`, expected internally tagged enum Destination"},
        {"extra member beside the selection", replaced(disk, R"({"kind":"disk",)", R"({"kind":"disk","note":1,)"),
         "unknown field `note`, expected `selection`"},
        {"image destination with an extra member", replaced(kImageJobText, R"("format":"zstandard",)", R"("format":"zstandard","level":1,)"),
         "unknown field `level`, expected one of `output_path`, `format`, `replacement_plan`"},
        {"image destination without output path", replaced(replaced(kImageJobText, R"("output_path":"D:\\images\\nas.img.zst",)", ""), R"("format":"zstandard",)", ""),
         "missing field `output_path`"},
        {"selection with an extra member", replaced(disk, R"("serial":"WX1",)", R"("serial":"WX1","wwn":"",)"),
         "unknown field `wwn`, expected one of `path`, `size_bytes`, `logical_sector_bytes`, `model`, `serial`, `connection_bus`"},
        {"negative selection size", replaced(disk, R"("size_bytes":2000398934016)", R"("size_bytes":-1)"), "invalid value: integer `-1`, expected u64"},
        {"selection size as a float", replaced(disk, R"("size_bytes":2000398934016)", R"("size_bytes":2.5)"), "invalid type: floating point `2.5`, expected u64"},
        {"bus as a two-member object", replaced(disk, R"("connection_bus":"usb")", R"("connection_bus":{"usb":null,"sata":null})"),
         "invalid value: map, expected map with a single key"},
        {"bus as a number", replaced(disk, R"("connection_bus":"usb")", R"("connection_bus":3)"), "invalid type: integer `3`, expected string or map"},
        {"bus in capitals", replaced(disk, R"("connection_bus":"usb")", R"("connection_bus":"USB")"),
         "unknown variant `USB`, expected one of `usb`, `nvme`, `sata`, `scsi`, `other`, `unknown`"},
        {"plan path not a string", replaced(kImageJobText, R"("stage_dir":"D:\\images\\nas.img.zst.stage")", R"("stage_dir":5)"),
         "invalid type: integer `5`, expected path string"},
        {"plan without backup identity", replaced(kImageJobText, R"(,"backup_identity":"v1:10:0:4")", ""), "missing field `backup_identity`"},
        {"second record", disk + disk, "trailing characters"},
    };
    for (const Row& row : rows) {
        auto job = SshJobConfig::deserialize(row.text);
        // A text that is accepted by mistake ends the test, as there is no error to inspect; the
        // two checks below let the remaining rows run.
        ASSERT_FALSE(job) << row.name;
        EXPECT_EQ(job.error().kind(), ErrorKind::invalid_input) << row.name;
        EXPECT_TRUE(job.error().message().starts_with(row.message_start + " at line 1 column "))
            << row.name << "\n  got: " << job.error().message();
    }
}

TEST(JobRecord, AnInvalidPlanPathFailsTheWholeRecord) {
    SshJobConfig job = image_job();
    // A name that is no Unicode text: stray bytes on POSIX, an unpaired surrogate where names are UTF-16.
#if defined(_WIN32)
    std::get<ImageDestination>(job.destination).replacement_plan->stage_dir = fs::path(L"D:\\images\\\xD800.stage");
#else
    // The byte 0xff occurs nowhere in valid UTF-8. A hex escape takes in all hex digits that
    // follow it, so the dot behind it is needed to end it: a letter from a to f there would become
    // part of the escape.
    std::get<ImageDestination>(job.destination).replacement_plan->stage_dir = fs::path("D:\\images\\\xff.stage");
#endif
    // The writer returns an error for the whole record; it neither drops the plan nor substitutes
    // the bad character, either of which would store a plan for another directory or none.
    auto text = job.serialize();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

TEST(JobRecord, DescriptionAndIdentityOfTheSource) {
    // Host and port are joined by a colon and followed by a blank and the path. The port is
    // written even when it is 22.
    EXPECT_EQ(job_source_description(disk_job()), "nas.example:22 /dev/sdb");
    // Joins source_id and the fingerprint with a bar, so a different fingerprint gives another
    // identity although the source_id is the same.
    EXPECT_EQ(job_source_identity(disk_job()), "ata-Samsung_SSD_S123|" + std::string(64, 'a'));
    EXPECT_EQ(job_source_description(image_job()), "10.0.0.5:2222 /dev/nvme0n1");
}

TEST(DestinationEquality, Rules) {
    // Builds a fresh disk job each time and hands its selection to the change, so a row differs
    // from the base in just what its lambda touches. The next helper does the same for the image
    // destination.
    auto with_selection = [](auto change) {
        SshJobConfig j = disk_job();
        change(std::get<DiskDestination>(j.destination).selection);
        return j.destination;
    };
    auto with_image = [](auto change) {
        SshJobConfig j = image_job();
        change(std::get<ImageDestination>(j.destination));
        return j.destination;
    };
    const Destination disk = disk_job().destination;
    const Destination image = image_job().destination;
    struct Row {
        std::string name;
        Destination a, b;
        bool equal;
    };
    const std::vector<Row> rows = {
        {"same disk", disk, disk_job().destination, true},
        {"disk against image", disk, image, false},
        {"serial differs in case", disk, with_selection([](auto& s) { s.serial = "wx1"; }), false},
        {"model absent against present", disk, with_selection([](auto& s) { s.model.reset(); }), false},
        {"model with a trailing blank", disk, with_selection([](auto& s) { s.model = "WD Elements "; }), false},
        {"bus absent against present", disk, with_selection([](auto& s) { s.connection_bus.reset(); }), false},
        {"other sector size", disk, with_selection([](auto& s) { s.logical_sector_bytes = 4096; }), false},
        {"same image", image, image_job().destination, true},
        {"output path with forward slashes", image, with_image([](auto& d) { d.output_path = "D:/images/nas.img.zst"; }), false},
        {"other format", image, with_image([](auto& d) { d.format = SshImageFormat::lz4; }), false},
        {"plan against none", image, with_image([](auto& d) { d.replacement_plan.reset(); }), false},
        {"stage dir with forward slashes", image, with_image([](auto& d) { d.replacement_plan->stage_dir = "D:/images/nas.img.zst.stage"; }), true},
        {"stage dir with a doubled separator", image, with_image([](auto& d) { d.replacement_plan->stage_dir = "D:\\images\\\\nas.img.zst.stage\\"; }), true},
        {"stage dir with a dot component", image, with_image([](auto& d) { d.replacement_plan->stage_dir = "D:\\images\\.\\nas.img.zst.stage"; }), true},
        {"stage dir in other letter case", image, with_image([](auto& d) { d.replacement_plan->stage_dir = "D:\\Images\\nas.img.zst.stage"; }), false},
        {"drive letter in other case", image, with_image([](auto& d) { d.replacement_plan->backup_dir = "d:\\images\\nas.img.zst.backup"; }), false},
        {"entries in another order", image, with_image([](auto& d) { std::swap(d.replacement_plan->consent.entries[0], d.replacement_plan->consent.entries[1]); }), false},
        {"other stage identity", image, with_image([](auto& d) { d.replacement_plan->stage_identity += "0"; }), false},
        {"other entry identity", image, with_image([](auto& d) { d.replacement_plan->consent.entries[1].identity = "v1:8:201:2"; }), false},
    };
    // Compares the result with the expected one, so a row fails both when unequal destinations
    // pass as equal and when equal ones do not.
    for (const Row& row : rows) EXPECT_EQ(row.a == row.b, row.equal) << row.name;
}

}  // namespace
}  // namespace korvu::transfer

namespace korvu::transfer {
namespace {

// The fuzz harness starts from the golden texts.
TEST(JobRecord, FuzzSeedsAreTheGoldenTexts) {
    // KORVU_SOURCE_DIR has to be defined by the build. The seeds are read from the source tree, so
    // the test needs that tree at run time.
    const fs::path seeds = fs::path(KORVU_SOURCE_DIR) / "fuzz" / "corpus" / "transfer_records";
    // After an intended change of a golden text, its seed file has to be updated to the same
    // bytes, or this fails.
    EXPECT_EQ(test_support::read_file(seeds / "disk_job.json"), kDiskJobText);
    EXPECT_EQ(test_support::read_file(seeds / "image_job.json"), kImageJobText);
    auto journal = parse_transfer_journal(test_support::read_file(seeds / "disk_journal.json"));
    // The journal is dereferenced next, so a seed that does not parse must end the test here.
    ASSERT_TRUE(journal);
    EXPECT_EQ(*journal, test_support::disk_journal());
    // The image journal only has to parse; its contents are not compared, unlike those of the disk
    // journal.
    EXPECT_TRUE(parse_transfer_journal(test_support::read_file(seeds / "image_journal.json")));
}

}  // namespace
}  // namespace korvu::transfer
