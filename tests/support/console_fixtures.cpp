/*
 * Builds a partitioned disk image by passing one generated script to the system shell, and probes
 * for tools the same way. The exit status alone decides success.
 */
#include "support/console_fixtures.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace korvu::test_support {

namespace fs = std::filesystem;


bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

bool have_tools(std::initializer_list<const char*> tools) {
    for (const char* t : tools)
        if (!shell(fmt::format("command -v {} >/dev/null 2>&1", t))) return false;
    return true;
}

// The path must be absolute, because the script changes directory before it uses the name.
bool make_gpt_disk_file(const fs::path& file) {
    const fs::path dir = file.parent_path() / (file.filename().string() + ".parts");
    fs::create_directories(dir / "root" / "etc");
    const std::string d = dir.string(), f = file.string();
    // The sector numbers and image sizes must agree: 135168 sectors of 512 bytes are the 66 MiB of
    // p1.img, and 2048 + 135168 = 137216 is where the 32 MiB p2.img goes. conv=notrunc keeps the
    // table and the rest of the file.
    return shell(fmt::format(
        "set -e; cd '{0}'; truncate -s 120M '{1}';"
        "printf 'label: gpt\\nstart=2048, size=135168, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI\"\\n"
        "start=137216, size=65536, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"root\"\\n' | sfdisk -q '{1}';"
        "truncate -s 66M p1.img; mkfs.fat -F 32 -s 1 -n KORVU p1.img >/dev/null;"
        "mmd -i p1.img ::/EFI ::/EFI/BOOT; printf hello > hello.txt;"
        "mcopy -i p1.img hello.txt ::/EFI/BOOT/; mcopy -i p1.img hello.txt ::/README.TXT;"
        "echo x > root/etc/hostname; mkfs.ext4 -q -F -d root p2.img 32M >/dev/null 2>&1;"
        "dd if=p1.img of='{1}' bs=512 seek=2048 conv=notrunc status=none;"
        "dd if=p2.img of='{1}' bs=512 seek=137216 conv=notrunc status=none;"
        "cd /; rm -rf '{0}'",
        d, f));
}

}  // namespace korvu::test_support
