// The seed form of a profile: 64 characters that python3-nacl opens with the
// argon2 reference key, stable for one seed and hash, never mistaken for the
// JSON form, and the discovery of further wallets through the directory.
#include <gtest/gtest.h>

#include "chain/seed_profile.h"
#include "utils/hashing.h"
#include "wallet_fixture.h"

using wallet_test::DataFolder;

namespace {

// The tests unlock profiles with this login hash, not with the password itself.
const std::string kHash = Utils::calculate_hash("bobpassword");

// The actor directory takes public actors, so this keeps the id and type and drops the secret half
// of the key.
Actor<KeyPublic> public_of(const Actor<KeyPrivate>& actor) {
    return Actor<KeyPublic>(actor.id(), actor.type(), KeyPublic(actor.key().public_key()));
}

}  // namespace

TEST(SeedProfile, SavedSeedOpensOutsideAndLoadsBack) {
    DataFolder folder;
    const Cryptography::Seed seed = Cryptography::generate_seed();
    SeedProfile profile(seed);
    profile.generate();
    ASSERT_TRUE(profile.save(kHash));
    // The first actor names the file, so generate() has to run before save() and path().
    const ActorId system = profile.actors()[0].id();
    EXPECT_EQ(profile.path(), "profiles/" + system.to_string() + ".profile");

    const std::string text = wallet_test::read_text(profile.path());
    // The seed's 32 bytes and the 16-byte mac make 48 bytes, and base64 turns each 3 bytes into 4
    // characters: 48 / 3 * 4 = 64, with no padding. The nonce is not stored, because it is taken
    // from the key.
    EXPECT_EQ(text.size(), 64u);
    const Oracle::Result opened = wallet_test::nacl_open_seed_form(wallet_test::argon2_key_hex(kHash), text);
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
    EXPECT_EQ(Oracle::lines(opened.out).at(0), Oracle::hex(seed));

    // The same seed and hash always give the same file.
    ASSERT_TRUE(profile.save(kHash));
    // Nothing random enters the box: a nonce cut from the key makes the second save byte for byte
    // equal to the first.
    EXPECT_EQ(wallet_test::read_text(profile.path()), text);

    const auto key = Cryptography::key_from_password(kHash, Cryptography::Salt{});
    ASSERT_TRUE(key);
    // A profile opens with the login hash or with the key already derived from it, and both must
    // restore the same seed and actors.
    for (const SeedProfile::Secret& secret : {SeedProfile::Secret(kHash), SeedProfile::Secret(*key)}) {
        const auto loaded = SeedProfile::load(system.to_string(), secret);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->seed(), seed);
        ASSERT_EQ(loaded->actors().size(), 2u);
        EXPECT_EQ(loaded->actors(), profile.actors());
        EXPECT_EQ(loaded->actors()[0].type(), ActorType::User);
        EXPECT_EQ(loaded->path(), profile.path());
    }
    // A wrong hash still finds the file and fails only at the box, while an id without a file
    // fails earlier, with OpenFailed.
    EXPECT_EQ(SeedProfile::load(system.to_string(), Utils::calculate_hash("bobwrong")).error(),
              PrivateProfileReadError::DecryptFailed);
    EXPECT_EQ(SeedProfile::load(std::string(40, 'a'), kHash).error(), PrivateProfileReadError::OpenFailed);
}

TEST(SeedProfile, TheTwoFormsAreNotMistakenForEachOther) {
    DataFolder folder;
    SeedProfile seed_form(Cryptography::generate_seed());
    seed_form.generate();
    ASSERT_TRUE(seed_form.save(kHash));
    const ActorId seed_id = seed_form.actors()[0].id();
    // DecryptFailed rather than OpenFailed: the JSON reader finds the seed file under this id but
    // cannot open its content.
    EXPECT_EQ(PrivateProfile::read(seed_id, kHash, nullptr).error(), PrivateProfileReadError::DecryptFailed);

    Actor<KeyPrivate> system, main;
    system.create(ActorType::User);
    main.create(ActorType::User);
    ASSERT_TRUE(PrivateProfile::create(system, main, kHash, nullptr, true));
    const auto as_seed = SeedProfile::load(system.id().to_string(), kHash);
    ASSERT_FALSE(as_seed);
    // Both errors are accepted, since the other form may be turned away when its text is decoded
    // or only when the box is opened.
    EXPECT_TRUE(as_seed.error() == PrivateProfileReadError::OpenFailed ||
                as_seed.error() == PrivateProfileReadError::DecryptFailed);

    // A text that is not base64.
    wallet_test::write_text(seed_form.path(), std::string(64, '*'));
    // The length of 64 is right, so only the characters are wrong, and the load stops at decoding,
    // before any decryption.
    EXPECT_EQ(SeedProfile::load(seed_id.to_string(), kHash).error(), PrivateProfileReadError::OpenFailed);
}

TEST(SeedProfile, RefusedSavesLeaveTheFileAlone) {
    DataFolder folder;
    SeedProfile profile(Cryptography::generate_seed());
    EXPECT_FALSE(profile.save(kHash));  // no actor to name the file
    profile.generate();
    ASSERT_TRUE(profile.save(kHash));
    const std::string before = wallet_test::read_text(profile.path());
    // An empty hash must be refused before the file is opened for writing, or the saved profile
    // would be truncated.
    EXPECT_FALSE(profile.save(""));
    EXPECT_EQ(wallet_test::read_text(profile.path()), before);
    // The file's place taken by a folder: reported, not fatal.
    SeedProfile other(Cryptography::generate_seed());
    other.generate();
    std::filesystem::create_directories(Profiles::profile_path(other.actors()[0].id()));
    EXPECT_FALSE(other.save(kHash));
}

TEST(SeedProfile, FurtherWalletsAreTheIndicesTheDirectoryKnowsInARow) {
    DataFolder folder;
    auto node = wallet_test::make_node();
    SeedProfile profile(Cryptography::generate_seed());
    profile.generate();
    // Indices 0 and 1 are the actors generate() made. Leaving out 4 puts a gap before 5.
    for (uint32_t index : {2u, 3u, 5u}) ASSERT_TRUE(node->actorIndex()->save_actor(public_of(profile.derive(index))));

    const auto found = profile.generate_other(node.get());
    // The search takes 2 and 3, stops at the unknown 4 and so never reaches 5, although the
    // directory holds it.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], profile.derive(2));
    EXPECT_EQ(found[1], profile.derive(3));
    EXPECT_EQ(profile.actors().size(), 4u);
    // The wallets found before are now among the actors and are not reported again, and 4 is still
    // unknown.
    EXPECT_TRUE(profile.generate_other(node.get()).empty());
    EXPECT_TRUE(profile.generate_other(nullptr).empty());
}
