// The section store and transaction saving: file layout, range file and
// start-up, atomic read-modify-write under threads, batches, removal, search.
#include <thread>

#include "common/log_capture.h"
#include "dag_test_support.h"

using namespace ledger_test;

using LedgerStore = LedgerFolder;

TEST(LedgerStorePaths, SectionFilesByFolder) {
    EXPECT_EQ(Dag::file_path(255), "dag/0/ff");
    EXPECT_EQ(Dag::file_path(10000), "dag/1/2710");
    EXPECT_EQ(Dag::file_path(123456), "dag/c/1e240");
    EXPECT_EQ(Dag::file_folder(9999), "dag/0");
    EXPECT_EQ(Dag::file_section(123456), BigNumber(12));
}

TEST_F(LedgerStore, FreshFolderStartsEmptyInFullMode) {
    testing_support::LogCapture log;
    auto dag = make_dag();
    EXPECT_EQ(dag->current_section(), BigNumber(-1));
    EXPECT_EQ(dag->first_saved_section(), BigNumber(-1));
    EXPECT_EQ(dag->mode(), DagMode::Full);
    EXPECT_EQ(dag->status(), DagStatus::Started);
    EXPECT_EQ(Utils::read_settings().dag_mode, std::optional<DagMode>(DagMode::Full));
    EXPECT_TRUE(node_.network_id().is_zero());
    EXPECT_TRUE(std::filesystem::is_directory(file("dag/cache")));
    EXPECT_FALSE(std::filesystem::exists(file("dag/range")));
    EXPECT_TRUE(log.contains("[Dag] Done. Mode: DagMode::Full"));
}

TEST_F(LedgerStore, RangeFileRestoresThePosition) {
    write_text(file("dag/range"), R"({"first":"0","last":"1f4","last_cached":"1e0"})");
    {
        testing_support::LogCapture log;
        auto dag = make_dag();
        EXPECT_EQ(dag->current_section(), BigNumber(500));
        EXPECT_EQ(dag->first_saved_section(), BigNumber(0));
        EXPECT_EQ(dag->cache()->section(), BigNumber(480));
        EXPECT_TRUE(log.contains("[Dag] Loaded: 1f4, first: 0, last cached: 1e0"));
    }
    // A ledger kept in light mode before (first 400): the cached section is
    // not taken over in full mode.
    write_text(file("dag/range"), R"({"first":"190","last":"1f4","last_cached":"1e0"})");
    {
        testing_support::LogCapture log;
        auto dag = make_dag();
        EXPECT_EQ(dag->first_saved_section(), BigNumber(400));
        EXPECT_EQ(dag->current_section(), BigNumber(500));
        // The balances are rebuilt from the first saved section (an empty
        // ledger here) up to 480.
        EXPECT_TRUE(log.contains("[DagCache] Updating cache to genesis section: 1e0"));
        EXPECT_EQ(dag->cache()->section(), BigNumber(480));
    }
    // A "last" that is not hex: the file is ignored.
    write_text(file("dag/range"), R"({"first":"0","last":"--1","last_cached":"1e0"})");
    EXPECT_EQ(make_dag()->current_section(), BigNumber(-1));
    write_text(file("dag/range"), "not json");
    EXPECT_EQ(make_dag()->first_saved_section(), BigNumber(-1));
}

TEST_F(LedgerStore, NetworkIdIsLearnedFromASingleGenesis) {
    {
        auto dag = make_dag();
        ASSERT_TRUE(dag->save_transaction(plain_tx(0, 1, 0, id_of('e'), id_of('e'), id_of('c'), TransactionType::Genesis)));
        EXPECT_TRUE(node_.network_id().is_zero());  // a full node learns it at start
    }
    make_dag();
    EXPECT_EQ(node_.network_id(), id_of('e'));

    // Two transactions in section 0: nothing learned.
    make_dag()->save_transaction(plain_tx(0, 2));
    node_.network_id_ = ActorId();
    make_dag();
    EXPECT_TRUE(node_.network_id().is_zero());

    // A section 0 of another network is not adopted (the directory would end
    // the process on a second id).
    std::filesystem::remove(file("dag/0/0"));
    make_dag()->save_transaction(plain_tx(0, 1, 0, id_of('e'), id_of('e'), id_of('c'), TransactionType::Genesis));
    node_.network_id_ = id_of('d');
    const int calls = node_.set_network_id_calls;
    testing_support::LogCapture log;
    make_dag();
    EXPECT_EQ(node_.set_network_id_calls, calls);
    EXPECT_TRUE(log.contains("[Dag] Section 0 belongs to another network")) << log.text();
}

TEST_F(LedgerStore, SectionFilesAndControlWrites) {
    auto dag = make_dag();
    Section section{10000, {plain_tx(10000, 5)}, std::nullopt};
    ASSERT_TRUE(dag->write_section(section));
    EXPECT_TRUE(std::filesystem::exists(file("dag/1/2710")));
    const std::string written = read_text(file("dag/1/2710"));
    EXPECT_EQ(written, "{\"transactions\":[" + Json::serialize(*section.transactions.begin()) + "]}");
    EXPECT_FALSE(dag->write_section(Section{-1, {}, std::nullopt}));

    const std::string hash(64, '7');
    ASSERT_TRUE(dag->write_control(10000, hash));
    const ino_t after_first = inode_of(file("dag/1/2710"));
    EXPECT_EQ(dag->read_section(10000)->control, std::optional<std::string>(hash));
    // The same hash again: nothing is rewritten.
    const ino_t range_before = inode_of(file("dag/range"));
    EXPECT_TRUE(dag->write_control(10000, hash));
    EXPECT_EQ(inode_of(file("dag/1/2710")), after_first);
    EXPECT_EQ(inode_of(file("dag/range")), range_before);
    // Another hash: the file and the range file are rewritten.
    EXPECT_TRUE(dag->write_control(10000, std::string(64, '8')));
    EXPECT_NE(inode_of(file("dag/1/2710")), after_first);
    EXPECT_NE(inode_of(file("dag/range")), range_before);
    // No section, no control.
    EXPECT_FALSE(dag->write_control(20, hash));
    EXPECT_FALSE(std::filesystem::exists(file("dag/0/14")));

    // A control of JSON null reads as absent; an unparsable file as missing.
    write_text(file("dag/0/3"), R"({"transactions":[],"control":null})");
    EXPECT_FALSE(dag->read_section(3)->control.has_value());
    write_text(file("dag/0/4"), R"({"transactions":[{"sender":"xyz"}]})");
    EXPECT_FALSE(dag->read_section(4).has_value());
}

// A section whose new content would not read back (text JSON cannot hold,
// or a NUL the reader cuts at) is not written: the old file stays, readable,
// and a Critical line says so. The range file is not touched either.
TEST_F(LedgerStore, ContentThatDoesNotReadBackLeavesTheOldFile) {
    auto dag = make_dag();
    const Transaction kept = plain_tx(7, 5);
    ASSERT_TRUE(dag->write_section(Section{7, {kept}, std::nullopt}));
    const std::string before = read_text(file("dag/0/7"));
    const std::string range_before = read_text(file("dag/range"));

    for (const std::string meta : {std::string("\xff\xfe"), std::string("a\0b", 3)}) {
        Transaction bad = plain_tx(7, 6);
        bad.set_meta(meta);
        bad.update_hash();
        testing_support::LogCapture log;
        EXPECT_FALSE(dag->write_section(Section{7, {kept, bad}, std::nullopt})) << to_hex(meta);
        EXPECT_TRUE(log.contains("[Critical]")) << log.text();
        EXPECT_TRUE(log.contains("[Dag] Not written: the new content of dag/0/7 does not read back"));
        EXPECT_EQ(read_text(file("dag/0/7")), before);
        EXPECT_EQ(read_text(file("dag/range")), range_before);
        const auto read = dag->read_section(7);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->transactions, std::set<Transaction>{kept});
    }
    // UTF-8 text beyond ASCII is written and reads back.
    Transaction fine = plain_tx(7, 6);
    fine.set_meta("caf\xc3\xa9");
    fine.update_hash();
    ASSERT_TRUE(dag->write_section(Section{7, {kept, fine}, std::nullopt}));
    EXPECT_EQ(dag->read_section(7)->transactions.size(), 2u);
}

TEST_F(LedgerStore, SavingMovesThePositionAfterTheWrite) {
    testing_support::LogCapture log;
    auto dag = make_dag();
    const Transaction first = plain_tx(3, 10);
    ASSERT_TRUE(dag->save_transaction(first));
    EXPECT_EQ(dag->current_section(), BigNumber(3));
    EXPECT_EQ(dag->first_saved_section(), BigNumber(3));
    EXPECT_EQ(read_text(file("dag/range")), R"({"first":"3","last":"3","last_cached":"-1"})");

    // The same transaction again leaves the file as it was.
    const std::string content = read_text(file("dag/0/3"));
    ASSERT_TRUE(dag->save_transaction(first));
    EXPECT_EQ(read_text(file("dag/0/3")), content);

    // A save into a stored section does not move the current section.
    ASSERT_TRUE(dag->save_transaction(plain_tx(7, 11)));
    ASSERT_TRUE(dag->save_transaction(plain_tx(5, 12)));
    EXPECT_EQ(dag->current_section(), BigNumber(7));
    EXPECT_EQ(dag->first_saved_section(), BigNumber(3));
    EXPECT_EQ(dag->read_section(5)->transactions.size(), 1u);
    const std::string text = log.text();
    EXPECT_EQ(text.find("[Dag] Updated first_saved_section to 3"),
              text.rfind("[Dag] Updated first_saved_section to"));

    // A section file that cannot be written: false, and nothing moves.
    std::filesystem::create_directories(file("dag/0/9"));
    EXPECT_FALSE(dag->save_transaction(plain_tx(9, 13)));
    EXPECT_EQ(dag->current_section(), BigNumber(7));

    // After a restart the position, range and files are as they were.
    dag.reset();
    auto again = make_dag();
    EXPECT_EQ(again->current_section(), BigNumber(7));
    EXPECT_EQ(again->first_saved_section(), BigNumber(3));
    EXPECT_EQ(again->read_section(3)->transactions.begin()->hash(), first.hash());
}

TEST_F(LedgerStore, LightModeKeepsSectionZeroOutsideTheRange) {
    set_mode_setting(DagMode::Light);
    auto dag = make_dag();
    ASSERT_EQ(dag->mode(), DagMode::Light);
    ASSERT_TRUE(dag->save_transaction(plain_tx(0, 1, 0, id_of('e'), id_of('e'), id_of('c'), TransactionType::Genesis)));
    EXPECT_EQ(node_.network_id(), id_of('e'));
    EXPECT_EQ(dag->first_saved_section(), BigNumber(-1));
    ASSERT_TRUE(dag->save_transaction(plain_tx(40, 2)));
    EXPECT_EQ(dag->first_saved_section(), BigNumber(40));

    // A section 0 of another network is refused, never stored.
    std::filesystem::remove(file("dag/0/0"));
    const auto foreign = dag->save_transactions({plain_tx(0, 3, 0, id_of('f'), id_of('f'))});
    EXPECT_FALSE(foreign.has_value());
    EXPECT_FALSE(std::filesystem::exists(file("dag/0/0")));
    EXPECT_EQ(node_.network_id(), id_of('e'));
}

TEST_F(LedgerStore, BatchesAreWrittenBySectionAndReportFailures) {
    auto dag = make_dag();
    std::set<Transaction> batch{plain_tx(7, 1), plain_tx(5, 2), plain_tx(9, 3), plain_tx(7, 4)};
    const auto range = dag->save_transactions(batch);
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->first, BigNumber(5));
    EXPECT_EQ(range->second, BigNumber(9));
    EXPECT_EQ(dag->read_section(7)->transactions.size(), 2u);
    EXPECT_EQ(dag->first_saved_section(), BigNumber(5));
    EXPECT_EQ(dag->current_section(), BigNumber(9));
    EXPECT_FALSE(dag->save_transactions({}).has_value());

    // Section 17 cannot be written: 15 and 19 still are, the result is nothing.
    std::filesystem::create_directories(file("dag/0/11"));
    EXPECT_FALSE(dag->save_transactions({plain_tx(15, 1), plain_tx(17, 2), plain_tx(19, 3)}).has_value());
    EXPECT_TRUE(dag->read_section(15).has_value());
    EXPECT_TRUE(dag->read_section(19).has_value());
    EXPECT_EQ(dag->current_section(), BigNumber(19));
}

TEST_F(LedgerStore, ConcurrentSavesIntoOneSectionLoseNothing) {
    auto dag = make_dag();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if (t % 2 == 0) {
                    dag->save_transaction(plain_tx(3, static_cast<uint64_t>(t * 100 + i)));
                } else {
                    dag->save_transactions({plain_tx(3, static_cast<uint64_t>(t * 100 + i))});
                }
                if (i % 10 == 0) dag->write_control(3, std::string(64, static_cast<char>('0' + t)));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(dag->read_section(3)->transactions.size(), 100u);
}

TEST_F(LedgerStore, RemovalAndSearch) {
    auto dag = make_dag();
    const Transaction kept = plain_tx(2, 1);
    const Transaction removed = plain_tx(2, 2);
    dag->save_transactions({kept, removed});
    const ino_t before = inode_of(file("dag/0/2"));
    EXPECT_TRUE(dag->local_remove_transaction(2, std::string(64, '0')));
    EXPECT_EQ(inode_of(file("dag/0/2")), before);
    EXPECT_FALSE(dag->local_remove_transaction(8, removed.hash()));
    EXPECT_TRUE(dag->local_remove_transaction(2, removed.hash()));
    EXPECT_EQ(dag->read_section(2)->transactions.size(), 1u);

    // 103 non-empty sections above the target, with a gap that does not count.
    std::set<Transaction> many;
    for (int s = 10; s < 113; ++s) many.insert(plain_tx(s == 60 ? 200 : s, static_cast<uint64_t>(s)));
    dag->save_transactions(many);
    EXPECT_EQ(dag->search_transaction(kept.hash(), 0)->hash(), kept.hash());
    EXPECT_FALSE(dag->search_transaction(kept.hash(), 100).has_value());
    // From the top: 200, then 112 .. 61, then 59 down: section 12 is the
    // 101st non-empty section, the last one a search limited to 100 reads.
    const Transaction within = *std::next(many.begin(), 2);  // section 12
    EXPECT_EQ(dag->search_transaction(within.hash(), 100)->hash(), within.hash());
    const Transaction beyond = *std::next(many.begin(), 1);  // section 11
    EXPECT_FALSE(dag->search_transaction(beyond.hash(), 100).has_value());
    EXPECT_EQ(dag->search_transaction(beyond.hash(), 0)->hash(), beyond.hash());
    EXPECT_FALSE(dag->search_transaction(std::string(64, 'f'), 0).has_value());
}
