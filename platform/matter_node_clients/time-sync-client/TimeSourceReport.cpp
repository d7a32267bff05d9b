/*
 * Decodes one ReportData chunk into a TimeSourceReport, which the time-sync client keeps across a
 * read's chunks. Only UTCTime and Granularity of the peer's endpoint and the Time Synchronization
 * cluster are taken, along with the chunk's flags at tags 3 and 4. `out` is never reset here, so a
 * value from an earlier chunk stays unless a later chunk replaces it.
 */
#include "TimeSourceReport.h"

#include <app/im/Messages.h>

#include <lib/support/CodeUtils.h>

namespace chip::app::im {

CHIP_ERROR ParseTimeSourceReport(ByteSpan payload, const TimeSyncPeer& peer, TimeSourceReport& out) {
    TLV::TLVReader reports;
    bool found = false;
    ReturnErrorOnFailure(FindField(payload, 1, reports, found));
    // A chunk with no reports at tag 1 still has its flags read below.
    if(found) {
        ReturnErrorOnFailure(ForEachElement(reports, [&](TLV::TLVReader& report) -> CHIP_ERROR {
            return ForEachField(report, TLV::kTLVType_Structure, [&](uint8_t tag, TLV::TLVReader& ib) -> CHIP_ERROR {
                if(tag != 1) return CHIP_NO_ERROR; // a status: that attribute stays unknown
                RequestPath path;
                std::optional<TLV::TLVReader> data;
                ReturnErrorOnFailure(ForEachField(ib, TLV::kTLVType_Structure, [&](uint8_t t, TLV::TLVReader& f) -> CHIP_ERROR {
                    if(t == 1) return DecodeAttributePath(f, path);
                    // The value is kept as a reader and decoded only after the whole report is
                    // walked, so the path is known whichever field comes first.
                    if(t == 2) data = f;
                    return CHIP_NO_ERROR;
                }));
                if(!data || path.endpoint != peer.endpoint || path.cluster != kTimeSourceCluster) return CHIP_NO_ERROR;
                if(path.item == kTimeSourceUtcTime) {
                    // A null UTCTime leaves `out.utc` as it was, so a read that gets only null
                    // ends with no time.
                    if(data->GetType() == TLV::kTLVType_Null) return CHIP_NO_ERROR;
                    uint64_t utc = 0;
                    ReturnErrorOnFailure(data->Get(utc));
                    out.utc = utc;
                } else if(path.item == kTimeSourceGranularity) {
                    uint8_t granularity = 0;
                    ReturnErrorOnFailure(data->Get(granularity));
                    out.granularity = granularity;
                }
                return CHIP_NO_ERROR;
            });
        }));
    }
    ReturnErrorOnFailure(GetFlag(payload, 3, out.more));
    return GetFlag(payload, 4, out.suppress);
}

} // namespace chip::app::im
