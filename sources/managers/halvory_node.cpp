#include "managers/halvory_node.h"

#include <QTimer>

#include "chain/actor_index.h"
#include "managers/account_controller.h"

HalvoryNode::HalvoryNode(bool reconnection, bool spare, bool vpn)
    : QObject(nullptr), reconnection_(reconnection), spare_(spare), vpn_(vpn) {}

HalvoryNode::~HalvoryNode() {
    // Pool jobs answer peers through the network manager: they end before
    // the children (the manager among them) are deleted.
    if (actor_index_ != nullptr) actor_index_->stop_jobs();
    if (vpn_shutdown_) vpn_shutdown_();
}

void HalvoryNode::start() {
    if (!started_) {
        started_ = true;
        QTimer::singleShot(10, this, [this] { Q_EMIT ready(); });
    }
}

void HalvoryNode::create_account_managers() {
    if (actor_index_ == nullptr) actor_index_ = new ActorIndex(this);
    if (account_controller_ == nullptr) account_controller_ = new AccountController(this);
}

std::expected<void, LoadError> HalvoryNode::login(const std::string& hash) {
    return account_controller_->load(hash);
}

std::expected<void, LoadError> HalvoryNode::login(const std::string& login, const std::string& password) {
    return this->login(AccountController::login_hash(login, password));
}
