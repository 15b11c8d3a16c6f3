#include "SRC/account_start.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <istream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "SRC/console_options.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "utils/enum_name.h"
#include "utils/logger.h"

namespace {

// One line of input; the empty text at the end of input.
QString read_line(std::istream& input) {
    std::string line;
    if (!std::getline(input, line)) return {};
    return QString::fromStdString(line);
}

// The recovery data goes to the terminal only, never through the logger, so
// that it cannot reach a log file.
void show_recovery_data(const AccountController& accounts) {
    const auto words = accounts.seed_mnemonic();
    const auto hex = accounts.seed_hex();
    if (!words || !hex) {
        LOG_CRITICAL("Can't show the recovery phrase of the new profile");
        return;
    }
    const std::string text = fmt::format("Mnemonic phrase: {}\nHex (encrypted with login and password): {}\n",
                                         fmt::join(*words, " "), *hex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::optional<int> importSeedDialogue(AccountController& accounts, const std::string& login,
                                      const std::string& password, std::istream& input) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
    LOG_INFO("What would you like to import?");
    LOG_INFO("1. Seed phrase (mnemonic words)");
    LOG_INFO("2. Hex seed");
    LOG_INFO("Enter choice (1 or 2): ");
    const QString choice = read_line(input).trimmed();

    bool imported = false;
    if (choice == QStringLiteral("1")) {
        LOG_INFO("Enter seed phrase: ");
        const std::string phrase = read_line(input).simplified().toStdString();
        if (phrase.empty()) {
            LOG_INFO("Seed phrase cannot be empty");
            return 1;
        }
        if (!accounts.validate_mnemonic(phrase)) {
            LOG_INFO("Incorrect phrase");
            return 1;
        }
        LOG_INFO("Importing seed phrase...");
        imported = accounts.import_seed_phrase(login, password, phrase);
    } else if (choice == QStringLiteral("2")) {
        LOG_INFO("Enter hex seed: ");
        const std::string hex = read_line(input).simplified().toStdString();
        if (hex.empty()) {
            LOG_INFO("Hex seed cannot be empty");
            return 1;
        }
        LOG_INFO("Importing hex seed...");
        imported = accounts.import_seed_hex(login, password, hex);
    } else {
        LOG_INFO("Invalid choice: {}. Please enter 1 or 2.", choice);
        return 1;
    }
    if (!imported) {
        LOG_INFO("Import failed");
        return 1;
    }
    LOG_INFO("Import completed successfully");
    return std::nullopt;
}

std::optional<int> startAccount(const QCommandLineParser& parser, const QString& login, QString& password,
                                HalvoryNode& node, std::istream& input) {
    AccountController& accounts = *node.accountController();
    const std::string login_text = login.toStdString();
    const std::string hash = AccountController::login_hash(login_text, password.toStdString());

    if (parser.isSet(ConsoleOptions::kImportProfile)) {
        const auto imported = node.import_profile_file(parser.value(ConsoleOptions::kImportProfile).toStdString(),
                                                       login_text, password.toStdString());
        if (!imported) return 0;
    }
    if (parser.isSet(ConsoleOptions::kImportPhrase)) {
        if (auto status = importSeedDialogue(accounts, login_text, password.toStdString(), input)) return status;
    }
    // Only the login hash is used from here on.
    password.clear();

    if (node.login(hash)) {
        if (parser.isSet(ConsoleOptions::kRegistration)) LOG_INFO("Registration not required, just login");
        LOG_INFO("Login successfully");
        return std::nullopt;
    }
    if (!parser.isSet(ConsoleOptions::kRegistration)) {
        if (!AccountController::profilesList().empty()) {
            LOG_INFO("Error: Incorrect login or password");
            return 255;
        }
        LOG_INFO("Warning: No profile files found. Use --registration to create new profile");
        return 0;
    }

    const auto created = accounts.create_profile(hash, ActorType::User, std::nullopt);
    if (!created) {
        // Going on without a stored profile would show recovery words of a
        // wallet that does not exist on disk.
        LOG_INFO("Registration failed: the new profile could not be stored ({})", created.error());
        return 1;
    }
    show_recovery_data(accounts);
    return std::nullopt;
}

QString readPassword(const QString& prompt) {
    std::fputs(prompt.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const QString line = read_line(std::cin);
    if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return line.trimmed();
}
