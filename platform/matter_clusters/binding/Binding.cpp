// Binding: each fabric's targets (a node's endpoint or a group, and maybe
// one cluster), written by the fabric's managers and kept over restarts.
#include <app-common/zap-generated/ids.h>
#include <app/clusters/ServerClusters.h>
#include <app/im/Messages.h>

#include <app-common/zap-generated/callbacks.h>
#include <app/AttributeAccessInterface.h>
#include <app/reporting/reporting.h>
#include <credentials/FabricTable.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/logging/CHIPLogging.h>

#include <array>
#include <optional>

namespace chip::app::im {

namespace {

using Protocols::InteractionModel::Status;

// The root endpoint's, the only one with the cluster.
constexpr EndpointId kRootEndpoint = 0;
constexpr ClusterId kBinding = Clusters::Binding::Id;
constexpr AttributeId kBindingList = Clusters::Binding::Attributes::Binding::Id;
// Ten targets in total, shared by every fabric rather than per fabric.
constexpr size_t kBindingTableSize = 10;
// The whole table, every fabric's: {0: fabric, 1: node, 2: group, 3: endpoint, 4: cluster} each.
constexpr const char* kBindingKey = "g/bt";
// The encoded table must fit in this many bytes. Otherwise Save returns the writer's error and
// nothing is stored.
constexpr size_t kStoredTableBytes = 512;

// Each optional member is set only when its field was present in the decoded entry.
struct Target {
    FabricIndex fabric = kUndefinedFabricIndex;
    std::optional<uint64_t> node;
    std::optional<uint16_t> group;
    std::optional<uint16_t> endpoint;
    std::optional<uint32_t> cluster;
};

// The first `count` entries are live, kept in insertion order.
struct Table {
    std::array<Target, kBindingTableSize> targets{};
    size_t count = 0;

    // A full table returns false and is left unchanged.
    bool Add(const Target& t) {
        if(count == targets.size()) return false;
        targets[count++] = t;
        return true;
    }
    // The targets of every fabric but `fabric`.
    Table Without(FabricIndex fabric) const {
        // Keeps order; the result cannot overflow, since it holds at most the original's entries.
        Table out;
        for(size_t i = 0; i < count; i++) {
            if(targets[i].fabric != fabric) out.Add(targets[i]);
        }
        return out;
    }
};

struct Bindings {
    // While this is null, Save succeeds without storing and the table lives only in memory.
    PersistentStorageDelegate* storage = nullptr;
    Table table;
};
Bindings g_bindings;

// A node's endpoint, or a group; either may name one cluster.
bool IsValid(const Target& t) {
    // A group target needs a nonzero group and no node or endpoint. Otherwise both node and
    // endpoint are needed, with the node in 1..kMaxOperationalNodeId and a valid endpoint. For
    // example, {group 5, endpoint 1} is rejected. The cluster is optional in both forms.
    if(t.group) return !t.node && !t.endpoint && *t.group != 0;
    return t.node && t.endpoint && *t.node != 0 && *t.node <= kMaxOperationalNodeId && *t.endpoint != kInvalidEndpointId;
}

// The members of a target, stored (with the fabric) or written (the writer's fabric, whatever the entry says).
CHIP_ERROR DecodeTarget(TLV::TLVReader& r, Target& t, bool stored) {
    // Unknown tags are skipped. A repeated tag overwrites the earlier value through emplace. For
    // written entries tag 0 is ignored, so the writer cannot choose the fabric.
    return ForEachField(r, TLV::kTLVType_Structure, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
        switch(tag) {
        case 0:
            return stored ? f.Get(t.fabric) : CHIP_NO_ERROR;
        case 1:
            return f.Get(t.node.emplace());
        case 2:
            return f.Get(t.group.emplace());
        case 3:
            return f.Get(t.endpoint.emplace());
        case 4:
            return f.Get(t.cluster.emplace());
        default:
            return CHIP_NO_ERROR;
        }
    });
}

// Writes only the present fields, in tag order, and never the fabric. Save adds the fabric itself,
// and reads pass it to the encoder.
CHIP_ERROR PutTargetFields(TLV::TLVWriter& w, const Target& t) {
    CHIP_ERROR err = CHIP_NO_ERROR;
    if(err == CHIP_NO_ERROR && t.node) err = w.Put(TLV::ContextTag(1), *t.node);
    if(err == CHIP_NO_ERROR && t.group) err = w.Put(TLV::ContextTag(2), *t.group);
    if(err == CHIP_NO_ERROR && t.endpoint) err = w.Put(TLV::ContextTag(3), *t.endpoint);
    if(err == CHIP_NO_ERROR && t.cluster) err = w.Put(TLV::ContextTag(4), *t.cluster);
    return err;
}

CHIP_ERROR Save(const Table& table) {
    if(g_bindings.storage == nullptr) return CHIP_NO_ERROR;
    // An empty table deletes the key, and a key that is already absent counts as success.
    if(table.count == 0) {
        const CHIP_ERROR err = g_bindings.storage->SyncDeleteKeyValue(kBindingKey);
        return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
    }
    uint8_t buffer[kStoredTableBytes];
    TLV::TLVWriter w;
    w.Init(buffer, sizeof buffer);
    // Stored as one anonymous array of structures, each with the fabric at tag 0 before the target
    // fields.
    CHIP_ERROR err = EncodeArray(w, TLV::AnonymousTag(), [&] {
        for(size_t i = 0; i < table.count; i++) {
            TLV::TLVType outer;
            CHIP_ERROR e = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
            if(e == CHIP_NO_ERROR) e = w.Put(TLV::ContextTag(0), table.targets[i].fabric);
            if(e == CHIP_NO_ERROR) e = PutTargetFields(w, table.targets[i]);
            if(e == CHIP_NO_ERROR) e = w.EndContainer(outer);
            if(e != CHIP_NO_ERROR) return e;
        }
        return CHIP_NO_ERROR;
    });
    if(err != CHIP_NO_ERROR) return err;
    // The length is at most kStoredTableBytes, so it fits in uint16_t.
    return g_bindings.storage->SyncSetKeyValue(kBindingKey, buffer, static_cast<uint16_t>(w.GetLengthWritten()));
}

// Stored, then the table in use and the change reported; a failed store
// changes nothing.
Status Commit(const Table& table) {
    // The table in use changes only after the store succeeds, and the change is reported only
    // then.
    if(Save(table) != CHIP_NO_ERROR) return Status::Failure;
    g_bindings.table = table;
    MatterReportingAttributeChangeCallback(kRootEndpoint, kBinding, kBindingList);
    return Status::Success;
}

Status Write(bool append, TLV::TLVReader& r, FabricIndex fabric) {
    // A writer without a fabric cannot change any fabric's targets.
    if(fabric == kUndefinedFabricIndex) return Status::UnsupportedAccess;
    // A replace drops the writer's own targets and keeps every other fabric's. An append starts
    // from the whole table.
    Table next = append ? g_bindings.table : g_bindings.table.Without(fabric);
    Status status = Status::Success;
    auto add = [&](TLV::TLVReader& element) -> CHIP_ERROR {
        // After the first bad element the rest are skipped but still iterated, so `status` keeps
        // the first error.
        if(status != Status::Success) return CHIP_NO_ERROR;
        Target t;
        if(DecodeTarget(element, t, false) != CHIP_NO_ERROR) {
            status = Status::InvalidDataType;
        } else if(!IsValid(t)) {
            status = Status::ConstraintError;
        } else {
            t.fabric = fabric;
            if(!next.Add(t)) status = Status::ResourceExhausted;
        }
        return CHIP_NO_ERROR;
    };
    if(append) {
        // For an append the reader is on the single entry being added.
        add(r);
    } else if(ForEachElement(r, add) != CHIP_NO_ERROR) {
        return Status::InvalidDataType;
    }
    // Any error commits nothing. For example, if other fabrics hold 8 targets and a replace writes
    // 3, the third Add fails and the result is ResourceExhausted with the old table kept.
    return status == Status::Success ? Commit(next) : status;
}

Table Load(PersistentStorageDelegate& storage, const FabricTable* fabrics) {
    Table table;
    uint8_t buffer[kStoredTableBytes];
    uint16_t size = sizeof buffer;
    // A missing key, a read failure or a stored value too big for the buffer all give an empty
    // table.
    if(storage.SyncGetKeyValue(kBindingKey, buffer, size) != CHIP_NO_ERROR) return table;
    TLV::TLVReader r;
    r.Init(buffer, size);
    // Moves onto the stored array before its elements are walked.
    CHIP_ERROR err = r.Next();
    if(err == CHIP_NO_ERROR) err = ForEachElement(r, [&](TLV::TLVReader& element) -> CHIP_ERROR {
        Target t;
        ReturnErrorOnFailure(DecodeTarget(element, t, true));
        // One bad entry makes the whole stored table unreadable, and it is dropped entirely below
        // rather than loaded in part.
        if(!IsValid(t) || t.fabric == kUndefinedFabricIndex) return CHIP_ERROR_INVALID_ARGUMENT;
        // A fabric removed while the node was off takes its targets with it.
        if(fabrics == nullptr || fabrics->HasFabricIndex(t.fabric)) table.Add(t);
        return CHIP_NO_ERROR;
    });
    if(err != CHIP_NO_ERROR) {
        ChipLogError(Zcl, "Binding table unreadable; starting empty");
        return Table{};
    }
    return table;
}

} // namespace

static bool ReadBinding(AttributeId attribute, TLV::TLVWriter& writer, TLV::Tag tag, const ReadScope& scope, CHIP_ERROR& err) {
    if(attribute != kBindingList) return false;
    // Each entry's fabric is passed to the encoder along with the reader's subject and
    // fabric-filtered flag.
    AttributeValueEncoder encoder(writer, tag, scope.subject, scope.fabricFiltered);
    err = encoder.EncodeList([&](TLV::TLVWriter& list) {
        const Table& table = g_bindings.table;
        for(size_t i = 0; i < table.count; i++) {
            const Target& t = table.targets[i];
            ReturnErrorOnFailure(encoder.EncodeFabricScopedEntry(list, t.fabric,
                [&](TLV::TLVWriter& entry, bool) { return PutTargetFields(entry, t); }));
        }
        return CHIP_NO_ERROR;
    });
    return true;
}

static bool WriteBinding(AttributeId attribute, bool append, TLV::TLVReader& reader, const Access::SubjectDescriptor& writer,
    Status& status) {
    if(attribute != kBindingList) return false;
    // The targets take the fabric of the writer's subject descriptor.
    status = Write(append, reader, writer.fabricIndex);
    return true;
}

void InitBindings(PersistentStorageDelegate* storage, const FabricTable* fabrics) {
    // Clears any earlier table first, so starting without storage starts empty.
    g_bindings = Bindings{};
    g_bindings.storage = storage;
    if(storage != nullptr) g_bindings.table = Load(*storage, fabrics);
}

void OnBindingFabricRemoved(FabricIndex fabric) {
    const Table rest = g_bindings.table.Without(fabric);
    // If the fabric had no targets, nothing is stored or reported.
    if(rest.count == g_bindings.table.count) return;
    // Even when the store fails, the table in use drops the fabric's targets.
    if(Commit(rest) != Status::Success) {
        // Nobody reads for the fabric any more; the stored entries go at the next start.
        g_bindings.table = rest;
        ChipLogError(Zcl, "Bindings of fabric %u not removed from storage", static_cast<unsigned>(fabric));
    }
}

namespace {

// The one way the engine reaches this cluster's code.
class BindingAttributes final : public AttributeAccessInterface {
public:
    // No endpoint is given, so the override is not tied to one endpoint.
    BindingAttributes() : AttributeAccessInterface(std::nullopt, Clusters::Binding::Id) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        const ReadScope scope{encoder.GetSubjectDescriptor(), encoder.IsFabricFiltered()};
        return encoder.EncodeServed([&](TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err, Status&) {
            return ReadBinding(path.mAttributeId, w, tag, scope, err);
        });
    }
    CHIP_ERROR Write(const ConcreteAttributePath& path, AttributeValueDecoder& decoder) override {
        Status status = Status::Success;
        const bool served = WriteBinding(path.mAttributeId, decoder.IsListAppend(), decoder.GetReader(),
            decoder.GetSubjectDescriptor(), status);
        // Write errors travel as the decoder's status, and the call itself always returns
        // CHIP_NO_ERROR.
        if(served) decoder.SetStatus(status);
        return CHIP_NO_ERROR;
    }
};

} // namespace

} // namespace chip::app::im

void emberAfBindingClusterInitCallback(chip::EndpointId) {
    static chip::app::im::BindingAttributes sAttributes;
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
