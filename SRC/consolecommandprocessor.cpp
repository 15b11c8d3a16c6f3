#include "SRC/consolecommandprocessor.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "SRC/simpleconsole.h"
#include "chain/actor_id.h"
#include "chain/dag/dag.h"
#include "dfs/data_security.h"
#include "dfs/dfs_controller.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "utils/bignumber.h"
#include "utils/bignumber_float.h"
#include "utils/constants.h"
#include "utils/logger.h"

namespace {

constexpr const char* kSeedRefusal = "Please, use export file <file>";

// The words of text, split at white space.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    size_t position = 0;
    while (position < text.size()) {
        const size_t start = text.find_first_not_of(" \t\n\r\f\v", position);
        if (start == std::string_view::npos) break;
        const size_t end = text.find_first_of(" \t\n\r\f\v", start);
        words.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        position = end == std::string_view::npos ? text.size() : end;
    }
    return words;
}

// A decimal amount cut after at most four digits past the point.
std::string short_amount(const BigNumberFloat& amount) {
    std::string text = amount.to_string(NumeralBase::Dec);
    const size_t point = text.find('.');
    if (point != std::string::npos && text.size() > point + 5) text.resize(point + 5);
    return text;
}

// Seed material goes to the terminal only, never through the logger: the
// line being typed is cleared first and drawn again below it.
void show_on_terminal(const std::string& line) {
    SimpleConsole::preserveInput();
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    SimpleConsole::restoreInput();
}

}  // namespace

ConsoleCommandProcessor::ConsoleCommandProcessor(HalvoryNode& node, QObject* parent) : QObject(parent), node_(node) {}

void ConsoleCommandProcessor::processInputCommand(const std::string& line) {
    const std::string text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()))
                                 .trimmed()
                                 .simplified()
                                 .toStdString();
    if (text == "wallet list") return showWalletsList(text);
    if (text == "section count") return showSectionsCount(text);
    if (text == "dfs count size") return showDfsSize(text);
    if (text == "help") return showHelp();
    if (text.starts_with("dfs add")) return sendDfsAdd(text);
    if (text.starts_with("dfs remove")) return sendDfsRemove(text);
    if (text.starts_with("wallet transfer")) return sendWalletTransfer(text);
    if (text.starts_with("wallet add")) return sendWalletAdd(text);
    if (text.starts_with("wallet rename")) return sendWalletRename(text);
    if (text.starts_with("export file")) return exportProfileFile(text);
    if (text.starts_with("export phrase")) return exportProfilePhrase(text);
    if (text.starts_with("export hex")) return exportProfileHex(text);
    if (text == "quit" || text == "exit") {
        QCoreApplication::quit();
        return;
    }
    LOG_INFO("Incorrect command: \"{}\"", text);
}

std::vector<std::string> ConsoleCommandProcessor::getExpectedArgument(const std::string& line,
                                                                      const std::string& command, std::size_t count) {
    const std::string_view rest = std::string_view(line).substr(std::min(command.size(), line.size()));
    std::vector<std::string> words = split_words(rest);
    if (words.size() == count) return words;
    if (words.empty()) {
        LOG_INFO("Arguments were not provided");
    } else {
        LOG_INFO("<{}> expects {} argument(s). {} were provided", command, count, words.size());
    }
    return {};
}

std::string ConsoleCommandProcessor::getFileName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

void ConsoleCommandProcessor::showWalletsList(const std::string&) {
    const std::vector<ActorId> ids = node_.accountController()->accounts_ids();
    const auto balances = node_.dag()->calculate_actors_balance(ids);
    if (balances.empty()) {
        for (const ActorId& id : ids) LOG_INFO("{} 0 MVTH", id);
        return;
    }
    for (const auto& [key, amount] : balances) LOG_INFO("{} {} MVTH", key.first, short_amount(amount));
}

void ConsoleCommandProcessor::showSectionsCount(const std::string&) {
    LOG_INFO("Sections count: {}", node_.dag()->current_section().to_string(NumeralBase::Dec));
}

std::string ConsoleCommandProcessor::getErrorMessage(Dfs::DfsError error) {
    using Dfs::DfsError;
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
    LOG_INFO("Total dfs size: {}", node_.dfs()->totalDfsSize());
}

void ConsoleCommandProcessor::showHelp() {
    LOG_INFO("Available commands:");
    LOG_INFO("  wallet list                          : List of available wallets");
    LOG_INFO("  section count                        : Show the number of sections");
    LOG_INFO("  dfs count size                       : Show the total Dfs size");
    LOG_INFO("  section get <id>                     : Retrieve section information by id");
    LOG_INFO("  dfs add <file_path>                  : Add a file to the Dfs");
    LOG_INFO("  dfs remove <file_id>                 : Remove a file from the Dfs");
    LOG_INFO("  wallet transfer <from> <to> <amount> : Transfer funds between wallets");
    LOG_INFO("  export file <folder>                 : Export profile");
    LOG_INFO("  export phrase                        : Export mnemonic phrase");
    LOG_INFO("  export hex                           : Export hex");
    LOG_INFO("  exit quit                            : Exit the application");
    LOG_INFO("  help                                 : Show this help message");
}

void ConsoleCommandProcessor::sendDfsAdd(const std::string& line) {
    const auto args = getExpectedArgument(line, "dfs add", 1);
    if (args.empty()) return;
    const std::string& path = args.front();
    const std::string name = getFileName(path);
    // The file belongs to the main actor, which also writes and seals it.
    const ActorId main = node_.accountController()->currentProfile().main_id();
    const auto stored = node_.dfs()->store_file(main, main, path, std::string(), name, Dfs::DataSecurity::Self,
                                                Dfs::DataSecuritySelf{main});
    LOG_INFO("File path: {}", path);
    LOG_INFO("File name: {}", name);
    if (stored) {
        LOG_INFO("File: {} added successfully", name);
    } else {
        LOG_INFO("Failed to add file: {}, error: {}", name, getErrorMessage(stored.error()));
    }
}

void ConsoleCommandProcessor::sendDfsRemove(const std::string& line) {
    const auto args = getExpectedArgument(line, "dfs remove", 1);
    if (args.empty()) return;
    const std::string& file_id = args.front();
    // dfs add stores under the main actor; files of the system actor are
    // found as well.
    AccountController& accounts = *node_.accountController();
    DfsController& dfs = *node_.dfs();
    if (dfs.remove_stored_file(accounts.currentProfile().main_id(), file_id) ||
        dfs.remove_stored_file(accounts.system_actor().id(), file_id)) {
        LOG_INFO("File: {} deleted successfully", file_id);
    } else {
        LOG_INFO("Failed to remove file: {}", file_id);
    }
}

void ConsoleCommandProcessor::sendWalletTransfer(const std::string& line) {
    const auto args = getExpectedArgument(line, "wallet transfer", 3);
    if (args.empty()) return;
    // Typed ids must be hex of at most 40 characters; the amount is decimal,
    // as every amount the console shows.
    const auto from = ActorId::create(args[0]);
    const auto to = ActorId::create(args[1]);
    const auto amount = BigNumberFloat::create(args[2], NumeralBase::Dec);
    if (!from || !to || !amount) {
        LOG_INFO("Can not create transaction");
        return;
    }
    const auto transaction = node_.createTransactionFrom(*from, *to, *amount, Token::mvth_token_id);
    if (!transaction) {
        LOG_INFO("Can not create transaction");
        return;
    }
    const auto sender = node_.accountController()->currentProfile().get_actor(transaction->sender());
    if (!sender || !node_.send_transaction(*transaction, sender->get())) {
        LOG_INFO("Can not create transaction");
        return;
    }
    LOG_INFO("Transaction sent");
}

void ConsoleCommandProcessor::sendWalletAdd(const std::string& line) {
    AccountController& accounts = *node_.accountController();
    std::string name;
    if (line != "wallet add") {
        const auto args = getExpectedArgument(line, "wallet add", 1);
        if (args.empty()) {
            LOG_INFO("Wallet was not created");
            return;
        }
        name = args.front();
    }
    const auto wallet = accounts.createWallet(accounts.system_actor().id(), name);
    if (!wallet) {
        LOG_INFO("Wallet was not created");
        return;
    }
    if (line == "wallet add") {
        LOG_INFO("Wallet created successfully.\nAddress: {}", wallet->id());
    } else {
        LOG_INFO("Wallet created successfully.\nAddress: {}\nName: {}", wallet->id(), name);
    }
}

void ConsoleCommandProcessor::sendWalletRename(const std::string& line) {
    const auto args = getExpectedArgument(line, "wallet rename", 2);
    if (args.empty()) return;
    // A typed id that is too long or not hex renames nothing.
    const auto wallet = ActorId::create(args[0]);
    if (!wallet) return;
    if (node_.accountController()->rename_wallet(ActorId(), *wallet, args[1])) LOG_INFO("Wallet renamed successfully");
}

void ConsoleCommandProcessor::exportProfileFile(const std::string& line) {
    const auto args = getExpectedArgument(line, "export file", 1);
    if (args.empty()) {
        LOG_INFO("Need folder");
        return;
    }
    const auto exported = node_.export_profile();
    if (!exported) {
        LOG_INFO("Can't export profile, error: {}", exported.error());
        return;
    }
    const QString name = QStringLiteral("Veltrane_%1.profile")
                             .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy_MM_dd_hh_mm_ss")));
    const QString path = QString::fromStdString(args.front()) + QStringLiteral("/") + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        LOG_INFO("Can't open {}", path);
        return;
    }
    const qint64 written = file.write(exported->data(), static_cast<qint64>(exported->size()));
    const bool complete = written == static_cast<qint64>(exported->size()) && file.flush();
    file.close();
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
    const auto words = accounts.seed_mode() ? accounts.seed_mnemonic() : std::unexpected(SeedExportError::NoSeed);
    if (!words) {
        LOG_INFO("{}", kSeedRefusal);
        return;
    }
    show_on_terminal(fmt::format("Mnemonic phrase: {}", fmt::join(*words, " ")));
}

void ConsoleCommandProcessor::exportProfileHex(const std::string&) {
    const AccountController& accounts = *node_.accountController();
    const auto hex = accounts.seed_mode() ? accounts.seed_hex() : std::unexpected(SeedExportError::NoSeed);
    if (!hex) {
        LOG_INFO("{}", kSeedRefusal);
        return;
    }
    show_on_terminal(fmt::format("Hex (encrypted with login and password): {}", *hex));
}
