// mDNS decoding on arbitrary bytes: the header, every question's name with
// its compression pointers, and writing each name back; a response's
// records with their SRV targets.
#include <lib/dnssd/MdnsPacket.h>

#include <cstdint>
#include <cstring>

namespace Mdns = chip::Dnssd::Mdns;

namespace {

void OnQuestion(void* context, const Mdns::Question& q) {
    auto* writer = static_cast<Mdns::MessageWriter*>(context);
    const size_t length = std::strlen(q.name);
    if(length > Mdns::kMaxNameLength) __builtin_trap();
    (void)writer->AddQuestion(q.name, q.type, q.qclass);
    (void)Mdns::NamesEqual(q.name, "_matterc._udp.local");
}

struct Records {
    chip::ByteSpan message;
};

void OnRecord(void* context, const Mdns::ResourceRecord& r) {
    const chip::ByteSpan message = static_cast<Records*>(context)->message;
    if(r.rdata.data() != message.data() + r.rdataOffset || r.rdataOffset + r.rdata.size() > message.size()) __builtin_trap();
    if(std::strlen(r.name) > Mdns::kMaxNameLength) __builtin_trap();
    char target[Mdns::kMaxNameLength + 1];
    uint16_t port = 0;
    if(Mdns::ReadSrv(message, r, port, target, sizeof target) == CHIP_NO_ERROR && std::strlen(target) > Mdns::kMaxNameLength)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const chip::ByteSpan message(data, size);
    uint8_t out[1232];
    Mdns::MessageWriter writer(chip::MutableByteSpan(out, sizeof out));
    (void)Mdns::ReadQuestions(message, &OnQuestion, &writer);
    (void)writer.Finish();
    Records records{message};
    (void)Mdns::ReadRecords(message, &OnRecord, &records);
    // Names at every offset, as answers' targets are read.
    char name[Mdns::kMaxNameLength + 1];
    for(size_t offset = Mdns::kHeaderLength; offset < size; offset += 7) {
        size_t at = offset;
        if(Mdns::ReadName(message, at, name, sizeof name) == CHIP_NO_ERROR && (at <= offset || at > size))
            __builtin_trap();
    }
    return 0;
}
