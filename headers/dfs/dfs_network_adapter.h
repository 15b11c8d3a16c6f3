/*
 * Puts a thin layer between message dispatch and the DFS logic, so the dispatcher depends on the
 * handler interface alone. Decoded payloads come in by const reference or by value, and most
 * methods also get a Responder for whatever goes back to the peer. The only state is the
 * controller pointer, which every handler shares.
 */
#pragma once
// DfsNetworkAdapter: the DFS handlers as the network manager's dispatcher
// calls them (main thread), each forwarded to the DFS controller or its
// directory synchronisation. Kinds whose service the controller does not
// offer are dropped here.

#include "network/network_handlers.h"

// A forward declaration is enough because this header only stores the pointer; code that calls
// through it needs the full class.
class DfsController;

class DfsNetworkAdapter : public DfsNetworkHandler {
public:
    // Only stores the pointer and calls nothing on it, so the adapter can be created while the
    // controller is still being constructed.
    explicit DfsNetworkAdapter(DfsController* controller) : controller_(controller) {}

    // The payload announces the file by owner and directory row; the content's bytes travel
    // separately as DfsFileFragment messages.
    bool network_store_file(const any_status_payload_t<MessageType::DfsStoreFile>& file) override;
    bool network_remove_stored_file(const any_status_payload_t<MessageType::DfsFileRemove>& remove) override;
    void network_request_file_state(const payload_t<MessageType::DfsFileState, MessageStatus::Request>& link,
                                    const Responder& responder) override;
    void network_response_file_state(const payload_t<MessageType::DfsFileState, MessageStatus::Response>& state,
                                     const Responder& responder) override;
    void network_request_file_existance(const any_status_payload_t<MessageType::DfsFileRequestContinueUpload>& link,
                                        const Responder& responder) override;
    void network_request_collection(const ActorId& owner, const std::string& collection,
                                    const Responder& responder) override;
    void network_response_content_collection(const ActorId& owner, const std::string& collection,
                                             const std::vector<DbRow>& rows) override;
    void network_response_historical_collection(
        const any_status_payload_t<MessageType::DfsCollectionHistory>& history) override;
    void network_change_collection(const any_status_payload_t<MessageType::DfsCollectionRowChange>& change,
                                   const Responder& responder) override;
    // The relay is taken by value and may outlive the call, so whatever it captures by reference
    // must live as long as the copy.
    void network_response_content_vector(const any_status_payload_t<MessageType::DfsVectorContent>& package,
                                         std::function<void(bool)> relay) override;
    // VectorRowAdd has no field for the origin, so it comes as a separate argument.
    bool network_vector_add(const any_status_payload_t<MessageType::DfsVectorAdd>& row,
                            const ActorId& origin) override;
    void sendSizeReponseMsg(const any_status_payload_t<MessageType::RequestDfsSize>& request,
                            const Responder& responder) override;

    void network_request_sync(const Responder& responder) override;
    void network_response_sync(uint64_t last_modified, const Responder& responder) override;
    void network_request_all(const Responder& responder) override;
    // Rows are taken by value, so the body has its own copy to move from.
    void network_response_dir_rows(payload_t<MessageType::DfsSyncDirRows, MessageStatus::Response> rows,
                                   const Responder& responder) override;
    void network_request_dir_rows(const payload_t<MessageType::DfsSyncDirRows, MessageStatus::Request>& row,
                                  const Responder& responder) override;
    void network_response_from_last_modified(const any_status_payload_t<MessageType::DfsSyncDirsRows>& rows,
                                             const Responder& responder) override;

    void add_network_identifier(const any_status_payload_t<MessageType::DfsFileRequestContinueUpload>& link,
                                std::string identifier) override;
    void share_stored_file(const any_status_payload_t<MessageType::DfsFileRequest>& request,
                           const Responder& responder) override;
    // Fragment numbers start at 1, so a file with a total of 3 arrives as fragments 1, 2 and 3.
    void file_fragment_achieved(const any_status_payload_t<MessageType::DfsFileFragment>& fragment,
                                const std::string& identifier) override;

private:
    // The controller must outlive every handler call; copying the adapter would copy just the
    // pointer.
    DfsController* controller_;  // not owned
};
