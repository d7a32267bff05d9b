/*
 * Reads and writes mDNS messages in DNS wire format. The readers take the whole message as a
 * ByteSpan: ReadQuestions and ReadRecords decode the header, walk its sections in wire order and
 * hand each entry to a callback, and ReadName decodes names and follows compression pointers.
 * MessageWriter appends questions and then records to a caller-owned buffer, and Finish writes the
 * header counts into the buffer's first bytes. Each Add either appends a whole entry or, through
 * Commit, rolls mLength back to where the entry began.
 */
#include <lib/dnssd/MdnsPacket.h>

#include <cstring>

namespace chip::Dnssd::Mdns {

namespace {

// A length byte with both top bits set is a compression pointer, and its other 14 bits plus the
// next byte give a message offset.
constexpr uint8_t kPointerMask = 0xC0;
// Enough for any legal name; more means a loop or garbage.
constexpr int kMaxPointerHops = 16;

// Big-endian read; the caller must have checked that both bytes are inside the message.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// ASCII-only case folding, so bytes outside A to Z compare as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

// Six 16-bit fields in wire order: id, flags, then the four section counts.
CHIP_ERROR ReadHeader(ByteSpan message, Header& header) {
    if(message.size() < kHeaderLength) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    const uint8_t* p = message.data();
    header = {get16(p), get16(p + 2), get16(p + 4), get16(p + 6), get16(p + 8), get16(p + 10)};
    return CHIP_NO_ERROR;
}

// Writes the dotted name NUL-terminated into out, so the root name gives an empty string. On
// success offset moves past the name's bytes at its own position: past the first pointer if one
// was followed, otherwise past the terminating zero.
CHIP_ERROR ReadName(ByteSpan message, size_t& offset, char* out, size_t outSize) {
    if(outSize == 0) return CHIP_ERROR_BUFFER_TOO_SMALL;
    size_t pos = offset;
    size_t length = 0;
    int hops = 0;
    bool jumped = false;
    for(;;) {
        if(pos >= message.size()) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        const uint8_t label = message[pos];
        if((label & kPointerMask) == kPointerMask) {
            if(pos + 1 >= message.size()) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
            // Example: the bytes C0 0C give target 12.
            const size_t target = static_cast<size_t>((label & 0x3F) << 8 | message[pos + 1]);
            // Only backwards, so that every hop makes progress.
            if(target >= pos || ++hops > kMaxPointerHops) return CHIP_ERROR_INVALID_ARGUMENT;
            // Only the first pointer decides where the caller resumes, because later jumps land
            // elsewhere in the message.
            if(!jumped) offset = pos + 2;
            jumped = true;
            pos = target;
            continue;
        }
        // Prefixes 01 and 10 fall through the pointer test and are refused here.
        if(label & kPointerMask) return CHIP_ERROR_INVALID_ARGUMENT; // reserved label types
        if(label == 0) {
            if(!jumped) offset = pos + 1;
            break;
        }
        if(pos + 1 + label > message.size()) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        const size_t needed = (length ? 1 : 0) + label;
        // The >= keeps one byte for the terminator. Example: with outSize 4, "abc" fits, but a
        // fourth character fails.
        if(length + needed > kMaxNameLength || length + needed >= outSize) return CHIP_ERROR_BUFFER_TOO_SMALL;
        if(length) out[length++] = '.';
        for(size_t i = 0; i < label; ++i) {
            const char c = static_cast<char>(message[pos + 1 + i]);
            // A dot inside a label would read as two labels.
            if(c == '.' || c == '\0') return CHIP_ERROR_INVALID_ARGUMENT;
            out[length++] = c;
        }
        pos += 1 + label;
    }
    out[length] = '\0';
    return CHIP_NO_ERROR;
}

CHIP_ERROR ReadQuestions(ByteSpan message, QuestionFn onQuestion, void* context) {
    Header header;
    CHIP_ERROR err = ReadHeader(message, header);
    if(err != CHIP_NO_ERROR) return err;
    size_t offset = kHeaderLength;
    Question question;
    for(uint16_t i = 0; i < header.questions; ++i) {
        if((err = ReadName(message, offset, question.name, sizeof question.name)) != CHIP_NO_ERROR) return err;
        if(offset + 4 > message.size()) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        question.type = get16(message.data() + offset);
        const uint16_t qclass = get16(message.data() + offset + 2);
        offset += 4;
        // The top bit of the class is split off into unicastResponse; the rest is the class
        // itself.
        question.qclass = qclass & static_cast<uint16_t>(~kClassTopBit);
        question.unicastResponse = (qclass & kClassTopBit) != 0;
        onQuestion(context, question);
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR ReadRecords(ByteSpan message, RecordFn onRecord, void* context) {
    Header header;
    CHIP_ERROR err = ReadHeader(message, header);
    if(err != CHIP_NO_ERROR) return err;
    size_t offset = kHeaderLength;
    char skipped[kMaxNameLength + 1];
    // Questions are decoded only to find where the records start, so their names are still
    // checked.
    for(uint16_t i = 0; i < header.questions; ++i) {
        if((err = ReadName(message, offset, skipped, sizeof skipped)) != CHIP_NO_ERROR) return err;
        if(offset + 4 > message.size()) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        offset += 4;
    }
    // Summed as size_t, so three counts of up to 65535 each cannot wrap.
    const size_t records = size_t{header.answers} + header.authorities + header.additionals;
    ResourceRecord record;
    for(size_t i = 0; i < records; ++i) {
        if((err = ReadName(message, offset, record.name, sizeof record.name)) != CHIP_NO_ERROR) return err;
        if(offset + 10 > message.size()) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        const uint8_t* p = message.data() + offset;
        record.type = get16(p);
        // The top bit of a record's class is dropped and not reported.
        record.rclass = get16(p + 2) & static_cast<uint16_t>(~kClassTopBit);
        // The TTL is read as two big-endian halves, high half first.
        record.ttl = static_cast<uint32_t>(get16(p + 4)) << 16 | get16(p + 6);
        const uint16_t length = get16(p + 8);
        offset += 10;
        if(offset + length > message.size()) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        // Kept so that names inside the data, whose pointers are message offsets, can be read
        // against the whole message, as ReadSrv does.
        record.rdataOffset = offset;
        record.rdata = ByteSpan(message.data() + offset, length);
        offset += length;
        onRecord(context, record);
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR ReadSrv(ByteSpan message, const ResourceRecord& record, uint16_t& port, char* target, size_t targetSize) {
    // SRV data holds priority, weight and port in 6 bytes, then the target. Seven bytes is the
    // shortest possible: a root target's single zero byte.
    if(record.type != kTypeSrv || record.rdata.size() < 7) return CHIP_ERROR_INVALID_ARGUMENT;
    port = get16(record.rdata.data() + 4);
    size_t at = record.rdataOffset + 6;
    // The target may point back into the message; it must end inside the record.
    const CHIP_ERROR err = ReadName(message, at, target, targetSize);
    // at ends past the name's in-record bytes, or past its first pointer, so comparing it with the
    // record's end catches a name that runs beyond the data.
    if(err == CHIP_NO_ERROR && at > record.rdataOffset + record.rdata.size()) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    return err;
}

// Equal only at equal lengths, with characters compared case-insensitively in ASCII.
bool NamesEqual(std::string_view a, std::string_view b) {
    if(a.size() != b.size()) return false;
    for(size_t i = 0; i < a.size(); ++i)
        if(lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool MessageWriter::Put(const void* data, size_t length) {
    // Nothing is written when the data does not fit, so a failed Put leaves mLength unchanged.
    if(mLength + length > mBuffer.size()) return false;
    std::memcpy(mBuffer.data() + mLength, data, length);
    mLength += length;
    return true;
}

bool MessageWriter::Put16(uint16_t value) {
    const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return Put(b, sizeof b);
}

// If the low half fails, the high half is already written; callers undo it through Commit.
bool MessageWriter::Put32(uint32_t value) { return Put16(static_cast<uint16_t>(value >> 16)) && Put16(static_cast<uint16_t>(value)); }

// Writes uncompressed labels. Example: "_matter._tcp.local" becomes 7 _matter 4 _tcp 5 local 0. An
// empty input writes only the zero byte; a trailing dot is accepted, while a leading or doubled
// dot fails on the empty label.
bool MessageWriter::PutName(std::string_view dotted) {
    while(!dotted.empty()) {
        const size_t dot = dotted.find('.');
        const std::string_view label = dotted.substr(0, dot);
        if(label.empty() || label.size() > kMaxLabelLength) return false;
        const uint8_t length = static_cast<uint8_t>(label.size());
        if(!Put(&length, 1) || !Put(label.data(), label.size())) return false;
        dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    const uint8_t end = 0;
    return Put(&end, 1);
}

// A failed entry is cut back to its start, so the buffer never holds half an entry.
bool MessageWriter::Commit(size_t start, bool ok) {
    if(!ok) mLength = start;
    return ok;
}

bool MessageWriter::EndRecord(size_t start, size_t rdataAt, bool ok) {
    if(!Commit(start, ok)) return false;
    // The data's length, known only once the names in it are written.
    const size_t rdlength = mLength - rdataAt;
    // These two bytes are the Put16(0) placeholder that the Add methods write just before the
    // data.
    mBuffer[rdataAt - 2] = static_cast<uint8_t>(rdlength >> 8);
    mBuffer[rdataAt - 1] = static_cast<uint8_t>(rdlength);
    ++mRecords;
    return true;
}

bool MessageWriter::AddQuestion(std::string_view name, uint16_t type, uint16_t qclass) {
    // Questions come before any record.
    if(mRecords != 0) return false;
    const size_t start = mLength;
    if(!Commit(start, PutName(name) && Put16(type) && Put16(qclass))) return false;
    ++mQuestions;
    return true;
}

bool MessageWriter::AddRecord(std::string_view name, uint16_t type, uint16_t rclass, uint32_t ttl, ByteSpan rdata) {
    const size_t start = mLength;
    // Checked before anything is written, because the cast below would truncate a longer length.
    if(rdata.size() > UINT16_MAX) return false;
    if(!Commit(start, PutName(name) && Put16(type) && Put16(rclass) && Put32(ttl) &&
                          Put16(static_cast<uint16_t>(rdata.size())) && Put(rdata.data(), rdata.size())))
        return false;
    // Records past mAnswers are counted as additional records by Finish.
    ++mRecords;
    return true;
}

bool MessageWriter::AddPtr(std::string_view name, uint32_t ttl, std::string_view target) {
    const size_t start = mLength;
    // The trailing Put16(0) reserves the data length, which EndRecord fills in.
    bool ok = PutName(name) && Put16(kTypePtr) && Put16(kClassIn) && Put32(ttl) && Put16(0);
    const size_t rdataAt = mLength;
    // When ok is false, EndRecord's Commit rolls back to start, and the rdataAt taken after the
    // failure goes unused.
    return EndRecord(start, rdataAt, ok && PutName(target));
}

bool MessageWriter::AddSrv(std::string_view name, uint16_t rclass, uint32_t ttl, uint16_t port,
                           std::string_view target) {
    const size_t start = mLength;
    bool ok = PutName(name) && Put16(kTypeSrv) && Put16(rclass) && Put32(ttl) && Put16(0);
    const size_t rdataAt = mLength;
    // Priority and weight 0.
    return EndRecord(start, rdataAt, ok && Put16(0) && Put16(0) && Put16(port) && PutName(target));
}

size_t MessageWriter::Finish() {
    // Returns 0 when the buffer cannot even hold a header.
    if(mBuffer.size() < kHeaderLength) return 0;
    // The authority count is always 0 here.
    const uint16_t fields[6] = {mId, mFlags, mQuestions, mAnswers, 0, static_cast<uint16_t>(mRecords - mAnswers)};
    for(size_t i = 0; i < 6; ++i) {
        mBuffer[2 * i] = static_cast<uint8_t>(fields[i] >> 8);
        mBuffer[2 * i + 1] = static_cast<uint8_t>(fields[i]);
    }
    return mLength;
}

} // namespace chip::Dnssd::Mdns
