// The commands of Groups on the plug's endpoint and of Group Key Management
// on the root: the accessing fabric's groups and key sets, kept by the group
// data provider.
#include <app-common/zap-generated/ids.h>
#include <app/clusters/ServerClusters.h>
#include "GroupClusters.h"

#include <app-common/zap-generated/callbacks.h>
#include <app/clusters/Scenes.h>
#include <app/util/attribute-storage.h>
#include <credentials/GroupDataProvider.h>
#include <crypto/chip_crypto.h>

#include <cstring>

namespace chip::app::im {

namespace {

using Credentials::FabricGroupData;
using Credentials::GroupEntry;
using Credentials::GroupKeyMapEntry;
using Credentials::KeySet;

constexpr ClusterId kIdentify = Clusters::Identify::Id;
constexpr ClusterId kGroups = Clusters::Groups::Id;
// Groups' NameSupport bit.
constexpr uint8_t kNameSupportGroupNames = 0x80;

// Every handler reaches the node-wide group data provider through this accessor, so each handler
// sees the same group table and key sets.
Credentials::GroupDataProvider& Provider() { return Credentials::GetGroupDataProvider(); }

// The commands are fabric-scoped: a session without a fabric gets nothing.
bool RefuseWithoutFabric(CommandHandler* handler, const ConcreteCommandPath& path, FabricIndex& fabric) {
    // The fabric comes from the session's subject descriptor, not from the command fields. The
    // caller reads it back through the reference even when the command is refused.
    fabric = handler->GetSubjectDescriptor().fabricIndex;
    // Returning true means the command is already answered. Each callback then returns at once,
    // without touching the provider.
    if(fabric != kUndefinedFabricIndex) return false;
    handler->AddStatus(path, Status::UnsupportedAccess);
    return true;
}

// Reads the Groups cluster's attribute 0x0000 as one byte. A failed read leaves it at 0, which
// counts as no name support.
bool NamesSupported(EndpointId endpoint) {
    uint8_t support = 0;
    emberAfReadAttribute(endpoint, kGroups, 0x0000, &support, 1);
    return support & kNameSupportGroupNames;
}

// Reads the Identify cluster's attribute 0x0000 as two bytes. Any nonzero byte counts as
// identifying. A failed read leaves both bytes zero, which counts as not identifying.
bool Identifying(EndpointId endpoint) {
    uint8_t v[2] = {};
    emberAfReadAttribute(endpoint, kIdentify, 0x0000, v, sizeof v);
    return v[0] != 0 || v[1] != 0;
}

// AddGroup's checks and change; AddGroupIfIdentifying shares them.
Status AddGroup(FabricIndex fabric, EndpointId endpoint, uint16_t group, CharSpan name) {
    // The group ID and name length are checked before anything is loaded. An undefined ID or an
    // overlong name never reaches the provider.
    if(group == Credentials::kUndefinedGroupId || name.size() > Credentials::kGroupNameMaxLength) return Status::ConstraintError;
    FabricGroupData data;
    // Loads the fabric's whole group data, only to look through its key map.
    if(Provider().Load(fabric, data) != CHIP_NO_ERROR) return Status::Failure;
    // A group without a key could never be reached.
    bool keyed = false;
    // Scans the whole key map; any one entry mapping this group is enough. With no entry, the
    // group is refused before the table changes.
    for(const GroupKeyMapEntry& m : data.KeyMap()) keyed = keyed || m.group == group;
    if(!keyed) return Status::UnsupportedAccess;
    // The name is kept only when the endpoint's NameSupport has the group-names bit. Otherwise the
    // group is added with an empty name. Provider errors become statuses through
    // StatusForGroupError.
    const Status status =
        StatusForGroupError(Provider().AddGroupEndpoint(fabric, group, endpoint, NamesSupported(endpoint) ? name : CharSpan()));
    // The group table change is reported only when the provider accepted the change, so a refused
    // or failed add reports nothing.
    if(status == Status::Success) ReportGroupTableChanged();
    return status;
}

// Writes a response that opens with the status at tag 0 and the group ID at tag 1. `more` then
// appends any further fields. The first TLV error stops the writing and is returned.
template <typename Fields>
void RespondGroup(CommandHandler* handler, const ConcreteCommandPath& path, CommandId response, Status status,
    uint16_t group, Fields more) {
    handler->AddResponse(path, response, [&](TLV::TLVWriter& w) {
        CHIP_ERROR err = w.Put(TLV::ContextTag(0), static_cast<uint8_t>(status));
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), group);
        return err == CHIP_NO_ERROR ? more(w) : err;
    });
}

// The form for responses that carry only status and group, with nothing appended.
void RespondGroup(CommandHandler* handler, const ConcreteCommandPath& path, CommandId response, Status status, uint16_t group) {
    RespondGroup(handler, path, response, status, group, [](TLV::TLVWriter&) { return CHIP_NO_ERROR; });
}

// KeySetWrite's checks: the epoch keys in order, each with a later start.
Status DecodeKeySet(const Clusters::GroupKeyManagement::Structs::GroupKeySetStruct::DecodableType& in, KeySet& out) {
    // The identity protection key set cannot be written through KeySetWrite.
    if(in.GroupKeySetID == Credentials::kIdentityProtectionKeySetId) return Status::InvalidCommand;
    // CacheAndSync needs a feature this node does not have.
    if(in.GroupKeySecurityPolicy != Credentials::kTrustFirstPolicy) return Status::ConstraintError;
    // The three epoch key and start time pairs are put into arrays, so the loop can check them by
    // index.
    const DataModel::Nullable<ByteSpan>* keys[] = {&in.EpochKey0, &in.EpochKey1, &in.EpochKey2};
    const DataModel::Nullable<uint64_t>* starts[] = {&in.EpochStartTime0, &in.EpochStartTime1, &in.EpochStartTime2};
    // `out` is reset first, so epochKeyCount counts only the keys accepted in this call.
    out = KeySet{};
    out.keySetId = in.GroupKeySetID;
    out.policy = in.GroupKeySecurityPolicy;
    // Set at the first null key. Any key after it is rejected, so accepted keys are always
    // contiguous from index 0.
    bool ended = false;
    for(size_t i = 0; i < Credentials::kMaxEpochKeysPerKeySet; i++) {
        // A key and its start time must both be present or both be null.
        if(keys[i]->IsNull() != starts[i]->IsNull()) return Status::InvalidCommand;
        // Key 0 must be present. Example: key 0 and key 1 present with key 2 null gives
        // epochKeyCount 2. Key 0 null is InvalidCommand.
        if(keys[i]->IsNull()) {
            if(i == 0) return Status::InvalidCommand;
            ended = true;
            continue;
        }
        // Example: key 0 present, key 1 null, key 2 present. Key 2 fails here because `ended` is
        // already set.
        if(ended) return Status::InvalidCommand; // a key after a gap
        if(keys[i]->Value().size() != Credentials::kGroupEpochKeyLength) return Status::ConstraintError;
        const uint64_t start = starts[i]->Value();
        // The first start time must be nonzero, and each later one must be strictly greater than
        // the one before. Example: 10 then 20 passes. 10 then 10 fails.
        if(i == 0 ? start == 0 : start <= out.epochKeys[i - 1].startTime) return Status::InvalidCommand;
        out.epochKeys[i].startTime = start;
        // Only kGroupEpochKeyLength bytes are copied; the size check just above guarantees the
        // source has exactly that many.
        memcpy(out.epochKeys[i].key, keys[i]->Value().data(), Credentials::kGroupEpochKeyLength);
        out.epochKeyCount++;
    }
    return Status::Success;
}

// Holds a KeySet for one handler's duration. The destructor clears all of it, epoch keys included,
// on every return path.
struct WipedKeySet {
    KeySet set;
    ~WipedKeySet() { Crypto::ClearSecretData(reinterpret_cast<uint8_t*>(&set), sizeof set); }
};

// Writes `value` under `tag`, or null when `present` is false.
template <typename T>
CHIP_ERROR PutNullable(TLV::TLVWriter& w, uint8_t tag, bool present, T value) {
    return present ? w.Put(TLV::ContextTag(tag), value) : w.PutNull(TLV::ContextTag(tag));
}

// GroupKeySetStruct as KeySetRead gives it: the start times, never the keys.
CHIP_ERROR EncodeKeySet(TLV::TLVWriter& w, const KeySet& set) {
    TLV::TLVType outer;
    // The key set struct goes at tag 0 of the response.
    CHIP_ERROR err = w.StartContainer(TLV::ContextTag(0), TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), set.keySetId);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), set.policy);
    // Tags run in pairs: key i at 2 + 2i and its start time at 3 + 2i, i.e. 2/3, 4/5 and 6/7.
    for(uint8_t i = 0; err == CHIP_NO_ERROR && i < Credentials::kMaxEpochKeysPerKeySet; i++) {
        // The key slot is always written as null, so stored keys never leave the node. A start
        // time is written only for i below epochKeyCount. Example: with 2 keys, tags 3 and 5 carry
        // times and tag 7 is null.
        err = w.PutNull(TLV::ContextTag(static_cast<uint8_t>(2 + 2 * i)));
        if(err == CHIP_NO_ERROR)
            err = PutNullable(w, static_cast<uint8_t>(3 + 2 * i), i < set.epochKeyCount, set.epochKeys[i].startTime);
    }
    // The structure is closed only if every field was written. Otherwise the first error is
    // returned.
    return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
}

} // namespace

} // namespace chip::app::im

using chip::app::CommandHandler;
using chip::app::ConcreteCommandPath;
using chip::Protocols::InteractionModel::Status;
namespace Clusters = chip::app::Clusters;
namespace im = chip::app::im;

// Each callback returns true: the command is answered here, by a response or a status, whatever
// the outcome.
bool emberAfGroupsClusterAddGroupCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::Groups::Commands::AddGroup::DecodableType& commandData) {
    chip::FabricIndex fabric;
    if(im::RefuseWithoutFabric(commandObj, commandPath, fabric)) return true;
    const Status status = im::AddGroup(fabric, commandPath.mEndpointId, commandData.GroupID, commandData.GroupName);
    // The response echoes the requested group ID even when the add failed.
    im::RespondGroup(commandObj, commandPath, 0x00, status, commandData.GroupID);
    return true;
}

bool emberAfGroupsClusterViewGroupCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::Groups::Commands::ViewGroup::DecodableType& commandData) {
    chip::FabricIndex fabric;
    if(im::RefuseWithoutFabric(commandObj, commandPath, fabric)) return true;
    im::FabricGroupData data;
    Status status = Status::Success;
    const im::GroupEntry* g = nullptr;
    // The checks run in order: invalid ID, then load failure, then lookup. Only the first to fail
    // sets the status.
    if(commandData.GroupID == chip::Credentials::kUndefinedGroupId) {
        status = Status::ConstraintError;
    } else if(im::Provider().Load(fabric, data) != CHIP_NO_ERROR) {
        status = Status::Failure;
    } else {
        g = data.FindGroup(commandData.GroupID);
        // A group that exists in the fabric but does not include this endpoint is reported as
        // NotFound, the same as an absent group.
        if(g == nullptr || !g->HasEndpoint(commandPath.mEndpointId)) status = Status::NotFound;
    }
    // `g` is dereferenced only on Success. Success is reached only through the lookup branch with
    // a non-null `g`. Every failure responds with an empty name.
    const chip::CharSpan name = status == Status::Success ? g->Name() : chip::CharSpan();
    im::RespondGroup(commandObj, commandPath, 0x01, status, commandData.GroupID, [&](chip::TLV::TLVWriter& w) {
        return w.PutString(chip::TLV::ContextTag(2), name.data(), static_cast<uint32_t>(name.size()));
    });
    return true;
}

bool emberAfGroupsClusterGetGroupMembershipCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::Groups::Commands::GetGroupMembership::DecodableType& commandData) {
    chip::FabricIndex fabric;
    if(im::RefuseWithoutFabric(commandObj, commandPath, fabric)) return true;
    im::FabricGroupData data;
    if(im::Provider().Load(fabric, data) != CHIP_NO_ERROR) {
        commandObj->AddStatus(commandPath, Status::Failure);
        return true;
    }
    // The endpoint's groups, all of them or those the list names.
    auto asked = [&](uint16_t group) {
        // An empty GroupList asks for every group of the endpoint. Otherwise the group must appear
        // in the list, found by a linear scan.
        if(commandData.GroupList.Count() == 0) return true;
        bool named = false;
        commandData.GroupList.ForEach([&](uint16_t g) { named = named || g == group; });
        return named;
    };
    commandObj->AddResponse(commandPath, 0x02, [&](chip::TLV::TLVWriter& w) {
        // Remaining capacity is the per-fabric group limit minus the groups this fabric already
        // keeps, narrowed to one byte.
        const uint8_t capacity = static_cast<uint8_t>(chip::Credentials::kMaxGroupsPerFabric - data.groupCount);
        CHIP_ERROR err = w.Put(chip::TLV::ContextTag(0), capacity);
        if(err == CHIP_NO_ERROR) err = im::EncodeArray(w, chip::TLV::ContextTag(1), [&] {
            CHIP_ERROR e = CHIP_NO_ERROR;
            for(const im::GroupEntry& g : data.Groups()) {
                // Once a put fails, the remaining groups are skipped and that error is returned.
                if(e == CHIP_NO_ERROR && g.HasEndpoint(commandPath.mEndpointId) && asked(g.group))
                    e = w.Put(chip::TLV::AnonymousTag(), g.group);
            }
            return e;
        });
        return err;
    });
    return true;
}

bool emberAfGroupsClusterRemoveGroupCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::Groups::Commands::RemoveGroup::DecodableType& commandData) {
    chip::FabricIndex fabric;
    if(im::RefuseWithoutFabric(commandObj, commandPath, fabric)) return true;
    // An undefined group ID answers ConstraintError without calling the provider.
    Status status = Status::ConstraintError;
    if(commandData.GroupID != chip::Credentials::kUndefinedGroupId)
        status = im::StatusForGroupError(im::Provider().RemoveGroupEndpoint(fabric, commandData.GroupID, commandPath.mEndpointId));
    // Only after a successful removal does the change get reported and the group's scenes for this
    // endpoint get dropped.
    if(status == Status::Success) {
        im::ReportGroupTableChanged();
        chip::app::im::RemoveGroupScenes(fabric, commandData.GroupID, commandPath.mEndpointId);
    }
    im::RespondGroup(commandObj, commandPath, 0x03, status, commandData.GroupID);
    return true;
}

bool emberAfGroupsClusterRemoveAllGroupsCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::Groups::Commands::RemoveAllGroups::DecodableType&) {
    chip::FabricIndex fabric;
    if(im::RefuseWithoutFabric(commandObj, commandPath, fabric)) return true;
    im::FabricGroupData before;
    // The group data is loaded before the removal. After RemoveEndpointFromAllGroups the endpoint
    // would be in no group, and the scenes to drop could not be found.
    Status status = im::StatusForGroupError(im::Provider().Load(fabric, before));
    if(status == Status::Success)
        status = im::StatusForGroupError(im::Provider().RemoveEndpointFromAllGroups(fabric, commandPath.mEndpointId));
    if(status == Status::Success) {
        im::ReportGroupTableChanged();
        // The scenes of the groups it left go with them; the global scene stays.
        for(const im::GroupEntry& g : before.Groups()) {
            if(g.HasEndpoint(commandPath.mEndpointId)) chip::app::im::RemoveGroupScenes(fabric, g.group, commandPath.mEndpointId);
        }
    }
    // RemoveAllGroups answers with a status only, not a group response.
    commandObj->AddStatus(commandPath, status);
    return true;
}

bool emberAfGroupsClusterAddGroupIfIdentifyingCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::Groups::Commands::AddGroupIfIdentifying::DecodableType& commandData) {
    chip::FabricIndex fabric;
    if(im::RefuseWithoutFabric(commandObj, commandPath, fabric)) return true;
    // Not identifying: nothing to do, and nothing wrong.
    const Status status = im::Identifying(commandPath.mEndpointId)
        ? im::AddGroup(fabric, commandPath.mEndpointId, commandData.GroupID, commandData.GroupName)
        : Status::Success;
    // Unlike AddGroup, only a status is sent. A failed add still reports the status AddGroup
    // produced.
    commandObj->AddStatus(commandPath, status);
    return true;
}

bool emberAfGroupKeyManagementClusterKeySetWriteCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::GroupKeyManagement::Commands::KeySetWrite::DecodableType& commandData) {
    chip::FabricIndex fabric;
    if(im::RefuseWithoutFabric(commandObj, commandPath, fabric)) return true;
    // Decoded epoch keys live here until the handler returns, then are cleared.
    im::WipedKeySet set;
    Status status = im::DecodeKeySet(commandData.GroupKeySet, set.set);
    // The provider is reached only if every decode check passed.
    if(status == Status::Success) status = im::StatusForGroupError(im::Provider().SetKeySet(fabric, set.set));
    commandObj->AddStatus(commandPath, status);
    return true;
}

bool emberAfGroupKeyManagementClusterKeySetReadCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::GroupKeyManagement::Commands::KeySetRead::DecodableType& commandData) {
    chip::FabricIndex fabric;
    if(im::RefuseWithoutFabric(commandObj, commandPath, fabric)) return true;
    im::WipedKeySet set;
    // Lookup failures, such as an unknown key set ID, become statuses through StatusForGroupError.
    const CHIP_ERROR err = im::Provider().GetKeySet(fabric, commandData.GroupKeySetID, set.set);
    if(err != CHIP_NO_ERROR) {
        commandObj->AddStatus(commandPath, im::StatusForGroupError(err));
        return true;
    }
    // The response encodes only the policy and start times, never the keys.
    commandObj->AddResponse(commandPath, 0x02, [&](chip::TLV::TLVWriter& w) { return im::EncodeKeySet(w, set.set); });
    return true;
}

bool emberAfGroupKeyManagementClusterKeySetRemoveCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::GroupKeyManagement::Commands::KeySetRemove::DecodableType& commandData) {
    chip::FabricIndex fabric;
    if(im::RefuseWithoutFabric(commandObj, commandPath, fabric)) return true;
    // The IPK stays as long as its fabric.
    Status status = Status::InvalidCommand;
    // The identity protection key set answers InvalidCommand without reaching the provider.
    if(commandData.GroupKeySetID != chip::Credentials::kIdentityProtectionKeySetId)
        status = im::StatusForGroupError(im::Provider().RemoveKeySet(fabric, commandData.GroupKeySetID));
    // The key map change is reported only when the provider removed the set.
    if(status == Status::Success) im::ReportGroupKeyMapChanged();
    commandObj->AddStatus(commandPath, status);
    return true;
}

bool emberAfGroupKeyManagementClusterKeySetReadAllIndicesCallback(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath, const Clusters::GroupKeyManagement::Commands::KeySetReadAllIndices::DecodableType&) {
    chip::FabricIndex fabric;
    if(im::RefuseWithoutFabric(commandObj, commandPath, fabric)) return true;
    // Sized for the most key sets one fabric can keep. The provider sets `count` to how many it
    // filled.
    uint16_t ids[chip::Credentials::kMaxGroupKeysPerFabric];
    size_t count = 0;
    if(im::Provider().KeySetIds(fabric, ids, count) != CHIP_NO_ERROR) {
        commandObj->AddStatus(commandPath, Status::Failure);
        return true;
    }
    commandObj->AddResponse(commandPath, 0x05, [&](chip::TLV::TLVWriter& w) {
        return im::EncodeArray(w, chip::TLV::ContextTag(0), [&] {
            CHIP_ERROR e = CHIP_NO_ERROR;
            // Only the first `count` entries are written, and the loop stops at the first TLV
            // error.
            for(size_t i = 0; e == CHIP_NO_ERROR && i < count; i++) e = w.Put(chip::TLV::AnonymousTag(), ids[i]);
            return e;
        });
    });
    return true;
}
