#pragma once
// The account steps of start-up: the login hash, a requested import of a
// profile file, a requested seed import typed at the terminal, then the
// login, or a registration when the login fails and one was asked for.
//
// Main thread, before the event loop runs; the seed dialogue blocks it while
// it waits for input.

#include <iosfwd>
#include <optional>
#include <string>

#include <QCommandLineParser>
#include <QString>

class AccountController;
class HalvoryNode;

// Runs the account steps. Returns nothing when one profile is loaded (which
// starts the node's networking) and start-up goes on; otherwise the status
// with which start-up ends: 0 for a failed profile-file import or when no
// profile exists and no registration was asked for, 1 for a refused seed
// import or a registration whose profile could not be stored, 255 for a
// wrong login or password. The password is emptied once it is no longer
// needed. Standard input is read only for the seed dialogue.
std::optional<int> startAccount(const QCommandLineParser& parser, const QString& login, QString& password,
                                HalvoryNode& node, std::istream& input);

// The seed-import dialogue on input: seed phrase (1) or hex seed (2). Saves
// the seed profile under the login hash without loading it. Returns nothing
// on success, else the status 1 after telling the user why.
std::optional<int> importSeedDialogue(AccountController& accounts, const std::string& login,
                                      const std::string& password, std::istream& input);

// Writes the prompt, reads one line with terminal echo off (when standard
// input is a terminal) and returns it trimmed.
QString readPassword(const QString& prompt);
