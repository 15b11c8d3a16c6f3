/*
 * Hands each incoming ledger message to the Dag behind dag_, which does the checking, answering
 * and saving. Nothing is kept here between calls, and dag_ is dereferenced directly, so it has to
 * be set before the first message arrives.
 */
#include "chain/dag/dag_network_handler.h"

#include "chain/dag/dag.h"

void DagNetworkHandler::network_transaction(const any_status_payload_t<MessageType::DagTransaction>& transaction,
                                            const Responder& responder) {
    dag_->network_transaction(transaction, responder);
}

void DagNetworkHandler::network_transaction(const any_status_payload_t<MessageType::DagTransaction>& transaction,
                                            const Responder& responder, std::function<void()> pass_on) {
    // The bool the ledger reports is dropped, so pass_on runs whichever value comes. The lambda
    // owns pass_on, as the call may come after this method has returned; an empty function would
    // throw there.
    dag_->take_transaction(transaction, responder, [pass_on = std::move(pass_on)](bool) { pass_on(); });
}

void DagNetworkHandler::network_transaction_result(
    const any_status_payload_t<MessageType::DagTransactionResult>& result) {
    dag_->take_transaction_result(result.hash, result.error);
}

void DagNetworkHandler::network_request_sections(const BigNumber& first, const BigNumber& last,
                                                 const Responder& responder) {
    dag_->network_request_sections(first, last, responder);
}

void DagNetworkHandler::network_request_sections_response(const std::string& packed, const Responder& responder) {
    dag_->network_request_sections_response(packed, responder);
}

// Returning does not mean an answer was sent: the ledger builds the package in a posted job, or
// drops the request when too many builds are running.
void DagNetworkHandler::network_request_light(const Responder& responder) { dag_->network_request_light(responder); }

void DagNetworkHandler::network_response_light(
    const payload_t<MessageType::DagLightData, MessageStatus::Response>& package, const Responder& responder) {
    // The ledger takes the package only against an open request, and copies it into its job, so
    // the reference need not outlive this call.
    dag_->network_response_light(package, responder);
}

void DagNetworkHandler::network_hash_interval(const any_status_payload_t<MessageType::DagIntervalHash>& interval,
                                              const Responder& responder) {
    dag_->network_hash_interval(interval, responder);
}

void DagNetworkHandler::network_request_control_section(
    const any_status_payload_t<MessageType::DagControl>& control, const Responder& responder, MessageStatus status) {
    // The status must go along unchanged: an agreeing Request is answered with a Response, and a
    // Response with no control, which keeps two agreeing peers from answering each other
    // endlessly.
    dag_->network_request_control_section(control, responder, status);
}

void DagNetworkHandler::network_status_sync_request(const Responder& responder) {
    dag_->network_status_sync_request(responder);
}

void DagNetworkHandler::network_status_sync_response(
    const payload_t<MessageType::DagSyncLastInfo, MessageStatus::Response>& info, const Responder& responder) {
    dag_->network_status_sync_response(info, responder);
}
