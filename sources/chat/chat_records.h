#pragma once
// The chat's records. The user's chat list is a DFS vector of Chat::Chat
// rows, every chat or channel a DFS vector of Chat::Message rows, and an
// invitation an encrypted DFS file holding the JSON of a Chat::ChatInvite.
// They have no MessagePack form: chat data travels only inside DFS files and
// vector rows.
//
// JSON keys and row columns are the member names, in the described order
// (ChatData and Chat differ from their declaration order):
//   ChatData    peer_id, chat_type                      {} when both are empty
//   Chat        id, chat_key, chat, owner_id, file_id
//   ChatInvite  owner_id, file_id, chat_type, chat_key
//   MessageData type, data, reply_id
//   Message     id, timestamp, actor, message
// chat_key is 43 characters of URL-safe base64 without padding; it reads
// from either alphabet with or without padding (a missing key is 32 zero
// bytes) and is secret material: no failed read logs the text that holds
// it. Ids read through ActorId's checked text reader, so a malformed id
// fails the record. Enumerations read a JSON integer or a decimal string.
// A message is written only when its texts are UTF-8 text without a NUL
// (has_valid_text): a reader would cut a text at its NUL.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <QMetaType>
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "chain/actor_id.h"
#include "utils/secret_marker.h"

// Every failure of a chat operation.
enum class ChatError : uint32_t {
    Failed = 0,
};
BOOST_DESCRIBE_ENUM(ChatError, Failed)

namespace Chat {

// A chat without a type is private: the user's notes chat or a dialogue.
enum class ChatType : uint32_t {
    Channel = 2,
};
BOOST_DESCRIBE_ENUM(ChatType, Channel)

// A text message has no type.
enum class MessageType : int32_t {
    Created = 1,
    Invite = 2,
    Joined = 3,
    Image = 4,
    Gif = 5,
    Video = 6,
    File = 7,
};
BOOST_DESCRIBE_ENUM(MessageType, Created, Invite, Joined, Image, Gif, Video, File)

using ChatKey = std::array<uint8_t, 32>;

// What kind of chat, and with whom.
struct ChatData {
    std::optional<ChatType> chat_type;  // Channel for a channel
    // The other party of a dialogue: the invited user in the creator's list,
    // the inviting user in the invited user's list.
    std::optional<ActorId> peer_id;

    bool operator==(const ChatData&) const = default;
};
BOOST_DESCRIBE_STRUCT(ChatData, (), (peer_id, chat_type))

// One entry of the user's chat list. A chat is identified by (owner_id,
// file_id).
struct Chat {
    std::string id;        // key in the list vector (6 hex); empty before it is written
    ActorId owner_id;      // in whose directory the chat's vector lives
    std::string file_id;   // the chat vector's file id
    ChatData chat;
    ChatKey chat_key{};    // encrypts a private chat's rows

    using secret_material = magic::secret_members<&Chat::chat_key>;
    bool operator==(const Chat&) const = default;
};
BOOST_DESCRIBE_STRUCT(Chat, (), (id, chat_key, chat, owner_id, file_id))

// The content of an invitation file.
struct ChatInvite {
    ActorId owner_id;
    std::string file_id;
    std::optional<ChatType> chat_type;
    ChatKey chat_key{};

    using secret_material = magic::secret_members<&ChatInvite::chat_key>;
};
BOOST_DESCRIBE_STRUCT(ChatInvite, (), (owner_id, file_id, chat_type, chat_key))

// The body of a message.
struct MessageData {
    std::optional<MessageType> type;
    // The text, a media reference, or the actor id text of Invite and Joined.
    std::optional<std::string> data;
    // The id replied to: present (possibly empty) on text messages only.
    std::optional<std::string> reply_id;

    bool operator==(const MessageData&) const = default;
};
BOOST_DESCRIBE_STRUCT(MessageData, (), (type, data, reply_id))

// One row of a chat vector. The vector's own columns fill timestamp and
// actor when the row is added; a message being sent carries 0 and the zero
// id.
struct Message {
    std::string id;          // key in the chat vector (6 hex)
    uint64_t timestamp = 0;  // ms since the Unix epoch of the add
    ActorId actor;           // author
    MessageData message;

    bool operator==(const Message&) const = default;
    // Whether id and the body's data and reply_id are UTF-8 text without a
    // NUL.
    bool has_valid_text() const;
};
BOOST_DESCRIBE_STRUCT(Message, (), (id, timestamp, actor, message))

// Input of the text and media message operations; never serialised.
struct MessageText {
    std::string text;      // the text, or the media reference
    std::string reply_id;  // text messages only
};

// Registers Chat::Chat and Chat::Message under those names, the argument
// types of the node's chat signals. Idempotent.
void register_meta_types();

}  // namespace Chat

Q_DECLARE_METATYPE(Chat::Chat)
Q_DECLARE_METATYPE(Chat::Message)
