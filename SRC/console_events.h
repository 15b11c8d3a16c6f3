#pragma once
// The small reactions that start-up attaches to timers and to the node's
// signals: the periodic update check, the lines about DFS file events, the
// network-status line and the line for each own transaction of the ledger's
// history. All run on the main thread.

#include <vector>

#include <QString>

class DfsController;
class HalvoryNode;
class QTimer;
class Transaction;
class Updater;
class ActorId;

namespace ConsoleEvents {

// Remembers the last connectivity it reported (none at first) and logs a
// line only when it changes: "Halvory decentralized network is online" or
// "... is offline". A node that has not reached its first node yet is
// offline too: the first failed dial of an offline spell says so, with the
// address, once.
class NetworkStatusLine {
public:
    void operator()(bool connected);
    void first_node_unreachable(const QString& address);

private:
    bool last_ = false;
    bool offline_shown_ = false;
};

// The line for one own transaction: a conversion as "Mining Reward: {}", any
// other as "Transaction. Sender: {}, receiver: {}, amount: {}{}" with a minus
// sign before the amount when one of own_actors sent a Regular or
// Repeatable transaction.
void logOwnTransaction(const Transaction& transaction, const std::vector<ActorId>& own_actors);

// Connects the five DFS lines (untagged, so on the console only with debug
// output on): "[Console/DFS] Added", "Uploaded" and "Downloaded" with the
// file record, "Download progress" and "Upload progress" with the owner, the
// file id and the progress; each with the controller as context.
void connectDfsLines(DfsController& dfs);

// Connects the network-status line (connectivity changes and failed dials
// of the first node) to the network manager and the
// own-transaction line to the node, each with its sender as context.
void connectNodeLines(HalvoryNode& node);

// Asks the updater for a newer version and installs it; true when it was
// installed.
bool checkAndUpdate(Updater& updater);

// One tick of the periodic check: an installed update ends the event loop
// with status 0, so that start-up tears down in order; otherwise the node
// keeps running.
void periodicUpdateCheck(Updater& updater);

// Draws the interval once (a whole number of minutes from 50 to 70), starts
// the timer repeating with it and connects each timeout to a check with a
// fresh updater. Returns the minutes.
int armUpdateTimer(QTimer& timer);

}  // namespace ConsoleEvents
