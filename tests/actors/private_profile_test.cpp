// The JSON form of a profile: written and reopened by the program, opened
// outside it (argon2 reference program + python3-nacl), its errors and the
// repairs that older files get when they are loaded.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "chain/private_profile.h"
#include "common/log_capture.h"
#include "utils/base64.h"
#include "utils/file_utils.h"
#include "utils/hashing.h"
#include "utils/json_convert.h"
#include "wallet_fixture.h"

using wallet_test::DataFolder;

namespace {

// The login hash, not the password text, is what the profile functions take to encrypt and open a
// file.
const std::string kHash = Utils::calculate_hash("alicesecret");

Actor<KeyPrivate> random_actor(ActorType type = ActorType::User) {
    Actor<KeyPrivate> actor;
    actor.create(type);
    return actor;
}

// Drops the secret key. The actor directory and the list of pending actors take this public form.
Actor<KeyPublic> public_of(const Actor<KeyPrivate>& actor) {
    return Actor<KeyPublic>(actor.id(), actor.type(), KeyPublic(actor.key().public_key()));
}

// Writes plain text as a profile file of the id under the hash.
void write_profile_plain(const ActorId& id, const std::string& plain, const std::string& hash = kHash) {
    // The ASSERT macros return from this helper alone, so after a failure here the calling test
    // still goes on. They also require the helper to return void.
    const auto box = Cryptography::symmetric_encrypt_password(plain, hash, false);
    ASSERT_TRUE(box);
    ASSERT_TRUE(Profiles::write_file(Profiles::profile_path(id), *box));
}

// A profile JSON with the given members replaced or removed (null).
std::string profile_json(const Actor<KeyPrivate>& system, std::vector<Actor<KeyPrivate>> actors,
                         const boost::json::object& changes) {
    boost::json::object object;
    object["system"] = system.id().value();
    // The main actor is the second in the list. With fewer than two actors the member is the zero
    // id, forty zeros.
    object["main"] = actors.size() > 1 ? actors[1].id().value() : std::string(40, '0');
    // Serialized and parsed again so that the actors are nested as a JSON array and not as one
    // quoted string.
    object["actors"] = boost::json::parse(Json::serialize(actors));
    object["imports"] = boost::json::array();
    object["wallet_names"] = boost::json::object();
    // Fixed non-zero dates keep the date repair out of the cases that do not ask for it.
    object["creation_date"] = 1000;
    object["modified_date"] = 2000;
    // Runs after the defaults are set, so a change wins over them. As null means removal, a member
    // that holds a JSON null cannot be built here.
    for (const auto& [key, value] : changes) {
        if (value.is_null()) {
            object.erase(key);
        } else {
            object[key] = value;
        }
    }
    return boost::json::serialize(object);
}

}  // namespace

TEST(PrivateProfile, SavedProfileOpensOutsideTheProgramAndReloads) {
    DataFolder folder;
    auto node = wallet_test::make_node();
    const Actor<KeyPrivate> system = random_actor(ActorType::Service);
    const Actor<KeyPrivate> main = random_actor();
    // The false at the end keeps create from writing the file at once, as it does for add_wallet
    // below.
    auto created = PrivateProfile::create(system, main, kHash, node.get(), false);
    ASSERT_TRUE(created);
    PrivateProfile profile = std::move(*created);
    const Actor<KeyPrivate> wallet = random_actor();
    ASSERT_TRUE(profile.add_wallet(wallet, false));
    profile.add_imported_actor(random_actor(ActorType::DAppMaster));
    // rename_wallet refuses ids that the actor directory does not know, so the public actor has to
    // be stored before the rename.
    ASSERT_TRUE(node->actorIndex()->save_actor(public_of(wallet)));
    // The three escaped bytes are the euro sign in UTF-8, so the name also shows that text beyond
    // ASCII survives encryption and JSON.
    ASSERT_TRUE(profile.rename_wallet(wallet.id(), "Savings \xe2\x82\xac"));
    // An explicit date replaces the clock, which lets the stored value be compared exactly.
    ASSERT_TRUE(profile.save(123456789));

    // The file is nonce | mac | ciphertext of the compact JSON.
    const std::string box = wallet_test::read_text(profile.path());
    EXPECT_EQ(profile.path(), std::filesystem::path("profiles") / (system.id().to_string() + ".profile"));
    // Both the key derivation and the opening of the box are done by outside programs, so an error
    // shared by the program's own writer and reader would still show up.
    const Oracle::Result opened = wallet_test::nacl_open_random(wallet_test::argon2_key_hex(kHash), box);
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
    const boost::json::value json = boost::json::parse(opened.out);
    const boost::json::object& object = json.as_object();
    std::vector<std::string> keys;
    // A Boost.JSON object keeps its members in the order they were parsed, so this checks the
    // order in the file as well as the names.
    for (const auto& entry : object) keys.emplace_back(entry.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"system", "main", "actors", "imports", "wallet_names", "creation_date",
                                              "modified_date"}));
    EXPECT_EQ(object.at("system").as_string(), system.id().value());
    EXPECT_EQ(object.at("main").as_string(), main.id().value());
    EXPECT_EQ(object.at("modified_date").as_int64(), 123456789);
    EXPECT_EQ(object.at("wallet_names").at(wallet.id().value()).as_string(), "Savings \xe2\x82\xac");
    const boost::json::array& actors = object.at("actors").as_array();
    // These are the system actor, the main actor and the added wallet, in that order. The imported
    // actor is kept apart in the imports.
    ASSERT_EQ(actors.size(), 3u);
    const boost::json::object& first = actors[0].as_object();
    EXPECT_EQ(first.at("id").as_string(), system.id().value());
    EXPECT_EQ(first.at("type").as_int64(), 2);
    EXPECT_EQ(first.at("key").at("secret_key").as_string(),
              Utils::to_base64(std::span<const uint8_t>(system.key().secret_key())));
    // 32 bytes are 256 bits, which take 43 base64 characters at 6 bits each when no padding is
    // added.
    EXPECT_EQ(first.at("key").at("public_key").as_string().size(), 43u);
    EXPECT_EQ(opened.out.find(kHash), std::string::npos);  // the login hash is not stored
    // Searching the whole text works because no value in this profile holds a colon or a comma
    // followed by a space.
    EXPECT_EQ(opened.out.find(": "), std::string::npos);  // compact
    EXPECT_EQ(opened.out.find(", "), std::string::npos);

    // Loaded back: the same actors in order, names and dates.
    const PrivateProfile loaded = PrivateProfile::load(system.id(), kHash, node.get());
    ASSERT_TRUE(loaded.loaded());
    EXPECT_EQ(loaded.actors(), profile.actors());
    EXPECT_EQ(loaded.imports(), profile.imports());
    EXPECT_EQ(loaded.wallet_names(), profile.wallet_names());
    EXPECT_EQ(loaded.creation_date(), profile.creation_date());
    EXPECT_EQ(loaded.modified_date(), 123456789u);
    EXPECT_EQ(loaded.main_id(), main.id());
    // The current actor has no member in the file, so a loaded profile starts on its system actor
    // whatever was selected before.
    EXPECT_EQ(loaded.current_id(), system.id());
    EXPECT_EQ(loaded.current(), system);
    EXPECT_EQ(loaded.hash(), kHash);

    // The key derived from the hash (all-zero salt) opens the same profile.
    const auto key = Cryptography::key_from_password(kHash, Cryptography::Salt{});
    ASSERT_TRUE(key);
    EXPECT_EQ(Oracle::hex(*key), wallet_test::argon2_key_hex(kHash));
    // Passing a derived key must give the same actors as deriving it from the hash.
    const auto with_key = PrivateProfile::read(system.id(), kHash, node.get(), *key);
    const auto with_hash = PrivateProfile::read(system.id(), kHash, node.get());
    ASSERT_TRUE(with_key && with_hash);
    EXPECT_EQ(with_key->actors(), with_hash->actors());
    // Reading with a ready key leaves the hash empty, even though it was passed in, and selects no
    // current actor. A profile from load has both.
    EXPECT_TRUE(with_key->hash().empty());
    EXPECT_TRUE(with_key->current_id().is_zero());
}

TEST(PrivateProfile, ReadErrors) {
    DataFolder folder;
    const Actor<KeyPrivate> system = random_actor();
    const Actor<KeyPrivate> main = random_actor();
    // A good file must exist first: then the wrong hash fails at decryption, and not because there
    // is nothing to open.
    ASSERT_TRUE(PrivateProfile::create(system, main, kHash, nullptr, true));

    EXPECT_EQ(PrivateProfile::read(system.id(), Utils::calculate_hash("alicewrong"), nullptr).error(),
              PrivateProfileReadError::DecryptFailed);
    // No file was written for this new id, so the error comes from opening.
    EXPECT_EQ(PrivateProfile::read(random_actor().id(), kHash, nullptr).error(), PrivateProfileReadError::OpenFailed);

    struct Case {
        const char* name;
        std::string plain;
        PrivateProfileReadError error;
    };
    // The texts are encrypted under the right hash, so decryption succeeds and the error comes
    // from the content. In "no system actor" the list is well formed but lacks the actor that the
    // "system" member names.
    const std::vector<Case> cases = {
        {"not json", "hello", PrivateProfileReadError::JsonFailed},
        {"json array", "[1,2]", PrivateProfileReadError::JsonFailed},
        {"bad id", profile_json(system, {system, main}, {{"main", "xyz"}}), PrivateProfileReadError::JsonFailed},
        {"no system actor", profile_json(system, {main}, {}), PrivateProfileReadError::JsonFailed},
        {"empty actors", profile_json(system, {}, {}), PrivateProfileReadError::JsonFailed},
    };
    // Started before the loop so that the search for the secret key covers the log lines of all
    // the cases.
    testing_support::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_profile_plain(system.id(), c.plain);
        EXPECT_EQ(PrivateProfile::read(system.id(), kHash, nullptr).error(), c.error);
        // load does not hand back the error: a failure gives a profile that is not loaded, so
        // callers must ask loaded() before they use it.
        PrivateProfile untouched = PrivateProfile::load(system.id(), kHash, nullptr);
        EXPECT_FALSE(untouched.loaded());
    }
    // A failed read never logs the secret keys it decrypted.
    EXPECT_FALSE(log.contains(Utils::to_base64(std::span<const uint8_t>(system.key().secret_key()))));

    // An empty file is no box.
    wallet_test::write_text(Profiles::profile_path(system.id()), "");
    // The file exists, so this is a failed decryption and not OpenFailed.
    EXPECT_EQ(PrivateProfile::read(system.id(), kHash, nullptr).error(), PrivateProfileReadError::DecryptFailed);
}

TEST(PrivateProfile, OlderFilesAreRepairedOnLoad) {
    DataFolder folder;
    auto node = wallet_test::make_node();
    const Actor<KeyPrivate> system = random_actor();
    const Actor<KeyPrivate> second = random_actor();

    // No dates: both come from the file, and the file is rewritten.
    write_profile_plain(system.id(),
                        profile_json(system, {system, second}, {{"creation_date", nullptr}, {"modified_date", 0}}));
    // Read before load, because load rewrites the file and that may change the time the file
    // system reports.
    const auto file_time = Utils::read_file_creation_time_ms(Profiles::profile_path(system.id()));
    ASSERT_TRUE(file_time);
    PrivateProfile dated = PrivateProfile::load(system.id(), kHash, node.get());
    ASSERT_TRUE(dated.loaded());
    EXPECT_EQ(dated.creation_date(), static_cast<uint64_t>(*file_time));
    // Goes back to the file instead of the loaded object, to see that the repaired date was
    // written.
    EXPECT_NE(PrivateProfile::read(system.id(), kHash, nullptr)->creation_date(), 0u);

    // No main and two actors: the second one is the main actor.
    write_profile_plain(system.id(), profile_json(system, {system, second}, {{"main", nullptr}}));
    PrivateProfile second_main = PrivateProfile::load(system.id(), kHash, node.get());
    EXPECT_EQ(second_main.main_id(), second.id());
    EXPECT_EQ(PrivateProfile::read(system.id(), kHash, nullptr)->main_id(), second.id());
    // Choosing an actor that already exists announces nothing. The list being empty here also lets
    // the next case expect exactly one entry.
    EXPECT_TRUE(node->pending_actors().empty());

    // No main and only the system actor: a new User actor becomes the
    // second actor and the main one, is stored and announced.
    write_profile_plain(system.id(), profile_json(system, {system}, {{"main", nullptr}}));
    PrivateProfile repaired = PrivateProfile::load(system.id(), kHash, node.get());
    ASSERT_TRUE(repaired.loaded());
    ASSERT_EQ(repaired.actors().size(), 2u);
    EXPECT_EQ(repaired.actors()[0], system);
    const Actor<KeyPrivate>& fresh = repaired.actors()[1];
    EXPECT_EQ(repaired.main_id(), fresh.id());
    EXPECT_EQ(fresh.type(), ActorType::User);
    EXPECT_TRUE(node->actorIndex()->exists(fresh.id()));
    // The announced actor is the public form, so the new secret key stays in the profile.
    EXPECT_EQ(node->pending_actors(), std::vector<Actor<KeyPublic>>{public_of(fresh)});
    // The new actor must be in the file with its secret key. If it were kept in memory alone, its
    // key would be lost with the profile object.
    EXPECT_EQ(PrivateProfile::read(system.id(), kHash, nullptr)->actors(), repaired.actors());

    // An actor type stored as a decimal string.
    boost::json::value actors = boost::json::parse(Json::serialize(std::vector{system, second}));
    // The second actor was made as User, which makes the Service read below proof that the string
    // "2" was converted and not ignored.
    actors.as_array()[1].as_object()["type"] = "2";
    write_profile_plain(system.id(), profile_json(system, {system, second}, {{"actors", actors}}));
    EXPECT_EQ(PrivateProfile::read(system.id(), kHash, nullptr)->actors()[1].type(), ActorType::Service);
}

TEST(PrivateProfile, LookupsAndWallets) {
    DataFolder folder;
    auto node = wallet_test::make_node();
    const Actor<KeyPrivate> system = random_actor();
    const Actor<KeyPrivate> main = random_actor();
    const Actor<KeyPrivate> imported = random_actor();
    // Written at once, because the checks on refused renames compare the file before and after.
    PrivateProfile profile = *PrivateProfile::create(system, main, kHash, node.get(), true);
    profile.add_imported_actor(imported);

    EXPECT_EQ(profile.current(), system);
    EXPECT_EQ(profile.main()->get(), main);
    EXPECT_EQ(profile.get_actor(ActorId()).error(), PrivateProfileError::ZeroId);
    // Imported actors are stored with the profile but cannot be looked up or made current like its
    // own actors.
    EXPECT_EQ(profile.get_actor(imported.id()).error(), PrivateProfileError::NotFound);
    EXPECT_FALSE(profile.change_current(imported.id()));
    EXPECT_FALSE(profile.change_current(ActorId()));
    // Both refused changes leave the earlier selection in place.
    EXPECT_EQ(profile.current(), system);
    EXPECT_TRUE(profile.change_current(main.id()));
    EXPECT_EQ(profile.current(), main);
    // Export has one error of its own and does not pass on the ZeroId that get_actor gives for the
    // same id.
    EXPECT_EQ(profile.export_actor(ActorId()).error(), PrivateProfileError::ExportFailed);
    // The exported JSON includes the secret key, since it reads back as an equal private actor, so
    // handle the text as a secret.
    EXPECT_EQ(Json::deserialize<Actor<KeyPrivate>>(*profile.export_actor(main.id())).value(), main);

    // Names only for actors the directory knows, never empty; no write on refusal.
    const uint64_t modified = profile.modified_date();
    const std::string before = wallet_test::read_text(profile.path());
    EXPECT_FALSE(profile.rename_wallet(main.id(), "x"));  // unknown to the directory
    // From here on the directory knows the actor, so the next refusal can be due to the empty name
    // alone.
    ASSERT_TRUE(node->actorIndex()->save_actor(public_of(main)));
    EXPECT_FALSE(profile.rename_wallet(main.id(), ""));
    EXPECT_EQ(wallet_test::read_text(profile.path()), before);
    EXPECT_EQ(profile.modified_date(), modified);
    EXPECT_TRUE(profile.rename_wallet(main.id(), "Main"));
    EXPECT_EQ(profile.wallet_names().at(main.id()), "Main");

    // Duplicates are kept.
    const Actor<KeyPrivate> wallet = random_actor();
    ASSERT_TRUE(profile.add_wallet(wallet, true));
    ASSERT_TRUE(profile.add_wallet(wallet, true));
    // Two actors from create plus the same wallet twice make four, so the count of actors is not a
    // count of distinct ids.
    EXPECT_EQ(PrivateProfile::read(system.id(), kHash, nullptr)->actors().size(), 4u);
}

TEST(PrivateProfile, FailedWritesAreReportedAndUndone) {
    DataFolder folder;
    auto node = wallet_test::make_node();
    const Actor<KeyPrivate> system = random_actor();
    const Actor<KeyPrivate> main = random_actor();
    PrivateProfile profile = *PrivateProfile::create(system, main, kHash, node.get(), false);
    ASSERT_TRUE(node->actorIndex()->save_actor(public_of(main)));

    // A folder where the file should be: nothing can replace it.
    std::filesystem::create_directories(profile.path());
    EXPECT_EQ(profile.save(77).error(), ProfileSaveError::WriteFailed);
    // The new date is taken back when the write fails, so the profile does not claim a save that
    // never happened.
    EXPECT_NE(profile.modified_date(), 77u);
    EXPECT_EQ(profile.add_wallet(random_actor(), true).error(), ProfileSaveError::WriteFailed);
    // The wallet was added in memory before the write and is removed again, which leaves the
    // system and main actors.
    EXPECT_EQ(profile.actors().size(), 2u);
    // The directory knows this actor and the name is not empty, so the failed write is the
    // remaining reason for the refusal. The name is dropped again as well.
    EXPECT_FALSE(profile.rename_wallet(main.id(), "Main"));
    EXPECT_TRUE(profile.wallet_names().empty());
    // With writing switched on, create fails as a whole when the file cannot be written and
    // returns no profile.
    EXPECT_FALSE(PrivateProfile::create(system, main, kHash, nullptr, true));

    // No hash, no box: reported, not fatal.
    PrivateProfile no_hash = *PrivateProfile::create(random_actor(), random_actor(), "", nullptr, false);
    // A profile can be created without a hash as long as it is not written. The save stops at
    // encryption, before any file appears.
    EXPECT_EQ(no_hash.save().error(), ProfileSaveError::EncryptFailed);
    EXPECT_FALSE(std::filesystem::exists(no_hash.path()));
}

TEST(PrivateProfile, ImportNeedsTheSystemActor) {
    DataFolder folder;
    const Actor<KeyPrivate> system = random_actor();
    const Actor<KeyPrivate> main = random_actor();
    ImportedUser user;
    user.system = system.id();
    user.main = main.id();
    user.actors = {main};
    // The list holds the main actor but not the one named as system. The refusal comes before
    // anything is written, so no partial profile stays behind.
    EXPECT_EQ(PrivateProfile::import(user, kHash, nullptr).error(), ProfileSaveError::NoSystemActor);
    EXPECT_FALSE(std::filesystem::exists(Profiles::profile_path(system.id())));

    user.actors = {system, main};
    // The creation date is carried over from the import, while the modification date is replaced.
    // The value 6 lies far below any present clock time, so the comparison does not depend on
    // timing.
    user.creation_date = 5;
    user.modified_date = 6;
    auto imported = PrivateProfile::import(user, kHash, nullptr);
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->creation_date(), 5u);
    EXPECT_GT(imported->modified_date(), 6u);  // stamped by the save
    EXPECT_EQ(imported->current(), system);
    // The file holds the imported actors with their secret keys and in the same order.
    EXPECT_EQ(PrivateProfile::read(system.id(), kHash, nullptr)->actors(), user.actors);
}
