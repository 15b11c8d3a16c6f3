// Commands about the node itself.
#include <fmt/format.h>

#include "chain/private_profile.h"
#include "driver.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"

namespace {

// "actors": the system and main actor ids of the loaded profile.
const Driver::Command kActors("actors", [](const Driver::CallPtr& call) {
    AccountController* accounts = call->node()->accountController();
    if (accounts == nullptr || accounts->empty()) {
        call->fail("no profile");
        return;
    }
    const PrivateProfile& profile = accounts->currentProfile();
    call->ok(fmt::format("system={} main={}", profile.system_id().to_string(), profile.main_id().to_string()));
});

}  // namespace
