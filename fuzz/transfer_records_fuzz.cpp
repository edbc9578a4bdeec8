// Feeds arbitrary bytes to the readers of the saved transfer records (job.json and resume.json). Whatever
// they accept must pass through the rules without harm, be written back, read again to an equal record
// and written again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transfer/job_config.hpp"
#include "transfer/job_rules.hpp"
#include "transfer/transfer_journal.hpp"

namespace {

using namespace korvu::transfer;

void check_job(std::string_view text) {
    auto job = SshJobConfig::deserialize(text);
    if (!job) return;
    (void)validate_ssh_job_config(*job);
    auto written = job->serialize();
    if (!written) std::abort();  // read paths are UTF-8, so writing cannot fail
    auto again = SshJobConfig::deserialize(*written);
    if (!again || !(*again == *job)) std::abort();
    auto rewritten = again->serialize();
    if (!rewritten || *rewritten != *written) std::abort();
    auto digest = ssh_job_config_digest(*job);
    if (!digest || digest->size() != 64) std::abort();
}

void check_journal(std::string_view text) {
    auto journal = parse_transfer_journal(text);
    if (!journal) return;
    (void)validate_transfer_journal(*journal);
    auto written = serialize_transfer_journal(*journal);
    if (!written) std::abort();
    auto again = parse_transfer_journal(*written);
    if (!again || !(*again == *journal) || *serialize_transfer_journal(*again) != *written) std::abort();
    (void)checkpoint_follows(*journal, *again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_job(text);
    check_journal(text);
    return 0;
}
