/*
 * Carries out the lines typed at the console of a running node. A line is first brought to one
 * normal form, then matched against the known commands and handed whole to one handler; handlers
 * that take arguments cut them off behind the command's own words. The handlers work through the
 * node's account controller, ledger and file store, and keep nothing between two lines. Answers
 * and refusals go to the logger, while seed material is written straight to the terminal. Handlers
 * count on the normal form, so lines have to reach them through the dispatcher.
 */
#include "SRC/consolecommandprocessor.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "SRC/simpleconsole.h"
#include "chain/actor_id.h"
#include "chain/actor_index.h"
#include "chain/dag/dag.h"
#include "dfs/actor_dir_file.h"
#include "dfs/data_security.h"
#include "dfs/dirs_file.h"
#include "dfs/file_id.h"
#include "dfs/dfs_controller.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "utils/bignumber.h"
#include "utils/bignumber_float.h"
#include "utils/constants.h"
#include "utils/enum_name.h"
#include "utils/hlv_utils.h"
#include "utils/logger.h"
#include "utils/name_validator.h"

namespace {

// Shared by both seed exports: whatever the reason a seed can't be given, the answer points to the
// file export, which does not ask for a seed.
constexpr const char* kSeedRefusal = "Please, use export file <file>";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words of text, split at white space. A word may be quoted, in whole or
// in part, with double quotes, and then holds blanks as they were typed;
// inside quotes \" stands for a quote and \\ for a backslash. Nothing when
// a quote is left open.
std::optional<std::vector<std::string>> split_words(std::string_view text) {
    // A scanner with two flags: quoted says whether blanks are literal, in_word whether a word has
    // begun, even if it has no characters yet. For example, a"b c"d e gives the two words ab cd
    // and e.
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                // The index moves past the escaped character here, so that an escaped quote
                // doesn't close the quoted part on the next turn. A backslash before any other
                // character is kept as an ordinary one.
                word.push_back(text[++i]);
            } else {
                word.push_back(c);
            }
        } else if (is_blank(c)) {
            // std::exchange hands the finished word over and leaves an empty one for the next.
            // Testing in_word instead of the word's length drops runs of blanks yet keeps a word
            // typed as "", which counts as one empty argument.
            if (in_word) words.push_back(std::exchange(word, std::string()));
            in_word = false;
        } else {
            // Set before the quote is looked at, so that an opening quote alone already begins a
            // word.
            in_word = true;
            if (c == '"') {
                quoted = true;
            } else {
                word.push_back(c);
            }
        }
    }
    if (quoted) return std::nullopt;
    // The last word has no blank behind it to end it, so it is added here.
    if (in_word) words.push_back(std::move(word));
    return words;
}

// The line trimmed, with every run of white space outside quotes made one
// blank; quoted text stays as typed.
std::string normalise(const std::string& line) {
    // Decoded to QString so that isSpace() also recognises blanks outside ASCII. They become plain
    // blanks here, the kind that the dispatcher and split_words() look for.
    const QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    QString out;
    out.reserve(text.size());
    bool quoted = false;
    bool blank = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (!quoted && c.isSpace()) {
            // A blank is only remembered, and written once a further character follows. That trims
            // both ends and shrinks runs in one pass: "  wallet   list " becomes "wallet list".
            blank = true;
            continue;
        }
        if (blank && !out.isEmpty()) out += QLatin1Char(' ');
        blank = false;
        out += c;
        if (c == QLatin1Char('"')) {
            // Quotes are copied, not removed, because split_words() still needs them. Both
            // functions must agree on where a quoted part ends; if they differed, blanks inside an
            // argument could be lost or arguments run together.
            quoted = !quoted;
        } else if (quoted && c == QLatin1Char('\\') && i + 1 < text.size() &&
                   (text[i + 1] == QLatin1Char('"') || text[i + 1] == QLatin1Char('\\'))) {
            // Backslash and escaped character are both copied, and the second is skipped over, so
            // an escaped quote doesn't switch the quoted state. Undoing the escape is left to
            // split_words().
            out += text[++i];
        }
    }
    return out.toStdString();
}

// Why a typed address is none, for the answer.
std::string not_an_address(std::string_view role, const std::string& text) {
    return fmt::format("the {} \"{}\" is not an address (40 hexadecimal digits)", role, text);
}

// A whole address as typed: exactly 40 hexadecimal digits, in either case
// (ids are held in lower case). A shorter text would be padded into some
// other address.
std::optional<ActorId> typed_address(const std::string& text) {
    // The characters are taken as unsigned char because std::isxdigit is undefined for negative
    // values, which the bytes of non-ASCII text can be where char is signed.
    if (text.size() != 40 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        return std::nullopt;
    }
    auto id = ActorId::create(Utils::str_to_lower(text));
    if (!id) return std::nullopt;
    return std::move(*id);
}

// The home folder of the user the program runs as, or of the named user.
std::optional<std::filesystem::path> home_folder(const std::string& user) {
    if (user.empty()) {
        // HOME comes first, but only when no user was named. If it is unset or empty, the password
        // database is asked for the effective user's folder.
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    }
    const passwd* entry = user.empty() ? ::getpwuid(::geteuid()) : ::getpwnam(user.c_str());
    if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') return std::nullopt;
    // The entry lies in storage that a later lookup may overwrite; converting pw_dir to a path
    // here copies the text out of it.
    return entry->pw_dir;
}

// A decimal amount cut after at most four digits past the point.
std::string short_amount(const BigNumberFloat& amount) {
    std::string text = amount.to_string(NumeralBase::Dec);
    const size_t point = text.find('.');
    // Point plus four digits makes the 5. For "1.234567" the point is at 1 and the length 8 is
    // over 6, so "1.2345" is left; "12.5" stays whole. Digits are cut, not rounded, so a tiny
    // balance such as 0.00009 shows as 0.0000.
    if (point != std::string::npos && text.size() > point + 5) text.resize(point + 5);
    return text;
}

// Seed material goes to the terminal only, never through the logger: the
// line being typed is cleared first and drawn again below it.
void show_on_terminal(const std::string& line) {
    SimpleConsole::preserveInput();
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed before the input line is restored, so that buffered text can't come out after it.
    std::fflush(stdout);
    SimpleConsole::restoreInput();
}

}  // namespace

ConsoleCommandProcessor::ConsoleCommandProcessor(HalvoryNode& node, QObject* parent,
                                                 std::filesystem::path start_folder)
    : QObject(parent), node_(node), start_folder_(std::move(start_folder)) {}

// Turns a typed path into the one to open. "~/docs" becomes docs in the home folder and
// "~ann/docs" docs in ann's. If no home is found, the text stays as typed and counts as relative.
// Relative paths are taken from the start folder, not the current one, since start-up moves the
// process into the data folder; only with an empty start folder does the current one apply.
std::filesystem::path ConsoleCommandProcessor::typedPath(const std::string& typed) const {
    std::filesystem::path path(typed);
    if (typed.starts_with('~')) {
        const size_t slash = typed.find('/');
        // The user name lies between the tilde and the first slash: in "~ann/docs" the slash is at
        // 4, so three characters are taken from 1. For "~/docs" the length is 0 and the empty name
        // stands for the current user.
        const std::string user = typed.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        if (const auto home = home_folder(user)) {
            path = *home;
            if (slash != std::string::npos) path /= typed.substr(slash + 1);
        }
    }
    if (path.is_relative() && !start_folder_.empty()) path = start_folder_ / path;
    return path;
}

void ConsoleCommandProcessor::processInputCommand(const std::string& line) {
    // Commands are compared with single blanks between their words and handlers cut by the
    // command's length, so "wallet   add x" has to become "wallet add x" before either happens.
    const std::string text = normalise(line);
    // A command's words end at a blank or at the end of the line, so that a
    // typo ("wallet address", "export phrases") runs nothing.
    const auto is = [&text](std::string_view command) {
        return text.starts_with(command) && (text.size() == command.size() || text[command.size()] == ' ');
    };
    // Commands compared with == take no arguments: "wallet list all" matches none of them and ends
    // at the message for an incorrect command.
    if (text == "wallet list") return showWalletsList(text);
    if (text == "section count") return showSectionsCount(text);
    if (text == "dfs count size") return showDfsSize(text);
    if (text == "help") return showHelp();
    if (is("dfs add")) return sendDfsAdd(text);
    if (is("dfs remove")) return sendDfsRemove(text);
    if (is("wallet transfer")) return sendWalletTransfer(text);
    if (is("wallet add")) return sendWalletAdd(text);
    if (is("wallet rename")) return sendWalletRename(text);
    if (is("export file")) return exportProfileFile(text);
    if (is("export phrase")) return exportProfilePhrase(text);
    if (is("export hex")) return exportProfileHex(text);
    if (text == "quit" || text == "exit") {
        // Only asks the event loop to end; the teardown follows once the loop has returned.
        QCoreApplication::quit();
        return;
    }
    LOG_INFO("Incorrect command: \"{}\"", text);
}

// Gives the arguments behind the command's words, or an empty list after logging why they don't
// fit. Callers ask for at least one argument, so an empty list can only mean refusal and they just
// return. With "wallet rename" and a count of 2, an address and "my wallet" in quotes pass, while
// the same name without quotes makes three words and is refused.
std::vector<std::string> ConsoleCommandProcessor::getExpectedArgument(const std::string& line,
                                                                      const std::string& command, std::size_t count) {
    // The start is capped at the line's length because substr() throws when it begins beyond the
    // end.
    const std::string_view rest = std::string_view(line).substr(std::min(command.size(), line.size()));
    const auto words = split_words(rest);
    if (!words) {
        LOG_INFO("<{}> has a quote that is not closed", command);
        return {};
    }
    if (words->size() == count) return *words;
    if (words->empty()) {
        LOG_INFO("Arguments were not provided");
    } else {
        LOG_INFO("<{}> expects {} argument(s). {} were provided", command, count, words->size());
    }
    return {};
}

// Gives the last part of a path: "/tmp/my file.txt" gives "my file.txt". A path that ends in a
// slash gives an empty name.
std::string ConsoleCommandProcessor::getFileName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

void ConsoleCommandProcessor::showWalletsList(const std::string&) {
    const std::vector<ActorId> ids = node_.accountController()->accounts_ids();
    const auto balances = node_.dag()->calculate_actors_balance(ids);
    // With no balances at all there is nothing to walk through, so the wallets are listed from the
    // account ids with 0 each.
    if (balances.empty()) {
        for (const ActorId& id : ids) LOG_INFO("{} 0 MVTH", id);
        return;
    }
    // The key is a pair whose first half is the wallet's id; one line is printed for each entry,
    // not for each id asked for.
    for (const auto& [key, amount] : balances) LOG_INFO("{} {} MVTH", key.first, short_amount(amount));
}

void ConsoleCommandProcessor::showSectionsCount(const std::string&) {
    // An empty ledger's current section is -1; it holds no section.
    BigNumber current = node_.dag()->current_section();
    if (current < 0) current = 0;
    LOG_INFO("Sections count: {}", current.to_string(NumeralBase::Dec));
}

std::string ConsoleCommandProcessor::getErrorMessage(Dfs::DfsError error) {
    using Dfs::DfsError;
    // There is no default case, so a compiler can warn when an enumerator is added without a text.
    // The return after the switch answers for values outside the enumerators.
    switch (error) {
        case DfsError::Unknown: return "Unknown error occurred.";
        case DfsError::NotExists: return "The specified file or directory does not exist.";
        case DfsError::NotFile: return "The specified path is not a file.";
        case DfsError::NotReadable: return "The file is not readable.";
        case DfsError::StorageFull: return "The storage is full.";
        case DfsError::AlreadyExists: return "The file already exists.";
        case DfsError::DirError: return "There was an error with the directory.";
        case DfsError::DirValueNotExists: return "The directory value does not exist.";
        case DfsError::DirDuplicate: return "Duplicate directory entry detected.";
        case DfsError::CollectionCreationError: return "Failed to create the collection.";
        case DfsError::InvalidName: return "The provided name is invalid.";
        case DfsError::InvalidTemplate: return "The provided template is invalid.";
        case DfsError::NotWritable: return "The file is not writable.";
        case DfsError::WrongTemplate: return "The wrong template was provided.";
        case DfsError::IncorrectSecurityData: return "The security data is incorrect.";
        case DfsError::IncorrectEncryption: return "The encryption is incorrect.";
        case DfsError::NoOwnerActor: return "No owner actor was provided.";
        case DfsError::NoAuthorActor: return "No author actor was provided.";
        case DfsError::MaxFileSize: return "The file exceeds the maximum allowed size.";
    }
    return "Unrecognized error code.";
}

void ConsoleCommandProcessor::showDfsSize(const std::string&) {
    // Counted again from the directory tables, so that rows taken in from
    // peers' directory answers count too.
    LOG_INFO("Total dfs size: {}", node_.dfs()->refresh_calculate().first);
}

void ConsoleCommandProcessor::showHelp() {
    LOG_INFO("Available commands:");
    LOG_INFO("  wallet list                          : List of available wallets");
    LOG_INFO("  section count                        : Show the number of sections");
    LOG_INFO("  dfs count size                       : Show the total Dfs size");
    LOG_INFO("  dfs add <file_path>                  : Add a file to the Dfs");
    LOG_INFO("  dfs remove <file_id>                 : Remove a file from the Dfs");
    LOG_INFO("  wallet add [name]                    : Create a wallet, with a name or without");
    LOG_INFO("  wallet rename <wallet_id> <name>     : Rename a wallet");
    LOG_INFO("  wallet transfer <from> <to> <amount> : Transfer funds between wallets");
    LOG_INFO("  export file <folder>                 : Export profile");
    LOG_INFO("  export phrase                        : Export mnemonic phrase");
    LOG_INFO("  export hex                           : Export hex");
    LOG_INFO("  exit quit                            : Exit the application");
    LOG_INFO("  help                                 : Show this help message");
    LOG_INFO("An argument that holds blanks is written in double quotes: dfs add \"/tmp/my file.txt\"");
}

void ConsoleCommandProcessor::sendDfsAdd(const std::string& line) {
    const auto args = getExpectedArgument(line, "dfs add", 1);
    if (args.empty()) return;
    const std::string path = typedPath(args.front()).string();
    // Only the last part of the path becomes the stored name. "/a/x.txt" and "/b/x.txt" both
    // become "x.txt", so the second is refused while the first is held, whatever the two contain.
    const std::string name = getFileName(path);
    // The file belongs to the main actor, which also writes and seals it.
    const ActorId main = node_.accountController()->currentProfile().main_id();
    DfsController& dfs = *node_.dfs();
    const Dfs::DataSecuritySelf sealed{main};
    // A name is held once in a folder: a second add of it is refused with the
    // id of the file held, which `dfs remove` takes.
    const auto held = dfs.find_file(main, std::string(), name, Dfs::DataSecurity::Self, sealed);
    // A held name is turned into the same kind of result that store_file() gives, so that both
    // refusals share the report below. store_file() isn't called in that case.
    const auto stored = held ? DfsController::StoreResult(std::unexpected(Dfs::DfsError::AlreadyExists))
                             : dfs.store_file(main, main, path, std::string(), name, Dfs::DataSecurity::Self, sealed);
    LOG_INFO("File path: {}", path);
    LOG_INFO("File name: {}", name);
    if (stored) {
        LOG_INFO("File: {} added successfully", name);
        LOG_INFO("File id: {}", stored->file_id);
    } else {
        LOG_INFO("Failed to add file: {}, error: {}", name, getErrorMessage(stored.error()));
        if (held) LOG_INFO("File id: {}", held->file_id);
    }
}

void ConsoleCommandProcessor::sendDfsRemove(const std::string& line) {
    const auto args = getExpectedArgument(line, "dfs remove", 1);
    if (args.empty()) return;
    // Ids are held in lower case; one typed in capitals names the same file.
    const std::string file_id = Utils::str_to_lower(args.front());
    const auto refuse = [&](const std::string& reason) {
        LOG_INFO("Failed to remove file: {}, error: {}", args.front(), reason);
    };
    if (!Dfs::FileId::create(file_id)) return refuse("it is not a file id (hexadecimal digits)");
    // Files of every actor of the profile (dfs add stores under the main
    // actor) are removed by their id.
    AccountController& accounts = *node_.accountController();
    DfsController& dfs = *node_.dfs();
    const std::vector<ActorId> own = accounts.accounts_ids();
    for (const ActorId& owner : own) {
        // Owners are tried in turn and the first successful removal ends the command. The searches
        // below run only after every one has failed, and serve just to word the refusal.
        if (dfs.remove_stored_file(owner, file_id)) {
            LOG_INFO("File: {} deleted successfully", file_id);
            return;
        }
    }
    // Why not. Only directories that exist are looked into: a look must not
    // make one.
    const auto row_of = [&](const ActorId& owner) -> std::optional<Dfs::DirRow> {
        std::error_code ec;
        // The overload with an error code doesn't throw; a path that can't be examined counts as
        // having no directory.
        if (!std::filesystem::exists(Dfs::Tables::ActorDirFile::actorDbPath(owner), ec)) return std::nullopt;
        auto row = Dfs::Tables::ActorDirFile::get_dir_row(owner, file_id, "file_id");
        if (!row) return std::nullopt;
        return std::move(*row);
    };
    // The profile's own actors are looked at before all others, so a file of this profile is never
    // reported as somebody else's.
    for (const ActorId& owner : own) {
        if (const auto row = row_of(owner)) {
            // A file removed before keeps its tombstone.
            if (row->state == Dfs::FileState::Removed) return refuse("the file was removed already");
            return refuse("it could not be removed (the log file says why)");
        }
    }
    for (const Dfs::DirsFile::DirsRow& dir : Dfs::DirsFile::load_all()) {
        // The profile's own directories were searched just above without a match, so they are
        // skipped here.
        if (std::find(own.begin(), own.end(), dir.actor_id) != own.end()) continue;
        if (row_of(dir.actor_id)) {
            return refuse(fmt::format("the file belongs to {}, an actor of another profile: only its owner "
                                      "removes it",
                                      dir.actor_id));
        }
    }
    refuse("no file known to this node has this id");
}

void ConsoleCommandProcessor::sendWalletTransfer(const std::string& line) {
    const auto args = getExpectedArgument(line, "wallet transfer", 3);
    if (args.empty()) return;
    const auto refuse = [](const std::string& reason) { LOG_INFO("Can not create transaction: {}", reason); };
    // Typed ids must be hex of at most 40 characters; the amount is decimal,
    // as every amount the console shows.
    // "0" is the current wallet; otherwise both are whole addresses.
    const auto from = args[0] == "0" ? std::optional<ActorId>(ActorId()) : typed_address(args[0]);
    if (!from) return refuse(not_an_address("sender", args[0]));
    const auto to = typed_address(args[1]);
    if (!to) return refuse(not_an_address("receiver", args[1]));
    const auto amount = BigNumberFloat::create(args[2], NumeralBase::Dec);
    if (!amount) return refuse(fmt::format("the amount \"{}\" is not a decimal number", args[2]));

    AccountController& accounts = *node_.accountController();
    // Resolved here only for the messages, so that a refusal names the real wallet rather than the
    // zero id. Without any accounts the zero id stays. The call below still gets the address as it
    // was typed.
    const ActorId sender = from->is_zero() && !accounts.empty() ? accounts.currentWallet().id() : *from;
    const auto transaction = node_.createTransactionFrom(*from, *to, *amount, Token::mvth_token_id);
    if (!transaction) {
        // Creating and sending fail in different ways, so each has its own refusals. The ones here
        // concern the wallet, the amount and the key; those after send_transaction() concern the
        // ledger.
        switch (transaction.error()) {
            case TransactionError::NoSender:
                return refuse(fmt::format("{} is not a wallet of this profile", sender));
            case TransactionError::ZeroAmount:
                return refuse("the amount must be greater than 0");
            case TransactionError::InsufficientFunds:
                return refuse(fmt::format("wallet {} holds {} MVTH, less than {}", sender,
                                          node_.balance_of(sender, Token::mvth_token_id).to_string(NumeralBase::Dec),
                                          amount->to_string(NumeralBase::Dec)));
            case TransactionError::NoCurrentUser:
            case TransactionError::Unknown:
                return refuse(fmt::format("wallet {} has no private key to sign with", sender));
            default:
                return refuse(fmt::format("{}", transaction.error()));
        }
    }
    // The sender is read from the transaction because from may still hold the zero id. The actor
    // found for it in the profile is what send_transaction() is given.
    const auto actor = accounts.currentProfile().get_actor(transaction->sender());
    if (!actor) return refuse(fmt::format("{} is not a wallet of this profile", transaction->sender()));
    const auto sent = node_.send_transaction(*transaction, actor->get());
    if (!sent) {
        if (sent.error() == TransactionError::NoLastSection) {
            return refuse("the ledger holds no section yet; wait until it is synchronised");
        }
        return refuse(fmt::format("the ledger refused it ({})", sent.error()));
    }
    LOG_INFO("Transaction sent");
}

void ConsoleCommandProcessor::sendWalletAdd(const std::string& line) {
    AccountController& accounts = *node_.accountController();
    std::string name;
    // The dispatcher has trimmed the line, so trailing blanks can't make a bare command look
    // named. An empty name typed as "" does count as given and goes through the name check,
    // whereas the bare command skips that check.
    const bool named = line != "wallet add";
    if (named) {
        const auto args = getExpectedArgument(line, "wallet add", 1);
        if (args.empty()) {
            // The reason has been logged by getExpectedArgument() already; this adds what it means
            // for the command.
            LOG_INFO("Wallet was not created");
            return;
        }
        name = args.front();
        if (const auto valid = AccountController::check_wallet_name(name); !valid) {
            LOG_INFO("Wallet was not created: the name \"{}\" {}", name, NameValidator::describe(valid.error(), name));
            return;
        }
    }
    const auto wallet = accounts.createWallet(accounts.system_actor().id(), name);
    if (!wallet) {
        switch (wallet.error()) {
            case AccountError::ProfileNotSaved:
                LOG_INFO("Wallet was not created: the profile could not be saved");
                break;
            case AccountError::ActorNotStored:
                LOG_INFO("Wallet was not created: the actor directory could not store it");
                break;
            default:
                LOG_INFO("Wallet was not created: {}", wallet.error());
                break;
        }
        return;
    }
    if (named) {
        LOG_INFO("Wallet created successfully.\nAddress: {}\nName: {}", wallet->id(), name);
    } else {
        LOG_INFO("Wallet created successfully.\nAddress: {}", wallet->id());
    }
}

void ConsoleCommandProcessor::sendWalletRename(const std::string& line) {
    const auto args = getExpectedArgument(line, "wallet rename", 2);
    if (args.empty()) return;
    const auto refuse = [](const std::string& reason) { LOG_INFO("Wallet was not renamed: {}", reason); };
    const auto wallet = typed_address(args[0]);
    if (!wallet) return refuse(not_an_address("wallet", args[0]));
    const std::string& name = args[1];
    if (const auto valid = AccountController::check_wallet_name(name); !valid) {
        return refuse(fmt::format("the name \"{}\" {}", name, NameValidator::describe(valid.error(), name)));
    }
    // Wallets of the profile, and actors the directory knows, can be named.
    AccountController& accounts = *node_.accountController();
    // The profile is asked first and the actor index only if that fails. The null test must stay
    // ahead of exists(), as the node may have no index.
    const bool known = accounts.currentProfile().get_actor(*wallet).has_value() ||
                       (node_.actorIndex() != nullptr && node_.actorIndex()->exists(*wallet));
    if (!known) return refuse(fmt::format("no known wallet has the address {}", *wallet));
    if (!accounts.rename_wallet(ActorId(), *wallet, name)) return refuse("the profile could not be saved");
    LOG_INFO("Wallet renamed successfully");
}

void ConsoleCommandProcessor::exportProfileFile(const std::string& line) {
    const auto args = getExpectedArgument(line, "export file", 1);
    if (args.empty()) {
        LOG_INFO("Need folder");
        return;
    }
    // Exported before the file is opened, so a failed export leaves no empty file behind.
    const auto exported = node_.export_profile();
    if (!exported) {
        LOG_INFO("Can't export profile, error: {}", exported.error());
        return;
    }
    // The name carries the local time to the second, so exports made in different seconds get
    // files of their own. A second export into the same folder within one second opens the same
    // file and replaces its contents.
    const QString name = QStringLiteral("Veltrane_%1.profile")
                             .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy_MM_dd_hh_mm_ss")));
    const QString path = QString::fromStdString(typedPath(args.front()).string()) + QStringLiteral("/") + name;
    QFile file(path);
    // Opening creates the file but not its folder, so a folder that doesn't exist ends here.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        LOG_INFO("Can't open {}", path);
        return;
    }
    const qint64 written = file.write(exported->data(), static_cast<qint64>(exported->size()));
    // write() may only fill QFile's buffer, so a full count alone doesn't show that the data went
    // out. flush() brings errors such as a full disk to light while the export can still be
    // reported as failed.
    const bool complete = written == static_cast<qint64>(exported->size()) && file.flush();
    file.close();
    // The error is read after close() because closing can fail too.
    if (!complete || file.error() != QFileDevice::NoError) {
        // A partial export could be taken for a whole one later.
        file.remove();
        LOG_INFO("Can't write {}", path);
        return;
    }
    LOG_INFO("Exported profile to file {}", name);
}

void ConsoleCommandProcessor::exportProfilePhrase(const std::string&) {
    const AccountController& accounts = *node_.accountController();
    // The seed is asked for only in seed mode. Otherwise a NoSeed error of the same result type
    // takes its place, so one test below covers both cases.
    const auto words = accounts.seed_mode() ? accounts.seed_mnemonic() : std::unexpected(SeedExportError::NoSeed);
    if (!words) {
        LOG_INFO("{}", kSeedRefusal);
        return;
    }
    show_on_terminal(fmt::format("Mnemonic phrase: {}", fmt::join(*words, " ")));
}

void ConsoleCommandProcessor::exportProfileHex(const std::string&) {
    const AccountController& accounts = *node_.accountController();
    // Chosen in the same way as for the phrase: outside seed mode the controller isn't asked, and
    // the refusal is the same.
    const auto hex = accounts.seed_mode() ? accounts.seed_hex() : std::unexpected(SeedExportError::NoSeed);
    if (!hex) {
        LOG_INFO("{}", kSeedRefusal);
        return;
    }
    show_on_terminal(fmt::format("Hex (encrypted with login and password): {}", *hex));
}
