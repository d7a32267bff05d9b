/*
 * Decodes request paths (attribute, event, command and cluster) from TLV lists into optional
 * fields, and encodes attribute paths, command paths and status structures. Each decoder first
 * resets its output, then walks the context-tagged fields through ForEachField and stores only the
 * tags it knows, so a field that is absent stays an empty optional. Each encoder opens a container
 * and writes its fields in tag order. It closes the container only when every write succeeded, and
 * otherwise returns the first error. FindField and GetFlag read a whole message, which must hold
 * exactly one anonymous structure and nothing after it.
 */
#include <app/im/Messages.h>

namespace chip::app::im {

namespace {

// Reads into a temporary and assigns `out` only on success, so a failed read leaves the optional
// as the decoder reset it.
template <typename T>
CHIP_ERROR GetInto(TLV::TLVReader& r, std::optional<T>& out) {
    T v{};
    const CHIP_ERROR err = r.Get(v);
    if(err == CHIP_NO_ERROR) out = v;
    return err;
}

} // namespace

CHIP_ERROR DecodeAttributePath(TLV::TLVReader& r, RequestPath& out) {
    // Resetting first keeps fields from an earlier decode into the same object from carrying over.
    out = RequestPath();
    return ForEachField(r, TLV::kTLVType_List, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
        switch(tag) {
        case 2:
            return GetInto(f, out.endpoint);
        case 3:
            return GetInto(f, out.cluster);
        case 4:
            return GetInto(f, out.item);
        case 5:
            // Only the type of tag 5 matters, not its value. A non-null element sets listIndex,
            // and a null one sets listAppend instead. With no tag 5, both keep their reset values.
            out.listIndex = f.GetType() != TLV::kTLVType_Null;
            out.listAppend = !out.listIndex;
            return CHIP_NO_ERROR;
        default: // tag compression and node: nothing to do for them here
            return CHIP_NO_ERROR;
        }
    });
}

CHIP_ERROR DecodeEventPath(TLV::TLVReader& r, EventRequestPath& out) {
    out = EventRequestPath();
    return ForEachField(r, TLV::kTLVType_List, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
        switch(tag) {
        case 1:
            return GetInto(f, out.endpoint);
        case 2:
            return GetInto(f, out.cluster);
        case 3:
            return GetInto(f, out.event);
        case 4:
            // Unlike the other fields, urgent is read straight into its member rather than into an
            // optional.
            return f.Get(out.urgent);
        default: // the node: this one
            return CHIP_NO_ERROR;
        }
    });
}

// Tags 0 to 2 here match the order EncodeCommandPath writes them in.
CHIP_ERROR DecodeCommandPath(TLV::TLVReader& r, RequestPath& out) {
    out = RequestPath();
    return ForEachField(r, TLV::kTLVType_List, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
        switch(tag) {
        case 0:
            return GetInto(f, out.endpoint);
        case 1:
            return GetInto(f, out.cluster);
        case 2:
            return GetInto(f, out.item);
        default:
            return CHIP_NO_ERROR;
        }
    });
}

CHIP_ERROR DecodeClusterPath(TLV::TLVReader& r, RequestPath& out) {
    out = RequestPath();
    return ForEachField(r, TLV::kTLVType_List, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
        switch(tag) {
        case 1:
            return GetInto(f, out.endpoint);
        case 2:
            return GetInto(f, out.cluster);
        default:
            return CHIP_NO_ERROR;
        }
    });
}

// Writes tags 2, 3 and 4, which DecodeAttributePath reads back into endpoint, cluster and item.
CHIP_ERROR EncodeAttributePath(TLV::TLVWriter& w, TLV::Tag tag, EndpointId endpoint, ClusterId cluster, AttributeId attribute) {
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(tag, TLV::kTLVType_List, outer);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(2), endpoint);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(3), cluster);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(4), attribute);
    // EndContainer runs only when every Put succeeded; otherwise the first error is returned and
    // the container is left open.
    return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
}

CHIP_ERROR EncodeCommandPath(TLV::TLVWriter& w, TLV::Tag tag, EndpointId endpoint, ClusterId cluster, CommandId command) {
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(tag, TLV::kTLVType_List, outer);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), endpoint);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), cluster);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(2), command);
    return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
}

CHIP_ERROR EncodeStatus(TLV::TLVWriter& w, TLV::Tag tag, Protocols::InteractionModel::Status status,
    std::optional<uint8_t> clusterStatus) {
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(tag, TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), static_cast<uint8_t>(status));
    // Tag 1 is written only when a cluster status is given, so the structure may hold just tag 0.
    if(err == CHIP_NO_ERROR && clusterStatus) err = w.Put(TLV::ContextTag(1), *clusterStatus);
    return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
}

CHIP_ERROR EncodeAttributeStatus(TLV::TLVWriter& w, TLV::Tag tag, EndpointId endpoint, ClusterId cluster,
    AttributeId attribute, Protocols::InteractionModel::Status status) {
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(tag, TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = EncodeAttributePath(w, TLV::ContextTag(0), endpoint, cluster, attribute);
    // No cluster status argument is passed here.
    if(err == CHIP_NO_ERROR) err = EncodeStatus(w, TLV::ContextTag(1), status);
    return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
}

// The result comes in two parts: `found` says whether the tag was present, and the return value
// says whether the message was well formed. A missing tag gives CHIP_NO_ERROR with found false.
CHIP_ERROR FindField(ByteSpan message, uint8_t tag, TLV::TLVReader& field, bool& found) {
    found = false;
    TLV::TLVReader r;
    r.Init(message);
    CHIP_ERROR err = r.Next();
    if(err != CHIP_NO_ERROR) return err;
    // The top-level element must be anonymous; a tagged one is rejected before any field is read.
    if(r.GetTag() != TLV::AnonymousTag()) return CHIP_ERROR_INVALID_TLV_TAG;
    err = ForEachField(r, TLV::kTLVType_Structure, [&](uint8_t t, TLV::TLVReader& f) -> CHIP_ERROR {
        // Only the first field with the tag is kept, so with duplicates the first one wins.
        // `field` becomes a copy of the reader positioned on that field.
        if(t == tag && !found) {
            field = f;
            found = true;
        }
        // Every field is skipped, including the matched one, so the walk reaches the structure's
        // end and the trailing check can run.
        return f.Skip();
    });
    if(err != CHIP_NO_ERROR) return err;
    // Nothing may follow the structure.
    return r.Next() == CHIP_END_OF_TLV ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_TLV_ELEMENT;
}

// An absent tag is not an error: it yields value false with CHIP_NO_ERROR. A present tag must hold
// a boolean.
CHIP_ERROR GetFlag(ByteSpan message, uint8_t tag, bool& value) {
    value = false;
    TLV::TLVReader r;
    bool found = false;
    const CHIP_ERROR err = FindField(message, tag, r, found);
    if(err != CHIP_NO_ERROR || !found) return err;
    return r.Get(value);
}

} // namespace chip::app::im
