// What the connector's entry point does with each received payload: the
// switch, the addressing filters and their pass-ons, the check of the
// sender's identity, the exception guard, and the exit-point directory.
#include <QSignalSpy>

#include "common/log_capture.h"
#include "vpn_support.h"

using vpntest::ConnectorTest;

namespace {

// Counts overlapping hits, because each search resumes one character after the last one: "aa" is
// found twice in "aaa". An empty needle still ends the loop, since find returns npos once the
// start lies past the end of the text.
size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

}  // namespace

TEST_F(ConnectorTest, SwitchOffHandlesNothing) {
    node.enabled = false;
    add("n1", "10.0.0.1");
    auto* onward = add("n2", "10.0.0.2");
    // Apart from the switch, this is a request the connector would act on: the next test delivers
    // nearly the same one and gets a log line and two sent messages.
    VPNMessage request = built_by(stranger);
    request.vpnType = NetworkVPNType::PROXY;
    testing_support::LogCapture log;
    deliver(stranger, request, MessageStatus::Request);
    // Handling would leave a trace in one of three places: the log, the second connection or the
    // handshake cache. Each is checked, so a partly handled request also fails the test.
    EXPECT_FALSE(log.contains("[VPN]"));
    EXPECT_EQ(onward->sent_count(), 0u);
    EXPECT_TRUE(cache().isEmpty());
}

TEST_F(ConnectorTest, AchievedLineAndRequestPassedOnBeforeHandling) {
    add("n1", "10.0.0.1");
    auto* onward = add("n2", "10.0.0.2");
    VPNMessage request = built_by(stranger);
    request.vpnType = NetworkVPNType::PROXY;
    // With a hop left, the proxy looks further and sends a Request of its own, which is the second
    // message checked below.
    request.hopsLeft = 1;
    testing_support::LogCapture log;
    // The returned storage carries the id the message was delivered with, the one value that tells
    // a passed-on message from a newly built one.
    const auto storage = deliver(stranger, request, MessageStatus::Request);
    const std::string id = storage.body.message_id;
    EXPECT_TRUE(log.contains("[VPN] Achieved HANDSHAKE(Request), VPN type: PROXY, messageID: " + id +
                             ", init senderID: " + stranger.id.to_string() + ", senderID: " + stranger.id.to_string() +
                             " , identifier: n1"));
    // First the Request itself, then the proxy's relayed Request.
    const auto out = sent(onward);
    ASSERT_EQ(out.size(), 2u);
    // The same id means the stranger's message itself was passed on; a different id means the
    // handler built a new one. Their positions prove the order: passing on comes first, handling
    // second.
    EXPECT_EQ(out[0].body.message_id, id);
    EXPECT_NE(out[1].body.message_id, id);
    EXPECT_EQ(out[1].message().vpnType, NetworkVPNType::SERVER);

    // Unknown enumerators print as empty names; command 3 does nothing else.
    VPNMessage odd = built_by(stranger);
    odd.command = static_cast<NetworkVPNCommand>(3);
    odd.vpnType = static_cast<NetworkVPNType>(9);
    testing_support::LogCapture later;
    deliver(stranger, odd, MessageStatus::NoStatus);
    EXPECT_TRUE(later.contains("[VPN] Achieved (NoStatus), VPN type: , messageID: "));
    // The two messages are those from the first half, so the odd one was neither passed on nor
    // answered.
    EXPECT_EQ(onward->sent_count(), 2u);
}

// Each case takes a proxy message from the stranger and alters the addressing or identity fields
// under test. The log line then shows which filter stopped it, and the second connection shows
// whether it still travelled on.
TEST_F(ConnectorTest, AddressingFilters) {
    add("n1", "10.0.0.1");
    auto* onward = add("n2", "10.0.0.2");
    struct Case {
        const char* name;
        std::function<void(VPNMessage&)> shape;
        MessageStatus status;
        const char* line;
        bool passed_on;
    };
    const std::string own = self();
    const Case cases[] = {
        {"own request", [&](VPNMessage& m) { m.senderActorID = m.systemActorID = own; }, MessageStatus::Request,
         "[VPN] VPN Package ignored completly!", false},
        {"another node's", [&](VPNMessage& m) { m.lookingForNodeID = other.id.to_string(); }, MessageStatus::Request,
         "[VPN] VPN Package ignored: ActorID not contains in lookingForNodeID ", true},
        {"ignore list", [&](VPNMessage& m) {
             // Naming this node as the target gets the message past the lookingForNodeID filter,
             // so the ignore list alone decides. It outranks the direct address, yet the message
             // is still passed on.
             m.lookingForNodeID = own;
             m.networkIdentifiersToIgnore = {own};
         },
         MessageStatus::Request, "[VPN] VPN Package ignored: ActorID contains in networkIdentifiersToIgnore ", true},
        {"claimed sender", [&](VPNMessage& m) { m.senderActorID = other.id.to_string(); }, MessageStatus::Request,
         "[VPN] VPN Package ignored: sender is not the origin of the message ", false},
        {"claimed requester", [&](VPNMessage& m) { m.systemActorID = other.id.to_string(); }, MessageStatus::Response,
         "[VPN] VPN Package ignored: sender is not the origin of the message ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VPNMessage message = built_by(stranger);
        message.vpnType = NetworkVPNType::PROXY;
        c.shape(message);
        // The second connection is shared by the cases, so its count keeps growing and only the
        // difference matters. The totals after the five cases are 0, 1, 2, 2 and 2.
        const size_t before = onward->sent_count();
        testing_support::LogCapture log;
        const auto storage = deliver(stranger, message, c.status);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        // These two lines are what handled messages log, as the end of this test shows, so their
        // absence means that no handler was reached.
        EXPECT_FALSE(log.contains("[VPN] Request proxy 1"));
        EXPECT_FALSE(log.contains("[VPN] Response 1"));
        const auto out = sent(onward);
        // This must be an ASSERT: back() below would be undefined on an empty list.
        ASSERT_EQ(out.size(), before + (c.passed_on ? 1 : 0));
        if (c.passed_on) {
            EXPECT_EQ(out.back().body.message_id, storage.body.message_id);
        }
    }
    // The own message with status Response is handled.
    VPNMessage own_response = built_by(node.peer.identity, false);
    // The own-message filter depends on the status: the first case dropped this node's own
    // Request, while its own Response goes through to the handler.
    own_response.vpnType = NetworkVPNType::SERVER;
    testing_support::LogCapture log;
    deliver(node.peer.identity, own_response, MessageStatus::Response);
    EXPECT_TRUE(log.contains("[VPN] Response 1"));
    // Addressed to this node: handled.
    VPNMessage addressed = built_by(stranger);
    addressed.vpnType = NetworkVPNType::PROXY;
    addressed.lookingForNodeID = own;
    deliver(stranger, addressed, MessageStatus::Request);
    EXPECT_TRUE(log.contains("[VPN] Request proxy 1"));
}

TEST_F(ConnectorTest, GuardKeepsHandlingAfterAFailure) {
    add("n1", "10.0.0.1");
    VPNMessage request = built_by(stranger);
    request.vpnType = NetworkVPNType::PROXY;
    // The fake manager now throws in the middle of handling. The guard has to catch that and log
    // the exception's text after its own prefix.
    vpn->throw_on_proxy = true;
    testing_support::LogCapture log;
    deliver(stranger, request, MessageStatus::Request);
    EXPECT_TRUE(log.contains("[VPN] Exception VPNWorkerThread::networkCallbackSlot:  proxy check failed"));
    // A packed integer cannot be read as a VPNMessage. This second kind of failure has its own log
    // line and must not stop later handling either.
    deliver(stranger, MessagePack::serialize(7), MessageStatus::NoStatus);
    EXPECT_TRUE(log.contains("[VPN] VPNMessage deserialize error"));
    vpn->throw_on_proxy = false;
    // A new message from a different peer, so the result does not hang on how a repeat from the
    // first sender would be treated.
    VPNMessage again = built_by(other);
    again.vpnType = NetworkVPNType::PROXY;
    deliver(other, again, MessageStatus::Request);
    EXPECT_TRUE(log.contains("[VPN] Request proxy SEND Request "));
}

// --- Directory ---

TEST_F(ConnectorTest, AnnouncementsFillTheDirectory) {
    add("n1", "10.0.0.1");
    auto* onward = add("n2", "10.0.0.2");
    QSignalSpy updates(&connector, &VPNConnectorManager::country_update);
    const std::string payload = MessagePack::serialize(VpnCountryMessage{stranger.id, "United States", true});
    testing_support::LogCapture log;
    // The storage is built once and handed to the slot twice, so both calls carry the same message
    // id. The refusal of the repeat checked below depends on that.
    const auto storage = incoming(stranger, payload, MessageStatus::NoStatus);
    connector.networkCallbackSlot(storage, CustomMessage{ActorId(), payload});
    connector.networkCallbackSlot(storage, CustomMessage{ActorId(), payload});
    // The second call brings an equal entry and emits no signal. The ASSERT also protects the
    // indexed reads that follow.
    ASSERT_EQ(updates.count(), 1);
    EXPECT_EQ(updates[0][0].value<std::string>(), "United States");
    EXPECT_EQ(updates[0][1].value<ActorId>(), stranger.id);
    EXPECT_TRUE(updates[0][2].toBool());
    // Passed on both times: the network layer sends the first and refuses
    // the repeat.
    EXPECT_EQ(onward->sent_count(), 1u);
    EXPECT_TRUE(log.contains("message with the same message ID has already been sent: " + storage.body.message_id));
    EXPECT_EQ(connector.vpnsByCountry, (VpnDirectory{{"United States", {{stranger.id, true}}}}));

    // A flip and a move: one entry per exit point, under its latest country.
    deliver(stranger, MessagePack::serialize(VpnCountryMessage{stranger.id, "United States", false}),
            MessageStatus::NoStatus);
    // The comparison below covers the whole map, so the move must also remove the "United States"
    // key, whose list has become empty, and not just add "Germany".
    deliver(stranger, MessagePack::serialize(VpnCountryMessage{stranger.id, "Germany", true}),
            MessageStatus::NoStatus);
    // One signal each for the first announcement, the flip to false and the move to Germany.
    EXPECT_EQ(updates.count(), 3);
    EXPECT_FALSE(updates[1][2].toBool());
    EXPECT_EQ(connector.vpnsByCountry, (VpnDirectory{{"Germany", {{stranger.id, true}}}}));

    // Invalid or claimed for another actor: logged, dropped, not passed on.
    const size_t before = onward->sent_count();
    deliver(stranger, MessagePack::serialize(VpnCountryMessage{ActorId(), "Spain", true}), MessageStatus::NoStatus);
    EXPECT_TRUE(log.contains("Invalid VpnCountryMessage: actor is zero or country is empty. Actor: '" +
                             ActorId().to_string() + "', country: 'Spain'"));
    deliver(stranger, MessagePack::serialize(VpnCountryMessage{stranger.id, "", true}), MessageStatus::NoStatus);
    EXPECT_TRUE(log.contains("Invalid VpnCountryMessage: actor is zero or country is empty. Actor: '" +
                             stranger.id.to_string() + "', country: ''"));
    // Actor and country are both valid here, so the message passes the content check and fails
    // only because the stranger announces for someone else.
    deliver(stranger, MessagePack::serialize(VpnCountryMessage{other.id, "Spain", true}), MessageStatus::NoStatus);
    EXPECT_TRUE(log.contains("Invalid VpnCountryMessage: actor is not the sender."));
    EXPECT_EQ(onward->sent_count(), before);
    EXPECT_EQ(updates.count(), 3);
}

TEST_F(ConnectorTest, DirectoryPayloadMergesOnlyTheSendersPairs) {
    auto* in = add("n1", "10.0.0.1");
    QSignalSpy updates(&connector, &VPNConnectorManager::country_update);
    // Three pairs, of which just one is about the stranger who sends them. The other two are
    // dropped, and Spain does not even appear as an empty country.
    const VpnDirectory directory{{"France", {{stranger.id, true}, {other.id, true}}}, {"Spain", {{other.id, false}}}};
    deliver(stranger, MessagePack::serialize(directory), MessageStatus::NoStatus);
    deliver(stranger, MessagePack::serialize(directory), MessageStatus::NoStatus);
    // One accepted pair times two deliveries gives two signals. A single announcement behaves
    // differently: there an equal entry stays silent.
    EXPECT_EQ(updates.count(), 2);  // emitted again for an equal pair
    EXPECT_EQ(connector.vpnsByCountry, (VpnDirectory{{"France", {{stranger.id, true}}}}));
    EXPECT_EQ(in->sent_count(), 0u);  // not passed on
}

TEST_F(ConnectorTest, StatusRequestsAndAnnouncements) {
    auto* peer = add("n1", "10.0.0.1");
    // A bare bool is a request for this node's status. Its value does not matter to the answer:
    // true here and false below are both requests, and only the earlier announcement makes the
    // second one succeed.
    deliver(stranger, MessagePack::serialize(true), MessageStatus::NoStatus);
    EXPECT_EQ(peer->sent_count(), 0u);  // nothing announced yet

    connector.send_vpn_status(true, "");
    deliver(stranger, MessagePack::serialize(false), MessageStatus::NoStatus);
    auto out = sent(peer);
    // The first message is the announcement itself and the second is the answer to the request.
    // Both are broadcasts with the same content.
    ASSERT_EQ(out.size(), 2u);
    for (const auto& message : out) {
        EXPECT_EQ(message.body.mode, SendMode::Broadcast);
        EXPECT_EQ(message.body.status, MessageStatus::NoStatus);
        EXPECT_EQ(MessagePack::deserialize<VpnCountryMessage>(message.data).value(),
                  (VpnCountryMessage{node.peer.identity.id, "United States", true}));
    }

    // Focused to one connection; "Other" without a country.
    node.country.clear();
    add("n2", "10.0.0.2");
    // The second argument selects the connection: an empty text broadcasts, while an identifier
    // sends in Focused mode.
    connector.send_vpn_status(false, "n1");
    out = sent(peer);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].body.mode, SendMode::Focused);
    EXPECT_EQ(MessagePack::deserialize<VpnCountryMessage>(out[2].data).value(),
              (VpnCountryMessage{node.peer.identity.id, "Other", false}));
    // The announced value is also remembered, so a focused announcement changes the stored status
    // as well.
    EXPECT_FALSE(connector.vpnStatus.load());

    testing_support::LogCapture log;
    connector.send_vpns_request();
    out = sent(peer);
    ASSERT_EQ(out.size(), 4u);
    // The outgoing request is the same packed true that was delivered at the top of this test, so
    // both ends agree on the payload.
    EXPECT_EQ(out[3].data, MessagePack::serialize(true));
    EXPECT_TRUE(log.contains("Request vpns..."));

    // Without a profile nothing is sent or logged.
    node.peer.identity.loaded = false;
    // A fresh capture is needed because the earlier one already holds "Request vpns...".
    testing_support::LogCapture quiet;
    connector.send_vpns_request();
    connector.send_vpn_status(true, "");
    EXPECT_EQ(peer->sent_count(), 4u);
    EXPECT_FALSE(quiet.contains("Request vpns..."));
    EXPECT_EQ(count_of(quiet.text(), "[VPN]"), 0u);
}
