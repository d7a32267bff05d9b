/*
 * Builds interaction-model request messages for the tests and takes the engine's answers apart
 * with the TLV codec. Every request goes through Message, which opens an anonymous top-level
 * structure, lets a body lambda write the context-tagged fields and closes it after appending tag
 * 0xFF; nested containers are written with Container. Parsing starts with Top, which puts a reader
 * on that outer structure, then walks nested containers with Members, whose callback gets each
 * member's tag number and can stop the walk by returning false. Each parser reports a malformed
 * message both as a gtest failure and as nullopt.
 */
#include "im_client.h"

#include <gtest/gtest.h>

namespace im_test {

using namespace chip::TLV;

namespace {

// Encodes into a 2048-byte buffer, then shrinks it to GetLengthWritten so callers get only the
// encoded bytes.
template <typename Body>
Bytes Message(Body body) {
    Bytes out(2048);
    TLVWriter w;
    w.Init(out.data(), out.size());
    TLVType outer;
    EXPECT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
    body(w);
    EXPECT_EQ(w.Put(ContextTag(0xFF), uint8_t{12}), CHIP_NO_ERROR);
    EXPECT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
    out.resize(w.GetLengthWritten());
    return out;
}

// ASSERT_EQ returns from Container alone: if StartContainer fails, body and EndContainer are
// skipped, but the caller keeps writing.
template <typename Body>
void Container(TLVWriter& w, Tag tag, TLVType type, Body body) {
    TLVType outer;
    ASSERT_EQ(w.StartContainer(tag, type, outer), CHIP_NO_ERROR);
    body();
    ASSERT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
}

// Calls `each(tag number, reader)` on every member of the container under `r`.
template <typename Each>
bool Members(TLVReader& r, Each each) {
    TLVType outer;
    if(r.EnterContainer(outer) != CHIP_NO_ERROR) return false;
    CHIP_ERROR err;
    while((err = r.Next()) == CHIP_NO_ERROR) {
        // Non-context tags map to 0xFFFFFFFF so callbacks that test small tag numbers skip them; a
        // false from `each` returns at once, leaving the reader inside the container.
        if(!each(IsContextTag(r.GetTag()) ? TagNumFromTag(r.GetTag()) : 0xFFFFFFFF, r)) return false;
    }
    // Succeeds only when Next ran out with CHIP_END_OF_TLV; ExitContainer then puts the reader
    // back at the container's level so the caller's own Next reaches the following sibling.
    return err == CHIP_END_OF_TLV && r.ExitContainer(outer) == CHIP_NO_ERROR;
}

// One Next moves onto the first top-level element, which must be a structure or the parse fails.
bool Top(const Bytes& message, TLVReader& r) {
    r.Init(message.data(), message.size());
    return r.Next() == CHIP_NO_ERROR && r.GetType() == kTLVType_Structure;
}

// What Scalar and Value decode alike: unsigned, boolean, text, bytes, a
// list's length.
template <typename T>
bool DecodeScalar(TLVReader& r, T& v) {
    // The type is stored first, so an unhandled type (null, signed, structure) still returns true
    // with only `type` set.
    v.type = r.GetType();
    switch(v.type) {
    case kTLVType_UnsignedInteger:
        return r.Get(v.u) == CHIP_NO_ERROR;
    case kTLVType_Boolean:
        return r.Get(v.b) == CHIP_NO_ERROR;
    case kTLVType_UTF8String: {
        chip::CharSpan s;
        if(r.Get(s) != CHIP_NO_ERROR) return false;
        v.text.assign(s.data(), s.size());
        return true;
    }
    case kTLVType_ByteString: {
        chip::ByteSpan s;
        if(r.Get(s) != CHIP_NO_ERROR) return false;
        v.bytes.assign(s.begin(), s.end());
        return true;
    }
    case kTLVType_Array:
    case kTLVType_List:
        // Array and list elements are counted, not decoded: a list of three integers gives count
        // 3.
        return Members(r, [&](uint32_t, TLVReader&) { return ++v.count, true; });
    default:
        return true;
    }
}

// Each member lands under its context tag; a repeated tag reuses the same Scalar, so the later
// member overwrites it (and adds to a list's count).
bool DecodeFields(TLVReader& r, Fields& fields) {
    return Members(r, [&](uint32_t tag, TLVReader& f) { return DecodeScalar(f, fields[tag]); });
}

// Signed integers and structures are handled only here, as Scalar has no signed field; everything
// else falls through to DecodeScalar.
bool DecodeValue(TLVReader& r, Value& v) {
    v.type = r.GetType();
    switch(v.type) {
    case kTLVType_SignedInteger:
        return r.Get(v.s) == CHIP_NO_ERROR;
    case kTLVType_Array:
    case kTLVType_List:
    case kTLVType_Structure:
        // For a list of two structures each holding tag 0 = 1, count is 2, entries has two Fields
        // maps and elements stays empty.
        return Members(r, [&](uint32_t tag, TLVReader& e) {
            v.count++;
            uint64_t u = 0;
            if(e.GetType() == kTLVType_UnsignedInteger && e.Get(u) == CHIP_NO_ERROR) v.elements.push_back(u);
            chip::CharSpan text;
            if(e.GetType() == kTLVType_UTF8String && e.Get(text) == CHIP_NO_ERROR) v.texts.emplace_back(text.data(), text.size());
            // A structure's members return here, so a structure nested in a structure records only
            // its type.
            if(v.type == kTLVType_Structure) return DecodeScalar(e, v.fields[tag]);
            if(e.GetType() == kTLVType_Structure) return DecodeFields(e, v.entries.emplace_back());
            return true;
        });
    default:
        return DecodeScalar(r, v);
    }
}

// Reads three consecutive tags from endpointTag: attribute paths use 2 (2, 3, 4), command paths
// use 0 (0, 1, 2). Absent tags leave the outputs unchanged.
bool DecodePath(TLVReader& r, uint16_t& endpoint, uint32_t& cluster, uint32_t& item, uint32_t endpointTag) {
    return Members(r, [&](uint32_t tag, TLVReader& f) {
        if(tag == endpointTag) return f.Get(endpoint) == CHIP_NO_ERROR;
        if(tag == endpointTag + 1) return f.Get(cluster) == CHIP_NO_ERROR;
        if(tag == endpointTag + 2) return f.Get(item) == CHIP_NO_ERROR;
        return true;
    });
}

// The cluster status at tag 1 is read only when a pointer is given; otherwise it and any other
// non-zero tag are skipped.
bool DecodeStatusIB(TLVReader& r, uint8_t& status, std::optional<uint8_t>* clusterStatus = nullptr) {
    return Members(r, [&](uint32_t tag, TLVReader& f) {
        if(tag == 1 && clusterStatus != nullptr) return f.Get(clusterStatus->emplace()) == CHIP_NO_ERROR;
        return tag != 0 || f.Get(status) == CHIP_NO_ERROR;
    });
}

// Path at tag 0 (attribute-style tags from 2), status at tag 1.
bool DecodeAttributeStatus(TLVReader& r, Report& report) {
    uint8_t status = 0;
    const bool ok = Members(r, [&](uint32_t tag, TLVReader& f) {
        if(tag == 0) return DecodePath(f, report.endpoint, report.cluster, report.attribute, 2);
        if(tag == 1) return DecodeStatusIB(f, status);
        return true;
    });
    // `status` is engaged even when no StatusIB was found, holding 0.
    report.status = status;
    return ok;
}

// The paths and filters of a read or a subscription, at their tags.
void PutReportPaths(TLVWriter& w, uint8_t tag, const std::vector<Path>& paths) {
    // An empty vector omits the field entirely. Each path becomes a list with only its engaged
    // parts at tags 2, 3 and 4, so a Path with none set writes an empty list.
    if(paths.empty()) return;
    Container(w, ContextTag(tag), kTLVType_Array, [&] {
        for(const Path& p : paths) {
            Container(w, AnonymousTag(), kTLVType_List, [&] {
                if(p.endpoint) w.Put(ContextTag(2), *p.endpoint);
                if(p.cluster) w.Put(ContextTag(3), *p.cluster);
                if(p.attribute) w.Put(ContextTag(4), *p.attribute);
            });
        }
    });
}

// `eventPaths` is a count: each one is a list holding tag 1 = 0.
void PutEventPaths(TLVWriter& w, uint8_t tag, size_t eventPaths) {
    if(!eventPaths) return;
    Container(w, ContextTag(tag), kTLVType_Array, [&] {
        for(size_t i = 0; i < eventPaths; i++) {
            Container(w, AnonymousTag(), kTLVType_List, [&] { w.Put(ContextTag(1), uint16_t{0}); });
        }
    });
}

// Each filter is a structure: a path list at tag 0 (endpoint 1, cluster 2) and the version at tag
// 1.
void PutVersionFilters(TLVWriter& w, uint8_t tag, const std::vector<VersionFilter>& filters) {
    if(filters.empty()) return;
    Container(w, ContextTag(tag), kTLVType_Array, [&] {
        for(const VersionFilter& f : filters) {
            Container(w, AnonymousTag(), kTLVType_Structure, [&] {
                Container(w, ContextTag(0), kTLVType_List, [&] {
                    w.Put(ContextTag(1), f.endpoint);
                    w.Put(ContextTag(2), f.cluster);
                });
                w.Put(ContextTag(1), f.version);
            });
        }
    });
}

} // namespace

// Writes tags 0, 1, 3 and 4; the path and filter fields are left out when empty, tag 3 always
// written.
Bytes ReadRequest(const std::vector<Path>& paths, const std::vector<VersionFilter>& filters, size_t eventPaths,
                  bool fabricFiltered) {
    return Message([&](TLVWriter& w) {
        PutReportPaths(w, 0, paths);
        PutEventPaths(w, 1, eventPaths);
        w.PutBoolean(ContextTag(3), fabricFiltered);
        PutVersionFilters(w, 4, filters);
    });
}

// Intervals go at tags 1 and 2, paths at 3, event paths at 4, filters at 8; tag 7 is always true.
Bytes SubscribeRequest(const Subscribe& s) {
    return Message([&](TLVWriter& w) {
        w.PutBoolean(ContextTag(0), s.keep);
        w.Put(ContextTag(1), s.floor);
        w.Put(ContextTag(2), s.ceiling);
        PutReportPaths(w, 3, s.paths);
        PutEventPaths(w, 4, s.eventPaths);
        w.PutBoolean(ContextTag(7), true);
        PutVersionFilters(w, 8, s.filters);
    });
}

// One invoke element: tag 0 false, tag 1 the timed flag, and at tag 2 an array holding one
// structure whose tag 0 list carries endpoint, cluster and command at 0, 1, 2.
Bytes InvokeRequest(uint16_t endpoint, uint32_t cluster, uint32_t command, bool timed,
                    std::function<void(TLVWriter&)> fields) {
    return Message([&](TLVWriter& w) {
        w.PutBoolean(ContextTag(0), false);
        w.PutBoolean(ContextTag(1), timed);
        Container(w, ContextTag(2), kTLVType_Array, [&] {
            Container(w, AnonymousTag(), kTLVType_Structure, [&] {
                Container(w, ContextTag(0), kTLVType_List, [&] {
                    w.Put(ContextTag(0), endpoint);
                    w.Put(ContextTag(1), cluster);
                    w.Put(ContextTag(2), command);
                });
                // A given `fields` must write tag 1 itself, as CommandFields does; without one an
                // empty structure still puts tag 1 in the request.
                if(fields) {
                    fields(w);
                } else {
                    Container(w, ContextTag(1), kTLVType_Structure, [] {});
                }
            });
        });
    });
}

// The data version goes at tag 0 only when given. `data` is called unconditionally, so an empty
// std::function throws std::bad_function_call.
Bytes WriteRequest(uint16_t endpoint, uint32_t cluster, uint32_t attribute, std::function<void(TLVWriter&)> data,
                   std::optional<uint32_t> version, bool timed) {
    return Message([&](TLVWriter& w) {
        w.PutBoolean(ContextTag(0), false);
        w.PutBoolean(ContextTag(1), timed);
        Container(w, ContextTag(2), kTLVType_Array, [&] {
            Container(w, AnonymousTag(), kTLVType_Structure, [&] {
                if(version) w.Put(ContextTag(0), *version);
                Container(w, ContextTag(1), kTLVType_List, [&] {
                    w.Put(ContextTag(2), endpoint);
                    w.Put(ContextTag(3), cluster);
                    w.Put(ContextTag(4), attribute);
                });
                data(w);
            });
        });
    });
}

// Like WriteRequest, but never timed, never versioned, and the path carries null at tag 5.
Bytes AppendRequest(uint16_t endpoint, uint32_t cluster, uint32_t attribute, std::function<void(TLVWriter&)> data) {
    return Message([&](TLVWriter& w) {
        w.PutBoolean(ContextTag(0), false);
        w.PutBoolean(ContextTag(1), false);
        Container(w, ContextTag(2), kTLVType_Array, [&] {
            Container(w, AnonymousTag(), kTLVType_Structure, [&] {
                Container(w, ContextTag(1), kTLVType_List, [&] {
                    w.Put(ContextTag(2), endpoint);
                    w.Put(ContextTag(3), cluster);
                    w.Put(ContextTag(4), attribute);
                    w.PutNull(ContextTag(5)); // ListIndex null: append
                });
                data(w);
            });
        });
    });
}

// The timeout in milliseconds at tag 0.
Bytes TimedRequest(uint16_t timeoutMs) {
    return Message([&](TLVWriter& w) { w.Put(ContextTag(0), timeoutMs); });
}

// The status code alone at tag 0.
Bytes StatusResponse(uint8_t status) {
    return Message([&](TLVWriter& w) { w.Put(ContextTag(0), status); });
}

// Tag 0 is the subscription id, 1 the attribute reports, 2 only sets hasEvents, 3 `more`, 4
// `suppress`; other tags are ignored.
std::optional<ReportData> ParseReportData(const Bytes& message) {
    ReportData out;
    TLVReader r;
    const bool ok = Top(message, r) && Members(r, [&](uint32_t tag, TLVReader& f) {
        switch(tag) {
        case 0:
            return f.Get(out.subscriptionId.emplace()) == CHIP_NO_ERROR;
        case 1:
            out.hasReports = true;
            // Within each report, tag 0 is an attribute status and tag 1 attribute data; any other
            // tag makes the report malformed.
            return Members(f, [&](uint32_t, TLVReader& ib) {
                Report report;
                const bool good = Members(ib, [&](uint32_t which, TLVReader& g) {
                    if(which == 0) return DecodeAttributeStatus(g, report);
                    if(which != 1) return false;
                    return Members(g, [&](uint32_t field, TLVReader& d) {
                        // Data: version at tag 0, path at tag 1 (attribute-style tags from 2),
                        // value at tag 2.
                        if(field == 0) return d.Get(report.version) == CHIP_NO_ERROR;
                        if(field == 1) return DecodePath(d, report.endpoint, report.cluster, report.attribute, 2);
                        if(field == 2) return DecodeValue(d, report.value);
                        return true;
                    });
                });
                // The report is kept even when decoding failed, but `good` then fails the walk and
                // the whole result becomes nullopt.
                out.reports.push_back(report);
                return good;
            });
        case 2:
            out.hasEvents = true;
            return true;
        case 3:
            return f.Get(out.more) == CHIP_NO_ERROR;
        case 4:
            return f.Get(out.suppress) == CHIP_NO_ERROR;
        default:
            return true;
        }
    });
    EXPECT_TRUE(ok) << "malformed ReportData";
    return ok ? std::optional(out) : std::nullopt;
}

// 0xFF stays when tag 0 is absent.
std::optional<uint8_t> ParseStatusResponse(const Bytes& message) {
    uint8_t status = 0xFF;
    TLVReader r;
    const bool ok = Top(message, r) &&
                    Members(r, [&](uint32_t tag, TLVReader& f) { return tag != 0 || f.Get(status) == CHIP_NO_ERROR; });
    EXPECT_TRUE(ok) << "malformed StatusResponse";
    return ok ? std::optional(status) : std::nullopt;
}

// Both the id (tag 0) and the max interval (tag 2) are required; other tags are skipped.
std::optional<SubscribeResponseData> ParseSubscribeResponse(const Bytes& message) {
    SubscribeResponseData out;
    bool id = false;
    bool interval = false;
    TLVReader r;
    const bool ok = Top(message, r) && Members(r, [&](uint32_t tag, TLVReader& f) {
        // The assignment records that the tag was seen and is also the callback's result.
        if(tag == 0) return (id = f.Get(out.id) == CHIP_NO_ERROR);
        if(tag == 2) return (interval = f.Get(out.maxInterval) == CHIP_NO_ERROR);
        return true;
    });
    EXPECT_TRUE(ok && id && interval) << "malformed SubscribeResponse";
    return ok && id && interval ? std::optional(out) : std::nullopt;
}

// Walks tag 1's responses; in each response only member 1 (a status) is opened, and in it field 1,
// the StatusIB.
std::optional<uint8_t> ParseInvokeStatus(const Bytes& message) {
    std::optional<uint8_t> status;
    TLVReader r;
    const bool ok = Top(message, r) && Members(r, [&](uint32_t tag, TLVReader& f) {
        if(tag != 1) return true;
        return Members(f, [&](uint32_t, TLVReader& ib) {
            return Members(ib, [&](uint32_t which, TLVReader& cs) {
                if(which != 1) return true;
                return Members(cs, [&](uint32_t field, TLVReader& s) {
                    if(field != 1) return true;
                    uint8_t v = 0;
                    const bool good = DecodeStatusIB(s, v);
                    // With several statuses the last one wins.
                    status = v;
                    return good;
                });
            });
        });
    });
    // A response with only command data passes the walk but has no status, so the test fails and
    // nullopt comes back.
    EXPECT_TRUE(ok && status) << "malformed InvokeResponse";
    return ok ? status : std::nullopt;
}

// Member 0 is command data: path at field 0 (tags from 0), fields at field 1. Member 1 is a
// status: StatusIB at field 1, also filling clusterStatus.
std::optional<InvokeAnswer> ParseInvokeResponse(const Bytes& message) {
    InvokeAnswer answer;
    TLVReader r;
    const bool ok = Top(message, r) && Members(r, [&](uint32_t tag, TLVReader& f) {
        if(tag != 1) return true;
        return Members(f, [&](uint32_t, TLVReader& ib) {
            return Members(ib, [&](uint32_t which, TLVReader& inner) {
                return Members(inner, [&](uint32_t field, TLVReader& m) {
                    if(which == 0 && field == 0) {
                        uint16_t endpoint = 0;
                        uint32_t cluster = 0;
                        uint32_t command = 0;
                        const bool good = DecodePath(m, endpoint, cluster, command, 0);
                        answer.command = command;
                        return good;
                    }
                    if(which == 0 && field == 1) return DecodeFields(m, answer.fields);
                    if(which == 1 && field == 1) {
                        uint8_t v = 0;
                        const bool good = DecodeStatusIB(m, v, &answer.clusterStatus);
                        answer.status = v;
                        return good;
                    }
                    return true;
                });
            });
        });
    });
    // At least a status or a command must have been found.
    EXPECT_TRUE(ok && (answer.status || answer.command)) << "malformed InvokeResponse";
    return ok && (answer.status || answer.command) ? std::optional(answer) : std::nullopt;
}

// Tag 0 holds the write responses, each an attribute status, kept in message order.
std::optional<std::vector<uint8_t>> ParseWriteStatuses(const Bytes& message) {
    std::vector<uint8_t> statuses;
    TLVReader r;
    const bool ok = Top(message, r) && Members(r, [&](uint32_t tag, TLVReader& f) {
        if(tag != 0) return true;
        return Members(f, [&](uint32_t, TLVReader& ib) {
            Report report;
            const bool good = DecodeAttributeStatus(ib, report);
            // DecodeAttributeStatus always engages `status`, so the dereference holds even when
            // the member lacked one (then 0).
            statuses.push_back(*report.status);
            return good;
        });
    });
    EXPECT_TRUE(ok) << "malformed WriteResponse";
    return ok ? std::optional(statuses) : std::nullopt;
}

} // namespace im_test
