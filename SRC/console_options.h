#pragma once
// The console client's command line: the parser's description, Qt's help and
// version options and the eight options of the node, each with one long name
// written with two leading dashes. A value follows as the next word or after
// "="; no option has a default, and an option given twice takes its last value.

#include <optional>

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

namespace ConsoleOptions {

inline const QString kLogin = QStringLiteral("login");
inline const QString kPassword = QStringLiteral("password");
inline const QString kRegistration = QStringLiteral("registration");
inline const QString kImportProfile = QStringLiteral("import-profile");
inline const QString kImportPhrase = QStringLiteral("import-phrase");
inline const QString kDagMode = QStringLiteral("dag-mode");
inline const QString kDfsMode = QStringLiteral("dfs-mode");
inline const QString kVpnMode = QStringLiteral("vpn-mode");

// Sets the description and adds the help, version and node options, in order.
void add_options(QCommandLineParser& parser);

// Checks the values of the mode options that are given: dag-mode and
// dfs-mode take "full" or "light" in any letter case, vpn-mode takes
// "exit-point" or "proxy" exactly. Returns the line that refuses the first
// other value, naming the accepted ones, or nothing when all are accepted.
std::optional<QString> check_values(const QCommandLineParser& parser);

// Overwrites the password's value in the process's own argument vector with
// zero bytes, so that other users of the host cannot read it from the process
// list. The parser keeps its own copy; call after it has processed the
// arguments.
void scrub_password(int argc, char** argv);

}  // namespace ConsoleOptions
