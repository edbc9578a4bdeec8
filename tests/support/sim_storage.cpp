#include "support/sim_storage.hpp"

namespace korvu::test_support {

storage::InventorySource sim_inventory(platform::WinHost& host) {
    return [&host] { return storage::windows_disk_inventory(host); };
}

}  // namespace korvu::test_support
