#pragma once
// Dfs::FileId: a checked DFS file id, a non-empty lowercase hexadecimal text
// (an optional leading "0x" allowed; no length rule). It is made only through
// FileId::create; its text form in JSON, rows and log text is the id itself.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/describe/enum.hpp>

#include "utils/custom_magic.h"

namespace Dfs {

enum class FileIdError : int32_t {
    InvalidHex = 0,  // the text is not lowercase hexadecimal
    Empty = 1,       // the text is empty
};
BOOST_DESCRIBE_ENUM(FileIdError, InvalidHex, Empty)

class FileId {
public:
    static std::expected<FileId, FileIdError> create(std::string text);

    const std::string& value() const { return text_; }

    bool operator==(const FileId&) const = default;

private:
    explicit FileId(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

}  // namespace Dfs

// Reading a refused text raises std::bad_expected_access<Dfs::FileIdError>,
// which the record readers report as a failed read.
template <>
struct magic::custom_magic<Dfs::FileId> {
    static std::string read(const Dfs::FileId& id) { return id.value(); }
    static Dfs::FileId write(const std::string& text) { return Dfs::FileId::create(text).value(); }
};
