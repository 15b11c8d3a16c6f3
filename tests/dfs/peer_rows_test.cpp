// Rows from peers against what other peers planted first: a row whose
// signature does not hold never keeps its place against the owner's signed
// row, announcement, removal or an honest directory answer; a vector row's
// unsigned size and time never change what is held; texts that could not be
// stored as signed and vector packages whose companion contradicts them are
// refused. Every message goes through the DFS network adapter, packed and
// unpacked as on the wire, as the dispatcher hands it over.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "controller_fixture.h"
#include "dfs/dfs_clock.h"
#include "dfs/dfs_network_adapter.h"
#include "dfs/dfs_vector.h"
#include "dfs/historical_collection.h"
#include "network/message_payload.h"
#include "utils/hashing.h"
#include "utils/msgpack_describe.h"

using namespace dfs_test;
using Dfs::FileState;
using Dfs::FileType;

namespace {

constexpr uint64_t kTime = 1'700'000'000'000ULL;

// The payload of a kind as the receiving dispatcher decodes it from the
// sender's bytes.
template <MessageType Kind, MessageStatus Status = MessageStatus::NoStatus, typename T>
payload_t<Kind, Status> over_the_wire(const T& value) {
    auto read = MessagePack::deserialize<payload_t<Kind, Status>>(MessagePack::serialize(value));
    EXPECT_TRUE(read.has_value());
    return read ? std::move(*read) : payload_t<Kind, Status>{};
}

std::array<uint8_t, 64> junk_signature() {
    std::array<uint8_t, 64> sign{};
    sign.fill(0x5a);
    return sign;
}

class PeerRowsTest : public ControllerTest {
protected:
    std::unique_ptr<DfsNetworkAdapter> adapter;
    Actor<KeyPrivate> forger = new_actor();
    Actor<KeyPrivate> marker = new_actor();  // its row ends every answer
    int answers = 0;

    void SetUp() override {
        ControllerTest::SetUp();
        adapter = std::make_unique<DfsNetworkAdapter>(dfs.get());
        node.learn(forger);
        node.learn(marker);
    }

    // DfsStoreFile (50); whether the message travels on.
    bool announce(const ActorId& owner, const Dfs::DirRow& row) {
        auto file = over_the_wire<MessageType::DfsStoreFile>(Dfs::FileData{owner, row});
        file.dir_row.state = FileState::Known;  // as the dispatcher hands announcements over
        return adapter->network_store_file(file);
    }
    // DfsFileRemove (62) of the tombstone's file at its time and signature.
    bool remove(const ActorId& owner, const Dfs::DirRow& tombstone) {
        return adapter->network_remove_stored_file(over_the_wire<MessageType::DfsFileRemove>(
            Dfs::Packets::RemoveFile{owner, tombstone.file_id, tombstone.sign, tombstone.last_modified}));
    }
    // DfsSyncDirRows (55) from the connection; returns once taken in (the
    // answer ends with a row of the marker actor, taken in last).
    void answer(DirsManager::OwnerRows pairs, const std::string& from) {
        ++answers;
        Dfs::DirRow end = signed_row(marker.id(), marker, fmt::format("{:064x}", answers), "end", 1000 + answers);
        end.prev_file_id.reset();
        end.sign = end.signature(marker.id(), marker.key()).value();
        pairs.emplace_back(marker.id(), std::vector<Dfs::DirRow>{end});
        adapter->network_response_dir_rows(
            over_the_wire<MessageType::DfsSyncDirRows, MessageStatus::Response>(pairs),
            FakeControllerNode::peer(from));
        ASSERT_TRUE(eventually([&] { return row_of(marker.id(), end.file_id).has_value(); }));
    }
    Actor<KeyPrivate> new_owner() {
        Actor<KeyPrivate> owner = new_actor();
        node.learn(owner);
        return owner;
    }
    static Dfs::DirRow signed_by(const ActorId& owner, const Actor<KeyPrivate>& signer, Dfs::DirRow row) {
        row.sign = row.signature(owner, signer.key()).value();
        return row;
    }
    // A whole vector (75) through the adapter: whether it travels on, once
    // looked at.
    std::optional<bool> deliver(const Dfs::Packets::DfsVectorContentPackage& package) {
        auto verdict = std::make_shared<std::promise<bool>>();
        auto answered = verdict->get_future();
        adapter->network_response_content_vector(over_the_wire<MessageType::DfsVectorContent>(package),
                                                 [verdict](bool onward) { verdict->set_value(onward); });
        if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
        return answered.get();
    }
    // The owner's vector row as store_vector signs it.
    static Dfs::DirRow vector_row(const Actor<KeyPrivate>& owner, const std::string& file_id, uint64_t time) {
        Dfs::DirRow row = signed_row(owner.id(), owner, file_id, "chat", time);
        row.type = FileType::Vector;
        row.folder = ":Vector";
        row.size = 300;
        return signed_by(owner.id(), owner, row);
    }
};

}  // namespace

TEST_F(PeerRowsTest, SignedRowsTakeThePlaceOfWhatPeersPlanted) {
    const Actor<KeyPrivate> stranger = new_actor();  // never seen here
    struct Plant {
        const char* name;
        std::function<Dfs::DirRow(const Dfs::DirRow& genuine)> make;
        bool kept;  // held (as provisional) until the genuine row comes
    };
    const auto unsigned_as = [](FileType type) {
        return [type](Dfs::DirRow row) {
            row.type = type;
            row.sign = junk_signature();
            return row;
        };
    };
    const std::vector<Plant> plants = {
        {"a vector row of its file id", unsigned_as(FileType::Vector), true},
        {"a collection row of its file id", unsigned_as(FileType::Collection), false},
        {"a vector row of its prev_file_id",
         [&](Dfs::DirRow row) {
             row = unsigned_as(FileType::Vector)(row);
             row.file_id = std::string(64, 'b');
             row.name = "elsewhere";
             return row;
         },
         true},
        {"a vector row of its folder and name",
         [&](Dfs::DirRow row) {
             row = unsigned_as(FileType::Vector)(row);
             row.file_id = std::string(64, 'c');
             row.prev_file_id = std::string(64, 'd');
             return row;
         },
         true},
        {"a newer vector row of the owner",
         [&](Dfs::DirRow row) {
             row = unsigned_as(FileType::Vector)(row);
             row.last_modified += 5000;
             return row;
         },
         true},
        {"a row dated a day ahead",
         [&](Dfs::DirRow row) {
             row = unsigned_as(FileType::Vector)(row);
             row.last_modified = Dfs::now_ms() + 24 * 3600 * 1000ULL;
             return row;
         },
         false},
        {"a row of an author never seen",
         [&](Dfs::DirRow row) {
             row = unsigned_as(FileType::Vector)(row);
             row.actor_id = stranger.id();
             return row;
         },
         false},
        {"a tombstone signed by another key",
         [&](const Dfs::DirRow& row) {
             Dfs::DirRow gone = row.tombstone(row.last_modified + 1);
             return signed_by(row.actor_id, forger, gone);
         },
         false},
    };

    // What arrives after the plant, and the row the owner's directory then
    // holds for the file.
    struct Arrival {
        const char* name;
        std::function<void(const ActorId& owner, const Dfs::DirRow& genuine, const Dfs::DirRow& tombstone)> deliver;
        bool removed;
    };
    const std::vector<Arrival> arrivals = {
        {"the owner's announcement",
         [&](const ActorId& owner, const Dfs::DirRow& genuine, const Dfs::DirRow&) {
             EXPECT_TRUE(announce(owner, genuine));
         },
         false},
        {"an honest answer",
         [&](const ActorId& owner, const Dfs::DirRow& genuine, const Dfs::DirRow&) {
             answer({{owner, {genuine}}}, "h1");
         },
         false},
        {"an honest answer with the owner's tombstone",
         [&](const ActorId& owner, const Dfs::DirRow&, const Dfs::DirRow& tombstone) {
             answer({{owner, {tombstone}}}, "h1");
         },
         true},
        {"the owner's announcement, then removal",
         [&](const ActorId& owner, const Dfs::DirRow& genuine, const Dfs::DirRow& tombstone) {
             EXPECT_TRUE(announce(owner, genuine));
             EXPECT_TRUE(remove(owner, tombstone));
         },
         true},
    };

    uint64_t time = kTime;
    for (const Plant& plant : plants) {
        for (const Arrival& arrival : arrivals) {
            SCOPED_TRACE(fmt::format("{}, then {}", plant.name, arrival.name));
            time += 10'000;  // each case newer than every change before it
            const Actor<KeyPrivate> owner = new_owner();
            Dfs::DirRow genuine = signed_row(owner.id(), owner, std::string(64, 'a'), "report.txt", time);
            genuine.folder = "docs";
            genuine = signed_by(owner.id(), owner, genuine);
            Dfs::DirRow tombstone = signed_by(owner.id(), owner, genuine.tombstone(time + 1000));
            const Dfs::DirRow planted = plant.make(genuine);

            answer({{owner.id(), {planted}}}, "f1");
            EXPECT_EQ(row_of(owner.id(), planted.file_id).has_value(), plant.kept);
            if (plant.kept) {
                EXPECT_TRUE(Dfs::Tables::ActorDirFile::is_provisional(owner.id(), planted.file_id));
            }
            EXPECT_EQ(Dfs::DirsFile::last_modified(owner.id()), 0u) << "a planted row moved the directory's time";

            arrival.deliver(owner.id(), genuine, tombstone);
            Dfs::DirRow expected = arrival.removed ? tombstone : genuine;
            if (!arrival.removed) expected.state = FileState::Known;
            ASSERT_EQ(row_of(owner.id(), genuine.file_id), as_stored(expected));
            EXPECT_TRUE(Dfs::Tables::ActorDirFile::row_stands(owner.id(), expected, dfs->key_lookup()));
            EXPECT_FALSE(Dfs::Tables::ActorDirFile::is_provisional(owner.id(), genuine.file_id));
            EXPECT_EQ(Dfs::DirsFile::last_modified(owner.id()), expected.last_modified);
            // The live row takes every place a plant held.
            if (!arrival.removed) {
                EXPECT_EQ(rows_of(owner.id()), std::vector<Dfs::DirRow>{as_stored(expected)});
            }
        }
    }
    // The rows of the actor never seen still wait for it; once it is known
    // they do not verify and take nothing.
    EXPECT_EQ(dfs->dirs_manager()->waiting_rows(), arrivals.size());
}

TEST_F(PeerRowsTest, AVectorRowsSizeAndTimeChangeNothingHeld) {
    const ActorId owner = peer.id();
    const std::string file_id(64, 'a');
    const Dfs::DirRow genuine = vector_row(peer, file_id, kTime);
    constexpr uint64_t kHuge = 4'600'000'000'000'000'000ULL;

    // A copy with the owner's signature but another content hash and size,
    // planted first: provisional, and gone once the owner's row comes.
    Dfs::DirRow inflated = genuine;
    inflated.hash = std::string(64, 'e');
    inflated.size = kHuge;
    answer({{owner, {inflated}}}, "f1");
    EXPECT_TRUE(Dfs::Tables::ActorDirFile::is_provisional(owner, file_id));
    EXPECT_TRUE(announce(owner, genuine));
    Dfs::DirRow held = genuine;
    held.state = FileState::Known;
    EXPECT_EQ(row_of(owner, file_id), as_stored(held));
    EXPECT_EQ(dfs->totalDfsSize(), genuine.size);

    // Replays of the owner's announcement with other sizes and times: the
    // signature still holds, yet nothing held changes; a time beyond the
    // bound does not even travel on.
    Dfs::DirRow replay = genuine;
    replay.size = kHuge;
    replay.last_modified = Dfs::now_ms() + 60'000;
    EXPECT_TRUE(announce(owner, replay));
    replay.last_modified = Dfs::now_ms() + Dfs::kFutureBoundMs + 60'000;
    EXPECT_FALSE(announce(owner, replay));
    answer({{owner, {replay}}}, "f1");
    EXPECT_EQ(row_of(owner, file_id), as_stored(held));
    EXPECT_EQ(dfs->totalDfsSize(), genuine.size);
    EXPECT_EQ(Dfs::DirsFile::max_last_modified(), kTime) << "only signed times move the directory times";

    // The vector's content moves on here (as the vectors service refreshes
    // its row): the row keeps standing under the hash its author signed.
    Dfs::Tables::ActorDirFile::keep_signed_hash(owner, held, dfs->key_lookup());
    Dfs::DirRow moved = held;
    moved.hash = std::string(64, 'f');
    moved.size = 4096;
    moved.last_modified = kTime + 50;
    ASSERT_TRUE(Dfs::Tables::ActorDirFile::update_file_metadata(owner, moved, false));
    EXPECT_TRUE(Dfs::Tables::ActorDirFile::row_stands(owner, moved, dfs->key_lookup()));
    EXPECT_EQ(Dfs::Tables::ActorDirFile::signed_hash(owner, moved, dfs->key_lookup()), genuine.hash);

    // Neither another author's signed row of the file id, nor the owner's
    // changed row from an honest peer (provisional: it collides), nor the
    // owner's replayed announcement takes its place.
    Dfs::DirRow taken = signed_by(owner, forger, [&] {
        Dfs::DirRow row = genuine;
        row.actor_id = forger.id();
        row.last_modified = kTime + 100;
        return row;
    }());
    EXPECT_TRUE(announce(owner, taken));
    Dfs::DirRow changed = genuine;
    changed.hash = std::string(64, '9');
    answer({{owner, {taken, changed}}}, "h1");
    EXPECT_TRUE(announce(owner, genuine));
    EXPECT_EQ(row_of(owner, file_id), as_stored(moved));

    // The owner's removal applies to it.
    const Dfs::DirRow gone = signed_by(owner, peer, genuine.tombstone(kTime + 200));
    EXPECT_TRUE(remove(owner, gone));
    EXPECT_EQ(row_of(owner, file_id), as_stored(gone));
    // What was kept aside for the row is forgotten: the tombstone stands as
    // it is.
    EXPECT_EQ(Dfs::Tables::ActorDirFile::signed_hash(owner, gone, dfs->key_lookup()),
              std::optional<std::string>(std::string()));
}

TEST_F(PeerRowsTest, RemovalsCheckedAgainstAPlantedRowStillTravel) {
    const ActorId owner = peer.id();
    const Dfs::DirRow genuine = signed_row(owner, peer, std::string(64, 'a'), "a.txt", kTime);
    Dfs::DirRow planted = genuine;
    planted.type = FileType::Vector;
    planted.created += 1;  // its tombstone is not the owner's
    planted.sign = junk_signature();
    answer({{owner, {planted}}}, "f1");
    const Dfs::DirRow gone = signed_by(owner, peer, genuine.tombstone(kTime + 10));

    // Against the planted row the owner's removal cannot be checked: it is
    // not applied, yet travels on; a removal signed by another key over the
    // owner's genuine row, or dated beyond the bound, does not.
    EXPECT_TRUE(remove(owner, gone));
    EXPECT_EQ(row_of(owner, genuine.file_id)->type, FileType::Vector);
    EXPECT_TRUE(announce(owner, genuine));
    EXPECT_FALSE(remove(owner, signed_by(owner, forger, gone)));
    Dfs::DirRow ahead = genuine.tombstone(Dfs::now_ms() + Dfs::kFutureBoundMs + 60'000);
    EXPECT_FALSE(remove(owner, signed_by(owner, peer, ahead)));
    EXPECT_EQ(row_of(owner, genuine.file_id)->state, FileState::Known);
    EXPECT_TRUE(remove(owner, gone));
    EXPECT_EQ(row_of(owner, genuine.file_id), as_stored(gone));
}

TEST_F(PeerRowsTest, CollectionsAndVectorsComeFromHoldersOfSignedRows) {
    const ActorId owner = peer.id();
    const Dfs::DirRow genuine = vector_row(peer, std::string(64, 'a'), kTime);
    Dfs::DirRow planted = genuine;
    planted.hash = std::string(64, 'e');
    planted.sign = junk_signature();
    node.connections = {"f1", "o1", "o2"};
    LoadManager& queue = *dfs->download_manager();
    const Dfs::FileLink link{owner, genuine.file_id};
    const auto holders = [&] {
        std::vector<std::string> ids;
        for (const auto& holder : queue.queue()->at(link).holders) ids.push_back(holder.first);
        return ids;
    };

    // Queued from the peer that planted it, then taken over by the holder
    // of the signed row.
    answer({{owner, {planted}}}, "f1");
    EXPECT_EQ(holders(), std::vector<std::string>{"f1"});
    answer({{owner, {genuine}}}, "o1");
    EXPECT_EQ(holders(), std::vector<std::string>{"o1"});
    EXPECT_EQ(queue.queue()->at(link).row.hash, genuine.hash);
    // The planter answers a holder query (63); a second holder of the signed
    // row joins after it.
    adapter->add_network_identifier(over_the_wire<MessageType::DfsFileRequestContinueUpload>(link), "f1");
    answer({{owner, {genuine}}}, "o2");
    EXPECT_EQ(holders(), (std::vector<std::string>{"o1", "f1", "o2"}));

    // Who the vector is asked of, in order.
    const auto asked = [&] {
        std::vector<std::unordered_set<std::string>> holders;
        for (const auto& sent : node.sent_of(MessageType::DfsFileRequest)) {
            if (FakeControllerNode::payload_of<Dfs::FileLinkFragment>(sent).link == link) {
                holders.push_back(sent.responder.identifiers);
            }
        }
        return holders;
    };
    // With o1 gone the vector is asked of o2, not of the planter; once no
    // holder of the signed row may be asked, of the others.
    node.connections.erase("o1");
    queue.timer_runner(Dfs::FileLink{});
    EXPECT_EQ(asked(), (std::vector<std::unordered_set<std::string>>{{"o2"}}));
    node.connections.erase("o2");
    queue.timer_runner(Dfs::FileLink{});
    EXPECT_EQ(asked(), (std::vector<std::unordered_set<std::string>>{{"o2"}, {"f1"}}));
}

TEST_F(PeerRowsTest, AnEmptyRowListEndsNoAnswer) {
    const Actor<KeyPrivate> owner = new_owner();
    const ActorId empty = new_actor().id();
    const Dfs::DirRow row = signed_row(owner.id(), owner, std::string(64, 'a'), "a.txt", kTime);
    answer({{empty, {}}, {owner.id(), {row}}}, "h1");
    EXPECT_TRUE(std::filesystem::exists(Dfs::Tables::ActorDirFile::actorDbPath(empty)));
    EXPECT_TRUE(row_of(owner.id(), row.file_id).has_value());
}

TEST_F(PeerRowsTest, TextsAndPackagesThatCannotBeKeptAsSent) {
    using namespace std::string_literals;
    const ActorId owner = peer.id();
    // Two vectors of the owner, announced here while their files are not:
    // packages for them come from peers. One's row was signed as it stands
    // (its hash names the companion); the other's came from a peer changed
    // since it was signed (provisional). Their companions link to a template
    // stored here.
    const Dfs::CollectionTemplate notes = [] {
        Dfs::CollectionTemplate made = make_template("Notes", {field("text", 5)});
        made.use_id();
        return made;
    }();
    const auto stored_template = dfs->store_template(system.id(), notes);
    ASSERT_TRUE(stored_template.has_value());
    const auto package_of = [&](const std::string& file_id) {
        auto source = DfsVector::create(&node, peer, owner, file_id,
                                        Dfs::CollectionTemplateLink{system.id(), stored_template->file_id, ""},
                                        Dfs::DataSecurity::Plain, {});
        EXPECT_TRUE(source.has_value());
        DbRow note{{"id", "n1"}, {"text", "hello"}};
        EXPECT_TRUE(source->store_add(note));
        const auto package = *source->generate_content_package("");
        std::filesystem::remove(Dfs::Path::filePath(owner, file_id));
        std::filesystem::remove(Dfs::Path::filePath(owner, file_id).native() + ".vector");
        return package;
    };
    const std::string signed_id(64, 'a');
    const std::string provisional_id(64, 'b');
    const Dfs::Packets::DfsVectorContentPackage good = package_of(signed_id);
    const Dfs::Packets::DfsVectorContentPackage loose = package_of(provisional_id);
    Dfs::DirRow signed_vector = vector_row(peer, signed_id, kTime);
    signed_vector.hash = b3sum(good.content);
    ASSERT_TRUE(announce(owner, signed_by(owner, peer, signed_vector)));
    Dfs::DirRow changed_vector = vector_row(peer, provisional_id, kTime);
    changed_vector.prev_file_id = signed_id;
    changed_vector.name = "changed";
    changed_vector = signed_by(owner, peer, changed_vector);
    changed_vector.hash = std::string(64, 'c');
    answer({{owner, {changed_vector}}}, "h1");
    ASSERT_TRUE(Dfs::Tables::ActorDirFile::is_provisional(owner, provisional_id));
    const auto companion_of = [&](const std::string& file_id) {
        return Dfs::Path::filePath(owner, file_id).native() + ".vector";
    };

    const Dfs::CollectionTemplate other = make_template("Other", {field("body", 5)});
    Dfs::CollectionTemplate bare = make_template("Bare", {});
    bare.use_id();
    const auto with = [](Dfs::Packets::DfsVectorContentPackage package,
                         const std::function<void(Dfs::Packets::DfsVectorContentPackage&)>& change) {
        change(package);
        return package;
    };
    // A collection of this node, and change rows of it as a peer sends them.
    const auto collection = dfs->store_collection(
        system.id(), system.id(), "c", make_template("C", {field("id", 0), field("timestamp", 0), field("text", 5)}),
        Dfs::DataSecurity::Plain, {});
    ASSERT_TRUE(collection.has_value());
    const auto change = [&](std::string data) {
        HistoricalCollectionRow row;
        row.id = 1;
        row.prev_id = 0;
        row.operation = CollectionOperation::Add;
        row.data = std::move(data);
        row.timestamp = kTime;
        row.actor_id = system.id();
        row.sign = system.key().sign(Utils::calculate_hash_blake3(row)).value();
        return over_the_wire<MessageType::DfsCollectionRowChange>(
            std::make_tuple(system.id(), collection->file_id, std::move(row)));
    };
    const auto history_ids = [&] {
        auto held = HistoricalCollection::load(&node, system, system.id(), collection->file_id,
                                               Dfs::DataSecurity::Plain, {});
        std::vector<uint32_t> ids;
        if (!held) return ids;
        for (const auto& row : held->get_historical_rows().value_or(std::vector<HistoricalCollectionRow>{})) {
            ids.push_back(row.id);
        }
        return ids;
    };

    // A signed row of the owner's directory with texts of its own.
    const auto text_row = [&](const std::string& file_id, const std::function<void(Dfs::DirRow&)>& texts) {
        Dfs::DirRow row = signed_row(owner, peer, file_id, "name", kTime);
        row.prev_file_id = file_id;  // a place of its own
        texts(row);
        return signed_by(owner, peer, row);
    };
    struct Case {
        const char* name;
        std::function<bool()> refused;  // runs the case; whether nothing was kept
    };
    const std::vector<Case> cases = {
        {"an announced name that is not UTF-8",
         [&] {
             const auto row = text_row(std::string(64, '1'), [](Dfs::DirRow& r) { r.name = "r\xff"; });
             return !announce(owner, row) && !row_of(owner, row.file_id);
         }},
        {"an announced folder with a NUL",
         [&] {
             const auto row = text_row(std::string(64, '2'), [](Dfs::DirRow& r) { r.folder = "a\0b"s; });
             return !announce(owner, row) && !row_of(owner, row.file_id);
         }},
        {"an answered prev_file_id that is not UTF-8",
         [&] {
             const auto row = text_row(std::string(64, '3'), [](Dfs::DirRow& r) { r.prev_file_id = "\xc0\xaf"; });
             answer({{owner, {row}}}, "h1");
             return !row_of(owner, row.file_id);
         }},
        {"an answered name with a NUL",
         [&] {
             const auto row = text_row(std::string(64, '4'), [](Dfs::DirRow& r) { r.name = "x\0y"s; });
             answer({{owner, {row}}}, "h1");
             return !row_of(owner, row.file_id);
         }},
        {"a collection change whose data holds a NUL",
         [&] {
             adapter->network_change_collection(change("{\"text\":\"a\0b\"}"s), FakeControllerNode::peer("h1"));
             return history_ids() == std::vector<uint32_t>{0};
         }},
        {"a package whose companion names another template than it carries",
         [&] {
             const auto package = with(loose, [&](auto& p) { p.content = Json::serialize(other); });
             return deliver(package) == std::optional<bool>(false) && !std::filesystem::exists(companion_of(provisional_id));
         }},
        {"a package that carries another template than its companion names",
         [&] {
             const auto package = with(loose, [&](auto& p) { p.collection_template = other; });
             return deliver(package) == std::optional<bool>(false) && !std::filesystem::exists(companion_of(provisional_id));
         }},
        {"a package whose companion links to a template not stored here",
         [&] {
             const auto package = with(loose, [&](auto& p) {
                 p.content = Json::serialize(Dfs::CollectionTemplateLink{system.id(), std::string(64, 'f'), "Notes"});
             });
             return deliver(package).has_value() && !std::filesystem::exists(companion_of(provisional_id));
         }},
        {"a package whose template has no fields",
         [&] {
             const auto package = with(loose, [&](auto& p) {
                 p.content = Json::serialize(bare);
                 p.collection_template = bare;
             });
             return deliver(package) == std::optional<bool>(false) &&
                    !std::filesystem::exists(companion_of(provisional_id)) &&
                    !std::filesystem::exists(Dfs::Path::filePath(owner, provisional_id).native());
         }},
        {"a package whose companion is not the one the signed row names",
         [&] {
             const auto package = with(good, [&](auto& p) {
                 p.content = Json::serialize(notes);
                 p.collection_template = notes;
             });
             return deliver(package) == std::optional<bool>(false) && !std::filesystem::exists(companion_of(signed_id));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.refused());
    }

    // What comes as it was signed is kept as it was signed: a row with
    // other texts, a change row without a NUL and the genuine packages.
    const auto clean = text_row(std::string(64, '1'), [](Dfs::DirRow& r) { r.name = "r\u00e9sum\u00e9"; });
    EXPECT_TRUE(announce(owner, clean));
    ASSERT_TRUE(row_of(owner, clean.file_id).has_value());
    EXPECT_TRUE(oracle_verifies(owner, *row_of(owner, clean.file_id), public_key(peer)));
    adapter->network_change_collection(change("{\"text\":\"ab\"}"), FakeControllerNode::peer("h1"));
    EXPECT_EQ(history_ids(), (std::vector<uint32_t>{0, 1}));
    for (const auto& [file_id, package] : {std::pair{signed_id, good}, std::pair{provisional_id, loose}}) {
        SCOPED_TRACE(file_id);
        EXPECT_EQ(deliver(package), std::optional<bool>(true));
        EXPECT_EQ(read_file(companion_of(file_id)), package.content);
        auto applied = DfsVector::load(&node, system, owner, file_id, Dfs::DataSecurity::Plain, {});
        ASSERT_TRUE(applied.has_value());
        const auto rows = applied->read_rows("");
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_TRUE(applied->verify(rows->front())) << "rows verify under the template read from the companion";
    }

    // The owner's signed row names a companion that links to a template
    // this node does not hold yet (a chat vector that arrives ahead of the
    // network's templates): the package is applied under its own template.
    const std::string linked_id(64, 'd');
    Dfs::Packets::DfsVectorContentPackage linked = package_of(linked_id);
    linked.content = Json::serialize(
        Dfs::CollectionTemplateLink{system.id(), std::string(64, 'f'), linked.collection_template.m_name});
    Dfs::DirRow linked_vector = vector_row(peer, linked_id, kTime);
    linked_vector.prev_file_id = linked_id;
    linked_vector.name = "linked";
    linked_vector.hash = b3sum(linked.content);
    ASSERT_TRUE(announce(owner, signed_by(owner, peer, linked_vector)));
    EXPECT_EQ(deliver(linked), std::optional<bool>(true));
    EXPECT_EQ(read_file(companion_of(linked_id)), linked.content);
    EXPECT_EQ(sqlite_tool(Dfs::Path::filePath(owner, linked_id).native(), "select count(*) from Vector"),
              std::vector<std::string>{"1"});
}

TEST_F(PeerRowsTest, StoredRowsThatDoNotReadAreReportedAndGiveWay) {
    const ActorId owner = peer.id();
    const Dfs::DirRow row = signed_row(owner, peer, std::string(64, 'a'), "a.txt", kTime);
    // A row stored by an older version from a peer's bytes: its name is not
    // UTF-8, so it no longer reads.
    Dfs::initialize_actor_folder(owner);
    sqlite_tool(Dfs::Tables::ActorDirFile::actorDbPath(owner).native(),
                "insert into Files values ('" + row.file_id +
                    "', '', '" + owner.to_string() + "', '" + row.hash +
                    "', 'docs', CAST(X'ff' AS TEXT), 1, 1, 1, 10, 0, 1, '" + std::string(86, 'A') + "')");
    testing_support::LogCapture log;
    EXPECT_TRUE(rows_of(owner).empty());
    EXPECT_TRUE(logged_at(log, "Warning", owner.to_string() + "/.dir cannot be read, left out: file id " + row.file_id))
        << log.text();
    EXPECT_TRUE(announce(owner, row));
    Dfs::DirRow known = row;
    known.state = FileState::Known;
    EXPECT_EQ(rows_of(owner), std::vector<Dfs::DirRow>{as_stored(known)});
}

TEST_F(PeerRowsTest, FarFutureDirectoryTimesAreSettledAtStart) {
    ASSERT_TRUE(Dfs::DirsFile::insert({peer.id(), Dfs::now_ms() + 365ULL * 24 * 3600 * 1000}));
    ASSERT_TRUE(Dfs::DirsFile::insert({main.id(), kTime}));
    dfs.reset();
    testing_support::LogCapture log;
    const uint64_t before = Dfs::now_ms();
    dfs = std::make_unique<DfsController>(node);
    EXPECT_TRUE(logged_at(log, "Warning", "[DirsManager] 1 directory times lay in the future: set to now"))
        << log.text();
    const uint64_t settled = Dfs::DirsFile::last_modified(peer.id()).value_or(0);
    EXPECT_GE(settled, before);
    EXPECT_LE(settled, Dfs::now_ms());
    EXPECT_EQ(Dfs::DirsFile::last_modified(main.id()), kTime);
    // Later changes are recorded again.
    dfs->dirs_manager()->update_dirs(system.id(), Dfs::now_ms() + 1000);
    EXPECT_GT(Dfs::DirsFile::last_modified(system.id()).value_or(0), 0u);
}

namespace {

// One value of a table column as a writer gives it: `stored` is the form
// the writer's row is signed and stored in, none when it is refused. A
// peer's row is kept only when its value is already in that form.
struct Form {
    const char* name;
    std::string column;
    std::string value;
    std::optional<std::string> stored;
};

std::vector<Form> forms() {
    using namespace std::string_literals;
    const std::string words = "r\u00e9sum\u00e9 \u65e5\u672c \U0001F642";
    return {
        {"multi-byte text", "text", words, words},
        {"text with a NUL", "text", "a\0b"s, std::nullopt},
        {"text that is not UTF-8", "text", "r\xff", std::nullopt},
        {"an overlong form", "text", "\xc0\xaf", std::nullopt},
        {"a surrogate", "text", "\xed\xa0\x80", std::nullopt},
        {"a REAL of an integral value", "real", "3", "3"},
        {"a REAL written with a point", "real", "3.0", "3"},
        {"a REAL with a trailing zero", "real", "2.50", "2.5"},
        {"a REAL in its shortest form", "real", "2.5", "2.5"},
        {"a negative zero", "real", "-0", "0"},
        {"a REAL that is no number", "real", "nan", std::nullopt},
        {"a subnormal REAL", "real", "5e-324", "5e-324"},
        {"a subnormal REAL of more digits", "real", "-1e-310", "-1e-310"},
        {"a subnormal REAL in a longer form", "real", "4.9406564584124654e-324", "5e-324"},
        {"a REAL that underflows to zero", "real", "1e-400", std::nullopt},
        {"an INTEGER with a leading zero", "count", "0700000000001", "700000000001"},
        {"an INTEGER with a plus", "count", "+1", "1"},
        {"an INTEGER with a tail", "count", "1x", std::nullopt},
        {"a negative INTEGER", "count", "-5", "-5"},
        {"JSON that reads as a number", "doc", "0123", "0123"},
        {"JSON with an exponent", "doc", "1e3", "1e3"},
        {"JSON with a NUL", "doc", "{\"a\":\"\0\"}"s, std::nullopt},
    };
}

// Text, REAL, INTEGER and JSON fields.
std::vector<Dfs::FieldBuilder> form_fields() {
    return {field("text", 5), field("real", 4), field("count", 3), field("doc", 7)};
}

}  // namespace

// A vector's rows through every entry: the writer's own rows are signed in
// the form the table gives back, a peer's row (76) and the rows of a whole
// vector (75) are kept only in that form. What is kept reads back byte for
// byte and verifies; what is refused is not stored, and a refused row goes
// no further.
TEST_F(PeerRowsTest, VectorValuesReadBackAsSignedOrAreRefused) {
    Dfs::CollectionTemplate forms_template = make_template("Forms", form_fields());
    forms_template.use_id();
    const auto stored_template = dfs->store_template(system.id(), forms_template);
    ASSERT_TRUE(stored_template.has_value());
    const auto vector_row = dfs->store_vector(system.id(), system.id(), "forms", system.id(),
                                              stored_template->file_id, Dfs::DataSecurity::Plain, {});
    ASSERT_TRUE(vector_row.has_value());
    const std::string file_id = vector_row->file_id;
    const auto open = [&] { return DfsVector::load(&node, system, system.id(), file_id, Dfs::DataSecurity::Plain, {}); };
    const std::string db = Dfs::Path::filePath(system.id(), file_id).native();
    // The row of a key as stored, read back.
    const auto stored_row = [&](const std::string& key) -> std::optional<DbRow> {
        auto rows = open()->read_rows("");
        if (!rows) return std::nullopt;
        for (const DbRow& row : *rows) {
            if (row.at("id") == key) return row;
        }
        return std::nullopt;
    };
    // The values of a row of a case: the case's column, and a text beside it.
    const auto values = [](const Form& form, const std::string& key) {
        DbRow row{{"id", key}, {"text", "t"}};
        row[form.column] = form.value;
        return row;
    };
    // A peer's row, signed over the values as they are.
    const auto peer_signed = [&](DbRow row, uint64_t time) {
        row["timestamp"] = std::to_string(time);
        row["status"] = "1";
        const auto hash = open()->calculate_hash(row);
        EXPECT_TRUE(hash.has_value());
        const auto sign = peer.key().sign(hash.value_or("x")).value();
        row["actor"] = peer.id().value();
        row["sign"] = std::string(sign.begin(), sign.end());
        return row;
    };
    const auto read_back = [&](const std::string& key, const Form& form, const std::string& expected) {
        const auto row = stored_row(key);
        ASSERT_TRUE(row.has_value()) << key;
        EXPECT_EQ(row->at(form.column), expected) << key;
        EXPECT_TRUE(open()->verify(*row)) << key << ": the row read back verifies";
        if (form.column == "text" || form.column == "doc") {
            EXPECT_EQ(sqlite_tool(db, "select lower(hex(CAST(" + form.column + " AS BLOB))) from Vector where id = '" +
                                          key + "'"),
                      std::vector<std::string>{Oracle::hex(expected)})
                << key;
        }
    };

    const auto cases = forms();
    uint64_t time = Dfs::now_ms();
    auto package = *open()->generate_content_package("");
    for (size_t i = 0; i < cases.size(); ++i) {
        const Form& form = cases[i];
        SCOPED_TRACE(form.name);
        // The writer's own row.
        const std::string own_key = "w" + std::to_string(i);
        const size_t broadcasts = node.sent_of(MessageType::DfsVectorAdd).size();
        EXPECT_EQ(dfs->add_vector_row(system.id(), file_id, values(form, own_key), ActorId(), {}),
                  form.stored.has_value());
        if (form.stored) {
            read_back(own_key, form, *form.stored);
            const auto sent = node.sent_of(MessageType::DfsVectorAdd);
            ASSERT_EQ(sent.size(), broadcasts + 1);
            EXPECT_EQ(FakeControllerNode::payload_of<Dfs::Packets::VectorRowAdd>(sent.back()).row.at(form.column),
                      *form.stored);
        } else {
            EXPECT_FALSE(stored_row(own_key).has_value());
            EXPECT_EQ(node.sent_of(MessageType::DfsVectorAdd).size(), broadcasts);
        }

        // A peer's row (76).
        const bool kept = form.stored == form.value;
        const std::string peer_key = "p" + std::to_string(i);
        const DbRow row = peer_signed(values(form, peer_key), ++time);
        EXPECT_EQ(adapter->network_vector_add(over_the_wire<MessageType::DfsVectorAdd>(
                      Dfs::Packets::VectorRowAdd{system.id(), file_id, row}),
                                              peer.id()),
                  kept)
            << "a refused row goes no further";
        if (kept) {
            read_back(peer_key, form, form.value);
        } else {
            EXPECT_FALSE(stored_row(peer_key).has_value());
        }
        // The same value in a whole vector (75).
        package.rows.push_back(peer_signed(values(form, "v" + std::to_string(i)), ++time));
    }
    // A peer's time with a leading zero is no time the table gives back.
    {
        DbRow row{{"id", "t0"}, {"text", "t"}, {"status", "1"}, {"timestamp", "0" + std::to_string(time).substr(1)}};
        const auto hash = open()->calculate_hash(row);
        ASSERT_TRUE(hash.has_value()) << "13 characters: the row hashes";
        const auto sign = peer.key().sign(*hash).value();
        row["actor"] = peer.id().value();
        row["sign"] = std::string(sign.begin(), sign.end());
        EXPECT_FALSE(adapter->network_vector_add(
            over_the_wire<MessageType::DfsVectorAdd>(Dfs::Packets::VectorRowAdd{system.id(), file_id, row}),
            peer.id()));
        EXPECT_FALSE(stored_row("t0").has_value());
        package.rows.push_back(row);
    }

    EXPECT_EQ(deliver(package), std::optional<bool>(true));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Form& form = cases[i];
        SCOPED_TRACE(std::string("in a package: ") + form.name);
        const std::string key = "v" + std::to_string(i);
        if (form.stored == form.value) {
            read_back(key, form, form.value);
        } else {
            EXPECT_FALSE(stored_row(key).has_value());
        }
    }
    EXPECT_FALSE(stored_row("t0").has_value());
}

// A peer's vector row that the vector's table does not take (a value the
// table requires is missing, or the table refuses the write) is not held
// here and goes no further; the row the table takes travels on.
TEST_F(PeerRowsTest, AVectorRowItsTableDoesNotTakeGoesNoFurther) {
    Dfs::FieldBuilder title = field("title", 5);
    title.m_required = true;
    Dfs::CollectionTemplate notes_template = make_template("Notes", {field("text", 5), title});
    notes_template.use_id();
    const auto stored_template = dfs->store_template(system.id(), notes_template);
    ASSERT_TRUE(stored_template.has_value());
    const auto vector_row = dfs->store_vector(system.id(), system.id(), "notes", system.id(),
                                              stored_template->file_id, Dfs::DataSecurity::Plain, {});
    ASSERT_TRUE(vector_row.has_value());
    const std::string file_id = vector_row->file_id;
    const std::string db = Dfs::Path::filePath(system.id(), file_id).native();
    const auto open = [&] { return DfsVector::load(&node, system, system.id(), file_id, Dfs::DataSecurity::Plain, {}); };
    // A peer's row, signed over the values it has (absent ones are not hashed).
    const auto peer_signed = [&](DbRow row) {
        row["timestamp"] = std::to_string(Dfs::now_ms());
        row["status"] = "1";
        const auto sign = peer.key().sign(open()->calculate_hash(row).value()).value();
        row["actor"] = peer.id().value();
        row["sign"] = std::string(sign.begin(), sign.end());
        return row;
    };
    struct Case {
        const char* name;
        DbRow row;
        bool refusing_trigger;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"a row without the value its table requires", peer_signed({{"id", "k1"}, {"text", "t"}}), false, false},
        {"a row the table refuses to write", peer_signed({{"id", "k2"}, {"text", "t"}, {"title", "x"}}), true, false},
        {"a row the table takes", peer_signed({{"id", "k3"}, {"text", "t"}, {"title", "x"}}), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refusing_trigger) {
            sqlite_tool(db, "CREATE TRIGGER refuse BEFORE INSERT ON Vector BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        }
        EXPECT_EQ(adapter->network_vector_add(over_the_wire<MessageType::DfsVectorAdd>(
                                                  Dfs::Packets::VectorRowAdd{system.id(), file_id, c.row}),
                                              peer.id()),
                  c.taken);
        if (c.refusing_trigger) sqlite_tool(db, "DROP TRIGGER refuse;");
        EXPECT_EQ(sqlite_tool(db, "select count(*) from Vector where id = '" + c.row.at("id") + "'"),
                  std::vector<std::string>{c.taken ? "1" : "0"});
    }
}

// A collection's changes through every entry: the writer's own changes are
// recorded with their values in the form the table keeps, a peer's change
// row (73) and a history (72) are taken only with their values in that
// form. A change taken reads back from the history byte for byte, still
// verifying, and its value stands in the table as written.
TEST_F(PeerRowsTest, CollectionValuesReadBackAsSignedOrAreRefused) {
    std::vector<Dfs::FieldBuilder> fields{field("id", 0), field("timestamp", 0)};
    for (auto& made : form_fields()) fields.push_back(made);
    const auto collection = dfs->store_collection(system.id(), system.id(), "forms", make_template("Forms", fields),
                                                  Dfs::DataSecurity::Plain, {});
    ASSERT_TRUE(collection.has_value());
    const std::string file_id = collection->file_id;
    const auto open = [&] {
        return HistoricalCollection::load(&node, system, system.id(), file_id, Dfs::DataSecurity::Plain, {});
    };
    const auto held = [&](uint32_t id) -> std::optional<HistoricalCollectionRow> {
        auto row = open()->get_row("id", std::to_string(id));
        if (!row) return std::nullopt;
        return *row;
    };
    const auto in_table = [&](uint32_t id, const std::string& column) -> std::optional<std::string> {
        auto rows = open()->get_collection_rows("WHERE id=" + std::to_string(id));
        if (!rows || !rows->front().contains(column)) return std::nullopt;
        return rows->front().at(column);
    };
    const auto next_id = [&] { return open()->get_last_row()->id + 1; };

    std::vector<HistoricalCollectionRow> history = open()->get_historical_rows().value();
    std::vector<std::pair<const Form*, HistoricalCollectionRow>> sent_rows;
    const auto cases = forms();
    for (const Form& form : cases) {
        SCOPED_TRACE(form.name);
        // The writer's own change.
        const auto own = dfs->add_collection_row(system.id(), file_id, {{form.column, form.value}}, {});
        EXPECT_EQ(own.has_value(), form.stored.has_value());
        if (own) {
            const HistoricalCollectionRow& change = own->second;
            EXPECT_EQ(Json::deserialize<DbRow>(change.data)->at(form.column), *form.stored);
            EXPECT_EQ(held(change.id), std::optional<HistoricalCollectionRow>(change)) << "read back as signed";
            EXPECT_TRUE(open()->historical_collection_row_verify(*held(change.id)));
            EXPECT_EQ(in_table(change.id, form.column), form.stored);
            history.push_back(change);
        }

        // A peer's change row (73), signed over the value as it is.
        const bool kept = form.stored == form.value;
        HistoricalCollectionRow change;
        change.id = next_id();
        change.prev_id = change.id - 1;
        change.operation = CollectionOperation::Add;
        change.data = Json::serialize(DbRow{{form.column, form.value}});
        change.timestamp = kTime + change.id;
        change.actor_id = system.id();
        change.sign = system.key().sign(Utils::calculate_hash_blake3(change)).value();
        const size_t passed_on = node.sent_of(MessageType::DfsCollectionRowChange).size();
        adapter->network_change_collection(
            over_the_wire<MessageType::DfsCollectionRowChange>(std::make_tuple(system.id(), file_id, change)),
            FakeControllerNode::peer("h1"));
        EXPECT_EQ(node.sent_of(MessageType::DfsCollectionRowChange).size(), passed_on + (kept ? 1 : 0));
        if (kept) {
            EXPECT_EQ(held(change.id), std::optional<HistoricalCollectionRow>(change)) << "read back as signed";
            EXPECT_TRUE(open()->historical_collection_row_verify(*held(change.id)));
            EXPECT_EQ(in_table(change.id, form.column), form.value);
            history.push_back(change);
        } else {
            EXPECT_FALSE(held(change.id).has_value());
        }
        sent_rows.emplace_back(&form, change);
    }

    // The whole history (72) at a node that lacks the collection: one row
    // not in the form refuses the reply; the history as held is taken.
    const std::string data_db = Dfs::Path::filePath(system.id(), file_id).native();
    std::filesystem::remove(data_db);
    std::filesystem::remove(data_db + ".collection");
    Dfs::Tables::ActorDirFile::update_file_state(system.id(), file_id, Dfs::FileState::Known);
    for (const auto& [form, row] : sent_rows) {
        if (form->stored == form->value) continue;
        SCOPED_TRACE(form->name);
        std::vector<HistoricalCollectionRow> refused = history;
        HistoricalCollectionRow last = row;
        last.id = history.back().id + 1;
        last.prev_id = history.back().id;
        last.sign = system.key().sign(Utils::calculate_hash_blake3(last)).value();
        refused.push_back(last);
        adapter->network_response_historical_collection(
            over_the_wire<MessageType::DfsCollectionHistory>(std::make_tuple(system.id(), file_id, refused)));
        EXPECT_FALSE(std::filesystem::exists(data_db + ".collection"));
    }
    adapter->network_response_historical_collection(
        over_the_wire<MessageType::DfsCollectionHistory>(std::make_tuple(system.id(), file_id, history)));
    const auto taken = open()->get_historical_rows();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, history);
    for (const auto& row : *taken) EXPECT_TRUE(open()->historical_collection_row_verify(row)) << row.id;
}

// A template is checked whole before anything is written: one without
// fields, with two fields of one name, or with a text its JSON would not
// keep makes nothing, for a stored template, a collection, a vector, a
// collection whose creation row comes from a peer, and a peer's vector
// package. A template that passes reads back as itself.
TEST_F(PeerRowsTest, TemplatesNotTakenWholeMakeNothing) {
    using namespace std::string_literals;
    const auto with = [](Dfs::FieldBuilder built, const std::function<void(Dfs::FieldBuilder&)>& change) {
        change(built);
        return built;
    };
    const auto one = [](Dfs::FieldBuilder built) {
        return make_template("T", {field("id", 0), field("timestamp", 0), std::move(built)});
    };
    const Dfs::CollectionTemplate empty = make_template("Empty", {});
    Dfs::CollectionTemplate only_primary = empty;
    only_primary.use_id();
    Dfs::CollectionTemplate unclean_primary = one(field("text", 5));
    unclean_primary.use_id();
    unclean_primary.primary->m_name = "id\xc3";
    struct Case {
        const char* name;
        Dfs::CollectionTemplate made;
    };
    const std::vector<Case> cases = {
        {"no fields", empty},
        {"only a primary field", only_primary},
        {"two fields of one name", one(field("Id", 5))},
        {"a default that is not UTF-8", one(with(field("text", 5), [](auto& f) { f.m_default = "'caf\xe9'"; }))},
        {"a default with a NUL", one(with(field("text", 5), [](auto& f) { f.m_default = "'a\0b'"s; }))},
        {"a pattern that is not UTF-8", one(with(field("text", 5), [](auto& f) { f.m_pattern = "^\xff$"; }))},
        {"an allowed value that is not UTF-8", one(with(field("text", 5), [](auto& f) {
             f.m_allowed_values = std::vector<std::string>{"a", "\xc0\xaf"};
         }))},
        {"a primary field whose name is not UTF-8", unclean_primary},
    };
    const auto files = [](const std::string& under) {
        std::vector<std::string> names;
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(under, ignored);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            names.push_back(it->path().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto refused_package = [&](const Dfs::CollectionTemplate& made, const std::string& file_id) {
        auto received =
            DfsVector::load_network(&node, system, peer.id(), file_id, Dfs::DataSecurity::Plain, {});
        Dfs::Packets::DfsVectorContentPackage package;
        package.owner_id = peer.id();
        package.file_id = file_id;
        package.collection_template = made;
        package.content = Json::serialize(made);
        const std::string data_db = Dfs::Path::filePath(peer.id(), file_id).native();
        return received.has_value() && !received->handle_package(package, true) &&
               !std::filesystem::exists(data_db) && !std::filesystem::exists(data_db + ".vector");
    };
    Dfs::initialize_actor_folder(system.id());
    Dfs::initialize_actor_folder(peer.id());
    const auto before = files("dfs/" + system.id().to_string());
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file_id = fmt::format("{:064x}", ++index);
        EXPECT_EQ(dfs->store_template(system.id(), c.made).error(), Dfs::DfsError::Unknown);
        EXPECT_EQ(
            dfs->store_collection(system.id(), system.id(), file_id, c.made, Dfs::DataSecurity::Plain, {}).error(),
            Dfs::DfsError::Unknown);
        EXPECT_EQ(HistoricalCollection::create(&node, system, system.id(), file_id, c.made, Dfs::DataSecurity::Plain,
                                               {})
                      .error(),
                  CollectionError::Unknown);
        EXPECT_EQ(DfsVector::create(&node, system, system.id(), file_id, Dfs::DfsTemplateVariant(c.made),
                                    Dfs::DataSecurity::Plain, {})
                      .error(),
                  DfsVectorError::InvalidSchema);
        EXPECT_EQ(files("dfs/" + system.id().to_string()), before);

        // A peer's history whose creation row holds the template, for a
        // collection announced here.
        Dfs::DirRow announced = signed_row(peer.id(), peer, file_id, c.name, kTime);
        announced.prev_file_id = file_id;
        announced.type = FileType::Collection;
        announced.folder = ":Collection";
        ASSERT_TRUE(announce(peer.id(), signed_by(peer.id(), peer, announced)));
        HistoricalCollectionRow creation;
        creation.operation = CollectionOperation::TemplateInline;
        creation.data = Json::serialize(c.made);
        creation.timestamp = kTime;
        creation.actor_id = peer.id();
        creation.sign = peer.key().sign(Utils::calculate_hash_blake3(creation)).value();
        adapter->network_response_historical_collection(over_the_wire<MessageType::DfsCollectionHistory>(
            std::make_tuple(peer.id(), announced.file_id, std::vector<HistoricalCollectionRow>{creation})));
        const std::string data_db = Dfs::Path::filePath(peer.id(), announced.file_id).native();
        EXPECT_FALSE(std::filesystem::exists(data_db));
        EXPECT_FALSE(std::filesystem::exists(data_db + ".collection"));

        EXPECT_TRUE(refused_package(c.made, fmt::format("{:064x}", 1000 + index)));
    }
    EXPECT_TRUE(node.sent_of(MessageType::DfsStoreFile).empty());

    // A vector's template may not name a column the vector adds itself.
    const Dfs::CollectionTemplate clash = make_template("Clash", {field("status", 5)});
    EXPECT_EQ(DfsVector::create(&node, system, system.id(), std::string(64, 'e'), Dfs::DfsTemplateVariant(clash),
                                Dfs::DataSecurity::Plain, {})
                  .error(),
              DfsVectorError::InvalidSchema);
    EXPECT_EQ(files("dfs/" + system.id().to_string()), before);
    EXPECT_TRUE(refused_package(clash, std::string(64, 'e')));

    // A template with odd texts that are clean passes every entry and reads
    // back as itself (a vector's template without the columns the vector
    // adds itself).
    Dfs::CollectionTemplate odd = one(with(field("text", 14), [](auto& f) {
        f.m_required = false;
        f.m_default = "'r\u00e9sum\u00e9'";
        f.m_pattern = "^[\u00e9\"']+$";
        f.m_allowed_values = std::vector<std::string>{"", "\U0001F600"};
        f.m_max_length = UINT64_MAX;
    }));
    odd.m_name = "Odd";
    odd.use_id();
    odd.primary->m_pattern = "\u00e9";
    Dfs::CollectionTemplate odd_vector = odd;
    odd_vector.m_name = "OddVector";
    odd_vector.m_fields.erase(odd_vector.m_fields.begin(), odd_vector.m_fields.begin() + 2);
    const auto same = [](const Dfs::CollectionTemplate& x, const Dfs::CollectionTemplate& y) {
        return x.m_name == y.m_name && x.m_fields == y.m_fields && x.primary == y.primary;
    };
    std::string stored_vector;
    for (const auto& made : {odd, odd_vector}) {
        const auto stored = dfs->store_template(system.id(), made);
        ASSERT_TRUE(stored.has_value());
        const auto read = Dfs::Tables::ActorDirFile::get_collection_template_file_id(system.id(), stored->file_id);
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(same(*read, made));
        stored_vector = stored->file_id;
    }
    auto collection =
        HistoricalCollection::create(&node, system, system.id(), std::string(64, 'f'), odd, Dfs::DataSecurity::Plain, {});
    ASSERT_TRUE(collection.has_value());
    EXPECT_EQ(collection->creation_template(), odd);
    const Dfs::CollectionTemplateLink link{system.id(), stored_vector, ""};
    for (const Dfs::DfsTemplateVariant& given :
         {Dfs::DfsTemplateVariant(odd_vector), Dfs::DfsTemplateVariant(link)}) {
        const std::string file_id = given.index() == 0 ? std::string(64, 'd') : std::string(64, 'c');
        ASSERT_TRUE(DfsVector::create(&node, system, system.id(), file_id, given, Dfs::DataSecurity::Plain, {}));
        auto loaded = DfsVector::load(&node, system, system.id(), file_id, Dfs::DataSecurity::Plain, {});
        ASSERT_TRUE(loaded.has_value());
        const auto back = loaded->read_template();
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(same(*back, odd_vector));
    }
}
