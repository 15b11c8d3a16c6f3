#include "utils/msgpack_describe.h"

#include <algorithm>

#include "utils/logger.h"

namespace MessagePack::detail {

namespace {

// Walks the bytes without building anything and adds up the objects the
// unpacker would allocate for them: an array of n elements takes n objects
// and a map of n pairs 2n, all at once when the unpacker meets its header.
// The walk stops as soon as the sum passes the allowance, so a header that
// claims millions of elements is refused before anything is read or made,
// and as soon as the nesting passes kMaxDepth.
class TreeCount : public msgpack::null_visitor {
public:
    explicit TreeCount(std::size_t allowed) : allowed_(allowed) {}

    bool start_array(uint32_t elements) { return open() && add(elements); }
    bool end_array() { return close(); }
    bool start_map(uint32_t pairs) { return open() && add(std::size_t{2} * pairs); }
    bool end_map() { return close(); }

private:
    bool add(std::size_t objects) {
        if (objects > allowed_ - counted_) return false;
        counted_ += objects;
        return true;
    }
    bool open() { return ++depth_ <= kMaxDepth; }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t allowed_;
    std::size_t counted_ = 1;  // the root object
    std::size_t depth_ = 0;
};

// Strs, bins and exts stay in the input: the tree points into it instead of
// holding copies.
bool keep_in_place(msgpack::type::object_type, std::size_t, void*) { return true; }

}  // namespace

std::size_t tree_allowance(std::size_t input_size) {
    const std::size_t scaled = input_size > (kTreeCap - kTreeSlack) / kTreeFactor
                                   ? kTreeCap
                                   : kTreeFactor * input_size + kTreeSlack;
    return std::min(scaled, kTreeCap);
}

msgpack::object_handle unpack_bounded(std::string_view bytes) {
    const std::size_t size = bytes.size();
    TreeCount count(tree_allowance(size) / sizeof(msgpack::object));
    std::size_t offset = 0;
    if (!msgpack::parse(bytes.data(), size, offset, count)) throw msgpack::unpack_error("refused");

    // Each element, entry half and payload byte takes at least one input
    // byte, so no honest length exceeds the input's size.
    const msgpack::unpack_limit limit(size, size, size, size, size, kMaxDepth);
    offset = 0;
    bool referenced = false;
    return msgpack::unpack(bytes.data(), size, offset, referenced, keep_in_place, nullptr, limit);
}

void log_empty(const char* type_name) {
    LOG_UNTAGGED("[MessagePack] Empty deserialize {}", type_name);
}

}  // namespace MessagePack::detail
