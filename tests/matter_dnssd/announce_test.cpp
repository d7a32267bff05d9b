// The responder's own announcements on virtual time: what it starts to
// advertise is announced to the group, what it withdraws is sent off with
// a goodbye.
#include "matter_initiator.h"
#include "mdns_peer.h"

#include <app/server/Server.h>
#include <lib/dnssd/Advertiser.h>

namespace {

using namespace matter_test;
using namespace mdns_test;
using chip::Dnssd::ServiceAdvertiser;

TEST(MdnsResponder, AnnouncesWhatItStartsToAdvertiseAndSaysGoodbyeToWhatItWithdraws) {
    erase_store();
    ASSERT_TRUE(run([] {
        Device d;
        // A window opened: announced twice, a second apart, to the group.
        size_t from = d.wire.log.size();
        {
            StackLock lock;
            Server::GetInstance().GetCommissioningWindowManager().CloseCommissioningWindow();
            from = d.wire.log.size();
            ASSERT_EQ(Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(), CHIP_NO_ERROR);
        }
        d.Settle();
        const auto announced = d.Unsolicited(from);
        ASSERT_EQ(announced.size(), 2u);
        EXPECT_EQ(announced[1].first - announced[0].first, chip::Dnssd::kAnnouncementIntervalMs);
        const std::string instance = d.CommissionableInstance();
        for(const auto& [time, a] : announced) {
            EXPECT_EQ(a.header.flags, Mdns::kFlagResponse | Mdns::kFlagAuthoritative);
            EXPECT_EQ(a.header.questions, 0);
            EXPECT_TRUE(a.Has("_matterc._udp.local", Mdns::kTypePtr));
            EXPECT_TRUE(a.Has("_CM._sub._matterc._udp.local", Mdns::kTypePtr));
            EXPECT_TRUE(a.Has("_services._dns-sd._udp.local", Mdns::kTypePtr));
            ASSERT_TRUE(a.Find(Mdns::kTypeSrv) && a.Find(Mdns::kTypeTxt) && a.Find(Mdns::kTypeAaaa));
            EXPECT_EQ(a.Find(Mdns::kTypeSrv)->name, instance);
            EXPECT_EQ(a.Find(Mdns::kTypeTxt)->txt.at("CM"), "1");
            // Unique records flush what caches hold of them.
            EXPECT_EQ(a.Find(Mdns::kTypeSrv)->rclass, Mdns::kClassIn | Mdns::kClassTopBit);
            for(const auto& r : a.answers) EXPECT_GT(r.ttl, 0u);
        }
        // Closed: one goodbye, every record of the service at TTL 0 and
        // the host's addresses left alone.
        from = d.wire.log.size();
        {
            StackLock lock;
            Server::GetInstance().GetCommissioningWindowManager().CloseCommissioningWindow();
        }
        d.Settle();
        const auto goodbye = d.Unsolicited(from);
        ASSERT_EQ(goodbye.size(), 1u);
        const Answer& g = goodbye[0].second;
        EXPECT_TRUE(g.Has("_matterc._udp.local", Mdns::kTypePtr));
        EXPECT_TRUE(g.Has("_services._dns-sd._udp.local", Mdns::kTypePtr));
        EXPECT_TRUE(g.Find(Mdns::kTypeSrv) && g.Find(Mdns::kTypeTxt));
        EXPECT_FALSE(g.Find(Mdns::kTypeAaaa));
        for(const auto& r : g.answers) EXPECT_EQ(r.ttl, 0u) << r.name;

        // Two operational identities; one goes: its goodbye keeps the
        // type's entry in the service list, which the other still needs.
        chip::Dnssd::OperationalAdvertisingParameters a, b;
        a.compressedFabricId = 0x1111;
        a.nodeId = 1;
        b.compressedFabricId = 0x2222;
        b.nodeId = 2;
        from = d.wire.log.size();
        {
            StackLock lock;
            ASSERT_EQ(ServiceAdvertiser::Instance().AddOperational(a), CHIP_NO_ERROR);
            ASSERT_EQ(ServiceAdvertiser::Instance().AddOperational(b), CHIP_NO_ERROR);
        }
        d.Settle();
        EXPECT_EQ(d.Unsolicited(from).size(), 4u);
        from = d.wire.log.size();
        {
            StackLock lock;
            ServiceAdvertiser::Instance().RemoveOperational(a.compressedFabricId, a.nodeId);
        }
        auto gone = d.Unsolicited(from);
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_TRUE(gone[0].second.Has("_matter._tcp.local", Mdns::kTypePtr));
        EXPECT_FALSE(gone[0].second.Has("_services._dns-sd._udp.local", Mdns::kTypePtr));
        EXPECT_EQ(gone[0].second.Find(Mdns::kTypeSrv)->name, "0000000000001111-0000000000000001._matter._tcp.local");
        // The last one of the type: the service list loses it too.
        from = d.wire.log.size();
        {
            StackLock lock;
            ServiceAdvertiser::Instance().RemoveOperational(b.compressedFabricId, b.nodeId);
        }
        gone = d.Unsolicited(from);
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_TRUE(gone[0].second.Has("_services._dns-sd._udp.local", Mdns::kTypePtr));
    }, 600 * sim::kNsPerS));
}

} // namespace
