// Commands about the network's ledger and tokens: founding a network,
// transfers, reward requests (real and forged) and tokens.
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "chain/dag/dag.h"
#include "dfs/actor_dir_file.h"
#include "dfs/dfs_controller.h"
#include "driver.h"
#include "managers/account_controller.h"
#include "managers/data_mining_manager.h"
#include "managers/halvory_node.h"
#include "managers/token_manager.h"
#include "network/network_manager.h"
#include "utils/constants.h"
#include "utils/hex.h"

namespace {

// A decimal amount typed in a command, or nullopt after failing the call.
std::optional<BigNumberFloat> amount_of(const Driver::CallPtr& call, const std::string& text) {
    auto amount = BigNumberFloat::create(text, NumeralBase::Dec);
    if (!amount) call->fail(fmt::format("not a decimal amount: {}", text));
    return amount ? std::optional<BigNumberFloat>(*amount) : std::nullopt;
}

std::optional<ActorId> actor_of(const Driver::CallPtr& call, const std::string& text) {
    auto id = ActorId::create(text);
    if (!id) call->fail(fmt::format("not an actor id: {}", text));
    return id ? std::optional<ActorId>(*id) : std::nullopt;
}

bool has_profile(const Driver::CallPtr& call) {
    AccountController* accounts = call->node()->accountController();
    if (accounts != nullptr && !accounts->empty()) return true;
    call->fail("no profile");
    return false;
}

// "new-network <login> <password>": founds a network on a node without a
// profile, then makes its built-in templates and vectors (the subscription
// vector named "Subscriptions"). Answers with the founder's system actor id.
const Driver::Command kNewNetwork("new-network", [](const Driver::CallPtr& call) {
    if (!call->expect_args(2, 2, "<login> <password>")) return;
    HalvoryNode* node = call->node();
    if (!node->create_new_network(call->args()[0], call->args()[1])) {
        call->fail("create_new_network");
        return;
    }
    const std::pair<const char*, std::function<bool()>> steps[] = {
        {"create_usernames_vector", [node] { return node->create_usernames_vector(); }},
        {"create_chat_templates", [node] { return node->create_chat_templates(); }},
        {"create_subscription_template", [node] { return node->create_subscription_template(); }},
        {"create_token_template", [node] { return node->create_token_template(); }},
        {"create_token_vector", [node] { return node->create_token_vector(); }},
        {"create_renames_template", [node] { return node->create_renames_template(); }},
        {"create_renames_vector", [node] { return node->create_renames_vector(); }},
        {"create_subscription_vector", [node] { return node->create_subscription_vector("Subscriptions"); }},
    };
    for (const auto& [name, step] : steps) {
        if (!step()) {
            call->fail(name);
            return;
        }
    }
    call->ok(fmt::format("system={}", node->accountController()->system_actor().id().value()));
});

// "transfer <from> <to> <amount>": as the console's wallet transfer, with a
// decimal amount of the MVTH token: the node builds it, the ledger places,
// signs and broadcasts it. Answers with the hash and section.
const Driver::Command kTransfer("transfer", [](const Driver::CallPtr& call) {
    if (!call->expect_args(3, 3, "<from> <to> <amount>") || !has_profile(call)) return;
    const auto from = actor_of(call, call->args()[0]);
    if (!from) return;
    const auto to = actor_of(call, call->args()[1]);
    if (!to) return;
    const auto amount = amount_of(call, call->args()[2]);
    if (!amount) return;
    HalvoryNode* node = call->node();
    const auto tx = node->createTransactionFrom(*from, *to, *amount, Token::mvth_token_id);
    if (!tx) {
        call->fail(fmt::format("Can not create transaction: {}", tx.error()));
        return;
    }
    const auto sender = node->accountController()->currentProfile().get_actor(tx->sender());
    if (!sender) {
        call->fail("no sender");
        return;
    }
    const auto sent = node->send_transaction(*tx, sender->get());
    if (!sent) {
        call->fail(fmt::format("Can not create transaction: {}", sent.error()));
        return;
    }
    call->ok(fmt::format("hash={} section={}", sent->hash(), sent->section().to_string(NumeralBase::Dec)));
});

// "reward": one reward request now, as the minute's timer makes it (its
// "[Reward] Sended" line tells what was sent).
const Driver::Command kReward("reward", [](const Driver::CallPtr& call) {
    call->node()->dataMiningManager()->requestCoinReward();
    call->ok();
});

// "koef <value>": the reward factor, set from a thread of its own as the VPN
// connector sets it.
const Driver::Command kKoef("koef", [](const Driver::CallPtr& call) {
    if (!call->expect_args(1, 1, "<value>")) return;
    const auto koef = amount_of(call, call->args()[0]);
    if (!koef) return;
    DataMiningManager* manager = call->node()->dataMiningManager();
    std::thread([manager, value = *koef] { manager->set_koef_to_koef(value); }).join();
    call->ok(manager->koef().to_string(NumeralBase::Dec));
});

// "forge-reward <amount> [receiver]": a reward request whose Reward pays the
// amount (no cap) from the system actor to the receiver (default: itself),
// signed by the system actor and recorded as sent, so peers' verdicts show
// in the log. Answers with the transaction's hash.
const Driver::Command kForgeReward("forge-reward", [](const Driver::CallPtr& call) {
    if (!call->expect_args(1, 2, "<amount> [receiver]") || !has_profile(call)) return;
    const auto amount = amount_of(call, call->args()[0]);
    if (!amount) return;
    HalvoryNode* node = call->node();
    const Actor<KeyPrivate> system = node->accountController()->system_actor();
    std::optional<ActorId> receiver = system.id();
    if (call->args().size() == 2 && !(receiver = actor_of(call, call->args()[1]))) return;

    Transaction tx;
    tx.set_sender(system.id());
    tx.set_receiver(*receiver);
    tx.set_amount(*amount);
    tx.set_type(TransactionType::Reward);
    tx.set_token(Token::mvth_token_id);
    auto prepared = node->dag()->prepare_transaction(tx, system, false);
    if (!prepared) {
        call->fail(fmt::format("{}", prepared.error()));
        return;
    }
    Dfs::Reward::RequestReward request;
    request.BlocksStored = node->dag()->current_section();
    request.transaction = *prepared;
    node->dag()->add_transaction_sended(*prepared);
    node->network()->send_message(request, MessageType::CoinReward, SendMode::Broadcast, MessageStatus::Request);
    call->ok(fmt::format("hash={}", prepared->hash()));
});

// "create-token <name> <ticker> <count> <color> [key pair JSON]": a token of
// the current wallet. Answers with the token id.
const Driver::Command kCreateToken("create-token", [](const Driver::CallPtr& call) {
    if (!call->expect_args(4, 5, "<name> <ticker> <count> <color> [key pair JSON]") || !has_profile(call)) return;
    const auto& args = call->args();
    const auto count = amount_of(call, args[2]);
    if (!count) return;
    HalvoryNode* node = call->node();
    const ActorId owner = node->accountController()->currentWallet().id();
    const auto token = node->tokenManager()->create_token(owner, args[0], args[1], *count, args[3],
                                                          args.size() == 5 ? args[4] : std::string());
    if (!token) {
        call->fail(fmt::format("{}", token.error()));
        return;
    }
    call->ok(fmt::format("token={} owner={}", token->token_id.value(), owner.value()));
});

}  // namespace

namespace {

// "tokens": the rows of the network's token list ("TokensCache" of the
// network id) as one line of JSON, an array of objects of every column as
// text ("sign" in hex).
const Driver::Command kTokens("tokens", [](const Driver::CallPtr& call) {
    HalvoryNode* node = call->node();
    const ActorId network = node->network_id();
    const auto vector =
        Dfs::Tables::ActorDirFile::search_file_by_folder_and_name(network, Dfs::Basic::TEMPLATE_VECTOR, "TokensCache");
    if (!vector) {
        call->fail("no TokensCache vector");
        return;
    }
    const auto rows = node->dfs()->get_vector_rows(network, vector->file_id, "", {});
    if (!rows) {
        call->fail(fmt::format("{}", rows.error()));
        return;
    }
    boost::json::array listed;
    for (const DbRow& row : *rows) {
        boost::json::object object;
        for (const auto& [column, value] : row) {
            object[column] = column == "sign" ? Utils::to_hex(value) : value;
        }
        listed.push_back(std::move(object));
    }
    call->ok(boost::json::serialize(listed));
});

}  // namespace

namespace {

// "serve-vector <owner> <name> <peer identifier>": sends the owner's vector
// of that name whole (75) to the connected peer with that identifier, as the
// node answers a peer's request for it.
const Driver::Command kServeVector("serve-vector", [](const Driver::CallPtr& call) {
    if (!call->expect_args(3, 3, "<owner> <name> <peer identifier>")) return;
    const auto owner = actor_of(call, call->args()[0]);
    if (!owner) return;
    HalvoryNode* node = call->node();
    const auto vector =
        Dfs::Tables::ActorDirFile::search_file_by_folder_and_name(*owner, Dfs::Basic::TEMPLATE_VECTOR, call->args()[1]);
    if (!vector) {
        call->fail("no such vector");
        return;
    }
    Responder responder;
    responder.type = MessageType::DfsVectorContent;
    responder.identifiers.insert(call->args()[2]);
    responder.manager = node->network();
    node->dfs()->network_request_vector(*owner, vector->file_id, responder);
    call->ok(fmt::format("file_id={}", vector->file_id));
});

}  // namespace

// "ledger-state": the ledger's status, head, cached section and the sections
// it knows to fetch again, as "status=<name> current=<n> cached=<n>
// gaps=<n,n,...>" (numbers in decimal; gaps empty when none).
const Driver::Command kLedgerState("ledger-state", [](const Driver::CallPtr& call) {
    if (!call->expect_args(0, 0, "")) return;
    Dag* dag = call->node()->dag();
    std::vector<std::string> gaps;
    for (const auto& s : dag->gaps()) gaps.push_back(s.to_string(NumeralBase::Dec));
    call->ok(fmt::format("status={} current={} cached={} gaps={}", dag->status(),
                         dag->current_section().to_string(NumeralBase::Dec),
                         dag->cache()->section().to_string(NumeralBase::Dec), fmt::join(gaps, ",")));
});
