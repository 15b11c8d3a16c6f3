#pragma once
// Marker of secret key material. Every type that holds secret material (the
// secret half of a key pair, a seed, a WireGuard private key) carries one
// public alias `secret_material`, and the log text of records and the
// failed-read log line of the JSON reader honour it, so no secret reaches a
// log through a record, however deeply it is nested:
//
//   class KeyPrivate {
//   public:
//       // these described members print as "hidden"
//       using secret_material = magic::secret_members<&KeyPrivate::secret_key_>;
//       ...
//   };
//   class WgPrivateKey {
//   public:
//       using secret_material = magic::secret_value;   // the whole value is secret
//       ...
//   };
//
// A record that only contains such types needs no marker of its own.

#include <array>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

namespace magic {

// The listed member pointers of a record hold secret material.
template <auto... Members>
struct secret_members {};

// The whole value is secret material.
struct secret_value {};

namespace detail {

template <typename T>
struct is_secret_members : std::false_type {};
template <auto... Members>
struct is_secret_members<secret_members<Members...>> : std::true_type {};

template <auto Member, auto Candidate>
constexpr bool same_member() {
    if constexpr (std::is_same_v<decltype(Member), decltype(Candidate)>) {
        return Member == Candidate;
    } else {
        return false;
    }
}

template <auto Member, auto... Listed>
constexpr bool listed_in(secret_members<Listed...>) {
    return (same_member<Member, Listed>() || ...);
}

}  // namespace detail

template <typename T>
concept has_secret_marker = requires { typename T::secret_material; };

// True when the whole value of T is secret.
template <typename T>
constexpr bool is_secret_value() {
    if constexpr (has_secret_marker<T>) {
        return std::is_same_v<typename T::secret_material, secret_value>;
    } else {
        return false;
    }
}

// True when the member `Member` of the record T holds secret material.
template <typename T, auto Member>
constexpr bool is_secret_member() {
    if constexpr (!has_secret_marker<T>) {
        return false;
    } else if constexpr (is_secret_value<T>()) {
        return true;
    } else {
        using Marker = typename T::secret_material;
        static_assert(detail::is_secret_members<Marker>::value,
                      "secret_material must be magic::secret_members<...> or magic::secret_value");
        return detail::listed_in<Member>(Marker{});
    }
}

// holds_secret<T>(): T carries a marker itself or contains, as a described
// member or inside an optional, pair or container, a type that does.
template <typename T>
constexpr bool holds_secret();

namespace detail {

template <typename T>
struct secret_scan {
    static constexpr bool value() {
        if constexpr (has_secret_marker<T>) {
            return true;
        } else if constexpr (std::is_class_v<T> && boost::describe::has_describe_members<T>::value) {
            using Members = boost::describe::describe_members<
                T, boost::describe::mod_any_access | boost::describe::mod_inherited>;
            bool found = false;
            boost::mp11::mp_for_each<Members>([&](auto member) {
                using M = std::remove_cvref_t<decltype(std::declval<T&>().*member.pointer)>;
                found = found || holds_secret<M>();
            });
            return found;
        } else {
            return false;
        }
    }
};
template <typename X>
struct secret_scan<std::optional<X>> {
    static constexpr bool value() { return holds_secret<X>(); }
};
template <typename X, typename A>
struct secret_scan<std::vector<X, A>> {
    static constexpr bool value() { return holds_secret<X>(); }
};
template <typename X, typename C, typename A>
struct secret_scan<std::set<X, C, A>> {
    static constexpr bool value() { return holds_secret<X>(); }
};
template <typename X, typename H, typename E, typename A>
struct secret_scan<std::unordered_set<X, H, E, A>> {
    static constexpr bool value() { return holds_secret<X>(); }
};
template <typename X, std::size_t N>
struct secret_scan<std::array<X, N>> {
    static constexpr bool value() { return holds_secret<X>(); }
};
template <typename A, typename B>
struct secret_scan<std::pair<A, B>> {
    static constexpr bool value() { return holds_secret<A>() || holds_secret<B>(); }
};
template <typename K, typename V, typename C, typename A>
struct secret_scan<std::map<K, V, C, A>> {
    static constexpr bool value() { return holds_secret<K>() || holds_secret<V>(); }
};
template <typename K, typename V, typename H, typename E, typename A>
struct secret_scan<std::unordered_map<K, V, H, E, A>> {
    static constexpr bool value() { return holds_secret<K>() || holds_secret<V>(); }
};

}  // namespace detail

template <typename T>
constexpr bool holds_secret() {
    return detail::secret_scan<std::remove_cvref_t<T>>::value();
}

}  // namespace magic
