// A client's side of the interaction model for the tests: requests built
// and answers taken apart with the TLV codec, independently of the engine.
#pragma once

#include <lib/core/TLV.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace im_test {

using Bytes = std::vector<uint8_t>;

struct Path {
    std::optional<uint16_t> endpoint;
    std::optional<uint32_t> cluster;
    std::optional<uint32_t> attribute;
};

struct VersionFilter {
    uint16_t endpoint;
    uint32_t cluster;
    uint32_t version;
};

// One member of a structure: a scalar, a string or bytes (a list: the
// number of its elements).
struct Scalar {
    chip::TLV::TLVType type = chip::TLV::kTLVType_NotSpecified;
    uint64_t u = 0;
    bool b = false;
    std::string text;
    Bytes bytes;
    size_t count = 0;
    bool operator==(const Scalar&) const = default;
};
// A structure's members by context tag.
using Fields = std::map<uint32_t, Scalar>;

// A decoded value: scalars, strings, bytes, and containers (their unsigned
// elements, their strings and the number of elements; a structure's members;
// the members of each structure in a list).
struct Value {
    chip::TLV::TLVType type = chip::TLV::kTLVType_NotSpecified;
    uint64_t u = 0;
    int64_t s = 0;
    bool b = false;
    std::string text;
    Bytes bytes;
    std::vector<uint64_t> elements;
    std::vector<std::string> texts; // a list's strings
    size_t count = 0;
    Fields fields;
    std::vector<Fields> entries;
    bool operator==(const Value&) const = default;
};

struct Report {
    uint16_t endpoint = 0;
    uint32_t cluster = 0;
    uint32_t attribute = 0;
    std::optional<uint8_t> status; // a status instead of data
    uint32_t version = 0;
    Value value;
};

struct ReportData {
    std::optional<uint32_t> subscriptionId;
    bool hasReports = false;
    bool hasEvents = false;
    bool more = false;
    bool suppress = false;
    std::vector<Report> reports;
};

Bytes ReadRequest(const std::vector<Path>& paths, const std::vector<VersionFilter>& filters = {},
                  size_t eventPaths = 0, bool fabricFiltered = true);
// `fields` writes the command's fields (context tag 1); none: an empty structure.
Bytes InvokeRequest(uint16_t endpoint, uint32_t cluster, uint32_t command, bool timed = false,
                    std::function<void(chip::TLV::TLVWriter&)> fields = {});
// `data` writes the value (context tag 2).
Bytes WriteRequest(uint16_t endpoint, uint32_t cluster, uint32_t attribute,
                   std::function<void(chip::TLV::TLVWriter&)> data, std::optional<uint32_t> version = {},
                   bool timed = false);
// One list element appended: `data` writes it (context tag 2).
Bytes AppendRequest(uint16_t endpoint, uint32_t cluster, uint32_t attribute,
                    std::function<void(chip::TLV::TLVWriter&)> data);
struct Subscribe {
    std::vector<Path> paths;
    uint16_t floor = 0;   // seconds
    uint16_t ceiling = 0; // seconds
    bool keep = false;    // KeepSubscriptions
    std::vector<VersionFilter> filters = {};
    size_t eventPaths = 0;
};
Bytes SubscribeRequest(const Subscribe& s);
struct SubscribeResponseData {
    uint32_t id = 0;
    uint16_t maxInterval = 0;
};
Bytes TimedRequest(uint16_t timeoutMs);
Bytes StatusResponse(uint8_t status);

// Each returns nullopt (and fails the test) on a malformed answer.
std::optional<ReportData> ParseReportData(const Bytes& message);
std::optional<uint8_t> ParseStatusResponse(const Bytes& message);
std::optional<SubscribeResponseData> ParseSubscribeResponse(const Bytes& message);
// The one command status of an InvokeResponse.
std::optional<uint8_t> ParseInvokeStatus(const Bytes& message);
// The one answer of an InvokeResponse: a status, or a response command
// with its fields.
struct InvokeAnswer {
    std::optional<uint8_t> status;
    std::optional<uint8_t> clusterStatus; // with a Failure status

    std::optional<uint32_t> command;
    Fields fields;
};
std::optional<InvokeAnswer> ParseInvokeResponse(const Bytes& message);
std::optional<std::vector<uint8_t>> ParseWriteStatuses(const Bytes& message);

} // namespace im_test
