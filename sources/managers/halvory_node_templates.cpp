// The network's built-in data structures in the DFS: the collection
// templates for user names, chats, subscriptions, the token list and
// renames, and the vectors made from them.
#include <initializer_list>
#include <string>

#include "dfs/actor_dir_file.h"
#include "dfs/collection_template.h"
#include "dfs/data_security.h"
#include "dfs/dfs_controller.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "managers/token_data.h"
#include "utils/constants.h"
#include "utils/logger.h"

namespace {

using Dfs::CollectionTemplate;
using Dfs::FieldBuilder;

// Field types of the built-in templates.
constexpr int kText = 5;
constexpr int kJson = 7;
constexpr int kInteger = 3;

// Both flags are off by default, so a field built with {} is optional and may repeat.
struct Options {
    bool required = false;
    bool unique = false;
};

// Only switches flags on. A false option leaves what the builder already had, so this can be laid
// over a ready-made field such as Dfs::Field::ActorId without undoing its settings.
FieldBuilder with(FieldBuilder field, Options options) {
    if (options.required) field.m_required = true;
    if (options.unique) field.m_unique = true;
    return field;
}

// Builds a field from a bare type number. Fields with their own Dfs::Field builder, such as
// ActorId and Bool, go through with() directly.
FieldBuilder field(std::string name, int type, Options options) {
    FieldBuilder made;
    made.m_name = std::move(name);
    made.m_type = Dfs::FieldType{type};
    return with(std::move(made), options);
}

// Adds length limits to a finished field and leaves its flags alone, so it can wrap the result of
// field().
FieldBuilder text_length(FieldBuilder made, uint64_t min, uint64_t max) {
    made.m_min_length = min;
    made.m_max_length = max;
    return made;
}

constexpr Options kRequired{.required = true};
constexpr Options kRequiredUnique{.required = true, .unique = true};

// A template of that name (every built-in name is a valid table name) with
// the primary id when asked and the fields in column order.
CollectionTemplate make_template(const std::string& name, bool primary_id, std::initializer_list<FieldBuilder> fields) {
    auto made = CollectionTemplate::create(name);
    if (!made) LOG_FATAL("Built-in template {} has no valid name", name);
    // Set before the fields are added. MyChats, Chat and Renames ask for the id; the other
    // built-in templates do without it.
    if (primary_id) made->use_id();
    made->add_fields(fields);
    return std::move(*made);
}

// The single field is unique but not required, unlike the unique fields of TokensCache, which are
// both.
CollectionTemplate usernames_template() { return make_template("Usernames", false, {field("name", kText, {.unique = true})}); }

CollectionTemplate my_chats_template() {
    return make_template("MyChats", true,
                         {field("chat", kJson, kRequired), with(Dfs::Field::ActorId("owner_id"), kRequired),
                          field("file_id", kText, kRequired), field("chat_key", kText, kRequired)});
}

CollectionTemplate chat_template() { return make_template("Chat", true, {field("message", kJson, kRequired)}); }

CollectionTemplate subscription_template() {
    return make_template("Subscription", false,
                         {field("type", kInteger, kRequired), field("date_start", kInteger, kRequired),
                          with(Dfs::Field::Bool("auto_renew"), kRequired), field("section_id", kText, kRequired),
                          field("transaction_hash", kText, kRequired)});
}

// Token id, name and ticker are each unique on their own, so two tokens can't share a ticker even
// when their names differ. The limits have to admit the native coin too: its name has 11
// characters against 3 to 20, its ticker 3 against 2 to 5. The smart field is the one that may be
// left out.
CollectionTemplate tokens_cache_template() {
    return make_template("TokensCache", false,
                         {with(Dfs::Field::ActorId("token_id"), kRequiredUnique),
                          text_length(field("name", kText, kRequiredUnique), 3, 20),
                          text_length(field("ticker", kText, kRequiredUnique), 2, 5),
                          field("count", kText, kRequired), with(Dfs::Field::ActorId("owner_id"), kRequired),
                          field("color", kText, kRequired), field("smart", kText, {}),
                          field("section_id", kText, kRequired), field("tx_hash", kText, kRequired)});
}

CollectionTemplate renames_template() { return make_template("Renames", true, {field("name", kJson, kRequired)}); }

// The native coin, the first row of a new token list.
TokenData native_coin(const ActorId& network_id) {
    TokenData coin;
    // The default ActorId marks the native coin, while the owner is the network id. The two must
    // not be mixed up, since token_id is the unique column.
    coin.token_id = ActorId();
    coin.owner_id = network_id;
    coin.name = "HalvoryCoin";
    coin.ticker = "HLV";
    coin.count = BigNumberFloat(0);
    coin.color = "#808080";
    coin.smart = "";
    coin.section_id = BigNumber(0);
    coin.tx_hash = std::string();
    return coin;
}

// Stores the template under the owner; on failure logs the line with the
// error (its one placeholder) at level Critical.
DfsController::StoreResult store_built_in(DfsController* dfs, const ActorId& owner, const CollectionTemplate& made,
                                          const char* failure) {
    // Starts as Unknown so that a null dfs takes the same failure path as a refused store: it is
    // logged and returned as an error. Callers may therefore use dfs_ once they hold a successful
    // result.
    DfsController::StoreResult stored = std::unexpected(Dfs::DfsError::Unknown);
    if (dfs != nullptr) stored = dfs->store_template(owner, made);
    // The text arrives as a parameter and not as a literal, so fmt can't check it at compile time
    // and needs fmt::runtime. Its placeholder has to be kept right by hand at each call.
    if (!stored) LOG_CRITICAL(fmt::runtime(failure), stored.error());
    return stored;
}

// A vector of the owner, written by it, made from the template the network
// id stored under that name; NotExists when that template is not held.
DfsController::StoreResult vector_of_network_template(DfsController* dfs, const ActorId& network_id,
                                                      const ActorId& owner, const std::string& name,
                                                      const std::string& template_name, Dfs::DataSecurity security,
                                                      const Dfs::DataSecurityData& data) {
    // A null controller and an unknown network id are reported as NotExists too, so callers can't
    // tell them from a missing template.
    if (dfs == nullptr || network_id.is_zero()) return std::unexpected(Dfs::DfsError::NotExists);
    // Looks only under the network id, so the template must have been stored with that actor as
    // its owner. The builders that store under the system actor meet this on the node that founded
    // the network, where create_new_network sets the network id to the system actor's id.
    const auto found = Dfs::Tables::ActorDirFile::search_file_by_folder_and_name(
        network_id, Dfs::Basic::TEMPLATE_COLLECTION_TEMPLATE, template_name);
    if (!found) return std::unexpected(Dfs::DfsError::NotExists);
    // The vector belongs to the owner but refers to its template by the network id and the file id
    // found, so many owners can share one template.
    return dfs->store_vector(owner, owner, name, network_id, found->file_id, security, data);
}

}  // namespace

// Stores the template and then the vector in one go. It takes the template's ids straight from the
// store result, so it needs no lookup by name and doesn't depend on network_id().
bool HalvoryNode::create_usernames_vector() {
    const auto system = own_system_actor();
    if (!system) return false;
    const auto stored = store_built_in(dfs_, system->id(), usernames_template(), "Can't create usernames, because {}");
    if (!stored) return false;
    return dfs_
        ->store_vector(system->id(), system->id(), "Usernames", stored->actor_id, stored->file_id,
                       Dfs::DataSecurity::Plain, {})
        .has_value();
}

// Stores two templates, stopping at the first failure. If the second fails, the result is false
// although the first has been stored.
bool HalvoryNode::create_chat_templates() {
    const auto system = own_system_actor();
    if (!system) return false;
    if (!store_built_in(dfs_, system->id(), my_chats_template(), "Can't create my chats template, because {}")) {
        return false;
    }
    LOG_UNTAGGED("My chats template created");
    if (!store_built_in(dfs_, system->id(), chat_template(), "Can't create chat template, because {}")) return false;
    LOG_UNTAGGED("Chats template created");
    return true;
}

// Must succeed before create_subscription_vector can find its template by the name Subscription.
bool HalvoryNode::create_subscription_template() {
    const auto system = own_system_actor();
    if (!system) return false;
    return store_built_in(dfs_, system->id(), subscription_template(),
                          "Can't create subscription template, because {}")
        .has_value();
}

// Stores under network_id() and not under the system actor as its neighbours do, so it works with
// no own actor at hand. create_token_vector later searches under the same id.
bool HalvoryNode::create_token_template() {
    return store_built_in(dfs_, network_id(), tokens_cache_template(), "Can't create token cache database, because {}")
        .has_value();
}

bool HalvoryNode::create_renames_template() {
    const auto system = own_system_actor();
    if (!system) return false;
    if (!store_built_in(dfs_, system->id(), renames_template(), "Can't create renames template, because {}")) {
        return false;
    }
    LOG_SUCCESS("Renames template created");
    return true;
}

// Makes the token list in two steps: the vector from the TokensCache template, then its first row,
// the native coin. The result is true only if both succeed, and create_token_template has to come
// first.
bool HalvoryNode::create_token_vector() {
    const ActorId network = network_id();
    const auto stored = vector_of_network_template(dfs_, network, network, "TokensCache", "TokensCache",
                                                   Dfs::DataSecurity::Plain, {});
    // Without the template there is nothing to make: no line.
    if (!stored && stored.error() == Dfs::DfsError::NotExists) return false;
    if (!stored) {
        LOG_CRITICAL("Can't create token cache database, because {}", stored.error());
        return false;
    }
    // The row goes to the ids returned by the store. dfs_ can't be null here, because that case
    // came back as NotExists above. The writer passed is the default ActorId, not the network id.
    return dfs_->add_vector_row<TokenData>(stored->actor_id, stored->file_id, native_coin(network), ActorId(), {});
}

// Unlike the other vectors here, this one belongs to the profile's main actor and is stored with
// Self security tied to that actor's id. Only its template comes from the network, so
// create_renames_template must have stored it there beforehand.
bool HalvoryNode::create_renames_vector() {
    const auto main = own_main_actor();
    if (!main) return false;
    return vector_of_network_template(dfs_, network_id(), main->id(), "Renames", "Renames", Dfs::DataSecurity::Self,
                                      Dfs::DataSecuritySelf{main->id()})
        .has_value();
}

// The caller picks the vector's name while the template is fixed, so several subscription vectors
// can be built on one template. Failures return false without a log line from this method, a
// missing template included.
bool HalvoryNode::create_subscription_vector(const std::string& name) {
    const auto system = own_system_actor();
    if (!system) return false;
    return vector_of_network_template(dfs_, network_id(), system->id(), name, "Subscription",
                                      Dfs::DataSecurity::Plain, {})
        .has_value();
}
