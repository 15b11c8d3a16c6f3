#include "chain/ledger_records.h"

#include <algorithm>

#include <QByteArray>
#include <zlib.h>

namespace LedgerWire {

std::string compress(const std::string& plain) {
    const QByteArray packed =
        qCompress(reinterpret_cast<const uchar*>(plain.data()), static_cast<qsizetype>(plain.size()), -1);
    return std::string(packed.constData(), static_cast<size_t>(packed.size()));
}

std::expected<std::string, UncompressError> uncompress(const std::string& packed, uint32_t cap) {
    if (packed.size() < 4) return std::unexpected(UncompressError::TooShort);
    const auto* bytes = reinterpret_cast<const unsigned char*>(packed.data());
    const uint32_t declared = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                              (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
    if (declared > cap) return std::unexpected(UncompressError::TooLarge);
    // Qt writes empty input as the four length bytes alone.
    if (packed.size() == 4) {
        if (declared != 0) return std::unexpected(UncompressError::Corrupt);
        return std::string();
    }

    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return std::unexpected(UncompressError::Corrupt);
    stream.next_in = const_cast<Bytef*>(bytes + 4);
    stream.avail_in = static_cast<uInt>(packed.size() - 4);

    // The output grows with what the stream really gives, never past the
    // declared size: a declared size alone (four bytes from a peer) makes
    // no large allocation, and a stream that has more to give than it
    // declared is refused as soon as the room runs out.
    constexpr size_t kStep = 1u << 20;
    std::string plain;
    int rc = Z_OK;
    while (true) {
        if (plain.size() == stream.total_out) {
            const size_t room = std::min<size_t>(declared - stream.total_out, std::max(kStep, plain.size()));
            if (room == 0) {
                // The room is full: only the end of the stream may follow.
                unsigned char probe = 0;
                stream.next_out = &probe;
                stream.avail_out = 1;
                rc = inflate(&stream, Z_NO_FLUSH);
                if (stream.avail_out == 0) {
                    inflateEnd(&stream);
                    return std::unexpected(UncompressError::TooLarge);
                }
                break;
            }
            plain.resize(plain.size() + room);
        }
        stream.next_out = reinterpret_cast<Bytef*>(plain.data() + stream.total_out);
        stream.avail_out = static_cast<uInt>(plain.size() - stream.total_out);
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK) break;
        // No progress possible: the input ended before the stream did.
        if (stream.avail_in == 0 && stream.avail_out != 0) break;
    }
    const uLong produced = stream.total_out;
    inflateEnd(&stream);
    if (rc != Z_STREAM_END || produced != declared) return std::unexpected(UncompressError::Corrupt);
    plain.resize(produced);
    return plain;
}

std::string pack_section_sync(const SectionSync& sync) {
    return MessagePack::serialize(compress(MessagePack::serialize(sync)));
}

std::expected<SectionSync, UncompressError> unpack_section_sync(const std::string& compressed, uint32_t cap) {
    auto plain = uncompress(compressed, cap);
    if (!plain) return std::unexpected(plain.error());
    auto sync = MessagePack::deserialize<SectionSync>(*plain);
    if (!sync) return std::unexpected(UncompressError::Undecodable);
    return std::move(*sync);
}

}  // namespace LedgerWire
