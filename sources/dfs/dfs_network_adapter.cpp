/*
 * Forwards DFS network messages to the objects that act on them, keeping no results of its own.
 * File, collection and vector messages go straight to controller_, sync and directory-row messages
 * go to its dirs_manager(), and sharing, fragments and network identifiers go to its
 * download_manager(). Methods either pass the payload whole or split it into the separate
 * arguments the target takes. Where a target needs to answer, the caller's Responder is handed
 * through. controller_ is dereferenced without a check, so it has to be set before any call.
 */
#include "dfs/dfs_network_adapter.h"

#include "dfs/dfs_controller.h"
#include "dfs/dirs_manager.h"

bool DfsNetworkAdapter::network_store_file(const any_status_payload_t<MessageType::DfsStoreFile>& file) {
    // Starts as true and is handed over by pointer, so the caller gets true unless the controller
    // writes false into it.
    bool pass_on = true;
    controller_->network_store_file(file.owner_id, file.dir_row, Dfs::NetworkStoreFile::Stored, &pass_on);
    return pass_on;
}

bool DfsNetworkAdapter::network_remove_stored_file(const any_status_payload_t<MessageType::DfsFileRemove>& remove) {
    // The controller's verdict is returned unchanged; sign and last_modified travel with the two
    // ids that name the file.
    return controller_->network_remove_stored_file(remove.owner_id, remove.file_id, remove.sign,
                                                   remove.last_modified);
}

void DfsNetworkAdapter::network_request_file_state(
    const payload_t<MessageType::DfsFileState, MessageStatus::Request>& link, const Responder& responder) {
    // Only the two ids are taken from the request, whereas the response handler below passes its
    // whole payload on.
    controller_->network_request_file_state(link.owner_id, link.file_id, responder);
}

void DfsNetworkAdapter::network_response_file_state(
    const payload_t<MessageType::DfsFileState, MessageStatus::Response>& state, const Responder& responder) {
    controller_->network_response_file_state(state, responder);
}

void DfsNetworkAdapter::network_request_file_existance(
    const any_status_payload_t<MessageType::DfsFileRequestContinueUpload>& link, const Responder& responder) {
    controller_->network_request_file_existance(link, responder);
}

void DfsNetworkAdapter::network_request_collection(const ActorId& owner, const std::string& collection,
                                                   const Responder& responder) {
    controller_->network_request_collection(owner, collection, responder);
}

void DfsNetworkAdapter::network_response_content_collection(const ActorId& owner, const std::string& collection,
                                                            const std::vector<DbRow>& rows) {
    controller_->network_response_content_collection(owner, collection, rows);
}

void DfsNetworkAdapter::network_response_historical_collection(
    const any_status_payload_t<MessageType::DfsCollectionHistory>& history) {
    // Elements are taken by position, so this call depends on the order of the payload's fields.
    // Reordering fields of compatible types would still compile but swap the arguments.
    controller_->network_response_historical_collection(std::get<0>(history), std::get<1>(history),
                                                        std::get<2>(history));
}

void DfsNetworkAdapter::network_change_collection(
    const any_status_payload_t<MessageType::DfsCollectionRowChange>& change, const Responder& responder) {
    // Relies on field order in the same way: elements 0, 1 and 2 become the first three arguments,
    // followed by the responder.
    controller_->network_change_collection(std::get<0>(change), std::get<1>(change), std::get<2>(change), responder);
}

void DfsNetworkAdapter::network_response_content_vector(
    const any_status_payload_t<MessageType::DfsVectorContent>& package, std::function<void(bool)> relay) {
    // relay was received by value, so moving it hands over the callback without another copy; it
    // must not be used here afterwards.
    controller_->network_response_content_vector(package, std::move(relay));
}

bool DfsNetworkAdapter::network_vector_add(const any_status_payload_t<MessageType::DfsVectorAdd>& row,
                                           const ActorId& origin) {
    // origin is not part of the row payload, so it comes in as a separate argument and is passed
    // on beside the unpacked fields.
    return controller_->network_vector_add(row.owner_id, row.file_id, row.row, origin);
}

void DfsNetworkAdapter::sendSizeReponseMsg(const any_status_payload_t<MessageType::RequestDfsSize>& request,
                                           const Responder& responder) {
    controller_->sendSizeReponseMsg(request, responder);
}

void DfsNetworkAdapter::network_request_sync(const Responder& responder) {
    controller_->dirs_manager()->network_request_sync(responder);
}

void DfsNetworkAdapter::network_response_sync(uint64_t last_modified, const Responder& responder) {
    controller_->dirs_manager()->network_response_sync(last_modified, responder);
}

void DfsNetworkAdapter::network_request_all(const Responder& responder) {
    controller_->dirs_manager()->network_request_all(responder);
}

void DfsNetworkAdapter::network_response_dir_rows(payload_t<MessageType::DfsSyncDirRows, MessageStatus::Response> rows,
                                                  const Responder& responder) {
    // The rows arrive by value and are moved on, which spares copying a possibly large batch.
    // Nothing may read them after this call.
    controller_->dirs_manager()->network_response_dir_rows(std::move(rows), responder);
}

void DfsNetworkAdapter::network_request_dir_rows(
    const payload_t<MessageType::DfsSyncDirRows, MessageStatus::Request>& row, const Responder& responder) {
    controller_->dirs_manager()->network_request_dir_rows(row, responder);
}

void DfsNetworkAdapter::network_response_from_last_modified(
    const any_status_payload_t<MessageType::DfsSyncDirsRows>& rows, const Responder& responder) {
    controller_->dirs_manager()->network_response_from_last_modified(rows, responder);
}

void DfsNetworkAdapter::add_network_identifier(
    const any_status_payload_t<MessageType::DfsFileRequestContinueUpload>& link, std::string identifier) {
    // The link is passed whole, together with the identifier that the caller supplies separately
    // from the message.
    controller_->download_manager()->add_network_identifier(link, identifier);
}

void DfsNetworkAdapter::share_stored_file(const any_status_payload_t<MessageType::DfsFileRequest>& request,
                                          const Responder& responder) {
    controller_->download_manager()->share_stored_file(request, responder);
}

void DfsNetworkAdapter::file_fragment_achieved(const any_status_payload_t<MessageType::DfsFileFragment>& fragment,
                                               const std::string& identifier) {
    // The identifier accompanies the fragment because it is supplied by the caller, not read from
    // the payload here.
    controller_->download_manager()->file_fragment_achieved(fragment, identifier);
}
