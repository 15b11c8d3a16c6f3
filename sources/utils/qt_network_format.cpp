/*
 * Formats Qt network addresses and interfaces as one-line text. interface_text builds the full
 * line, taking its parts from address_entry_text and interface_flags_text; host_address_text
 * stands alone.
 */
#include "utils/qt_network_format.h"

namespace Utils::detail {

std::string host_address_text(const QHostAddress& address) {
    if (address.isNull()) return "null";
    return address.toString().toStdString();
}

std::string address_entry_text(const QNetworkAddressEntry& entry) {
    const std::string ip = entry.ip().toString().toStdString();
    if (entry.broadcast().isNull()) return fmt::format("{}/{}", ip, entry.prefixLength());
    return fmt::format("{}/{} (broadcast: {})", ip, entry.prefixLength(),
                       entry.broadcast().toString().toStdString());
}

std::string interface_flags_text(QNetworkInterface::InterfaceFlags flags) {
    std::string text;
    if (flags.testFlag(QNetworkInterface::IsUp)) text += "Up|";
    if (flags.testFlag(QNetworkInterface::IsRunning)) text += "Running|";
    if (flags.testFlag(QNetworkInterface::CanBroadcast)) text += "Broadcast|";
    if (flags.testFlag(QNetworkInterface::IsLoopBack)) text += "Loopback|";
    // Drops the bar left by the last flag, so up plus loopback gives "Up|Loopback". pop_back on an
    // empty string is undefined, hence the test.
    if (!text.empty()) text.pop_back();
    return text;
}

std::string interface_text(const QNetworkInterface& interface) {
    std::string entries;
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
        // The separator goes before every entry but the first.
        if (!entries.empty()) entries += ", ";
        entries += address_entry_text(entry);
    }
    return fmt::format("{}[{}]: {} -> {}", interface.name().toStdString(),
                       interface.hardwareAddress().toStdString(),
                       interface_flags_text(interface.flags()), entries);
}

}  // namespace Utils::detail
