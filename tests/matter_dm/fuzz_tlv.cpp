// Arbitrary bytes through the TLV reader (every element, containers entered
// and exited) and through each dispatched command's decoder.
#include <app-common/zap-generated/cluster-objects.h>
#include <lib/core/TLV.h>

#include <cstddef>
#include <cstdint>

namespace {

// Reads every element and enters containers recursively so their members are read too. A Next
// error ends the loop at this level. A failed enter or exit abandons this level.
void Walk(chip::TLV::TLVReader& reader, int depth) {
    while(reader.Next() == CHIP_NO_ERROR) {
        const chip::TLV::TLVType type = reader.GetType();
        if(type == chip::TLV::kTLVType_Structure || type == chip::TLV::kTLVType_Array || type == chip::TLV::kTLVType_List) {
            // Past depth 32 a container is not entered, and the next Next steps over it. This
            // bounds the recursion on deeply nested input.
            if(depth > 32) continue;
            chip::TLV::TLVType outer;
            if(reader.EnterContainer(outer) != CHIP_NO_ERROR) return;
            Walk(reader, depth + 1);
            if(reader.ExitContainer(outer) != CHIP_NO_ERROR) return;
        } else {
            uint64_t u;
            int64_t s;
            bool b;
            double d;
            chip::ByteSpan bytes;
            chip::CharSpan chars;
            (void)reader.Get(u);
            (void)reader.Get(s);
            (void)reader.Get(b);
            (void)reader.Get(d);
            // Every Get is tried whatever the element's type. A span that reads successfully has
            // its last byte touched, which exercises its bounds.
            if(reader.Get(bytes) == CHIP_NO_ERROR && !bytes.empty()) (void)bytes[bytes.size() - 1];
            if(reader.Get(chars) == CHIP_NO_ERROR && !chars.empty()) (void)chars[chars.size() - 1];
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    chip::TLV::TLVReader walker;
    walker.Init(data, size);
    // With an implicit profile set, implicitly tagged elements can be read rather than failing at
    // the first one.
    walker.ImplicitProfileId = 0x12345678;
    Walk(walker, 0);
    // Each decoder gets a fresh reader over the same bytes. If the input has no readable first
    // element the loop stops, since no decoder would get one. Decode results are discarded and the
    // harness always returns 0.
    for(const auto& command : chip::app::Clusters::kDispatchedCommands) {
        chip::TLV::TLVReader reader;
        reader.Init(data, size);
        if(reader.Next() != CHIP_NO_ERROR) break;
        (void)chip::app::Clusters::DecodeCommandForTest(command.cluster, command.command, reader);
    }
    return 0;
}
