#pragma once
// HalvoryNode: the object through which every manager of a node is created,
// found and stopped. It owns the managers, creates them in a fixed order in
// process(), wires their signals, runs the node's periodic timers and keeps
// the network identifier of the current run. Every manager receives a
// pointer to the node and reaches the others only through its accessors.
//
// Threads: the node lives on the main thread; its accessors may be read from
// any thread once process() has returned (the pointers never change after).

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/key_public.h"

class ActorIndex;
class AccountController;
class NetworkManager;
class Dag;
class DfsController;
class DataMiningManager;
class TokenManager;
class ChatManager;
enum class LoadError : uint32_t;

class HalvoryNode : public QObject {
    Q_OBJECT

public:
    // reconnection: the network manager runs its periodic reconnection;
    // spare: kept, nothing reads it; vpn: received custom messages go to
    // the VPN service.
    HalvoryNode(bool reconnection, bool spare, bool vpn);
    ~HalvoryNode() override;

    HalvoryNode(const HalvoryNode&) = delete;
    HalvoryNode& operator=(const HalvoryNode&) = delete;

    AccountController* accountController() const { return account_controller_; }
    DfsController* dfs() const { return dfs_; }
    ActorIndex* actorIndex() const { return actor_index_; }
    Dag* dag() { return dag_; }
    NetworkManager* network() { return network_; }
    TokenManager* tokenManager() const { return token_manager_; }
    ChatManager* chat_manager() { return chat_manager_; }
    DataMiningManager* dataMiningManager() const { return data_mining_manager_; }

    bool reconnection_enabled() const { return reconnection_; }
    bool vpn_enabled() const { return vpn_; }

    std::pair<QString, QString> getInitPublicIPAndCountry() const { return public_ip_and_country_; }

    // This node's network identifier for the run; peers address the node by
    // it. Set during start-up, before the network starts, and read from any
    // thread afterwards.
    const std::string& network_identifier() const { return network_identifier_; }
    void set_network_identifier(std::string identifier) { network_identifier_ = std::move(identifier); }

    // Own new actors that could not be broadcast because no connection was
    // active; drained when a connection becomes active. Main thread only.
    std::vector<Actor<KeyPublic>>& pending_actors() { return pending_actors_; }

    // Creates the first two managers, the actor directory and then the
    // account controller, when they do not exist yet.
    void create_account_managers();

    // Logs in with the login hash (the BLAKE3 hash text of the login
    // immediately followed by the password), or with login and password.
    std::expected<void, LoadError> login(const std::string& hash);
    std::expected<void, LoadError> login(const std::string& login, const std::string& password);

    // Called after each profile creation and each successful profile load:
    // the first call emits ready() 10 ms later on the event loop.
    void start();

    // Runs the VPN shutdown callback in the destructor.
    void InitVPN(std::function<void()> callback) { vpn_shutdown_ = std::move(callback); }

Q_SIGNALS:
    void NodeInitialised();
    void ready();

protected:
    // The managers, created in order at start-up; a test node may set the
    // ones it needs.
    DfsController* dfs_ = nullptr;
    ActorIndex* actor_index_ = nullptr;
    Dag* dag_ = nullptr;
    NetworkManager* network_ = nullptr;
    AccountController* account_controller_ = nullptr;
    DataMiningManager* data_mining_manager_ = nullptr;
    TokenManager* token_manager_ = nullptr;
    ChatManager* chat_manager_ = nullptr;

private:
    bool started_ = false;
    const bool reconnection_;
    const bool spare_;
    const bool vpn_;
    std::function<void()> vpn_shutdown_;
    std::pair<QString, QString> public_ip_and_country_;
    std::string network_identifier_;
    std::vector<Actor<KeyPublic>> pending_actors_;
};
