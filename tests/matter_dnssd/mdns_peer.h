// A peer's side of the mDNS tests: DNS messages built and taken apart
// independently of the responder, and the device (the server with a basic
// window open) on the test wire, asked or listened to.
#pragma once

#include "matter_initiator.h"

#include <app/server/Server.h>
#include <lib/dnssd/Advertiser.h>
#include <lib/dnssd/MdnsPacket.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/zyn/providers/Providers.h>
#include <setup_settings.h>

#include "services/network/network.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mdns_test {

using namespace matter_test;
using chip::Server;
namespace DL = chip::DeviceLayer;
namespace Mdns = chip::Dnssd::Mdns;
using Bytes = std::vector<uint8_t>;

// ---- test-side DNS messages ----

inline void put16(Bytes& b, uint16_t v) {
    // Most significant byte first, in network byte order.
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// at() throws on reads past the end of the vector instead of reading out of bounds.
inline uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1)); }

// Each dot-separated piece becomes a length byte followed by its characters, and a zero byte ends
// the name. Nothing is compressed. "h.local" becomes 1 'h' 5 'local' 0, and "" becomes a single
// zero byte.
inline void put_name(Bytes& b, const std::string& dotted) {
    size_t start = 0;
    while(start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if(dot == std::string::npos) dot = dotted.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        // Skips the dot. After the last label `dot` equals the size, so the loop ends.
        start = dot + 1;
    }
    b.push_back(0);
}

// `unicast` sets the top bit of the question's class, which asks for a unicast response.
struct Ask {
    std::string name;
    uint16_t type;
    bool unicast = false;
};

// Builds a header with the given id and flags, the question count and zero for the other counts,
// then each question in order.
inline Bytes query(const std::vector<Ask>& questions, uint16_t id = 0, uint16_t flags = 0) {
    Bytes b;
    put16(b, id);
    put16(b, flags);
    put16(b, static_cast<uint16_t>(questions.size()));
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    for(const auto& q : questions) {
        put_name(b, q.name);
        put16(b, q.type);
        put16(b, static_cast<uint16_t>(Mdns::kClassIn | (q.unicast ? Mdns::kClassTopBit : 0)));
    }
    return b;
}

// Only the fields for the record's type are filled in. The rest keep their defaults.
struct Rr {
    std::string name;
    uint16_t type = 0;
    uint16_t rclass = 0;
    uint32_t ttl = 0;
    std::string target; // PTR, SRV
    uint16_t port = 0;  // SRV
    std::map<std::string, std::string> txt;
    Bytes address; // AAAA
};

struct Answer {
    Mdns::Header header{};
    std::vector<std::string> questions;
    std::vector<Rr> answers;
    std::vector<Rr> additionals;
    // The port the device's message was sent to. Tests use it to tell legacy replies from mDNS
    // ones.
    uint16_t dstPort = 0;

    // Only answers are searched. Names are compared with NamesEqual, types exactly.
    bool Has(const std::string& name, uint16_t type) const {
        for(const auto& r : answers)
            if(Mdns::NamesEqual(r.name, name) && r.type == type) return true;
        return false;
    }
    // Returns the first record of that type. The pointer stays valid only while the Answer lives
    // and its vectors are unchanged.
    const Rr* Find(uint16_t type, bool additional = false) const {
        for(const auto& r : additional ? additionals : answers)
            if(r.type == type) return &r;
        return nullptr;
    }
};

// A bad name counts as a test failure through EXPECT but does not stop the parse. `at` moves past
// the encoded name.
inline std::string read_name(const Bytes& m, size_t& at) {
    char name[Mdns::kMaxNameLength + 1];
    EXPECT_EQ(Mdns::ReadName(chip::ByteSpan(m.data(), m.size()), at, name, sizeof name), CHIP_NO_ERROR);
    return name;
}

// Relies on the header's counts. Records after the answer count go to `additionals`.
inline Answer parse(const Bytes& m, uint16_t dstPort) {
    Answer a;
    a.dstPort = dstPort;
    EXPECT_EQ(Mdns::ReadHeader(chip::ByteSpan(m.data(), m.size()), a.header), CHIP_NO_ERROR);
    size_t at = Mdns::kHeaderLength;
    for(uint16_t i = 0; i < a.header.questions; ++i) {
        a.questions.push_back(read_name(m, at));
        // Skips the question's type and class.
        at += 4;
    }
    for(uint16_t i = 0; i < a.header.answers + a.header.additionals; ++i) {
        Rr r;
        r.name = read_name(m, at);
        r.type = get16(m, at);
        r.rclass = get16(m, at + 2);
        // The 32-bit TTL is put together from two 16-bit reads.
        r.ttl = static_cast<uint32_t>(get16(m, at + 4)) << 16 | get16(m, at + 6);
        const size_t length = get16(m, at + 8);
        at += 10;
        // The rdata name is read with its own cursor. Because `at` moves by the declared length
        // instead, a compressed target cannot throw off the position of the next record.
        size_t rd = at;
        if(r.type == Mdns::kTypePtr) r.target = read_name(m, rd);
        if(r.type == Mdns::kTypeSrv) {
            // The port sits 4 bytes into SRV rdata, after priority and weight. The target starts
            // at byte 6.
            r.port = get16(m, at + 4);
            rd = at + 6;
            r.target = read_name(m, rd);
        }
        if(r.type == Mdns::kTypeTxt)
            for(size_t p = at; p < at + length; p += 1 + m.at(p)) {
                const std::string entry(m.begin() + static_cast<long>(p) + 1, m.begin() + static_cast<long>(p) + 1 + m.at(p));
                const size_t eq = entry.find('=');
                r.txt[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
            }
        if(r.type == Mdns::kTypeAaaa) r.address.assign(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + length));
        at += length;
        (i < a.header.answers ? a.answers : a.additionals).push_back(r);
    }
    return a;
}

// ---- the device ----

inline void start_server_with_window() {
    // Passing nullptr puts the settings back to their defaults.
    setup_settings::set_memory_text(nullptr); // the defaults: discriminator 3840
    network_on_system_start();
    start_stack();
}

struct Device {
    TestWire wire;

    // Order matters. The wire is initialised before the server starts using it, and the providers
    // are set before Server::Init so that Init reads them. Then the window opens and its
    // announcements are waited out.
    Device() {
        start_server_with_window();
        wire.Init();
        {
            StackLock lock;
            DL::SetCommissionableDataProvider(DL::ZYN::GetCommissionableDataProvider());
            DL::ZYN::GetCommissionableDataProvider()->ReloadSettings();
            DL::SetDeviceInstanceInfoProvider(DL::ZYN::GetDeviceInstanceInfoProvider());
            chip::CommonCaseDeviceServerInitParams params;
            EXPECT_EQ(params.InitializeStaticResourcesBeforeServerInit(), CHIP_NO_ERROR);
            EXPECT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
            EXPECT_EQ(Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(), CHIP_NO_ERROR);
        }
        Settle();
    }
    ~Device() { wire.Shutdown(); }

    // Past the announcements of what was just advertised: what comes next
    // answers a question.
    void Settle() { run_loop_for(chip::Dnssd::kAnnouncements * chip::Dnssd::kAnnouncementIntervalMs + 10); }

    // What the device sent to [ff02::fb]:5353 by itself since wire.log[from].
    std::vector<std::pair<uint64_t, Answer>> Unsolicited(size_t from) const {
        // Keeps only messages from the device sent from the mDNS port to the mDNS port. Legacy
        // replies go to other ports and are left out, but a reply to a question asked from the
        // mDNS port would also pass.
        std::vector<std::pair<uint64_t, Answer>> out;
        for(size_t i = from; i < wire.log.size(); ++i) {
            const WirePacket& p = wire.log[i];
            if(!p.toDevice && p.srcPort == chip::Dnssd::kMdnsPort && p.dstPort == chip::Dnssd::kMdnsPort)
                out.emplace_back(p.timeMs, parse(p.payload, p.dstPort));
        }
        return out;
    }

    // The device's answer to `message` from `srcPort`, if one comes.
    std::optional<Answer> Ask(const Bytes& message, uint16_t srcPort = chip::Dnssd::kMdnsPort) {
        // The log size is noted before the message is injected, so only packets sent after it
        // count as the answer.
        const size_t from = wire.log.size();
        wire.InjectToDevice(message, srcPort, chip::Dnssd::kMdnsPort);
        auto answered = [&]() -> const WirePacket* {
            for(size_t i = from; i < wire.log.size(); ++i)
                if(!wire.log[i].toDevice && wire.log[i].srcPort == chip::Dnssd::kMdnsPort) return &wire.log[i];
            return nullptr;
        };
        run_loop_until([&] { return answered() != nullptr; }, 1000);
        if(const WirePacket* p = answered()) return parse(p->payload, p->dstPort);
        return std::nullopt;
    }
    // `struct Ask` names the type, because inside Device the method Ask hides it.
    std::optional<Answer> Ask(const std::vector<struct Ask>& questions) { return Ask(query(questions)); }

    std::string CommissionableInstance() {
        auto a = Ask({{"_matterc._udp.local", Mdns::kTypePtr}});
        // Returns an empty string when the device gives no PTR answer, as when the window is
        // closed.
        return a && a->Find(Mdns::kTypePtr) ? a->Find(Mdns::kTypePtr)->target : std::string{};
    }
};

} // namespace mdns_test
