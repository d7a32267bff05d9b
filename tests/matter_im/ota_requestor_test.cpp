// OTA Software Update Requestor's AnnounceOTAProvider, message by message:
// its checks, and who may send it.
#include "im_device.h"

#include <gtest/gtest.h>

namespace {

using namespace im_test;
using chip::Access::AuthMode;
using chip::Access::Privilege;
using chip::TLV::ContextTag;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;

constexpr uint16_t kRoot = 0;
constexpr uint32_t kOtaRequestor = 0x002A;
constexpr uint32_t kAnnounceOtaProvider = 0x00;

struct Announcement {
    uint64_t provider = 0x000000000001B669ull;
    uint16_t vendor = 0xFFF1;
    uint8_t reason = 0;
    std::optional<size_t> metadata = std::nullopt; // bytes
    uint16_t endpoint = 0;
};

std::function<void(TLVWriter&)> Fields(const Announcement& a) {
    return [a](TLVWriter& w) {
        TLVType outer;
        w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, outer);
        w.Put(ContextTag(0), a.provider);
        w.Put(ContextTag(1), a.vendor);
        w.Put(ContextTag(2), a.reason);
        const std::vector<uint8_t> metadata(a.metadata.value_or(0), 0x5A);
        if(a.metadata) w.PutBytes(ContextTag(3), metadata.data(), static_cast<uint32_t>(metadata.size()));
        w.Put(ContextTag(4), a.endpoint);
        w.EndContainer(outer);
    };
}

TEST(OtaRequestor, AnnounceOtaProviderIsCheckedAndNeedsAFabric) {
    struct Case {
        const char* name;
        Announcement announcement;
        uint8_t status;
        std::optional<Privilege> privilege = Privilege::kAdminister;
        chip::FabricIndex fabric = 1;
    };
    const Case cases[] = {
        {"a simple announcement", {}, 0x00},
        {"an urgent update with metadata", {.reason = 2, .metadata = 512}, 0x00},
        {"an unknown reason", {.reason = 3}, 0x87},
        {"too much metadata", {.metadata = 513}, 0x87},
        {"no node", {.provider = 0}, 0x87},
        {"a group's node id", {.provider = 0xFFFFFFFFFFFF0001ull}, 0x87},
        {"no endpoint", {.endpoint = 0xFFFF}, 0x87},
        {"without a fabric", {}, 0x7E, Privilege::kAdminister, 0},
        {"by a viewer", {}, 0x7E, Privilege::kView},
        {"by an operator", {}, 0x7E, Privilege::kOperate},
        {"by a manager", {}, 0x7E, Privilege::kManage},
    };
    matter_test::erase_store();
    on_device([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Client client;
            client.context.privilege = c.privilege;
            client.context.subject = chip::Access::SubjectDescriptor{c.fabric, AuthMode::kPase, 0};
            EXPECT_EQ(client.invoke(InvokeRequest(kRoot, kOtaRequestor, kAnnounceOtaProvider, false, Fields(c.announcement))),
                c.status);
        }
    });
}

TEST(OtaRequestor, DefaultOtaProvidersReadsEmptyBesideUpdatePossibleAndUpdateState) {
    matter_test::erase_store();
    on_device([] {
        Client client;
        const Report providers = client.read_one(kRoot, kOtaRequestor, 0x0000);
        EXPECT_FALSE(providers.status.has_value());
        EXPECT_EQ(providers.value.type, chip::TLV::kTLVType_Array);
        EXPECT_EQ(providers.value.count, 0u);
        EXPECT_TRUE(client.read_one(kRoot, kOtaRequestor, 0x0001).value.b); // UpdatePossible
        EXPECT_EQ(client.read_one(kRoot, kOtaRequestor, 0x0002).value.u, 1u); // UpdateState: Idle
        EXPECT_EQ(client.read_one(kRoot, kOtaRequestor, 0x0003).value.type, chip::TLV::kTLVType_Null);
    });
}

} // namespace
