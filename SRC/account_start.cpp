#include "SRC/account_start.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <istream>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "SRC/console_options.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "utils/enum_name.h"
#include "utils/logger.h"

namespace {

// One line of input; nothing at the end of input.
std::optional<QString> read_line(std::istream& input) {
    std::string line;
    if (!std::getline(input, line)) return std::nullopt;
    return QString::fromStdString(line);
}

// Terminal echo of standard input off while it lives, when standard input
// is a terminal; the settings found are written back at the end.
class EchoOff {
public:
    EchoOff() {
        if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

// One line typed unseen: on a terminal the echo is off while it is typed,
// and the line break the user's Enter did not show is written after it.
std::optional<QString> read_secret(const ConsoleInput& input) {
    if (!input.terminal) return read_line(input.stream);
    std::optional<QString> line;
    {
        EchoOff quiet;
        line = read_line(input.stream);
    }
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return line;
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

// A registration beside profiles that this login and password do not open
// makes a second, separate profile: only a user at the terminal who
// confirms it lets it go ahead.
bool confirm_second_profile(const ConsoleInput& input) {
    LOG_INFO("Warning: this node already holds a profile, and none opens with this login and password");
    LOG_INFO("Registration makes a new, separate profile with new wallets; to use an existing one, check the "
             "login and password");
    if (!input.terminal) {
        LOG_INFO("Registration not confirmed: a new profile beside existing ones is made only when confirmed at "
                 "a terminal");
        return false;
    }
    LOG_INFO("Create a new profile? Type yes to confirm: ");
    const auto answer = read_line(input.stream);
    const QString typed = answer ? answer->trimmed() : QString();
    if (typed.compare(QStringLiteral("yes"), Qt::CaseInsensitive) == 0 ||
        typed.compare(QStringLiteral("y"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    LOG_INFO("Registration cancelled");
    return false;
}

}  // namespace

std::optional<int> importSeedDialogue(AccountController& accounts, const std::string& login,
                                      const std::string& password, ConsoleInput input) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
    LOG_INFO("What would you like to import?");
    LOG_INFO("1. Seed phrase (mnemonic words)");
    LOG_INFO("2. Hex seed");

    bool phrase = false;
    for (int attempt = 1;; ++attempt) {
        LOG_INFO("Enter choice (1 or 2): ");
        const auto line = read_line(input.stream);
        const QString choice = line ? line->trimmed() : QString();
        if (choice == QStringLiteral("1") || choice == QStringLiteral("2")) {
            phrase = choice == QStringLiteral("1");
            break;
        }
        LOG_INFO("Invalid choice: {}. Please enter 1 or 2.", choice);
        if (!line || attempt == kSeedDialogueAttempts) return 1;
    }

    for (int attempt = 1;; ++attempt) {
        LOG_INFO("{}", phrase ? "Enter seed phrase: " : "Enter hex seed: ");
        const auto line = read_secret(input);
        const std::string text = line ? line->simplified().toStdString() : std::string();
        if (text.empty()) {
            LOG_INFO("{}", phrase ? "Seed phrase cannot be empty" : "Hex seed cannot be empty");
        } else if (phrase && !accounts.validate_mnemonic(text)) {
            LOG_INFO("Incorrect phrase");
        } else {
            LOG_INFO("{}", phrase ? "Importing seed phrase..." : "Importing hex seed...");
            if (phrase ? accounts.import_seed_phrase(login, password, text)
                       : accounts.import_seed_hex(login, password, text)) {
                LOG_INFO("Import completed successfully");
                return std::nullopt;
            }
            LOG_INFO("Import failed");
            // A valid phrase that does not import is no typing error; a hex
            // seed opens only with the login and password it was exported
            // with, so it may have been mistyped.
            if (phrase) return 1;
        }
        if (!line || attempt == kSeedDialogueAttempts) return 1;
    }
}

std::optional<int> startAccount(const QCommandLineParser& parser, const QString& login, QString& password,
                                HalvoryNode& node, ConsoleInput input, const std::filesystem::path& start_folder) {
    AccountController& accounts = *node.accountController();
    const std::string login_text = login.toStdString();
    const std::string hash = AccountController::login_hash(login_text, password.toStdString());

    // A damaged or lost profile list would make the node look like one
    // without a profile, and a registration would then make a second
    // wallet beside the one that is still there: it is rebuilt from the
    // profile files first, and start-up ends when it cannot be.
    if (const auto repaired = AccountController::repair_profile_set(); !repaired) {
        LOG_INFO("Error: the profile list {} cannot be used: {}. It is left as it is; remove it to start without "
                 "a profile.",
                 repaired.error().path, repaired.error().reason);
        return 1;
    }

    if (parser.isSet(ConsoleOptions::kImportProfile)) {
        // A relative path is the user's, read from where the program was
        // started.
        std::filesystem::path file = parser.value(ConsoleOptions::kImportProfile).toStdString();
        if (file.is_relative() && !start_folder.empty()) file = start_folder / file;
        const auto imported = node.import_profile_file(file.string(), login_text, password.toStdString());
        // The reason is logged by the import; the run makes no profile.
        if (!imported) return 1;
    }
    if (parser.isSet(ConsoleOptions::kImportPhrase)) {
        if (auto status = importSeedDialogue(accounts, login_text, password.toStdString(), input)) return status;
    }
    // Only the login hash is used from here on.
    password.clear();

    const auto loaded = node.login(hash);
    if (loaded) {
        if (parser.isSet(ConsoleOptions::kRegistration)) LOG_INFO("Registration not required, just login");
        LOG_INFO("Login successfully");
        return std::nullopt;
    }
    // A profile that opens with this login but does not load, or several
    // that open with it: a registration would only add to them.
    if (loaded.error() == LoadError::MultipleProfiles) {
        LOG_INFO("Error: more than one profile opens with this login and password, so none is loaded");
        return 1;
    }
    if (loaded.error() == LoadError::NotLoaded) {
        LOG_INFO("Error: the profile that opens with this login and password could not be loaded (the log file "
                 "says why)");
        return 1;
    }
    const bool profiles_exist = !AccountController::profilesList().empty();
    // A profile file that is gone or lost its form cannot open with any
    // login: that, not the login, is what the user must hear.
    const auto damaged = profiles_exist ? AccountController::damaged_profiles() : std::vector<ProfileFileDamage>{};
    for (const ProfileFileDamage& file : damaged) {
        LOG_INFO("Error: the profile file {} is damaged: {}", file.path, file.reason);
    }
    if (!parser.isSet(ConsoleOptions::kRegistration)) {
        if (!damaged.empty()) {
            LOG_INFO("No profile opens with this login and password; the damaged file is left as it is. Restore "
                     "it from a copy, or import the wallet again with --import-phrase.");
            return 1;
        }
        if (profiles_exist) {
            LOG_INFO("Error: Incorrect login or password");
            return 255;
        }
        LOG_INFO("Warning: No profile files found. Use --registration to create new profile");
        return 1;
    }
    if (profiles_exist && !confirm_second_profile(input)) return 1;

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
    const auto line = read_secret(ConsoleInput{std::cin, true});
    return line ? line->trimmed() : QString();
}
