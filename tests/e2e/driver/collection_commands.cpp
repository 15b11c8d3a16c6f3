// Commands of collections and vectors: stored templates, collections and
// vectors, their rows added, changed, removed and read, and two forgeries
// signed by the node's system actor and sent past the local checks (a
// collection change row, 73, and a vector row, 76).
//
//   store-template <owner> <name> <keyed|plain> <field:type>...
//       keyed: the template has the primary field "id"   -> "file_id=<id>"
//   store-collection <owner> <author> <name> <template owner> <template file id>
//   store-vector <owner> <author> <name> <template owner> <template file id>
//   store-vector <owner> <author> <name> inline <template name> <keyed|plain> <field:type>...
//       -> "file_id=<id>"
//   collection-add <owner> <file id> <column=value>...
//   collection-update <owner> <file id> <row id> <column=value>...
//   collection-remove <owner> <file id> <row id>
//       -> "id=<history id> timestamp=<ms>"; failed: "<error> (<number>)"
//   collection-rows <owner> <file id>                 -> the rows as JSON
//   vector-add <owner> <file id> <writer|-> <column=value>...
//   vector-remove <owner> <file id> <key> <writer|->
//   vector-rows <owner> <file id> [all]               -> the rows as JSON
//       (live rows only unless "all"; "sign" as hex)
//   forge-collection-change <owner> <file id> <history id> <column=value>... [--alter]
//       an Add row by the system actor, sent to the neighbours as 73
//       -> "id=<history id> timestamp=<ms> message_id=<id>"
//   forge-vector-row <owner> <file id> <column=value>... [--alter]
//       a live row by the system actor, broadcast as 76
//       -> "timestamp=<ms> message_id=<id>"
//   --alter changes a value after signing.
#include <charconv>
#include <chrono>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "dfs/dfs_controller.h"
#include "dfs/dfs_packets.h"
#include "dfs/dfs_vector.h"
#include "dfs/historical_collection_row.h"
#include "driver.h"
#include "managers/halvory_node.h"
#include "network/network_manager.h"
#include "utils/hashing.h"
#include "utils/hex.h"
#include "utils/msgpack_describe.h"

namespace {

constexpr std::string_view kAlter = "--alter";

uint64_t now_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// "column=value" words from `first` on, without a trailing "--alter";
// nullopt after failing the call when a word has no "=".
std::optional<DbRow> row_args(const Driver::CallPtr& call, size_t first) {
    DbRow row;
    for (size_t i = first; i < call->args().size(); ++i) {
        const std::string& word = call->args()[i];
        if (word == kAlter) continue;
        const auto equals = word.find('=');
        if (equals == std::string::npos || equals == 0) {
            call->fail(fmt::format("not column=value: {}", word));
            return std::nullopt;
        }
        row[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return row;
}

bool wants_alter(const Driver::CallPtr& call) {
    return !call->args().empty() && call->args().back() == kAlter;
}

std::optional<uint32_t> number_arg(const Driver::CallPtr& call, size_t index) {
    const std::string& text = call->args()[index];
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        call->fail(fmt::format("not a number: {}", text));
        return std::nullopt;
    }
    return value;
}

// The writer argument: "-" for the main actor (the zero id).
std::optional<ActorId> writer_arg(const Driver::CallPtr& call, size_t index) {
    if (call->args()[index] == "-") return ActorId();
    return call->actor_arg(index);
}

std::string rows_json(const std::vector<DbRow>& rows) {
    boost::json::array list;
    for (const DbRow& row : rows) {
        boost::json::object object;
        for (const auto& [column, value] : row) object[column] = column == "sign" ? Utils::to_hex(value) : value;
        list.push_back(std::move(object));
    }
    return boost::json::serialize(list);
}

template <class Error>
void fail_with(const Driver::CallPtr& call, Error error) {
    call->fail(fmt::format("{} ({})", error, static_cast<int32_t>(error)));
}

void answer_change(const Driver::CallPtr& call, const DfsController::CollectionChange& change) {
    if (!change) return fail_with(call, change.error());
    call->ok(fmt::format("id={} timestamp={}", change->second.id, change->second.timestamp));
}

void answer_stored(const Driver::CallPtr& call, const DfsController::StoreResult& row) {
    if (!row) return fail_with(call, row.error());
    call->ok(fmt::format("file_id={}", row->file_id));
}

// A template named by the word at `first`, keyed or plain by the next one,
// with the fields of the words after them; nullopt after failing the call.
std::optional<Dfs::CollectionTemplate> template_args(const Driver::CallPtr& call, size_t first) {
    const auto& args = call->args();
    Dfs::CollectionTemplate made;
    made.m_name = args[first];
    for (size_t i = first + 2; i < args.size(); ++i) {
        const auto colon = args[i].find(':');
        int32_t type = -1;
        if (colon != std::string::npos) {
            std::from_chars(args[i].data() + colon + 1, args[i].data() + args[i].size(), type);
        }
        if (colon == std::string::npos || colon == 0 || type < 0) {
            call->fail(fmt::format("not field:type: {}", args[i]));
            return std::nullopt;
        }
        Dfs::FieldBuilder field;
        field.m_name = args[i].substr(0, colon);
        field.m_type = Dfs::FieldType{type};
        made.m_fields.push_back(std::move(field));
    }
    if (args[first + 1] == "keyed") {
        made.use_id();
    } else if (args[first + 1] != "plain") {
        call->fail("keyed or plain");
        return std::nullopt;
    }
    return made;
}

const Driver::Command kStoreTemplate("store-template", [](const Driver::CallPtr& call) {
    if (!call->expect_args(4, 64, "<owner> <name> <keyed|plain> <field:type>...")) return;
    const auto owner = call->actor_arg(0);
    if (!owner) return;
    const auto made = template_args(call, 1);
    if (!made) return;
    answer_stored(call, call->node()->dfs()->store_template(*owner, *made));
});

// store-collection and store-vector: the owner, author and name, then the
// stored template's owner and file id, or (vectors) "inline" and a template.
void store_from_template(const Driver::CallPtr& call, bool vector) {
    constexpr std::string_view usage =
        "<owner> <author> <name> (<template owner> <template file id> | inline <name> <keyed|plain> <field:type>...)";
    if (!call->expect_args(5, 64, usage)) return;
    const auto owner = call->actor_arg(0);
    const auto author = call->actor_arg(1);
    if (!owner || !author) return;
    const auto& args = call->args();
    DfsController* dfs = call->node()->dfs();
    if (vector && args[3] == "inline") {
        if (args.size() < 7) return call->fail(fmt::format("usage: {} {}", call->name(), usage));
        const auto made = template_args(call, 4);
        if (!made) return;
        return answer_stored(call, dfs->store_vector(*owner, *author, args[2], Dfs::DfsTemplateVariant(*made),
                                                     Dfs::DataSecurity::Plain, {}));
    }
    if (args.size() != 5) return call->fail(fmt::format("usage: {} {}", call->name(), usage));
    const auto template_owner = call->actor_arg(3);
    if (!template_owner) return;
    answer_stored(call, vector ? dfs->store_vector(*owner, *author, args[2], *template_owner, args[4],
                                                   Dfs::DataSecurity::Plain, {})
                               : dfs->store_collection(*owner, *author, args[2], *template_owner, args[4],
                                                       Dfs::DataSecurity::Plain, {}));
}

const Driver::Command kStoreCollection("store-collection",
                                       [](const Driver::CallPtr& call) { store_from_template(call, false); });
const Driver::Command kStoreVector("store-vector", [](const Driver::CallPtr& call) { store_from_template(call, true); });

const Driver::Command kCollectionAdd("collection-add", [](const Driver::CallPtr& call) {
    if (!call->expect_args(3, 64, "<owner> <file id> <column=value>...")) return;
    const auto owner = call->actor_arg(0);
    if (!owner) return;
    const auto row = row_args(call, 2);
    if (!row) return;
    answer_change(call, call->node()->dfs()->add_collection_row(*owner, call->args()[1], *row, {}));
});

const Driver::Command kCollectionUpdate("collection-update", [](const Driver::CallPtr& call) {
    if (!call->expect_args(4, 64, "<owner> <file id> <row id> <column=value>...")) return;
    const auto owner = call->actor_arg(0);
    if (!owner) return;
    const auto id = number_arg(call, 2);
    if (!id) return;
    const auto row = row_args(call, 3);
    if (!row) return;
    answer_change(call, call->node()->dfs()->update_collection_row(*owner, call->args()[1], *id, *row, {}));
});

const Driver::Command kCollectionRemove("collection-remove", [](const Driver::CallPtr& call) {
    if (!call->expect_args(3, 3, "<owner> <file id> <row id>")) return;
    const auto owner = call->actor_arg(0);
    if (!owner) return;
    const auto id = number_arg(call, 2);
    if (!id) return;
    answer_change(call, call->node()->dfs()->remove_collection_row(*owner, call->args()[1], *id));
});

const Driver::Command kCollectionRows("collection-rows", [](const Driver::CallPtr& call) {
    if (!call->expect_args(2, 2, "<owner> <file id>")) return;
    const auto owner = call->actor_arg(0);
    if (!owner) return;
    const auto rows = call->node()->dfs()->get_collection_rows(*owner, call->args()[1], {}, "");
    if (!rows) return fail_with(call, rows.error());
    call->ok(rows_json(*rows));
});

const Driver::Command kVectorAdd("vector-add", [](const Driver::CallPtr& call) {
    if (!call->expect_args(4, 64, "<owner> <file id> <writer|-> <column=value>...")) return;
    const auto owner = call->actor_arg(0);
    const auto writer = writer_arg(call, 2);
    if (!owner || !writer) return;
    const auto row = row_args(call, 3);
    if (!row) return;
    if (call->node()->dfs()->add_vector_row(*owner, call->args()[1], *row, *writer, {})) {
        call->ok("added");
    } else {
        call->fail("not added");
    }
});

const Driver::Command kVectorRemove("vector-remove", [](const Driver::CallPtr& call) {
    if (!call->expect_args(4, 4, "<owner> <file id> <key> <writer|->")) return;
    const auto owner = call->actor_arg(0);
    const auto writer = writer_arg(call, 3);
    if (!owner || !writer) return;
    if (call->node()->dfs()->remove_vector_row(*owner, call->args()[1], call->args()[2], *writer)) {
        call->ok("removed");
    } else {
        call->fail("not removed");
    }
});

const Driver::Command kVectorRows("vector-rows", [](const Driver::CallPtr& call) {
    if (!call->expect_args(2, 3, "<owner> <file id> [all]")) return;
    const auto owner = call->actor_arg(0);
    if (!owner) return;
    const std::string filter = call->args().size() == 3 && call->args()[2] == "all" ? "where 1" : "";
    const auto rows = call->node()->dfs()->get_vector_rows(*owner, call->args()[1], filter, {});
    if (!rows) return fail_with(call, rows.error());
    call->ok(rows_json(*rows));
});

const Driver::Command kForgeCollectionChange("forge-collection-change", [](const Driver::CallPtr& call) {
    if (!call->expect_args(4, 64, "<owner> <file id> <history id> <column=value>... [--alter]")) return;
    const auto owner = call->actor_arg(0);
    if (!owner) return;
    const auto id = number_arg(call, 2);
    if (!id) return;
    const auto values = row_args(call, 3);
    if (!values) return;
    const auto system = call->node()->own_system_actor();
    if (!system) return call->fail("no profile");
    boost::json::object data;
    for (const auto& [column, value] : *values) data[column] = value;
    HistoricalCollectionRow row;
    row.id = *id;
    if (*id != 0) row.prev_id = *id - 1;
    row.operation = CollectionOperation::Add;
    row.data = boost::json::serialize(data);
    row.timestamp = now_ms();
    row.actor_id = system->id();
    row.sign = system->key().sign(Utils::calculate_hash_blake3(row)).value();
    if (wants_alter(call)) row.data += " ";
    const std::string sent = call->node()->network()->send_message(
        std::make_tuple(*owner, call->args()[1], row), MessageType::DfsCollectionRowChange, SendMode::Neighbours,
        MessageStatus::NoStatus, Responder());
    if (sent.empty()) return call->fail("not sent");
    call->ok(fmt::format("id={} timestamp={} message_id={}", row.id, row.timestamp, sent));
});

const Driver::Command kForgeVectorRow("forge-vector-row", [](const Driver::CallPtr& call) {
    if (!call->expect_args(3, 64, "<owner> <file id> <column=value>... [--alter]")) return;
    const auto owner = call->actor_arg(0);
    if (!owner) return;
    const std::string& file_id = call->args()[1];
    auto row = row_args(call, 2);
    if (!row) return;
    HalvoryNode* node = call->node();
    const auto system = node->own_system_actor();
    if (!system) return call->fail("no profile");
    // The vector as held here gives the row's hash (its template).
    auto vector = DfsVector::load(node, *system, *owner, file_id, Dfs::DataSecurity::Plain, {});
    if (!vector) return fail_with(call, vector.error());
    (*row)["timestamp"] = std::to_string(now_ms());
    (*row)["status"] = "1";
    const auto hash = vector->calculate_hash(*row);
    if (!hash) return call->fail("the row has no hash");
    const auto signature = system->key().sign(*hash).value();
    (*row)["actor"] = system->id().value();
    (*row)["sign"] = std::string(signature.begin(), signature.end());
    if (wants_alter(call)) {
        // Every value of the row's own columns gains a character.
        for (auto& [column, value] : *row) {
            if (column != "id" && column != "actor" && column != "sign" && column != "timestamp" &&
                column != "status") {
                value += "!";
            }
        }
    }
    const std::string sent = node->network()->send_broadcast(Dfs::Packets::VectorRowAdd{*owner, file_id, *row},
                                                             MessageType::DfsVectorAdd, MessageStatus::NoStatus);
    if (sent.empty()) return call->fail("not sent");
    call->ok(fmt::format("timestamp={} message_id={}", row->at("timestamp"), sent));
});

}  // namespace
