#pragma once
// DagNetworkHandler: the ledger's handlers as the network manager's
// dispatcher calls them (main thread), each forwarded to the ledger. Peers'
// transactions and the approvals of own ones join the ledger's open batch.

#include "network/network_handlers.h"

class Dag;

class DagNetworkHandler : public LedgerNetworkHandler {
public:
    explicit DagNetworkHandler(Dag* dag) : dag_(dag) {}

    // Closes the ledger's batch with the transaction (see Dag).
    void network_transaction(const any_status_payload_t<MessageType::DagTransaction>& transaction,
                             const Responder& responder) override;
    // Leaves it open: answered and passed on once written.
    void network_transaction(const any_status_payload_t<MessageType::DagTransaction>& transaction,
                             const Responder& responder, std::function<void()> pass_on) override;
    void network_transaction_result(const any_status_payload_t<MessageType::DagTransactionResult>& result) override;
    void network_request_sections(const BigNumber& first, const BigNumber& last, const Responder& responder) override;
    void network_request_sections_response(const std::string& packed, const Responder& responder) override;
    void network_request_light(const Responder& responder) override;
    void network_response_light(const payload_t<MessageType::DagLightData, MessageStatus::Response>& package,
                                const Responder& responder) override;
    void network_hash_interval(const any_status_payload_t<MessageType::DagIntervalHash>& interval,
                               const Responder& responder) override;
    void network_request_control_section(const any_status_payload_t<MessageType::DagControl>& control,
                                         const Responder& responder, MessageStatus status) override;
    void network_status_sync_request(const Responder& responder) override;
    void network_status_sync_response(const payload_t<MessageType::DagSyncLastInfo, MessageStatus::Response>& info,
                                      const Responder& responder) override;

private:
    Dag* dag_;  // not owned
};
