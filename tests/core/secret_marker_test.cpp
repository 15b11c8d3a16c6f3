// The secret marker is found on the marked type and through every kind of
// nesting, and only the listed members count as secret.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/describe.hpp>

#include "utils/secret_marker.h"

namespace {

// Marks one of two private arrays as secret, to tell a secret member apart from a type that is
// secret as a whole.
class SecretPair {
    std::array<uint8_t, 64> secret_{};
    std::array<uint8_t, 32> open_{};

public:
    using secret_material = magic::secret_members<&SecretPair::secret_>;
    // The fourth list is for private members. The macro stands inside the class because only there
    // can private members be named.
    BOOST_DESCRIBE_CLASS(SecretPair, (), (), (), (secret_, open_))
    static constexpr auto secret_ptr() { return &SecretPair::secret_; }
    // Hands out the pointer to a private member, which the tests outside the class could not form
    // themselves.
    static constexpr auto open_ptr() { return &SecretPair::open_; }
};

struct WholeSecret {
    using secret_material = magic::secret_value;
    std::string text;
};

struct Plain {
    std::string name;
    uint64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(Plain, (), (name, size))

struct HoldsNested {
    Plain plain;
    std::optional<std::vector<SecretPair>> pairs;
};
BOOST_DESCRIBE_STRUCT(HoldsNested, (), (plain, pairs))

struct HoldsInMap {
    // The secret sits in the second half of a pair that is itself a map value, so the search has
    // to open both.
    std::unordered_map<std::string, std::pair<int, WholeSecret>> keys;
};
BOOST_DESCRIBE_STRUCT(HoldsInMap, (), (keys))

}  // namespace

// These are compile-time checks: a wrong answer breaks the build, and the test body does nothing
// at run time.
TEST(SecretMarker, OnlyListedMembersAreSecret) {
    static_assert(magic::is_secret_member<SecretPair, SecretPair::secret_ptr()>());
    static_assert(!magic::is_secret_member<SecretPair, SecretPair::open_ptr()>());
    static_assert(!magic::is_secret_member<Plain, &Plain::name>());
    static_assert(magic::is_secret_value<WholeSecret>());
    static_assert(!magic::is_secret_value<SecretPair>());
    // No member is listed in WholeSecret; text counts as secret because its whole type does.
    static_assert(magic::is_secret_member<WholeSecret, &WholeSecret::text>());
}

TEST(SecretMarker, FoundThroughNesting) {
    static_assert(magic::holds_secret<SecretPair>());
    static_assert(magic::holds_secret<HoldsNested>());
    static_assert(magic::holds_secret<HoldsInMap>());
    static_assert(magic::holds_secret<std::map<std::string, std::vector<SecretPair>>>());
    static_assert(!magic::holds_secret<Plain>());
    static_assert(!magic::holds_secret<std::vector<Plain>>());
    // Same type as SecretPair::secret_, yet not secret: the marker decides, not the shape of the
    // data.
    static_assert(!magic::holds_secret<std::array<uint8_t, 64>>());
}
