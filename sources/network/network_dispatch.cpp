// Dispatch: decodes the payload a message kind calls for, hands it to the
// handler of the subsystem that owns the kind, and passes the spreading kinds
// on. A payload that does not decode is logged and dropped unanswered.

#include <fmt/format.h>
#include <QPointer>

#include "managers/halvory_node.h"
#include "network/message_payload.h"
#include "network/network_handlers.h"
#include "network/network_manager.h"
#include "utils/logger.h"

namespace {

// Set by decode when the kind's record is not known to this node.
struct Unsupported {
    // Starts false for each message and is not set back. decode returns nullopt both for a bad
    // payload and for an unlisted record, and this flag is what lets dispatch tell the two apart.
    bool hit = false;
};

// The payload of the kind and status, or nullopt after the Warning line of
// the failure text (its first {} the kind, its second the status). A kind
// whose record the payload table does not list yet is not supported: that is
// marked, and the dispatch drops the message with its own line.
template <MessageType Kind, MessageStatus Status>
std::optional<payload_t<Kind, Status>> decode(Unsupported& unsupported, const MessageBody& body, const char* failure) {
    // The choice is made at compile time, so for an unlisted record the deserialize call below is
    // not instantiated. A record comes into use here as soon as has_payload turns true for its
    // kind and status.
    if constexpr (has_payload<Kind, Status>) {
        auto payload = MessagePack::deserialize<payload_t<Kind, Status>>(body.data);
        if (!payload) {
            if (failure != nullptr) {
                // The text comes from the caller, so it goes through fmt::runtime instead of the
                // compile-time check. Both arguments are given each time; a text with one {} shows
                // the kind only, since fmt ignores surplus arguments. The finished line is logged
                // through "{}", so braces in it are not read as a format again.
                LOG_WARNING("{}", fmt::format(fmt::runtime(failure), body.type, body.status));
            }
            return std::nullopt;
        }
        return std::move(*payload);
    } else {
        unsupported.hit = true;
        return std::nullopt;
    }
}

// For kinds that carry one record whatever the status: the lookup uses the table's NoStatus entry,
// and the real status of the message is not compared with it. A case that treats requests and
// responses differently has to test the status itself, as CoinReward does.
template <MessageType Kind>
auto decode_any(Unsupported& unsupported, const MessageBody& body, const char* failure) {
    return decode<Kind, MessageStatus::NoStatus>(unsupported, body, failure);
}

// The section range of a section request as two numbers; nullopt when
// either text is not hexadecimal.
template <typename Range>
std::optional<std::pair<BigNumber, BigNumber>> section_numbers(const Range& range) {
    // A range type without first and last still compiles and gives nullopt. The request then ends
    // unanswered and, since the flag in Unsupported is not touched, without the unsupported line
    // as well.
    if constexpr (requires {
                      range.first;
                      range.last;
                  }) {
        // Both texts are read in base 16, so "1f" becomes 31 and "20" becomes 32. One bad text
        // refuses the pair; no half-filled range reaches the ledger.
        auto first = BigNumber::create(range.first, NumeralBase::Hex);
        auto last = BigNumber::create(range.last, NumeralBase::Hex);
        if (!first || !last) return std::nullopt;
        return std::make_pair(std::move(*first), std::move(*last));
    } else {
        return std::nullopt;
    }
}

// An announced file is registered as known, whatever state its sender wrote.
void mark_known(Dfs::FileData& file) { file.dir_row.state = Dfs::FileState::Known; }

}  // namespace

// A case ends in one of two ways. With break it reaches the tail, which reports an unsupported
// record or passes the message on if pass_on was set; with return it skips both. Handlers get the
// decoded copy, while passing on sends the received storage itself, so a change made to a payload
// here does not travel further.
void NetworkManager::dispatch(const NetworkPackageStorage& storage, const Responder& responder) {
    const MessageBody& body = storage.body;
    const MessageStatus status = body.status;
    // Any other status leaves both flags false, so a case that opens with the request and response
    // split neither decodes nor handles such a message.
    const bool request = status == MessageStatus::Request;
    const bool response = status == MessageStatus::Response;
    bool pass_on = false;
    // Asked before anything is decoded, so a message for a subsystem that is not attached costs no
    // parsing and gets the rate-limited Critical line instead of a Warning.
    if (!owner_attached(body.type)) {
        drop_unsupported(body);
        return;
    }
    Unsupported unsupported;

    switch (body.type) {
        case MessageType::Custom: {
            auto message = decode_any<MessageType::Custom>(
                unsupported, body, "[NetworkManager] {} deserialization failed for custom message");
            if (!message) break;
            // The message is either delivered here or travels on, not both: with vpn_enabled() it
            // ends as the customMessageReceived signal, and without it, or without a node, it is
            // passed on and no signal is raised.
            if (node_ != nullptr && node_->vpn_enabled()) {
                Q_EMIT customMessageReceived(storage, *message);
            } else {
                pass_on = true;
            }
            break;
        }
        case MessageType::NewActor: {
            auto actor = decode_any<MessageType::NewActor>(unsupported, body,
                                                           "[NetworkManager] {} deserialization failed for new actor");
            if (!actor) break;
            pass_on = actor_handler_ != nullptr && actor_handler_->network_store_new_actor(*actor);
            break;
        }
        case MessageType::Actor: {
            // A peer's own actors, sent when a connection activates.
            if (!response) return;
            auto actor = decode<MessageType::Actor, MessageStatus::Response>(unsupported, body, nullptr);
            if (actor && actor_handler_ != nullptr) actor_handler_->network_store_actor(*actor);
            break;
        }
        // These two kinds are accepted and ignored. The early return keeps them out of the default
        // branch, which would log them as unsupported.
        case MessageType::ActorCount:
        case MessageType::ActorAll:
            return;
        case MessageType::Actors: {
            if (request) {
                // Nothing answers this request. It is decoded only for the side effects: the
                // Warning for a bad payload, or the mark for an unlisted record.
                decode<MessageType::Actors, MessageStatus::Request>(
                    unsupported, body, "[NetworkManager] {} deserialization failed for ignored ActorId in {} state");
            } else if (response) {
                auto actors = decode<MessageType::Actors, MessageStatus::Response>(
                    unsupported, body, "[NetworkManager] {} deserialization failed for actors vector in {} state");
                if (actors && actor_handler_ != nullptr) actor_handler_->network_actors_response(*actors);
            }
            break;
        }
        case MessageType::ActorsHash: {
            if (request) {
                auto hashes = decode<MessageType::ActorsHash, MessageStatus::Request>(
                    unsupported, body, "[NetworkManager] {} deserialization failed in {} state");
                if (hashes && actor_handler_ != nullptr) {
                    actor_handler_->network_actors_hash_request(hashes->first, hashes->second, responder);
                }
            } else if (response) {
                auto actors = decode<MessageType::ActorsHash, MessageStatus::Response>(
                    unsupported, body, "[NetworkManager] {} deserialization failed {} state");
                // The response to a hash exchange carries actors, not hashes, so it ends in the
                // same handler call as an Actors response.
                if (actors && actor_handler_ != nullptr) actor_handler_->network_actors_response(*actors);
            }
            break;
        }
        case MessageType::CoinReward: {
            auto reward = decode_any<MessageType::CoinReward>(
                unsupported, body, "[NetworkManager] {} deserialization failed for coin reward");
            if (!reward) break;
            // The payload is decoded whatever the status, so a malformed one is warned about in
            // each case, but only a Request reaches the handler and can be passed on.
            if (request && reward_handler_ != nullptr) {
                pass_on = reward_handler_->network_request_coin_reward(*reward, responder);
            }
            break;
        }
        case MessageType::DagTransaction: {
            auto transaction = decode_any<MessageType::DagTransaction>(
                unsupported, body, "[NetworkManager] {} deserialization failed for transaction");
            if (!transaction) break;
            // Passed on whatever the verdict, once the ledger has given it.
            if (ledger_handler_ == nullptr) {
                pass_on = true;
                break;
            }
            // The verdict may come after dispatch has returned, so the callback holds its own copy
            // of storage instead of the reference, and a QPointer that turns null once the manager
            // is destroyed. pass_on stays false on this path; setting it as well would send the
            // message twice.
            ledger_handler_->network_transaction(
                *transaction, responder, [manager = QPointer<NetworkManager>(this), storage] {
                    if (manager) manager->sendBrodcastMessageFurther(storage);
                });
            break;
        }
        case MessageType::DagTransactionResult: {
            auto result = decode_any<MessageType::DagTransactionResult>(
                unsupported, body, "[NetworkManager] {} deserialization failed for transaction result");
            if (result && ledger_handler_ != nullptr) ledger_handler_->network_transaction_result(*result);
            break;
        }
        case MessageType::DagSections: {
            if (request) {
                auto range = decode<MessageType::DagSections, MessageStatus::Request>(
                    unsupported, body, "[NetworkManager] {} deserialization failed for dag sync vector");
                if (!range) break;
                auto numbers = section_numbers(*range);
                if (numbers && ledger_handler_ != nullptr) {
                    ledger_handler_->network_request_sections(numbers->first, numbers->second, responder);
                }
            } else if (response) {
                auto packed = decode<MessageType::DagSections, MessageStatus::Response>(
                    unsupported, body, "[NetworkManager] {} deserialization failed for dag sync vector");
                if (packed && ledger_handler_ != nullptr) {
                    ledger_handler_->network_request_sections_response(*packed, responder);
                }
            }
            break;
        }
        case MessageType::DagLightData: {
            if (request) {
                auto flag = decode<MessageType::DagLightData, MessageStatus::Request>(
                    unsupported, body, "[NetworkManager] {} deserialization failed for dag sync vector");
                // Only the fact that the payload decoded counts; its value is not looked at. A
                // request whose payload does not decode gets no answer. The requests of
                // DagSyncLastInfo and DfsTempSyncAll work the same way.
                if (flag && ledger_handler_ != nullptr) ledger_handler_->network_request_light(responder);
            } else if (response) {
                auto package = decode<MessageType::DagLightData, MessageStatus::Response>(
                    unsupported, body, "[NetworkManager] {} deserialization failed for dag sync light");
                if (package && ledger_handler_ != nullptr) ledger_handler_->network_response_light(*package, responder);
            }
            break;
        }
        case MessageType::DagIntervalHash: {
            auto interval = decode_any<MessageType::DagIntervalHash>(
                unsupported, body, "[NetworkManager] {} deserialization failed for hash interval");
            if (interval && ledger_handler_ != nullptr) ledger_handler_->network_hash_interval(*interval, responder);
            break;
        }
        case MessageType::DagControl: {
            auto control = decode_any<MessageType::DagControl>(
                unsupported, body, "[NetworkManager] {} deserialization failed for dag control");
            if (control && ledger_handler_ != nullptr) {
                ledger_handler_->network_request_control_section(*control, responder, body.status);
            }
            break;
        }
        case MessageType::DagSyncLastInfo: {
            if (request) {
                auto flag = decode<MessageType::DagSyncLastInfo, MessageStatus::Request>(
                    unsupported, body, "[NetworkManager] {} deserialization failed for dag sync vector");
                if (flag && ledger_handler_ != nullptr) ledger_handler_->network_status_sync_request(responder);
            } else if (response) {
                auto info = decode<MessageType::DagSyncLastInfo, MessageStatus::Response>(
                    unsupported, body, "[NetworkManager] {} deserialization failed for dag sync vector");
                if (info && ledger_handler_ != nullptr) ledger_handler_->network_status_sync_response(*info, responder);
            }
            break;
        }
        case MessageType::DfsStoreFile: {
            auto file = decode_any<MessageType::DfsStoreFile>(unsupported, body,
                                                              "[NetworkManager] {} deserialization failed for DirRow");
            if (!file) break;
            // Done before the handler sees the file, so the state written by the sender does not
            // reach it. The change is made on the decoded copy; if the handler's verdict passes
            // the message on, it still carries the sender's bytes.
            mark_known(*file);
            pass_on = dfs_handler_ == nullptr || dfs_handler_->network_store_file(*file);
            break;
        }
        case MessageType::DfsSyncDirs: {
            if (request) {
                if (dfs_handler_ != nullptr) dfs_handler_->network_request_sync(responder);
            } else if (response) {
                auto modified = decode<MessageType::DfsSyncDirs, MessageStatus::Response>(
                    unsupported, body, "[NetworkManager] {} deserialization failed for last modified");
                if (modified && dfs_handler_ != nullptr) dfs_handler_->network_response_sync(*modified, responder);
            }
            break;
        }
        case MessageType::DfsSyncDirsRows: {
            auto rows = decode_any<MessageType::DfsSyncDirsRows>(
                unsupported, body, "[NetworkManager] {} deserialization failed for dirs rows");
            if (rows && dfs_handler_ != nullptr) dfs_handler_->network_response_from_last_modified(*rows, responder);
            break;
        }
        case MessageType::DfsSyncDirRows: {
            if (request) {
                auto row = decode<MessageType::DfsSyncDirRows, MessageStatus::Request>(
                    unsupported, body, "[NetworkManager] {} deserialization failed for dirs row");
                if (row && dfs_handler_ != nullptr) dfs_handler_->network_request_dir_rows(*row, responder);
            } else if (response) {
                auto rows = decode<MessageType::DfsSyncDirRows, MessageStatus::Response>(
                    unsupported, body, "[NetworkManager] {} deserialization failed for dir rows");
                if (rows && dfs_handler_ != nullptr)
                    dfs_handler_->network_response_dir_rows(std::move(*rows), responder);
            }
            break;
        }
        case MessageType::DfsFileState: {
            if (request) {
                auto link = decode<MessageType::DfsFileState, MessageStatus::Request>(
                    unsupported, body, "[NetworkManager] {} deserialization failed for request file state");
                if (link && dfs_handler_ != nullptr) dfs_handler_->network_request_file_state(*link, responder);
            } else if (response) {
                auto state = decode<MessageType::DfsFileState, MessageStatus::Response>(
                    unsupported, body, "[NetworkManager] {} deserialization failed for response file state");
                if (state && dfs_handler_ != nullptr) dfs_handler_->network_response_file_state(*state, responder);
            }
            break;
        }
        case MessageType::DfsFileExistNotification: {
            auto state = decode_any<MessageType::DfsFileExistNotification>(
                unsupported, body, "[NetworkManager] {} deserialization failed for file state");
            if (state && dfs_handler_ != nullptr) dfs_handler_->network_response_file_state(*state, responder);
            break;
        }
        case MessageType::DfsFileRequest: {
            auto request_fragments = decode_any<MessageType::DfsFileRequest>(
                unsupported, body, "[NetworkManager] {} deserialization failed for file request");
            if (request_fragments && dfs_handler_ != nullptr) {
                dfs_handler_->share_stored_file(*request_fragments, responder);
            }
            break;
        }
        case MessageType::DfsFileFragment: {
            auto fragment = decode_any<MessageType::DfsFileFragment>(
                unsupported, body, "[NetworkManager] {} deserialization failed for FragmentData");
            // The handler gets the identifier of the connection the fragment came over rather than
            // a responder, so it can tell which peer delivered it.
            if (fragment && dfs_handler_ != nullptr)
                dfs_handler_->file_fragment_achieved(*fragment, storage.identifier);
            break;
        }
        case MessageType::DfsFileRemove: {
            auto remove = decode_any<MessageType::DfsFileRemove>(
                unsupported, body, "[NetworkManager] {} deserialization failed for file remove");
            if (!remove) break;
            pass_on = dfs_handler_ == nullptr || dfs_handler_->network_remove_stored_file(*remove);
            break;
        }
        case MessageType::DfsFileRequestContinueUpload: {
            auto link = decode_any<MessageType::DfsFileRequestContinueUpload>(
                unsupported, body, "[NetworkManager] {} deserialization failed for request file state");
            // The link is decoded once for both statuses. A Request is answered through the
            // responder, while a Response hands over the identifier of the sending connection
            // together with the link.
            if (!link || dfs_handler_ == nullptr) break;
            if (request) {
                dfs_handler_->network_request_file_existance(*link, responder);
            } else if (response) {
                dfs_handler_->add_network_identifier(*link, storage.identifier);
            }
            break;
        }
        case MessageType::DfsCollectionRequest: {
            auto wanted = decode_any<MessageType::DfsCollectionRequest>(
                unsupported, body, "[NetworkManager] {} deserialization failed for collection request");
            if (wanted && dfs_handler_ != nullptr) {
                dfs_handler_->network_request_collection(wanted->first, wanted->second, responder);
            }
            break;
        }
        case MessageType::DfsCollectionContent: {
            auto content = decode_any<MessageType::DfsCollectionContent>(
                unsupported, body, "[NetworkManager] {} deserialization failed for collection content");
            if (content && dfs_handler_ != nullptr) {
                dfs_handler_->network_response_content_collection(std::get<0>(*content), std::get<1>(*content),
                                                                  std::get<2>(*content));
            }
            break;
        }
        case MessageType::DfsCollectionHistory: {
            auto history = decode_any<MessageType::DfsCollectionHistory>(
                unsupported, body, "[NetworkManager] {} deserialization failed for collection history");
            if (history && dfs_handler_ != nullptr) dfs_handler_->network_response_historical_collection(*history);
            break;
        }
        case MessageType::DfsCollectionRowChange: {
            auto change = decode_any<MessageType::DfsCollectionRowChange>(
                unsupported, body, "[NetworkManager] {} deserialization failed for collection change");
            if (change && dfs_handler_ != nullptr) dfs_handler_->network_change_collection(*change, responder);
            break;
        }
        case MessageType::DfsVectorCreation:
        case MessageType::DfsVectorContent: {
            // Both kinds are decoded with the DfsVectorContent record, so the two have to keep the
            // same layout. The Warning still names the kind that was received, because that is
            // taken from body.type.
            auto package = decode_any<MessageType::DfsVectorContent>(
                unsupported, body, "[NetworkManager] {} deserialization failed for vector content");
            if (!package) break;
            // Stays empty for DfsVectorContent, which is not passed on. Calling an empty
            // std::function throws, so the handler has to test relay before using it.
            std::function<void(bool)> relay;
            if (body.type == MessageType::DfsVectorCreation) {
                // Called from the DFS pool once the package was looked at;
                // the message goes further on this object's thread.
                relay = [this, storage](bool onward) {
                    // A false verdict ends the message here without a change of thread. storage is
                    // captured by value in both lambdas, because dispatch may have returned by the
                    // time they run and its reference would no longer be valid.
                    if (!onward) return;
                    QMetaObject::invokeMethod(this, [this, storage] { sendBrodcastMessageFurther(storage); });
                };
            }
            if (dfs_handler_ != nullptr) dfs_handler_->network_response_content_vector(*package, std::move(relay));
            break;
        }
        case MessageType::DfsVectorAdd: {
            auto row = decode_any<MessageType::DfsVectorAdd>(
                unsupported, body, "[NetworkManager] {} deserialization failed for vector add");
            if (!row) break;
            // origin_actor comes from the message body around the payload, not from the row; the
            // handler gets both, and its verdict decides whether the row spreads.
            pass_on = dfs_handler_ == nullptr || dfs_handler_->network_vector_add(*row, body.origin_actor);
            break;
        }
        case MessageType::DfsTempSyncAll: {
            auto flag = decode_any<MessageType::DfsTempSyncAll>(unsupported, body, nullptr);
            if (flag && dfs_handler_ != nullptr) dfs_handler_->network_request_all(responder);
            break;
        }
        case MessageType::RequestDfsSize: {
            auto size_request = decode_any<MessageType::RequestDfsSize>(
                unsupported, body, "[NetworkManager] {} deserialization failed for request dfs size");
            if (size_request && dfs_handler_ != nullptr) dfs_handler_->sendSizeReponseMsg(*size_request, responder);
            break;
        }
        case MessageType::ResponseDfsSize: {
            const auto answer = decode_any<MessageType::ResponseDfsSize>(
                unsupported, body, "[NetworkManager] {} deserialization failed for response dfs size");
            // Several peers may answer. note_dfs_size keeps the largest size, so the order of the
            // answers does not matter: 5 followed by 3 leaves 5.
            if (answer) note_dfs_size(answer->size);
            break;
        }
        case MessageType::ShareConnections: {
            if (request) {
                LOG_UNTAGGED("Achieved ShareConnections(Request) {}", body.message_id);
                std::vector<std::string> addresses;
                {
                    auto locked = *connectionSet_;
                    for (SocketService* connection : *locked) {
                        // The asking peer is left out by its identifier, as its own address is of
                        // no use to it. A connection whose address is still empty is skipped
                        // below.
                        if (connection->identifier_text() == storage.identifier) continue;
                        const QString ip = connection->ip();
                        if (!ip.isEmpty()) addresses.push_back(ip.toStdString());
                    }
                }
                // With three connections, one of them the asker's, the answer lists at most two
                // addresses. When none is left, no answer is sent at all.
                if (!addresses.empty()) {
                    send_message(MessagePack::serialize_container(addresses), MessageType::ShareConnections,
                                 SendMode::Focused, MessageStatus::Response, responder);
                }
            } else if (response) {
                LOG_UNTAGGED("Achieved ShareConnections(Response) {}", body.message_id);
                auto packed = decode<MessageType::ShareConnections, MessageStatus::Response>(
                    unsupported, body, "[NetworkManager] {} deserialization failed for ips vector in {} state");
                if (!packed) break;
                // The decoded payload is itself a packed list, so a second step unpacks the
                // strings. When only this step fails, the message is dropped without a Warning.
                const auto addresses = MessagePack::deserialize_container<std::string>(*packed);
                if (!addresses) break;
                for (const std::string& address : *addresses) {
                    bool known = false;
                    {
                        // The set is read anew for each address. The inner block holds the lock
                        // just for the search and lets it go before connectToNode is emitted.
                        auto locked = *connectionSet_;
                        for (SocketService* connection : *locked) {
                            if (connection->ip_text() == address) {
                                known = true;
                                break;
                            }
                        }
                    }
                    // The order matters: a yes from dialable uses up one of the limited dial
                    // slots, so an address that is already connected has to be sorted out first.
                    if (!known && dialable(address)) {
                        Q_EMIT connectToNode(QString::fromStdString(address), Network::Protocol::WebSocket, false,
                                             false, false);
                    }
                }
            }
            break;
        }
        default:
            drop_unsupported(body);
            return;
    }
    if (unsupported.hit) {
        drop_unsupported(body);
        return;
    }
    // The verdicts given during the switch turn into a send here. A DagTransaction given to the
    // ledger and a DfsVectorCreation send later, from their callbacks.
    if (pass_on) sendBrodcastMessageFurther(storage);
}

// Tells whether the handler that a kind's case needs is set. A kind that is not listed counts as
// attached: that suits Custom and ShareConnections, which the manager deals with itself, and
// unknown numbers, which the default branch of dispatch then drops. A new kind that needs a
// handler has to be added here as well as to the switch.
bool NetworkManager::owner_attached(MessageType type) const {
    switch (type) {
        case MessageType::NewActor:
        case MessageType::Actor:
        case MessageType::Actors:
        case MessageType::ActorsHash:
            return actor_handler_ != nullptr;
        case MessageType::CoinReward:
            return reward_handler_ != nullptr;
        case MessageType::DagTransaction:
        case MessageType::DagTransactionResult:
        case MessageType::DagSections:
        case MessageType::DagLightData:
        case MessageType::DagIntervalHash:
        case MessageType::DagControl:
        case MessageType::DagSyncLastInfo:
            return ledger_handler_ != nullptr;
        case MessageType::DfsStoreFile:
        case MessageType::DfsSyncDirs:
        case MessageType::DfsSyncDirsRows:
        case MessageType::DfsSyncDirRows:
        case MessageType::DfsFileState:
        case MessageType::DfsFileExistNotification:
        case MessageType::DfsFileRequest:
        case MessageType::DfsFileFragment:
        case MessageType::DfsFileRemove:
        case MessageType::DfsFileRequestContinueUpload:
        case MessageType::DfsCollectionRequest:
        case MessageType::DfsCollectionContent:
        case MessageType::DfsCollectionHistory:
        case MessageType::DfsCollectionRowChange:
        case MessageType::DfsVectorCreation:
        case MessageType::DfsVectorContent:
        case MessageType::DfsVectorAdd:
        case MessageType::DfsTempSyncAll:
        case MessageType::RequestDfsSize:
        // Listed although dispatch notes the size itself: without a DFS handler the answer is
        // dropped as unsupported and the largest size stays as it was.
        case MessageType::ResponseDfsSize:
            return dfs_handler_ != nullptr;
        default:
            return true;
    }
}

// Writes at most one Critical line per kind in 60 seconds. After a line at second 0, a repeat at
// second 59 is silent and one at second 60 is logged. Silent repeats do not update the stored
// time, so a steady stream still gives a line each minute.
void NetworkManager::drop_unsupported(const MessageBody& body) {
    constexpr qint64 kQuietSecs = 60;
    const auto value = static_cast<int32_t>(body.type);
    // Values without a name share the key INT32_MIN, so however many different unknown numbers
    // arrive, they add one map entry and one line a minute. Two different ones arriving together
    // log only the first.
    const int32_t kind = magic::enum_name(body.type).empty() ? INT32_MIN : value;
    const QDateTime current = now();
    const auto found = unsupported_logged_.find(kind);
    if (found != unsupported_logged_.end() && found->second.secsTo(current) < kQuietSecs) return;
    unsupported_logged_[kind] = current;
    LOG_CRITICAL("[NetworkManager/messageReceived] Not supported message type: {} ({})", body.type, value);
}
