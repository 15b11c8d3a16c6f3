#pragma once
// The account steps of start-up: the login hash, a requested import of a
// profile file, a requested seed import typed at the terminal, then the
// login, or a registration when the login fails and one was asked for.
//
// Main thread, before the event loop runs; the seed dialogue blocks it while
// it waits for input.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include <QCommandLineParser>
#include <QString>

class AccountController;
class HalvoryNode;

// Where the account steps read what the user types.
struct ConsoleInput {
    std::istream& stream;
    // Whether the stream is the terminal of standard input: secrets are then
    // typed with echo off, and a question may be put to the user. Without a
    // terminal nothing that needs a confirmation goes ahead.
    bool terminal = false;
};

// How many times a refused answer of the seed dialogue is asked again.
inline constexpr int kSeedDialogueAttempts = 3;

// Runs the account steps. First a damaged, emptied or lost profile list is
// rebuilt from the profile files (AccountController::repair_profile_set).
// Returns nothing when one profile is loaded (which starts the node's
// networking) and start-up goes on; otherwise the status with which
// start-up ends, after a line that says why: 1 for a failed profile-file
// import, no profile while no registration was asked for, a profile list
// that cannot be rebuilt, a failed login while a listed profile file is
// damaged (the message names it), a profile that opens but does not load
// or several that open with the login, a refused seed import, a
// registration that was not confirmed or whose profile could not be
// stored; 255 for a wrong login or password. A registration while other
// profiles exist, none of which opens with this login and password, makes
// a second, separate profile: it goes ahead only when the user confirms it
// at the terminal. The password is emptied once it is no longer needed.
// The input is read only for the seed dialogue and that confirmation. A
// relative profile file to import is read from start_folder, the folder the
// program was started in (empty: the current directory).
std::optional<int> startAccount(const QCommandLineParser& parser, const QString& login, QString& password,
                                HalvoryNode& node, ConsoleInput input,
                                const std::filesystem::path& start_folder = {});

// The seed-import dialogue: seed phrase (1) or hex seed (2), the phrase or
// hex typed unseen on a terminal. A refused answer is asked again, up to
// kSeedDialogueAttempts times in all; the end of the input ends it. Saves
// the seed profile under the login hash without loading it. Returns nothing
// on success, else the status 1 after telling the user why.
std::optional<int> importSeedDialogue(AccountController& accounts, const std::string& login,
                                      const std::string& password, ConsoleInput input);

// Writes the prompt, reads one line with terminal echo off (when standard
// input is a terminal) and returns it trimmed.
QString readPassword(const QString& prompt);
