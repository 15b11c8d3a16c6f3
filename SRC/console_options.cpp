/*
 * Declares the command line, refuses unknown mode values and blanks the password in the argument
 * vector. Start-up calls the three functions in that order, with the parser's own processing
 * between the first and the others, since they need parsed options and an already copied password.
 */
#include "SRC/console_options.h"

#include <cstring>
#include <string_view>

#include <QCommandLineOption>

namespace ConsoleOptions {

void add_options(QCommandLineParser& parser) {
    parser.setApplicationDescription(QStringLiteral("Morvath Console Client"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(QCommandLineOption(kLogin, QStringLiteral("Set login"), QStringLiteral("login")));
    parser.addOption(QCommandLineOption(kPassword, QStringLiteral("Set password"), QStringLiteral("password")));
    // With no value name as third argument the option is a plain flag: the word after it is not
    // taken as its value.
    parser.addOption(QCommandLineOption(kRegistration, QStringLiteral("Create new profile with login and password")));
    parser.addOption(
        QCommandLineOption(kImportProfile, QStringLiteral("Choose profile file for import"), QStringLiteral("file")));
    parser.addOption(
        QCommandLineOption(kImportPhrase, QStringLiteral("Import seed phrase or hex for wallet recovery")));
    parser.addOption(QCommandLineOption(kDagMode, QStringLiteral("Choose dag mode: full (higher rewards) / light"),
                                        QStringLiteral("mode")));
    parser.addOption(QCommandLineOption(kDfsMode, QStringLiteral("Choose dfs mode: full (higher rewards) / light"),
                                        QStringLiteral("mode")));
    parser.addOption(QCommandLineOption(
        kVpnMode,
        QStringLiteral("Choose vpn mode: exit-point / proxy (default) <exit-point> mode: higher rewards, provides "
                       "internet access to users, legal liability for exit traffic <proxy> mode: lower rewards, only "
                       "forwards traffic to other nodes"),
        QStringLiteral("mode")));
}

std::optional<QString> check_values(const QCommandLineParser& parser) {
    struct Accepted {
        const QString& option;
        QStringList values;
        Qt::CaseSensitivity sensitivity;
    };
    const Accepted accepted[] = {
        {kDagMode, {QStringLiteral("full"), QStringLiteral("light")}, Qt::CaseInsensitive},
        {kDfsMode, {QStringLiteral("full"), QStringLiteral("light")}, Qt::CaseInsensitive},
        // Exactly as written: the exit point takes on the exit traffic of others.
        {kVpnMode, {QStringLiteral("exit-point"), QStringLiteral("proxy")}, Qt::CaseSensitive},
    };
    // Stops at the first refusal. "--dag-mode LIGHT" passes, but "--vpn-mode Exit-Point" is
    // refused; start-up compares that value exactly and would otherwise run it as a proxy.
    for (const Accepted& a : accepted) {
        if (!parser.isSet(a.option)) continue;
        const QString value = parser.value(a.option);
        if (a.values.contains(value, a.sensitivity)) continue;
        // The three-argument arg fills all places in one pass, so a "%2" typed by the user stays
        // as text.
        return QStringLiteral("Invalid value '%1' for option '%2'. Accepted values: %3.")
            .arg(value, a.option, a.values.join(QStringLiteral(", ")));
    }
    return std::nullopt;
}

void scrub_password(int argc, char** argv) {
    constexpr std::string_view option = "--password";
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--") return;  // the rest are positional words
        if (word == option) {
            // As the last word the option has no value to blank. The length is measured before
            // writing, and the terminating zero stays in place.
            if (i + 1 < argc) std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
            ++i;
        } else if (word.starts_with(option) && word.size() > option.size() && word[option.size()] == '=') {
            // For "--password=abc" the "=" is at index 10 and the value starts at 11, so three
            // bytes are zeroed and the option name stays readable.
            char* value = argv[i] + option.size() + 1;
            std::memset(value, 0, std::strlen(value));
        }
    }
}

}  // namespace ConsoleOptions
