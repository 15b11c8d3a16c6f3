#pragma once
// Log-line text of Qt's network types:
//   QHostAddress          "null" or the address text
//   QNetworkAddressEntry  "ip/prefix" or "ip/prefix (broadcast: b)"
//   QNetworkInterface     "name[hardware]: Up|Running|Broadcast|Loopback -> entry, entry"
// None of them takes a format specification.

#include <string>

#include <fmt/format.h>
#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>

namespace Utils::detail {

std::string host_address_text(const QHostAddress& address);
std::string address_entry_text(const QNetworkAddressEntry& entry);
std::string interface_flags_text(QNetworkInterface::InterfaceFlags flags);
std::string interface_text(const QNetworkInterface& interface);

}  // namespace Utils::detail

template <>
struct fmt::formatter<QHostAddress> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const QHostAddress& address, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(Utils::detail::host_address_text(address), ctx);
    }
};

template <>
struct fmt::formatter<QNetworkAddressEntry> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const QNetworkAddressEntry& entry, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(Utils::detail::address_entry_text(entry), ctx);
    }
};

template <>
struct fmt::formatter<QNetworkInterface> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const QNetworkInterface& interface, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(Utils::detail::interface_text(interface), ctx);
    }
};
