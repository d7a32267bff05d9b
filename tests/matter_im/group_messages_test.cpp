// Group messages end to end inside the node: the multicast memberships
// follow the group table, a group's invoke opened with the operational key
// of the mapped key set runs on the group's endpoints under the group's
// access entries, and a replayed counter is dropped; the sources' counters
// make room for new ones, and floods of replays or forgeries log a line
// now and then.
#include "im_device.h"
#include "test_fabric.h"

#include <access/AccessControl.h>
#include <app/InteractionModelEngine.h>
#include <app/util/attribute-storage.h>
#include <credentials/FabricTable.h>
#include <credentials/GroupDataProvider.h>
#include <messaging/ExchangeMgr.h>
#include <transport/SessionManager.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using namespace im_test;
using chip::Access::AuthMode;
using chip::Access::Privilege;
using chip::Access::SubjectDescriptor;
using chip::TLV::ContextTag;
using chip::TLV::TLVWriter;
using Address = std::array<uint8_t, 16>;

// The endpoint that holds the On/Off cluster read by OnOffIs and the Groups cluster that AddGroup
// writes to; group messages name no endpoint, so they reach it only through the group table.
constexpr uint16_t kPlug = 1;
constexpr uint32_t kOnOff = 0x0006;
constexpr chip::NodeId kAdmin = 0x1111;
constexpr chip::NodeId kSender = 0x5555;
constexpr uint16_t kGroup = 0x0101;
constexpr uint16_t kKeySet = 0x0042;
// Given to the test CA as the fabric id; GroupAddress also copies it, byte for byte, into the
// multicast address that the node must join.
constexpr uint64_t kFabricId = 0x2906C908D115D362ull;
// Written into key set kKeySet by with_group_node; GroupInvoke derives each message's operational
// key and group session id from it, so a message sealed under any other key matches no key set.
const uint8_t kEpochKey[16] = {0x23, 0x5b, 0xf7, 0xe6, 0x28, 0x23, 0xd3, 0x58, 0xdc, 0xa4, 0xba, 0x50, 0xb1, 0x53, 0x5f, 0x4b};

// Takes the multicast memberships and hands datagrams to the session manager.
struct GroupTransport : chip::Transport::Base {
    // Each accepted SetMulticastGroup call, in order, as (address, join); refused joins are
    // counted in refused and never recorded here.
    std::vector<std::pair<Address, bool>> memberships;
    // Counts outgoing datagrams; the group tests expect it to stay 0.
    size_t sent = 0;
    bool refuseJoins = false; // as an interface without room for the group
    size_t refused = 0;
    CHIP_ERROR SendMessage(const chip::Transport::PeerAddress&, chip::ByteSpan) override {
        sent++;
        return CHIP_NO_ERROR;
    }
    // A refused join returns CHIP_ERROR_NO_MEMORY before anything is recorded, so the node has to
    // try again later to appear in memberships.
    CHIP_ERROR SetMulticastGroup(const uint8_t (&address)[16], bool join) override {
        if(join && refuseJoins) {
            refused++;
            return CHIP_ERROR_NO_MEMORY;
        }
        Address a;
        memcpy(a.data(), address, 16);
        memberships.push_back({a, join});
        return CHIP_NO_ERROR;
    }
    // The datagram goes in with an empty peer address; the group path takes its source from the
    // packet header's source node id.
    void Receive(const Bytes& message) {
        HandleMessageReceived(chip::Transport::PeerAddress{}, chip::ByteSpan(message.data(), message.size()));
    }
};

// Builds the 16-byte multicast address: five fixed bytes, the fabric id big-endian in bytes 5 to
// 12, byte 13 left zero, and the group big-endian in bytes 14 and 15; group 0x0101 gives 0x01 in
// both of the last two bytes.
Address GroupAddress(uint64_t fabricId, uint16_t group) {
    Address a = {0xFF, 0x35, 0x00, 0x40, 0xFD};
    for(int i = 0; i < 8; i++) a[5 + i] = static_cast<uint8_t>(fabricId >> (56 - 8 * i));
    a[14] = static_cast<uint8_t>(group >> 8);
    a[15] = static_cast<uint8_t>(group);
    return a;
}

// A group message as a controller sends it: the group session id and the
// operational key from the epoch key, AES-CCM over the payload header and
// an InvokeCommandRequest for the cluster's command (no endpoint). With
// `privacy`, the header past the security flags is obfuscated with the
// privacy key.
Bytes GroupInvoke(uint64_t compressedFabricId, const uint8_t (&epochKey)[16], uint32_t counter, uint32_t cluster,
    uint32_t command, chip::NodeId source = kSender, uint16_t group = kGroup, bool privacy = false) {
    // EXPECT rather than ASSERT, because gtest's ASSERT only works in functions returning void.
    uint8_t opKey[16];
    chip::MutableByteSpan op(opKey);
    EXPECT_EQ(chip::Credentials::DeriveGroupOperationalKey(chip::ByteSpan(epochKey), compressedFabricId, op), CHIP_NO_ERROR);
    uint16_t sessionId = 0;
    EXPECT_EQ(chip::Credentials::GroupSessionId(op, sessionId), CHIP_NO_ERROR);

    // 128 bytes is room enough for one empty-field invoke; it is cut to the length written once
    // the TLV is closed.
    Bytes request(128);
    TLVWriter w;
    w.Init(request.data(), request.size());
    chip::TLV::TLVType msg, list, ib, path, fields;
    w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, msg);
    w.PutBoolean(ContextTag(0), true);
    w.PutBoolean(ContextTag(1), false);
    w.StartContainer(ContextTag(2), chip::TLV::kTLVType_Array, list);
    w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, ib);
    // The command path holds only the cluster (tag 1) and command (tag 2); with no endpoint tag,
    // the node runs it on every endpoint that its group table lists for the group.
    w.StartContainer(ContextTag(0), chip::TLV::kTLVType_List, path);
    w.Put(ContextTag(1), cluster);
    w.Put(ContextTag(2), command);
    w.EndContainer(path);
    w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, fields);
    w.EndContainer(fields);
    w.EndContainer(ib);
    w.EndContainer(list);
    w.Put(ContextTag(0xFF), uint8_t{12});
    w.EndContainer(msg);
    request.resize(w.GetLengthWritten());

    chip::PacketHeader packet;
    packet.messageCounter = counter;
    packet.sessionId = sessionId;
    packet.securityFlags = privacy ? 0x81 : 0x01; // group session
    packet.sourceNodeId = source;
    packet.destinationGroupId = group;
    chip::PayloadHeader payload;
    payload.exchangeId = 0x1234;
    payload.initiator = true;
    payload.SetMessageType(chip::Protocols::InteractionModel::MsgType::InvokeCommandRequest);
    uint8_t buf[256];
    size_t headerLen = 0, payloadHeaderLen = 0;
    // Layout in buf: the packet header, then the payload header, then the TLV request; plainLen
    // covers the last two, which are the part that gets encrypted.
    EXPECT_EQ(packet.Encode(chip::MutableByteSpan(buf), headerLen), CHIP_NO_ERROR);
    EXPECT_EQ(payload.Encode(chip::MutableByteSpan(buf + headerLen, sizeof buf - headerLen), payloadHeaderLen), CHIP_NO_ERROR);
    memcpy(buf + headerLen + payloadHeaderLen, request.data(), request.size());
    const size_t plainLen = payloadHeaderLen + request.size();
    // A 13-byte nonce: security flags, the counter little-endian in bytes 1 to 4, and the source
    // node id little-endian in bytes 5 to 12; counter 100 puts 0x64 in byte 1 and zeros in bytes 2
    // to 4.
    uint8_t nonce[13] = {packet.securityFlags};
    for(int i = 0; i < 4; i++) nonce[1 + i] = static_cast<uint8_t>(counter >> (8 * i));
    for(int i = 0; i < 8; i++) nonce[5 + i] = static_cast<uint8_t>(source >> (8 * i));
    chip::Crypto::Aes128KeyHandle key;
    memcpy(key.AsMutable().bytes, opKey, 16);
    uint8_t* body = buf + headerLen;
    // Encrypts in place, with the packet header as additional data, and writes the 16-byte MIC
    // right after the ciphertext; header, plaintext and MIC must fit in the 256-byte buf.
    EXPECT_EQ(chip::Crypto::AES_CCM_encrypt(body, plainLen, buf, headerLen, key, nonce, sizeof nonce, body, body + plainLen, 16),
        CHIP_NO_ERROR);
    if(privacy) {
        chip::Crypto::Aes128KeyHandle privacyKey;
        chip::Crypto::HKDF_sha hkdf;
        // The privacy key comes from HKDF-SHA256 over the operational key, with no salt and the
        // 10-byte info string.
        EXPECT_EQ(hkdf.HKDF_SHA256(opKey, 16, nullptr, 0, reinterpret_cast<const uint8_t*>("PrivacyKey"), 10,
                      privacyKey.AsMutable().bytes, 16),
            CHIP_NO_ERROR);
        const uint8_t* mic = body + plainLen;
        // The privacy nonce is the session id big-endian, followed by 11 MIC bytes taken from
        // offset 5, so it can only be built once the message is sealed.
        uint8_t privacyNonce[13] = {static_cast<uint8_t>(sessionId >> 8), static_cast<uint8_t>(sessionId)};
        memcpy(privacyNonce + 2, mic + 5, 11);
        uint8_t tag[16];
        // Transforms the header from byte 4 onward in place; the tag is thrown away and only the
        // changed header bytes go out.
        EXPECT_EQ(chip::Crypto::AES_CCM_encrypt(buf + 4, headerLen - 4, nullptr, 0, privacyKey, privacyNonce, 13, buf + 4, tag, 16),
            CHIP_NO_ERROR);
    }
    return Bytes(buf, buf + headerLen + plainLen + 16);
}

// An On/Off command from kSender to the group, sealed under kEpochKey with the privacy bit set.
Bytes PrivateInvoke(uint64_t compressedFabricId, uint32_t counter, uint32_t command, uint16_t group = kGroup) {
    return GroupInvoke(compressedFabricId, kEpochKey, counter, kOnOff, command, kSender, group, true);
}

// Reads the one-byte On/Off attribute (id 0) on kPlug; a failed read leaves v at 0, which reads as
// off.
bool OnOffIs() {
    uint8_t v = 0;
    emberAfReadAttribute(kPlug, kOnOff, 0x0000, &v, 1);
    return v == 1;
}

// Without a fields writer, the empty function is passed on as it is instead of being wrapped by
// CommandFields.
Bytes Invoke(uint16_t endpoint, uint32_t cluster, uint32_t command, std::function<void(TLVWriter&)> fields = {}) {
    return InvokeRequest(endpoint, cluster, command, false, fields ? CommandFields(std::move(fields)) : fields);
}

// One fabric with a key set mapped to kGroup; the interaction model on a
// session manager over GroupTransport.
void with_group_node(const std::function<void(chip::FabricTable&, GroupTransport&)>& body,
    uint64_t limit_ns = matter_test::kDefaultLimitNs) {
    // Erases the store so fabrics, key sets, groups and access entries left by an earlier test do
    // not carry over.
    matter_test::erase_store();
    on_device([&] {
        chip::KvsPersistentStorageDelegate storage;
        chip::FabricTable table;
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        const fabric_test::TestCa ca({.fabricId = kFabricId});
        // The one commissioned fabric must get index 1, the index that AllowGroup, AddGroup's
        // client and FindFabricWithIndex all use.
        ASSERT_EQ(fabric_test::CommissionFabric(table, ca, 0x100, kAdmin), 1);
        GroupTransport transport;
        chip::SessionManager sessions;
        chip::Messaging::ExchangeManager exchanges;
        // Initialised in order: the session manager over the transport, the exchanges over the
        // sessions, and then the engine over both with the store and fabric table.
        ASSERT_EQ(sessions.Init(&chip::DeviceLayer::SystemLayer(), &transport), CHIP_NO_ERROR);
        ASSERT_EQ(exchanges.Init(&sessions), CHIP_NO_ERROR);
        auto* engine = chip::app::InteractionModelEngine::GetInstance();
        ASSERT_EQ(engine->Init(&exchanges, &storage, &table), CHIP_NO_ERROR);

        CaseClient admin(1, kAdmin);
        // Writes key set kKeySet on endpoint 0 with kEpochKey in tag 2 and tags 4 to 7 null;
        // status 0x00 must come back before the map can refer to it.
        ASSERT_EQ(admin.invoke(Invoke(0, 0x003F, 0x00, [](TLVWriter& w) {
            chip::TLV::TLVType set;
            w.StartContainer(ContextTag(0), chip::TLV::kTLVType_Structure, set);
            w.Put(ContextTag(0), kKeySet);
            w.Put(ContextTag(1), uint8_t{0});
            w.PutBytes(ContextTag(2), kEpochKey, 16);
            w.Put(ContextTag(3), uint64_t{1});
            for(uint8_t t = 4; t <= 7; t++) w.PutNull(ContextTag(t));
            w.EndContainer(set);
        })),
            0x00);
        // Maps kGroup to kKeySet, a single-entry list; the node joins nothing until the group is
        // also in the Groups cluster's table.
        ASSERT_EQ(admin.write(WriteRequest(0, 0x003F, 0x0000, [](TLVWriter& w) {
            chip::TLV::TLVType list, entry;
            w.StartContainer(ContextTag(2), chip::TLV::kTLVType_Array, list);
            w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, entry);
            w.Put(ContextTag(1), kGroup);
            w.Put(ContextTag(2), kKeySet);
            w.EndContainer(entry);
            w.EndContainer(list);
        })),
            0x00);
        // Shut down in reverse of the order they were started; access control is the global
        // instance, so its entries are cleared here as well.
        body(table, transport);
        engine->Shutdown();
        exchanges.Shutdown();
        sessions.Shutdown();
        table.Shutdown();
        chip::Access::GetAccessControl().Shutdown();
    }, limit_ns);
}

uint8_t AddGroup(Client& client, uint16_t group) {
    // Groups command 0 on kPlug with the group id and an empty name.
    const auto out = client.answer(MsgType::InvokeCommandRequest, Invoke(kPlug, 0x0004, 0x00, [=](TLVWriter& w) {
        w.Put(ContextTag(0), group);
        w.PutString(ContextTag(1), "", 0);
    }),
        MsgType::InvokeCommandResponse);
    // Returns the status from the response's field 0, or 0xFF when no InvokeCommandResponse comes
    // back.
    return out ? static_cast<uint8_t>(ParseInvokeResponse(*out)->fields.at(0).u) : 0xFF;
}

// Adds a fabric-1 access entry with group authentication and the group as its one subject; entries
// accumulate for as long as with_group_node's body runs.
void AllowGroup(uint16_t group, Privilege privilege) {
    chip::Access::Entry e;
    e.fabricIndex = 1;
    e.privilege = privilege;
    e.authMode = AuthMode::kGroup;
    e.subjects[e.subjectCount++] = group;
    ASSERT_EQ(chip::Access::GetAccessControl().CreateEntry(e), CHIP_NO_ERROR);
}

// kGroup on the plug, its members allowed to operate it; the fabric's
// compressed id, for their messages.
uint64_t OperatedGroup(const chip::FabricTable& table) {
    CaseClient admin(1, kAdmin);
    EXPECT_EQ(AddGroup(admin, kGroup), 0x00);
    AllowGroup(kGroup, Privilege::kOperate);
    return table.FindFabricWithIndex(1)->GetCompressedFabricId();
}

TEST(GroupMessages, TheDerivedKeysAreTheSpecifiedOnes) {
    // The published example: epoch key, compressed fabric id, operational
    // key and its group session id.
    const uint8_t compressed[8] = {0x87, 0xe1, 0xb0, 0x04, 0xe2, 0x35, 0xa1, 0x30};
    const uint8_t expected[16] = {0xa6, 0xf5, 0x30, 0x6b, 0xaf, 0x6d, 0x05, 0x0a, 0xf2, 0x3b, 0xa4, 0xbd, 0x6b, 0x9d, 0xd9, 0x60};
    uint64_t id = 0;
    // Builds the id big-endian from the eight bytes, the first byte ending up highest.
    for(uint8_t b : compressed) id = id << 8 | b;
    ASSERT_TRUE(matter_test::run([&] {
        matter_test::start_stack();
        uint8_t key[16];
        chip::MutableByteSpan out(key);
        ASSERT_EQ(chip::Credentials::DeriveGroupOperationalKey(chip::ByteSpan(kEpochKey), id, out), CHIP_NO_ERROR);
        EXPECT_EQ(0, memcmp(key, expected, 16));
        uint16_t session = 0;
        ASSERT_EQ(chip::Credentials::GroupSessionId(out, session), CHIP_NO_ERROR);
        EXPECT_EQ(session, 0xB9F7);
    }));
}

TEST(GroupMessages, TheNodeJoinsTheAddressOfEachGroupInItsTable) {
    with_group_node([](chip::FabricTable&, GroupTransport& transport) {
        // Only AddGroup, which puts the group in the Groups table, makes the node join its
        // address.
        EXPECT_TRUE(transport.memberships.empty()) << "a mapped key alone joins nothing";
        CaseClient admin(1, kAdmin);
        ASSERT_EQ(AddGroup(admin, kGroup), 0x00);
        ASSERT_EQ(transport.memberships.size(), 1u);
        EXPECT_EQ(transport.memberships[0], (std::pair{GroupAddress(kFabricId, kGroup), true}));
        // Removing the group from the table gives a second membership record, this time a leave of
        // the same address.
        ASSERT_EQ(admin.invoke(Invoke(kPlug, 0x0004, 0x04)), 0x00); // RemoveAllGroups
        ASSERT_EQ(transport.memberships.size(), 2u);
        EXPECT_EQ(transport.memberships[1], (std::pair{GroupAddress(kFabricId, kGroup), false}));
    });
}

// Runs the stack's loop for `ms` of virtual time from a body holding its lock.
void run_unlocked_for(uint32_t ms) {
    chip::DeviceLayer::PlatformMgr().UnlockChipStack();
    matter_test::run_loop_for(ms);
    chip::DeviceLayer::PlatformMgr().LockChipStack();
}

TEST(GroupMessages, ARefusedJoinIsTriedAgainAtGrowingIntervalsUntilItHolds) {
    with_group_node([](chip::FabricTable& table, GroupTransport& transport) {
        CaseClient admin(1, kAdmin);
        AllowGroup(kGroup, Privilege::kOperate);
        transport.refuseJoins = true;
        ASSERT_EQ(AddGroup(admin, kGroup), 0x00) << "the group is kept though its address is not joined yet";
        EXPECT_EQ(transport.refused, 1u);
        // 1100 ms is just past the first retry at one second.
        run_unlocked_for(1100);
        EXPECT_EQ(transport.refused, 2u) << "tried again a second later";
        // Ten minutes of refusals: the intervals grow to about a minute.
        run_unlocked_for(600000);
        EXPECT_GE(transport.refused, 9u);
        EXPECT_LE(transport.refused, 16u);
        EXPECT_TRUE(transport.memberships.empty());

        transport.refuseJoins = false;
        // 65 s is longer than the largest interval, so at least one retry falls after joins are
        // accepted again.
        run_unlocked_for(65000);
        ASSERT_EQ(transport.memberships.size(), 1u);
        EXPECT_EQ(transport.memberships[0], (std::pair{GroupAddress(kFabricId, kGroup), true}));
        const uint64_t compressed = table.FindFabricWithIndex(1)->GetCompressedFabricId();
        // The first message from kSender, so counter 100 is fresh; On shows the joined group works
        // end to end.
        transport.Receive(GroupInvoke(compressed, kEpochKey, 100, kOnOff, 0x01));
        EXPECT_TRUE(OnOffIs());
        // Joined: no more attempts.
        const size_t refused = transport.refused;
        transport.refuseJoins = true;
        // Once joined, 200 s of refusals must bring no further attempts.
        run_unlocked_for(200000);
        EXPECT_EQ(transport.refused, refused);
        EXPECT_EQ(transport.memberships.size(), 1u);
    }, 1000 * sim::kNsPerS);
}

TEST(GroupMessages, AGroupsInvokeRunsOnItsEndpointsAsItsEntriesAllowAndAReplayIsDropped) {
    with_group_node([](chip::FabricTable& table, GroupTransport& transport) {
        CaseClient admin(1, kAdmin);
        ASSERT_EQ(AddGroup(admin, kGroup), 0x00);
        const uint64_t compressed = table.FindFabricWithIndex(1)->GetCompressedFabricId();
        auto send = [&](const Bytes& m) { transport.Receive(m); };
        struct Row {
            const char* name;
            std::optional<Privilege> entry; // the group's access entry, when given
            Bytes message;
            bool on; // OnOff after it
        };
        const uint8_t wrongKey[16] = {1};
        // No entry first: the group may do nothing.
        send(GroupInvoke(compressed, kEpochKey, 100, kOnOff, 0x01));
        EXPECT_FALSE(OnOffIs()) << "no access entry for the group";
        const Row rows[] = {
            {"On with an Operate entry", Privilege::kOperate, GroupInvoke(compressed, kEpochKey, 101, kOnOff, 0x01), true},
            {"the same counter again", std::nullopt, GroupInvoke(compressed, kEpochKey, 101, kOnOff, 0x00), true},
            {"an older counter in the window", std::nullopt, GroupInvoke(compressed, kEpochKey, 99, kOnOff, 0x00), false},
            {"a replay of that", std::nullopt, GroupInvoke(compressed, kEpochKey, 99, kOnOff, 0x01), false},
            {"another source starts its own counter", std::nullopt,
                GroupInvoke(compressed, kEpochKey, 5, kOnOff, 0x01, kSender + 1), true},
            {"a key the group does not have", std::nullopt, GroupInvoke(compressed, wrongKey, 200, kOnOff, 0x00), true},
            {"a group without the endpoint", std::nullopt,
                GroupInvoke(compressed, kEpochKey, 201, kOnOff, 0x00, kSender, 0x0999), true},
            {"a command the entry does not allow", std::nullopt, GroupInvoke(compressed, kEpochKey, 202, 0x0004, 0x04), true},
            {"Off", std::nullopt, GroupInvoke(compressed, kEpochKey, 203, kOnOff, 0x00), false},
        };
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // Only the first row adds an entry; that Operate entry stays for every later row.
            if(row.entry) AllowGroup(kGroup, *row.entry);
            send(row.message);
            EXPECT_EQ(OnOffIs(), row.on);
        }
        // RemoveAllGroups from the group needed Manage: the group stays.
        chip::Credentials::FabricGroupData data;
        ASSERT_EQ(chip::Credentials::GetGroupDataProvider().Load(1, data), CHIP_NO_ERROR);
        EXPECT_NE(data.FindGroup(kGroup), nullptr);
        // Checks that no datagram at all went out, for any of the rows above.
        EXPECT_EQ(transport.sent, 0u) << "a group is never answered, nor acknowledged";
    });
}

TEST(GroupMessages, AMessageWithPrivacyIsRevealedByItsGroupsKeyAndSharesTheSourcesCounter) {
    with_group_node([](chip::FabricTable& table, GroupTransport& transport) {
        const uint64_t compressed = OperatedGroup(table);
        // Each tampered copy uses counter 310 and flips the low bit of one byte; none of them may
        // switch the plug off.
        auto tampered = [&](size_t at) {
            Bytes m = PrivateInvoke(compressed, 310, 0x00);
            m[at] ^= 0x01;
            return m;
        };
        // Only used truncated to 23 bytes; counter 314 itself is never delivered, so 315 below is
        // still new.
        const Bytes sealed = PrivateInvoke(compressed, 314, 0x00);
        Bytes clearButFlagged = GroupInvoke(compressed, kEpochKey, 311, kOnOff, 0x00);
        clearButFlagged[3] |= 0x80;
        const struct Row {
            const char* name;
            Bytes message;
            bool on;
        } rows[] = {
            {"On with privacy", PrivateInvoke(compressed, 300, 0x01), true},
            {"its counter again", PrivateInvoke(compressed, 300, 0x00), true},
            {"the same counter in the clear", GroupInvoke(compressed, kEpochKey, 300, kOnOff, 0x00), true},
            {"an obfuscated counter altered", tampered(4), true},
            {"an obfuscated group altered", tampered(16), true},
            {"the flag on a header in the clear", clearButFlagged, true},
            {"a group without the endpoint", PrivateInvoke(compressed, 312, 0x00, 0x0999), true},
            {"a key the group does not have",
                GroupInvoke(compressed, {9}, 313, kOnOff, 0x00, kSender, kGroup, true), true},
            {"shorter than a header and a MIC", Bytes(sealed.begin(), sealed.begin() + 23), true},
            {"Off with privacy", PrivateInvoke(compressed, 315, 0x00), false},
            {"On in the clear next", GroupInvoke(compressed, kEpochKey, 316, kOnOff, 0x01), true},
        };
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            transport.Receive(row.message);
            EXPECT_EQ(OnOffIs(), row.on);
        }
        EXPECT_EQ(transport.sent, 0u);
    });
}

TEST(GroupMessages, NewSourcesTakeThePlaceOfTheSourceHeardFromLeastRecently) {
    with_group_node([](chip::FabricTable& table, GroupTransport& transport) {
        const uint64_t compressed = OperatedGroup(table);
        auto from = [&](chip::NodeId source, uint32_t counter, uint32_t command) {
            transport.Receive(GroupInvoke(compressed, kEpochKey, counter, kOnOff, command, source));
        };
        // As many forged sources as the table holds, the first heard again last.
        constexpr chip::NodeId kForged = 0x7000;
        // kMaxGroupPeers distinct sources fill the counter table; kForged is then heard again so
        // that kForged + 1 becomes the least recent.
        for(chip::NodeId i = 0; i < chip::SessionManager::kMaxGroupPeers; i++) from(kForged + i, 10, 0x00);
        from(kForged, 11, 0x00);
        ASSERT_FALSE(OnOffIs());
        // Fresh counter 500 from a source the table lacks: kForged + 1 is dropped to make room.
        from(kSender, 500, 0x01);
        EXPECT_TRUE(OnOffIs()) << "another sender of the fabric is heard";
        EXPECT_NE(fw_test::log_text().find("the one heard from least recently makes room"), std::string::npos);
        // The counters kept: the new sender's and the first forged one's.
        from(kSender, 500, 0x00);
        EXPECT_TRUE(OnOffIs());
        // kForged kept its counter, so 11 again is dropped as well.
        from(kForged, 11, 0x00);
        EXPECT_TRUE(OnOffIs());
        // The one heard from least recently went: its counter starts afresh.
        from(kForged + 1, 10, 0x00);
        EXPECT_FALSE(OnOffIs());
    });
}

// Counts the occurrences of text in the log from offset from, each search starting past the
// previous match.
size_t lines_with(const std::string& text, size_t from) {
    const std::string& log = fw_test::log_text();
    size_t n = 0;
    for(size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + text.size())) n++;
    return n;
}

TEST(GroupMessages, AFloodOfReplaysOrForgeriesLogsALineNowAndThen) {
    with_group_node([](chip::FabricTable& table, GroupTransport& transport) {
        const uint64_t compressed = OperatedGroup(table);
        const Bytes on = GroupInvoke(compressed, kEpochKey, 600, kOnOff, 0x01);
        Bytes forged = GroupInvoke(compressed, kEpochKey, 601, kOnOff, 0x00);
        // Flipping the last byte spoils the MIC while keeping the group's session id, so the node
        // tries its key and fails.
        forged.back() ^= 0x01; // the group's session id, a MIC that does not match
        transport.Receive(on);
        ASSERT_TRUE(OnOffIs());
        constexpr size_t kCopies = 1000;
        const struct Row {
            const char* name;
            const Bytes& message;
            const char* line;        // the group path's line for it
            const char* neverLogged; // a line no copy may bring
        } rows[] = {
            {"a replay", on, "Dropped a replayed group message", nullptr},
            {"a bad MIC", forged, "that no key of it opens", "mbedTLS error"},
        };
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // Only log text written after this offset is counted for this row.
            const size_t mark = fw_test::log_text().size();
            for(size_t i = 0; i < kCopies; i++) transport.Receive(row.message);
            // A second on, the next copy is told with the count so far.
            run_unlocked_for(1100);
            transport.Receive(row.message);
            // Neither the replayed On nor the forged Off may change the plug, which the first
            // message turned on.
            EXPECT_TRUE(OnOffIs());
            const size_t lines = lines_with(row.line, mark);
            EXPECT_GE(lines, 1u);
            EXPECT_LE(lines, 3u) << fw_test::log_text().substr(mark, 2000);
            EXPECT_NE(fw_test::log_text().find(" so far)", mark), std::string::npos)
                << fw_test::log_text().substr(mark, 2000);
            if(row.neverLogged) {
                EXPECT_EQ(lines_with(row.neverLogged, mark), 0u) << fw_test::log_text().substr(mark, 2000);
            }
        }
    });
}

} // namespace
