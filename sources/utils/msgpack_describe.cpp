#include "utils/msgpack_describe.h"

#include "utils/logger.h"

namespace MessagePack::detail {

msgpack::object_handle unpack_bounded(const std::string& bytes) {
    // Each element, entry half and payload byte takes at least one input
    // byte, so no honest length exceeds the input's size; a larger one is
    // refused before the unpacker allocates room for it.
    const std::size_t size = bytes.size();
    const msgpack::unpack_limit limit(size, size, size, size, size, size);
    std::size_t offset = 0;
    return msgpack::unpack(bytes.data(), size, offset, nullptr, nullptr, limit);
}

void log_empty(const char* type_name) {
    LOG_UNTAGGED("[MessagePack] Empty deserialize {}", type_name);
}

}  // namespace MessagePack::detail
