#pragma once
// One row of a collection's change history (table historical_chain): what
// changed, who changed it (actor_id, whose key signs the row) and when. Rows
// travel between peers one by one and as whole histories.
//
// Forms from the member list: JSON {"id":..,"prev_id":.. (when present),
// "operation":..,"data":"..","timestamp":..,"actor_id":"..","sign":"<base64>"},
// the same as database columns, MessagePack an array of 7.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "chain/actor_id.h"
#include "utils/utf8_text.h"

// What a history row records; `data` holds, by operation:
//   TemplateLink    the JSON of a Dfs::CollectionTemplateLink
//   TemplateInline  the JSON of the Dfs::CollectionTemplate
//   Add             a JSON object of the added row's values
//   Update          a JSON array [data row id, object of the changed values]
//   Remove          the removed data row's id in decimal
enum class CollectionOperation : int32_t {
    TemplateLink = 0,
    TemplateInline = 1,
    Add = 2,
    Update = 3,
    Remove = 4,
};
BOOST_DESCRIBE_ENUM(CollectionOperation, TemplateLink, TemplateInline, Add, Update, Remove)

// The error of collection operations (and of the collection's row
// protection, which reports only CryptoFailed).
enum class CollectionError : int32_t {
    Unknown = 0,                    // template missing or unreadable, data that does not read
    CollectionFileUnavailable = 1,  // the data database is missing, empty or does not open
    RowNotFound = 2,                // no data row matched
    HistoricalFileUnavailable = 3,  // the history is missing, empty, does not open, or lacks the row
    InvalidSchema = 4,              // the template gives no table schema
    InsertFailed = 5,
    UpdateFailed = 6,
    RemoveFailed = 7,
    CryptoFailed = 8,               // a value could not be protected or unprotected
};
BOOST_DESCRIBE_ENUM(CollectionError, Unknown, CollectionFileUnavailable, RowNotFound, HistoricalFileUnavailable,
                    InvalidSchema, InsertFailed, UpdateFailed, RemoveFailed, CryptoFailed)

struct HistoricalCollectionRow {
    uint32_t id = 0;                     // position in the history: 0 for the creation row
    std::optional<uint32_t> prev_id;     // the row before it; absent for the first
    CollectionOperation operation = CollectionOperation::TemplateLink;
    std::string data;                    // the change itself
    uint64_t timestamp = 0;              // ms since the Unix epoch
    ActorId actor_id;                    // the writer
    std::array<uint8_t, 64> sign{};      // Ed25519 over the row's hash text; zero while unsigned

    // Whether `data` is UTF-8 text without a NUL, so that the row is stored
    // and read back exactly as its writer signed it.
    bool has_valid_text() const { return Utils::is_utf8_text(data); }

    bool operator==(const HistoricalCollectionRow&) const = default;
};

BOOST_DESCRIBE_STRUCT(HistoricalCollectionRow, (), (id, prev_id, operation, data, timestamp, actor_id, sign))
