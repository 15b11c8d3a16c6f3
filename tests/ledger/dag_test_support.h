#pragma once
// A ledger in a fresh data folder of its own, with a fake node; and plain
// transactions to fill it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "chain/dag/dag.h"
#include "common/temp_dir.h"
#include "fake_ledger_node.h"
#include "ledger_test_support.h"
#include "utils/halvory_settings.h"

namespace ledger_test {

// An unsigned transaction of the section; the timestamp and amount tell
// transactions apart. By default of a type that balances ignore, so the
// balance cache never takes it for an overdraft.
inline Transaction plain_tx(const BigNumber& section, uint64_t timestamp, const BigNumberFloat& amount = 1,
                            const ActorId& sender = id_of('a'), const ActorId& receiver = id_of('b'),
                            const ActorId& token = id_of('c'), TransactionType type = TransactionType::Unknown) {
    Transaction t;
    t.set_type(type);
    t.set_sender(sender);
    t.set_receiver(receiver);
    t.set_token(token);
    t.set_amount(amount);
    t.set_timestamp(timestamp);
    t.set_section(section);
    return t;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The inode of a file: an atomic replace gives the file a new one.
inline ino_t inode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class LedgerFolder : public ::testing::Test {
protected:
    LedgerFolder() : cwd_(folder_.path()) {}

    std::unique_ptr<Dag> make_dag() { return std::make_unique<Dag>(&node_); }
    // Writes sections straight to their files (no save, so no cache hook) and
    // moves the position as a save would.
    void put(Dag& dag, const std::set<Transaction>& transactions) {
        std::map<BigNumber, Section> sections;
        for (const auto& t : transactions) {
            auto& section = sections[t.section()];
            section.number = t.section();
            section.transactions.insert(t);
        }
        for (const auto& [s, section] : sections) {
            ASSERT_TRUE(dag.write_section(section));
            dag.set_current_section(s);
            if (dag.first_saved_section() == -1) dag.set_first_saved_section(s);
        }
    }
    std::filesystem::path file(const std::string& relative) const { return folder_.file(relative); }
    void set_mode_setting(DagMode mode) {
        HalvorySettings settings;
        settings.dag_mode = mode;
        Utils::write_settings(settings);
    }

    testing_support::TempDir folder_;
    testing_support::ScopedCwd cwd_;
    FakeLedgerNode node_;
};

}  // namespace ledger_test
