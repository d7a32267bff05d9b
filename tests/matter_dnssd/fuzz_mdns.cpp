// mDNS query decoding on arbitrary bytes: the header, every question's name
// with its compression pointers, and writing each name back.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const chip::ByteSpan message(data, size);
    uint8_t out[1232];
    Mdns::MessageWriter writer(chip::MutableByteSpan(out, sizeof out));
    (void)Mdns::ReadQuestions(message, &OnQuestion, &writer);
    (void)writer.Finish();
    // Names at every offset, as answers' targets are read.
    char name[Mdns::kMaxNameLength + 1];
    for(size_t offset = Mdns::kHeaderLength; offset < size; offset += 7) {
        size_t at = offset;
        if(Mdns::ReadName(message, at, name, sizeof name) == CHIP_NO_ERROR && (at <= offset || at > size))
            __builtin_trap();
    }
    return 0;
}
