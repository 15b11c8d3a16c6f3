// The node as the DFS sees it: the current profile's actors with their keys
// and the directory's public actors.
#include <gtest/gtest.h>

#include "chain/actor_index.h"
#include "dfs/data_security.h"
#include "dfs_test_support.h"

using namespace dfs_test;

// Checks the two actor lookups the DFS needs on a real node, then uses them to encrypt. own_actor
// answers for actors of the current profile, with their private keys, and known_actor for those in
// the actor directory, with public keys. The stranger is found by neither until it is saved in the
// directory; after that a row can be sealed for it.
TEST(NodeAsDfsNode, ProfileAndDirectoryActors) {
    testing_support::TempDir dir;
    testing_support::ScopedCwd cwd(dir.path());
    HalvoryNode node(false, false, false);
    node.create_account_managers();
    const auto stranger = new_actor();
    EXPECT_FALSE(node.own_actor(stranger.id()).has_value()) << "no profile";

    const auto profile = node.accountController()->create_profile(AccountController::login_hash("n", "pw"));
    ASSERT_TRUE(profile.has_value());
    const Actor<KeyPrivate>& system = profile->actors().front();
    const auto own = node.own_actor(system.id());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->key(), system.key());
    EXPECT_FALSE(node.own_actor(stranger.id()).has_value());
    EXPECT_FALSE(node.own_actor(ActorId()).has_value());

    const auto known = node.known_actor(system.id());
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->key().public_key(), system.key().public_key());
    EXPECT_FALSE(node.known_actor(stranger.id()).has_value());
    ASSERT_TRUE(node.actorIndex()->save_actor(public_of(stranger)).has_value());
    EXPECT_TRUE(node.known_actor(stranger.id()).has_value());

    // A value protected between the profile's actor and the stranger.
    const auto sealed = Dfs::encrypt_collection_row(node, {{"v", "x"}}, Dfs::DataSecurity::Actor,
                                                    Dfs::DataSecurityActor{system.id(), stranger.id()});
    ASSERT_TRUE(sealed.has_value());
    // The receiving side holds the stranger's private key and the system actor's public one, so
    // the two ids swap places: the reader's own id comes first, the other party's second.
    FakeNode other;
    other.own = {stranger};
    other.known = {public_of(system)};
    EXPECT_EQ(Dfs::decrypt_collection_row(other, *sealed, Dfs::DataSecurity::Actor,
                                          Dfs::DataSecurityActor{stranger.id(), system.id()}),
              (DbRow{{"v", "x"}}));
}
