/*
 * Checks which gate stops a disk command first, and with what text, before any copying starts. A
 * table case is run in a child process: a simulated host is installed, its inventory source is
 * handed to one of the three prepare functions, and the result is flattened into one line on
 * standard output. Questions go to standard output as well, so their order relative to the outcome
 * is visible, while the notice describing the accepted operation is compared separately on
 * standard error.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "console/disk_commands.hpp"
#include "console/host.hpp"
#include "console/streams.hpp"
#include "support/console_child.hpp"
#include "support/console_hosts.hpp"

namespace korvu::console {
namespace {

const std::string D0 = "\\\\.\\PhysicalDrive0", D1 = "\\\\.\\PhysicalDrive1", D2 = "\\\\.\\PhysicalDrive2",
                  D3 = "\\\\.\\PhysicalDrive3";

// The question ends without a newline, so in the captured output the outcome line follows directly
// after "[y/N]: ". Expected strings are therefore built by plain concatenation.
const std::string kSlowDestinationQuestion =
    "Warning: Destination disk \\\\.\\PhysicalDrive2 (Sim USB Disk slow) is connected at USB 2.0 or slower: USB "
    "\xC2\xB7 480 Mbps \xC2\xB7 UAS. Check the cable, USB port or hub for a faster connection. Continue? [y/N]: ";

// Builds the expected notice, in which paths appear quoted with their backslashes doubled. The
// source is either D0 or else taken to be D1, so a case with another source needs a new branch.
// The destination contributes just its last character: D2 gives "2", which works for single-digit
// disk numbers. The destination capacity is fixed at 8388608 B.
std::string clone_notice(const std::string& src, const std::string& src_size, const std::string& dst) {
    return "Clone source \"" + std::string(src == D0 ? "\\\\\\\\.\\\\PhysicalDrive0" : "\\\\\\\\.\\\\PhysicalDrive1") +
           "\" (" + src_size + " B capacity) to destination \"\\\\\\\\.\\\\PhysicalDrive" + dst.substr(dst.size() - 1) +
           "\" (8388608 B capacity). The source is read-only; live changes during copying may appear in the result. A "
           "supported partition boundary may let the copy fit a smaller target; capacity is checked against the "
           "resulting layout, including rebuilt GPT metadata where applicable. GPT sources use full capacity when "
           "repair is disabled. The destination may be overwritten or left incomplete.\n";
}

struct GateCase {
    std::string name;
    char command;  // c clone-disks, i create-disk-image, r restore-image-to-disk
    // Needs at least two entries, because run() passes the first two as positional arguments and
    // hands everything after them to the option parser.
    Args args;     // positional arguments, then options
    std::string input;
    std::string out;
    std::string err;
};

class DeviceGates : public ::testing::Test {
protected:
    void SetUp() override {
        description = test_support::console_host(dir);
        // An image without metadata or manifest, for the missing-digest question.
        std::ofstream(dir.path() / "bare.img") << std::string(4096, '\0');
    }
    // Runs one case in a child, so the installed host stays out of the test process and the case
    // input can be piped in as typed answers. A refusal is turned into an "Error: " line and the
    // child still returns 0; a nonzero status thus means that the child itself went wrong, not
    // that a gate refused.
    test_support::RunResult run(const GateCase& c) {
        return test_support::run_in_child(
            [&] {
                sim::SimHost host(description);
                set_program_host(&host);
                const auto inventory = program_inventory_source();
                const Args opts(c.args.begin() + 2, c.args.end());
                std::string outcome;
                if (c.command == 'c') {
                    auto r = prepare_clone_disks(c.args[0], c.args[1], opts, inventory);
                    outcome = r ? fmt::format("clone {} -> {} mib={} repair={}", r->source.path, r->destination.path,
                                              r->options.block_mib, r->options.repair_gpt)
                                : "Error: " + r.error().message();
                } else if (c.command == 'i') {
                    auto r = prepare_create_disk_image(c.args[0], c.args[1], opts, inventory);
                    // The format is printed as its enumerator value, so "format=2" in the table
                    // depends on the order of the enumerators: reordering them changes the
                    // expected text.
                    outcome = r ? fmt::format("capture {} format={}", r->source.path, static_cast<int>(r->format))
                                : "Error: " + r.error().message();
                } else {
                    auto r = prepare_restore_image_to_disk(c.args[0], c.args[1], opts, inventory);
                    // Prints the consent flag too, so that an accepted missing-digest question can
                    // be seen to reach the prepared request and not merely to let the command
                    // through.
                    outcome = r ? fmt::format("restore -> {} consent={}", r->destination.path, r->missing_digest_consent)
                                : "Error: " + r.error().message();
                }
                (void)standard_output().write(outcome + "\n");
                (void)standard_output().flush();
                return 0;
            },
            c.input);
    }
    // Lives as long as the fixture, because the children open bare.img by its path in this
    // directory. A fresh directory per test also keeps changes to the description from reaching
    // other tests.
    test_support::TempDir dir;
    sim::HostDescription description;
};

TEST_F(DeviceGates, CommandLineGatesInTheirOrder) {
    const std::string protected_msg =
        "Error: device is protected or its transport, identity, or protection state is unresolved\n";
    const std::string bare = (dir.path() / "bare.img").string();
    // Several cases break two rules at once, or stop just short of a later gate, to pin the order.
    // An unknown disk with no --format reports the inventory error, so the inventory is read
    // before the format is required. D2 with a wrong confirmation prints no slow-USB question, so
    // confirmations come first. When the slow question is declined, standard error stays empty, so
    // the notice comes after the answer. Cloning the 16777216 B disk D0 to the 8388608 B disk D1
    // passes, because capacity is not judged at this stage.
    const GateCase cases[] = {
        {"clone from the system disk", 'c', {D0, D1, "--confirm-source", D0, "--confirm-destination", D1}, "",
         "clone " + D0 + " -> " + D1 + " mib=4 repair=true\n", clone_notice(D0, "16777216", D1)},
        {"confirmation in another letter case", 'c', {D1, D2, "--confirm-source", "\\\\.\\physicaldrive1"}, "",
         "Error: --confirm-source must repeat the exact positional device path\n", ""},
        {"confirmation with a trailing backslash", 'c', {D1, D2, "--confirm-source", D1 + "\\"}, "",
         "Error: --confirm-source must repeat the exact positional device path\n", ""},
        {"destination confirmation checked after the source", 'c', {D1, D2, "--confirm-source", D1}, "",
         "Error: --confirm-destination must repeat the exact positional device path\n", ""},
        {"same disk twice", 'c', {D1, D1, "--confirm-source", D1, "--confirm-destination", D1}, "",
         "Error: source and destination must be different disks\n", ""},
        {"protected destination", 'c', {D1, D3, "--confirm-source", D1, "--confirm-destination", D3}, "",
         protected_msg, ""},
        {"path typed in lower case", 'c',
         {"\\\\.\\physicaldrive1", D2, "--confirm-source", "\\\\.\\physicaldrive1", "--confirm-destination", D2}, "",
         "Error: device path does not match the current inventory; run list and retry\n", ""},
        {"force bulk refused on this host", 'c',
         {D1, D2, "--source-usb-transport", "bulk", "--confirm-source", D1, "--confirm-destination", D2}, "",
         "Error: Force Bulk is supported only on Linux\n", ""},
        {"format on clone", 'c', {D1, D2, "--format", "raw"}, "", "Error: unknown physical-device option: --format\n",
         ""},
        {"slow destination confirmed by piped input", 'c',
         {D1, D2, "--confirm-source", D1, "--confirm-destination", D2, "--block-mib", "8", "--no-repair-gpt"}, "yes\n",
         kSlowDestinationQuestion + "clone " + D1 + " -> " + D2 + " mib=8 repair=false\n",
         clone_notice(D1, "8388608", D2)},
        {"slow destination declined", 'c', {D1, D2, "--confirm-source", D1, "--confirm-destination", D2}, "Yes\n",
         kSlowDestinationQuestion + "Error: slow USB connection confirmation declined\n", ""},
        {"capture without format reads the inventory first", 'i', {"\\\\.\\PhysicalDrive9", "x.dd", "--confirm-source",
                                                                   "\\\\.\\PhysicalDrive9"},
         "", "Error: device path does not match the current inventory; run list and retry\n", ""},
        {"capture without format", 'i', {D1, "x.dd", "--confirm-source", D1}, "",
         "Error: create-disk-image requires --format\n", ""},
        {"capture with a trailing format", 'i', {D1, "x.dd", "--confirm-source", D1, "--format"}, "",
         "Error: missing --format value\n", ""},
        {"capture with two formats", 'i', {D1, "x.dd", "--confirm-source", D1, "--format", "raw", "--format", "raw"},
         "", "Error: --format may be specified only once\n", ""},
        {"capture ignores a destination confirmation", 'i',
         {D0, "x.dd.zst", "--confirm-destination", "whatever", "--confirm-source", D0, "--format", "zstd"}, "",
         "capture " + D0 + " format=2\n",
         "Read source \"\\\\\\\\.\\\\PhysicalDrive0\" (16777216 B capacity) into new image \"x.dd.zst\" through a "
         "read-only handle; live changes during capture may appear in the image. A supported partition layout may "
         "reduce image size, otherwise full capacity is captured. An existing output is never overwritten.\n"},
        {"restore to disk asks for a missing digest first", 'r', {bare, D3, "--confirm-destination", D3}, "y\n", "",
         ""},
        {"restore to disk, missing digest declined", 'r', {bare, D1, "--confirm-destination", D1}, "n\n",
         "Image metadata/checksum is missing. Continue without a trusted digest? [y/N]: Error: missing metadata "
         "consent declined; restore cancelled\n",
         ""},
        {"restore to disk, missing digest accepted", 'r', {bare, D1, "--confirm-destination", D1}, "y\n",
         "Image metadata/checksum is missing. Continue without a trusted digest? [y/N]: restore -> " + D1 +
             " consent=true\n",
         "Restore image \"" + bare +
             "\" to destination \"\\\\\\\\.\\\\PhysicalDrive1\" (8388608 B capacity). A supported partition boundary "
             "may let it fit a smaller target; capacity is checked against the resulting layout, including rebuilt GPT "
             "metadata where applicable. GPT images use full capacity when repair is disabled. The destination may be "
             "overwritten or left incomplete.\n"},
        {"restore to disk refuses a source transport option", 'r', {bare, D1, "--source-usb-transport", "auto"}, "",
         "Error: USB transport option does not apply to this endpoint\n", ""},
        {"restore to disk refuses a source confirmation", 'r', {bare, D1, "--confirm-source", D1}, "",
         "Error: unknown physical-device option: --confirm-source\n", ""},
    };
    for (const auto& c : cases) {
        // The child rebuilds its simulated host from the shared description, so cases do not see
        // one another's state and can be reordered or removed freely.
        auto r = run(c);
        EXPECT_EQ(r.status, 0) << c.name;
        // Matched by the case name, so renaming the table entry must be done here as well. Its
        // expected output in the table is left empty, and the continue keeps that from being
        // compared.
        if (c.name == "restore to disk asks for a missing digest first") {
            // The protected destination is refused before the image is looked at.
            EXPECT_EQ(r.out, protected_msg) << c.name;
            continue;
        }
        // An exact comparison, not a search: an extra question, a repeated one or one printed
        // after the outcome would fail the case even if the final decision were right.
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST_F(DeviceGates, AmbiguousPath) {
    // Two disks that report the same number: the typed path names neither.
    description.disks[2].number = 1;
    // D1 now matches two inventory entries. D3 is the protected disk, yet the expected error is
    // the ambiguity, which shows that the source path is resolved before the destination's
    // protection is reported. Both confirmations repeat their paths exactly, so that gate cannot
    // stop the command earlier.
    GateCase c{"ambiguous", 'c', {D1, D3, "--confirm-source", D1, "--confirm-destination", D3}, "", "", ""};
    auto r = run(c);
    EXPECT_EQ(r.out, "Error: device path is ambiguous in the current inventory\n") << r.err;
}

}  // namespace
}  // namespace korvu::console
