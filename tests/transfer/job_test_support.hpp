/*
 * Builds in-memory transfer job configurations for tests, with fixed values, so two calls with the
 * same id describe the same job. The disk job is the base: the image job starts from a copy of it
 * and overwrites what differs, so a value changed in the base also reaches the image job unless it
 * is set again there. The replacement plan supplies the consent and directories for the image
 * job's destination.
 */
#pragma once

#include <string>

#include "transfer/job_config.hpp"
#include "transfer/transfer_test_support.hpp"

namespace korvu::test_support {

inline transfer::SshJobConfig disk_job(std::string_view id = kId) {
    transfer::SshJobConfig c;
    c.id = std::string(id);
    c.endpoint.host = "nas.example";
    c.endpoint.port = 22;
    c.endpoint.username = "backup";
    // Holds no password; a run gets it separately, through the request's secrets.
    c.endpoint.auth = ssh::PasswordAuth{};
    c.endpoint.known_hosts_path = "C:\\korvu\\work\\known_hosts.json";
    c.helper_binary = "C:\\korvu\\korvu-ssh-helper";
    c.source.path = "/dev/sdb";
    c.source.size_bytes = 1073741824;
    c.source.logical_sector_bytes = 512;
    c.source.model = "Samsung SSD";
    c.source.serial = "S123";
    c.source.source_id = "ata-Samsung_SSD_S123";
    c.source.prefix_fingerprint = std::string(64, 'a');
    protocol::ConnectionInfo link;
    link.bus = protocol::ConnectionBus::usb;
    link.usb_speed_kbps = 5000000;
    link.active_transport = protocol::UsbTransport::uas;
    link.vendor_id = 1234;
    link.product_id = 5678;
    c.source.connection = link;
    storage::LocalDiskSelection s;
    s.path = "\\\\.\\PhysicalDrive2";
    s.size_bytes = 2000398934016;
    s.logical_sector_bytes = 512;
    s.model = "WD Elements";
    s.serial = "WX1";
    s.connection_bus = protocol::ConnectionBus::usb;
    c.destination = transfer::DiskDestination{s};
    c.block_mib = 16;
    c.repair_gpt = true;
    c.hash_batches = true;
    return c;
}

// The paths must agree with each other and with the destination in image_job: the staged image is
// the stage directory plus the image's file name.
inline image::ReplacementPlan replacement_plan() {
    image::ReplacementPlan p;
    p.consent.parent = "D:\\images";
    p.consent.image = "D:\\images\\nas.img.zst";
    // Each entry pairs a suffix added to the image path with an identity: "" is the image itself,
    // ".meta.ini" is nas.img.zst.meta.ini.
    p.consent.entries = {{"", "v1:7:4096:1"}, {".meta.ini", "v1:8:200:2"}};
    p.stage_dir = "D:\\images\\nas.img.zst.stage";
    p.stage_image = "D:\\images\\nas.img.zst.stage\\nas.img.zst";
    p.stage_identity = "v1:9:0:3";
    p.backup_dir = "D:\\images\\nas.img.zst.backup";
    p.backup_identity = "v1:10:0:4";
    return p;
}

inline transfer::SshJobConfig image_job(std::string_view id = kId) {
    transfer::SshJobConfig c = disk_job(id);
    c.endpoint.host = "10.0.0.5";
    c.endpoint.port = 2222;
    c.endpoint.username = "root";
    c.endpoint.auth = ssh::PrivateKeyAuth{"C:\\Users\\me\\.ssh\\id_ed25519"};
    c.endpoint.cipher = ssh::SshCipherChoice::cha_cha20_poly1305;
    c.source.path = "/dev/nvme0n1";
    c.source.size_bytes = 512110190592;
    c.source.logical_sector_bytes = 4096;
    // Without this reset the model set by disk_job would remain; the connection below is cleared
    // for the same reason.
    c.source.model.reset();
    c.source.serial = "NV1";
    c.source.source_id = "nvme-NV1";
    c.source.prefix_fingerprint = std::string(64, 'B');
    c.source.connection.reset();
    c.destination =
        transfer::ImageDestination{"D:\\images\\nas.img.zst", transfer::SshImageFormat::zstandard, replacement_plan()};
    // The source size is no multiple of 4 MiB: 122096 full blocks leave 2449408 bytes, which is
    // 598 sectors of 4096.
    c.block_mib = 4;
    c.image_checkpoint.verify_decoded_contents = true;
    c.repair_gpt = false;
    c.hash_batches = false;
    c.hash_image = false;
    c.transfer = transfer::TransferOptions{transfer::TransferCompression::zstd, 3, 8388608, false};
    c.source_usb_transport = transfer::UsbTransportMode::force_bulk;
    return c;
}

}  // namespace korvu::test_support
