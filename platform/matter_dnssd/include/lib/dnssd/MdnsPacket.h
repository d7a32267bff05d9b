// DNS message pieces mDNS needs (RFC 1035 4.1, RFC 6762): reading the
// questions of a query and the records of a response, and writing answer
// records, names without compression.
#pragma once

#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace chip::Dnssd::Mdns {

enum RecordType : uint16_t {
    kTypeA = 1,
    kTypePtr = 12,
    kTypeTxt = 16,
    kTypeAaaa = 28,
    kTypeSrv = 33,
    kTypeAny = 255,
};

inline constexpr uint16_t kClassIn = 1;
// The top bit of a question's class asks for a unicast answer, of a
// record's class marks a unique record (cache flush), RFC 6762 5.4 / 10.2.
inline constexpr uint16_t kClassTopBit = 0x8000;
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;
inline constexpr uint16_t kOpcodeMask = 0x7800;

inline constexpr size_t kHeaderLength = 12;
inline constexpr size_t kMaxNameLength = 255; // dotted, without the final dot
inline constexpr size_t kMaxLabelLength = 63;

struct Header {
    uint16_t id;
    uint16_t flags;
    uint16_t questions;
    uint16_t answers;
    uint16_t authorities;
    uint16_t additionals;
};
static_assert(sizeof(Header) == kHeaderLength, "the header's six 16-bit fields");

struct Question {
    char name[kMaxNameLength + 1]; // dotted
    uint16_t type;
    uint16_t qclass; // without the unicast-response bit
    bool unicastResponse;
};

CHIP_ERROR ReadHeader(ByteSpan message, Header& header);

// Reads the name at `offset` (following compression pointers, which must
// point backwards) as a dotted string; `offset` moves past it.
CHIP_ERROR ReadName(ByteSpan message, size_t& offset, char* out, size_t outSize);

// Calls `onQuestion` for each question of `message` (a query); stops at
// the first malformed one.
using QuestionFn = void (*)(void* context, const Question& question);
CHIP_ERROR ReadQuestions(ByteSpan message, QuestionFn onQuestion, void* context);

// One resource record of a response; `rdata` points into the message, at
// `rdataOffset`.
struct ResourceRecord {
    char name[kMaxNameLength + 1]; // dotted
    uint16_t type;
    uint16_t rclass; // without the cache-flush bit
    uint32_t ttl;
    size_t rdataOffset;
    ByteSpan rdata;
};
// Calls `onRecord` for each answer, authority and additional record of
// `message`, its questions skipped; stops at the first malformed one.
using RecordFn = void (*)(void* context, const ResourceRecord& record);
CHIP_ERROR ReadRecords(ByteSpan message, RecordFn onRecord, void* context);
// An SRV record's port and target host (dotted).
CHIP_ERROR ReadSrv(ByteSpan message, const ResourceRecord& record, uint16_t& port, char* target, size_t targetSize);

// DNS names compare without regard to ASCII case.
bool NamesEqual(std::string_view a, std::string_view b);

// Builds a message in `buffer`: the header, then questions and records in
// the order they are added; false (and nothing more written) once full.
class MessageWriter {
public:
    explicit MessageWriter(MutableByteSpan buffer) : mBuffer(buffer) {}
    void SetHeader(uint16_t id, uint16_t flags) {
        mId = id;
        mFlags = flags;
    }
    bool AddQuestion(std::string_view name, uint16_t type, uint16_t qclass);
    // `rdata` written as given; `rdataName` (PTR's target) as a name.
    bool AddRecord(std::string_view name, uint16_t type, uint16_t rclass, uint32_t ttl, ByteSpan rdata);
    bool AddPtr(std::string_view name, uint32_t ttl, std::string_view target);
    bool AddSrv(std::string_view name, uint16_t rclass, uint32_t ttl, uint16_t port, std::string_view target);
    // Marks the records written so far as answers; later ones are additional.
    void EndAnswers() { mAnswers = mRecords; }
    // The finished message's length (the counts written into the header).
    size_t Finish();
    uint16_t RecordCount() const { return mRecords; }

private:
    bool Put(const void* data, size_t length);
    bool Put16(uint16_t value);
    bool Put32(uint32_t value);
    bool PutName(std::string_view dotted);
    bool Commit(size_t start, bool ok);
    bool EndRecord(size_t start, size_t rdataAt, bool ok);

    MutableByteSpan mBuffer;
    size_t mLength = kHeaderLength;
    uint16_t mId = 0;
    uint16_t mFlags = 0;
    uint16_t mQuestions = 0;
    uint16_t mRecords = 0;
    uint16_t mAnswers = 0;
};

} // namespace chip::Dnssd::Mdns
