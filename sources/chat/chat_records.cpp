/*
 * Checks a message's texts and registers the chat record types with Qt's meta-type system.
 */
#include "chat/chat_records.h"

#include "utils/utf8_text.h"

namespace Chat {

bool Message::has_valid_text() const {
    // An absent data or reply_id is checked as empty text.
    return Utils::is_utf8_text(id) && Utils::is_utf8_text(message.data.value_or("")) &&
           Utils::is_utf8_text(message.reply_id.value_or(""));
}

void register_meta_types() {
    qRegisterMetaType<Chat>("Chat::Chat");
    qRegisterMetaType<Message>("Chat::Message");
}

}  // namespace Chat
