/*
 * Tracks which attributes changed for a subscription, and keeps the subscription's own request.
 * ChangeSet stores up to kMaxPaths exact paths and then falls back to one bit per cluster index,
 * which marks every attribute of that cluster as changed. Subscription holds a heap copy of the
 * subscribe request. Covers decodes that copy's attribute paths on each call instead of caching
 * them, and Reset frees the copy and returns every field to zero.
 */
#include <app/im/Subscription.h>

#include <app/im/Messages.h>

#include <app/im/DataModel.h>
#include <lib/support/CHIPMem.h>

#include <cstring>

namespace chip::app::im {

void ChangeSet::Add(const ConcreteAttributePath& path) {
    // The duplicate check comes first, so a path already stored exactly, or already covered by a
    // cluster bit, uses no slot.
    if(Contains(path)) return;
    if(mCount < kMaxPaths) {
        mPaths[mCount++] = Entry{path.mEndpointId, path.mClusterId, path.mAttributeId};
        return;
    }
    // Past kMaxPaths the whole cluster is marked. When ClusterIndex has no index for the pair, the
    // change is not recorded.
    if(const auto index = ClusterIndex(path.mEndpointId, path.mClusterId)) mClusters |= uint64_t{1} << *index;
}

bool ChangeSet::Contains(const ConcreteAttributePath& path) const {
    for(size_t i = 0; i < mCount; i++) {
        const Entry& e = mPaths[i];
        if(e.endpoint == path.mEndpointId && e.cluster == path.mClusterId && e.attribute == path.mAttributeId) return true;
    }
    const auto index = ClusterIndex(path.mEndpointId, path.mClusterId);
    // A cluster bit matches any attribute of that endpoint and cluster.
    return index && (mClusters >> *index & 1);
}

// The old copy is freed before allocating. If allocation fails, request is null and requestLength
// is 0, so a stale length never describes a missing buffer.
bool Subscription::KeepRequest(ByteSpan message) {
    Platform::MemoryFree(request);
    requestLength = 0;
    request = static_cast<uint8_t*>(Platform::MemoryAlloc(message.size()));
    if(request == nullptr) return false;
    memcpy(request, message.data(), message.size());
    requestLength = message.size();
    return true;
}

bool Subscription::Covers(const ConcreteAttributePath& path) const {
    TLV::TLVReader paths;
    bool found = false;
    if(FindField(Request(), kSubscribeLayout.attributes, paths, found) != CHIP_NO_ERROR || !found) return false;
    bool covered = false;
    ForEachElement(paths, [&](TLV::TLVReader& r) -> CHIP_ERROR {
        RequestPath p;
        const CHIP_ERROR err = DecodeAttributePath(r, p);
        if(err != CHIP_NO_ERROR) return err;
        // A missing field acts as a wildcard. For example, a path with only cluster 6 covers every
        // attribute of cluster 6 on any endpoint.
        covered = covered || ((!p.endpoint || *p.endpoint == path.mEndpointId) &&
                                 (!p.cluster || *p.cluster == path.mClusterId) &&
                                 (!p.item || *p.item == path.mAttributeId));
        return CHIP_NO_ERROR;
    });
    return covered;
}

void Subscription::Reset() {
    Platform::MemoryFree(request);
    request = nullptr;
    requestLength = 0;
    id = 0;
    minIntervalSeconds = 0;
    maxIntervalSeconds = 0;
    fabricFiltered = false;
    dirty.Clear();
    reporting.Clear();
    eventCursor = 0;
    urgentEvent = false;
}

} // namespace chip::app::im
