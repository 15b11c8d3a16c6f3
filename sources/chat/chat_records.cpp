#include "chat/chat_records.h"

namespace Chat {

void register_meta_types() {
    qRegisterMetaType<Chat>("Chat::Chat");
    qRegisterMetaType<Message>("Chat::Message");
}

}  // namespace Chat
