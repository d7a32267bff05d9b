// A booted device with its messaging objects, the test wire and the
// initiator; an echo service and a recorder of the PASE responder's calls.
#pragma once

#include "matter_initiator.h"

#include <messaging/ExchangeMgr.h>
#include <protocols/secure_channel/SessionEstablishmentDelegate.h>
#include <transport/raw/MessageHeader.h>

#include <functional>
#include <memory>
#include <vector>

namespace matter_core_test {

using namespace matter_test;
using chip::ByteSpan;
using chip::Messaging::ExchangeContext;
using Bytes = std::vector<uint8_t>;

// A protocol of the tests' own, answered by Echo.
inline constexpr chip::Protocols::Id kEcho{0xFFF1, 0x000E};

inline uint64_t now_ms() { return chip::System::SystemClock().GetMonotonicTimestamp().count(); }

struct PairingRecorder : chip::SessionEstablishmentDelegate {
    int started = 0;
    std::vector<CHIP_ERROR> errors;
    std::vector<chip::SessionHandle> sessions;
    void OnSessionEstablishmentStarted() override { ++started; }
    void OnSessionEstablishmentError(CHIP_ERROR error) override { errors.push_back(error); }
    void OnSessionEstablished(const chip::SessionHandle& session) override { sessions.push_back(session); }
};

// Answers each message with its payload and the next message type, at once
// or `lateMs` later.
struct Echo : chip::Messaging::UnsolicitedMessageHandler, chip::Messaging::ExchangeDelegate {
    int received = 0;
    chip::Access::SubjectDescriptor subject;
    size_t maxPayload = 0;
    bool onTheStackThread = false;
    uint32_t lateMs = 0;
    ExchangeContext* pending = nullptr;
    Bytes pendingPayload;
    uint8_t pendingType = 0;

    CHIP_ERROR OnUnsolicitedMessageReceived(const chip::PayloadHeader&,
                                            chip::Messaging::ExchangeDelegate*& delegate) override {
        delegate = this;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR OnMessageReceived(ExchangeContext* ec, const chip::PayloadHeader& header, ByteSpan payload) override {
        ++received;
        subject = ec->GetSessionHandle().GetSubjectDescriptor();
        maxPayload = ec->GetSessionHandle().GetMaxPayloadSize();
        onTheStackThread = PlatformMgr().IsChipStackLockedByCurrentThread();
        const uint8_t type = static_cast<uint8_t>(header.GetMessageType() + 1);
        if(lateMs == 0) return ec->SendMessage(kEcho, type, payload);
        pending = ec;
        pendingPayload.assign(payload.begin(), payload.end());
        pendingType = type;
        ec->WillSendMessage();
        return chip::DeviceLayer::SystemLayer().StartTimer(chip::System::Clock::Timeout(lateMs), &Late, this);
    }
    static void Late(chip::System::Layer*, void* self) {
        auto* e = static_cast<Echo*>(self);
        (void)e->pending->SendMessage(kEcho, e->pendingType, ByteSpan(e->pendingPayload.data(), e->pendingPayload.size()));
        e->pending = nullptr;
    }
    void OnResponseTimeout(ExchangeContext*) override {}
};

struct Env {
    TestWire wire;
    DeviceMessaging device;
    MatterInitiator initiator{wire};
    PairingRecorder pairing;
    Echo echo;
};

// Boots a device whose PASE responder waits for kTestPasscode and runs
// `body` on the stack's thread (without the stack lock).
inline void with_device(const std::function<void(Env&)>& body) {
    erase_store();
    ASSERT_TRUE(run(
        [&] {
            start_stack();
            start_ip_stack();
            auto env = std::make_unique<Env>();
            env->wire.Init();
            ASSERT_EQ(env->device.Init(), CHIP_NO_ERROR);
            ASSERT_EQ(env->initiator.Init(), CHIP_NO_ERROR);
            ASSERT_EQ(env->device.OpenPase(&env->pairing), CHIP_NO_ERROR);
            {
                StackLock lock;
                ASSERT_EQ(env->device.exchanges.RegisterUnsolicitedMessageHandlerForProtocol(kEcho, &env->echo),
                          CHIP_NO_ERROR);
            }
            body(*env);
            env->initiator.Shutdown();
            env->device.Shutdown();
            env->wire.Shutdown();
        },
        600 * sim::kNsPerS));
}

// The datagrams of one direction since `from` (an index into the log).
inline std::vector<WirePacket> sent_since(const TestWire& wire, size_t from, bool toDevice) {
    std::vector<WirePacket> out;
    for(size_t i = from; i < wire.log.size(); ++i)
        if(wire.log[i].toDevice == toDevice) out.push_back(wire.log[i]);
    return out;
}

// An unsecured message from the ephemeral node `source`, opening exchange 1.
inline Bytes unsecured_message(chip::NodeId source, chip::Protocols::Id protocol, uint8_t type, uint32_t counter = 1) {
    chip::PacketHeader packet;
    packet.messageCounter = counter;
    packet.sourceNodeId = source;
    chip::PayloadHeader payload;
    payload.exchangeId = 1;
    payload.initiator = true;
    payload.needsAck = true;
    payload.SetMessageType(protocol, type);
    Bytes message(64);
    size_t a = 0, b = 0;
    EXPECT_EQ(packet.Encode(chip::MutableByteSpan(message.data(), message.size()), a), CHIP_NO_ERROR);
    EXPECT_EQ(payload.Encode(chip::MutableByteSpan(message.data() + a, message.size() - a), b), CHIP_NO_ERROR);
    message.resize(a + b);
    return message;
}

// Runs the loop for `ms` milliseconds.
inline void idle(uint32_t ms) {
    run_loop_until([] { return false; }, ms);
}

} // namespace matter_core_test
