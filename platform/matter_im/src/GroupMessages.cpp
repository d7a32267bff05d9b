// Group messages: the node listens on the multicast address of each group
// in its table, opens what arrives with the operational keys of the group's
// key set and runs the commands of a group's invoke on the group's
// endpoints, as the group's access entries allow.
#include "GroupMessages.h"

#include <app/im/Engine.h>
#include <credentials/GroupDataProvider.h>
#include <lib/support/logging/CHIPLogging.h>
#include <protocols/interaction_model/MessageTypes.h>
#include <system/SystemClock.h>
#include <system/SystemLayer.h>

#include <algorithm>
#include <cstring>

namespace chip::app::im {

namespace {

using Credentials::FabricGroupData;
using Credentials::GroupEntry;
using Credentials::GroupKeyMapEntry;

// Ends a walk once a key opened the message.
constexpr CHIP_ERROR kFound = CHIP_ERROR_INTERNAL;
// Room for the largest possible group table; groups beyond this count are not joined.
constexpr size_t kMaxMemberships = FabricTable::kMaxFabrics * Credentials::kMaxGroupsPerFabric;

Credentials::GroupDataProvider& Provider() { return Credentials::GetGroupDataProvider(); }

// Receives the session manager's group traffic and keeps the multicast memberships in step with
// the group data provider's table. mJoined is the set currently joined.
class GroupMessaging final : public GroupMessageDelegate {
public:
    // The order matters: the delegate and the change listener are in place before the first sync,
    // so no table change is missed.
    void Start(SessionManager& sessions) {
        mSessions = &sessions;
        sessions.SetGroupMessageDelegate(this);
        Provider().SetChangeListener([](void* self) { static_cast<GroupMessaging*>(self)->UpdateMemberships(); }, this);
        UpdateMemberships();
    }

    // Returns early when not started, so it may be called twice. The change listener is removed
    // before leaving, so no sync runs while memberships are cleared.
    void Stop() {
        if(mSessions == nullptr) return;
        CancelRetry();
        Provider().SetChangeListener(nullptr, nullptr);
        for(Membership& m : mJoined) {
            if(m.used) Set(m.address, false);
            m = Membership{};
        }
        mSessions->SetGroupMessageDelegate(nullptr);
        mSessions = nullptr;
    }

    // Offers the visitor every operational key whose session id matches, fabric by fabric. With no
    // group given, every mapping of every fabric is tried. kFound ends the fabric walk at the
    // first key accepted, and the walk's result is discarded.
    void ForEachGroupKey(std::optional<GroupId> group, uint16_t sessionId, KeyVisitor& visitor) override {
        Provider().ForEachFabric([&](const FabricInfo& fabric, const FabricGroupData& data) -> CHIP_ERROR {
            for(const GroupKeyMapEntry& m : data.KeyMap()) {
                if((!group || m.group == *group) && TryKeySet(fabric, m, sessionId, visitor)) return kFound;
            }
            return CHIP_NO_ERROR;
        });
    }

    void OnGroupMessageReceived(const PacketHeader& packetHeader, const PayloadHeader& payloadHeader, FabricIndex fabric,
        ByteSpan payload) override {
        // Only commands are taken from groups.
        if(!payloadHeader.HasMessageType(Protocols::InteractionModel::MsgType::InvokeCommandRequest)) return;
        // The destination group must be present here; it is read without a check.
        const GroupId group = *packetHeader.destinationGroupId;
        FabricGroupData data;
        // Messages for a fabric whose group data cannot be loaded, or for a group not in its
        // table, are dropped without a reply.
        if(Provider().Load(fabric, data) != CHIP_NO_ERROR) return;
        const GroupEntry* entry = data.FindGroup(group);
        if(entry == nullptr) return;
        RequestContext context;
        // The group itself is the subject, under group authentication, so access entries for the
        // group decide what the commands may do.
        context.subject = Access::SubjectDescriptor{fabric, Access::AuthMode::kGroup, group};
        context.maxPayload = kMaxUDPMessageLength;
        context.now = System::SystemClock().GetMonotonicTimestamp();
        // The commands run on every endpoint listed for the group in this fabric's table.
        HandleGroupInvoke(payload, std::span<const uint16_t>(entry->endpoints, entry->endpointCount), context);
    }

private:
    struct Membership {
        bool used = false;
        uint8_t address[16] = {};
    };

    // Derives each epoch key's operational key and session id. Only keys whose id equals the
    // message's reach the visitor, and the first one accepted returns true.
    bool TryKeySet(const FabricInfo& fabric, const GroupKeyMapEntry& mapping, uint16_t sessionId, KeyVisitor& visitor) {
        struct Wiped {
            Credentials::KeySet set;
            Crypto::Aes128KeyHandle key;
            // Clears the key set and the derived key on every return path, including early returns
            // and continues.
            ~Wiped() {
                Crypto::ClearSecretData(reinterpret_cast<uint8_t*>(&set), sizeof set);
                Crypto::ClearSecretData(key.AsMutable().bytes, sizeof key.AsMutable().bytes);
            }
        } w;
        if(Provider().GetKeySet(fabric.GetFabricIndex(), mapping.keySetId, w.set) != CHIP_NO_ERROR) return false;
        for(uint8_t i = 0; i < w.set.epochKeyCount; i++) {
            MutableByteSpan key(w.key.AsMutable().bytes);
            uint16_t id = 0;
            if(Credentials::DeriveGroupOperationalKey(ByteSpan(w.set.epochKeys[i].key), fabric.GetCompressedFabricId(), key) !=
                    CHIP_NO_ERROR ||
                Credentials::GroupSessionId(key, id) != CHIP_NO_ERROR)
                continue;
            if(id == sessionId && visitor.TryKey(fabric.GetFabricIndex(), mapping.group, w.key)) return true;
        }
        return false;
    }

    // Joins or leaves one address on the session manager's transport. Without a transport the call
    // fails and counts as a refusal.
    CHIP_ERROR Set(const uint8_t (&address)[16], bool join) {
        Transport::Base* transport = mSessions != nullptr ? mSessions->GetTransport() : nullptr;
        return transport != nullptr ? transport->SetMulticastGroup(address, join) : CHIP_ERROR_INCORRECT_STATE;
    }

    // Joins the addresses of the groups in the table and leaves the others.
    void UpdateMemberships() {
        Membership wanted[kMaxMemberships];
        size_t count = 0;
        Provider().ForEachFabric([&](const FabricInfo& fabric, const FabricGroupData& data) {
            for(const GroupEntry& g : data.Groups()) {
                // The break ends only this fabric's loop; every later fabric reaches it at once as
                // well.
                if(count == kMaxMemberships) break;
                wanted[count].used = true;
                Credentials::GroupMulticastAddress(fabric.GetFabricId(), g.group, wanted[count++].address);
            }
            return CHIP_NO_ERROR;
        });
        auto holds = [](const Membership* set, size_t n, const uint8_t (&address)[16]) {
            for(size_t i = 0; i < n; i++) {
                if(set[i].used && memcmp(set[i].address, address, sizeof address) == 0) return true;
            }
            return false;
        };
        for(Membership& m : mJoined) {
            if(!m.used || holds(wanted, count, m.address)) continue;
            // A failed leave is not retried; the slot is freed anyway.
            Set(m.address, false);
            m = Membership{};
        }
        size_t refused = 0;
        CHIP_ERROR firstError = CHIP_NO_ERROR;
        for(size_t i = 0; i < count; i++) {
            if(holds(mJoined, kMaxMemberships, wanted[i].address)) continue;
            Membership* slot = nullptr;
            for(Membership& m : mJoined) {
                if(slot == nullptr && !m.used) slot = &m;
            }
            // With no free slot, the join counts as refused with CHIP_ERROR_NO_MEMORY, and the
            // transport is not asked.
            const CHIP_ERROR err = slot != nullptr ? Set(wanted[i].address, true) : CHIP_ERROR_NO_MEMORY;
            if(err != CHIP_NO_ERROR) {
                // Only the first error is kept, for the log line.
                if(refused++ == 0) firstError = err;
                continue;
            }
            *slot = wanted[i];
        }
        // Everything is joined: any pending retry is cancelled and the backoff goes back to 1 s.
        if(refused == 0) {
            if(mJoinFailing) ChipLogProgress(AppServer, "Joined every group's multicast address");
            mJoinFailing = false;
            CancelRetry();
            return;
        }
        if(!mJoinFailing) {
            ChipLogError(AppServer, "Joining %u group multicast address(es) failed: %lx; trying again",
                         static_cast<unsigned>(refused), static_cast<unsigned long>(firstError));
        }
        mJoinFailing = true;
        ScheduleRetry();
    }

    // A join refused (the interface not there yet, its memberships full) is
    // tried again after 1 s, then at doubling intervals up to about a minute,
    // until every group of the table is joined.
    static constexpr uint32_t kFirstRetryMs = 1000;
    // Intervals run 1, 2, 4, 8, 16, 32, 64 s, then stay at 64 s.
    static constexpr uint32_t kLastRetryMs = 64000;

    // The pending flag is cleared first so that a failing sync can schedule the next retry.
    static void OnRetry(System::Layer*, void* self) {
        auto* messaging = static_cast<GroupMessaging*>(self);
        messaging->mRetryPending = false;
        messaging->UpdateMemberships();
    }

    // Does nothing while a retry is pending, so a table change during the wait does not reset or
    // double the timer. The interval doubles only once a timer was actually started.
    void ScheduleRetry() {
        System::Layer* layer = mSessions != nullptr ? mSessions->SystemLayer() : nullptr;
        if(layer == nullptr || mRetryPending) return;
        if(layer->StartTimer(System::Clock::Timeout(mRetryMs), OnRetry, this) != CHIP_NO_ERROR) return;
        mRetryPending = true;
        mRetryMs = std::min(mRetryMs * 2, kLastRetryMs);
    }

    // Also resets the interval, so the next run of refusals starts again at 1 s.
    void CancelRetry() {
        if(mRetryPending && mSessions != nullptr && mSessions->SystemLayer() != nullptr)
            mSessions->SystemLayer()->CancelTimer(OnRetry, this);
        mRetryPending = false;
        mRetryMs = kFirstRetryMs;
    }

    SessionManager* mSessions = nullptr;
    Membership mJoined[kMaxMemberships];
    bool mRetryPending = false;
    uint32_t mRetryMs = kFirstRetryMs;
    // One line for a run of refusals, and one when they end.
    bool mJoinFailing = false;
};

// One instance serves the node; Start and Stop below are its only entry points.
GroupMessaging sGroupMessaging;

} // namespace

void StartGroupMessaging(SessionManager& sessions) { sGroupMessaging.Start(sessions); }

void StopGroupMessaging() { sGroupMessaging.Stop(); }

} // namespace chip::app::im
