// OTA Software Update Requestor's AnnounceOTAProvider and
// DefaultOTAProviders, message by message: their checks, who may send or
// write them, and what is kept per fabric.
#include "im_device.h"
#include "memory_storage.h"
#include "test_fabric.h"

#include <access/AccessControl.h>
#include <app/clients/OtaRequestor.h>
#include <credentials/FabricTable.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace im_test;
using chip::Access::AuthMode;
using chip::Access::Privilege;
using chip::TLV::ContextTag;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;

// Endpoint, cluster and command ids that every request in this file is addressed to; the requestor
// cluster is read and written on endpoint kRoot.
constexpr uint16_t kRoot = 0;
constexpr uint32_t kOtaRequestor = 0x002A;
constexpr uint32_t kAnnounceOtaProvider = 0x00;

// The defaults make an announcement that every check accepts, so each case changes one field to
// reach one check. For example, "too much metadata" sets 513 bytes while "an urgent update with
// metadata" sets 512 and succeeds, so the size limit sits between them.
struct Announcement {
    uint64_t provider = 0x000000000001B669ull;
    uint16_t vendor = 0xFFF1;
    uint8_t reason = 0;
    // Field 3 is left out of the request entirely when this is nullopt; a value gives its length.
    std::optional<size_t> metadata = std::nullopt; // bytes
    uint16_t endpoint = 0;
};

// The announcement is captured by copy, so the writer stays valid after the test's Case array is
// iterated past. The command fields go in a structure under context tag 1, with tags 0 to 4 in
// order.
std::function<void(TLVWriter&)> Fields(const Announcement& a) {
    return [a](TLVWriter& w) {
        TLVType outer;
        w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, outer);
        w.Put(ContextTag(0), a.provider);
        w.Put(ContextTag(1), a.vendor);
        w.Put(ContextTag(2), a.reason);
        // The buffer is always built, and it is empty for nullopt. Only a set value is written, so
        // zero metadata still puts an empty byte string, while nullopt puts nothing.
        const std::vector<uint8_t> metadata(a.metadata.value_or(0), 0x5A);
        if(a.metadata) w.PutBytes(ContextTag(3), metadata.data(), static_cast<uint32_t>(metadata.size()));
        w.Put(ContextTag(4), a.endpoint);
        w.EndContainer(outer);
    };
}

// Every case runs on one device in turn. Each case expects either success, a refusal of its
// fields, or a refusal of access.
TEST(OtaRequestor, AnnounceOtaProviderIsCheckedAndNeedsAFabric) {
    struct Case {
        const char* name;
        Announcement announcement;
        uint8_t status;
        // These default to Administer on fabric 1, so only the rows that name a lower privilege or
        // fabric 0 test access.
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
    // The store is erased first so that nothing kept by an earlier test reaches this device.
    matter_test::erase_store();
    on_device([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // A new client for each case keeps each case's privilege and subject apart. The device
            // itself is shared across the loop.
            Client client;
            client.context.privilege = c.privilege;
            // Fabric index 0 here is what the "without a fabric" row relies on.
            client.context.subject = chip::Access::SubjectDescriptor{c.fabric, AuthMode::kPase, 0};
            EXPECT_EQ(client.invoke(InvokeRequest(kRoot, kOtaRequestor, kAnnounceOtaProvider, false, Fields(c.announcement))),
                c.status);
        }
    });
}

// A ProviderLocation; a field left out when nullopt.
struct Location {
    // Both fields default to a valid location. Setting one to nullopt drops it from the entry,
    // which the "an endpoint left out" row uses.
    std::optional<uint64_t> node = 0x000000000001B669ull;
    std::optional<uint16_t> endpoint = 0;
};

// Each entry carries fabric index 7 under tag 0xFE. Providers fails if 7 is ever read back, so the
// device must store the writer's own fabric in place of what the client sent.
void PutLocation(TLVWriter& w, chip::TLV::Tag tag, const Location& l) {
    TLVType entry;
    w.StartContainer(tag, chip::TLV::kTLVType_Structure, entry);
    if(l.node) w.Put(ContextTag(1), *l.node);
    if(l.endpoint) w.Put(ContextTag(2), *l.endpoint);
    w.Put(ContextTag(0xFE), uint8_t{7}); // the writer's fabric counts, not this
    w.EndContainer(entry);
}

// This replaces the whole DefaultOTAProviders list, attribute 0x0000, with `list`, written as an
// array under tag 2. An empty list writes an empty array, which the "emptied" row uses.
Bytes WriteProviders(std::vector<Location> list) {
    return WriteRequest(kRoot, kOtaRequestor, 0x0000, [=](TLVWriter& w) {
        TLVType array;
        w.StartContainer(ContextTag(2), chip::TLV::kTLVType_Array, array);
        for(const Location& l : list) PutLocation(w, chip::TLV::AnonymousTag(), l);
        w.EndContainer(array);
    });
}

// This appends one entry instead of replacing the list. The rows show that an append succeeds only
// when the writer's fabric holds no entry yet.
Bytes AppendProvider(Location l) {
    return AppendRequest(kRoot, kOtaRequestor, 0x0000, [=](TLVWriter& w) { PutLocation(w, ContextTag(2), l); });
}

// The providers as the fabric's reader sees them: their node ids, sorted.
std::vector<uint64_t> Providers(chip::FabricIndex fabric, bool filtered = true) {
    Client reader;
    reader.context.subject = chip::Access::SubjectDescriptor{fabric, AuthMode::kPase, 0};
    // `filtered` chooses a fabric-filtered read, which shows only this fabric's entry, or an
    // unfiltered read, which shows the entries of all fabrics.
    const auto answer = reader.answer(MsgType::ReadRequest, ReadRequest({{kRoot, kOtaRequestor, 0x0000}}, {}, 0, filtered),
        MsgType::ReportData);
    std::vector<uint64_t> nodes;
    // A missing answer, or a report that is not exactly one attribute, gives an empty list. That
    // looks the same as a fabric with no providers, so an expected {} cannot tell a failed read
    // from an empty one.
    if(!answer) return nodes;
    const auto report = ParseReportData(*answer);
    if(!report || report->reports.size() != 1) return nodes;
    for(const auto& e : report->reports[0].value.entries) {
        EXPECT_NE(e.at(0xFE).u, 7u) << "the fabric is the writer's";
        if(filtered) {
            EXPECT_EQ(e.at(0xFE).u, fabric);
        }
        nodes.push_back(e.at(1).u);
    }
    // Sorting makes the unfiltered comparisons independent of the order in which the device lists
    // the fabrics.
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

// The rows run in order on one device, so each expected list is what the earlier rows left. For
// example, "two for one fabric" is refused and leaves {0x2222} from "replaced". "another fabric's"
// gives fabric 2 its own 0x5555 without touching fabric 1's entry.
TEST(OtaRequestor, DefaultOtaProvidersTakeOneEntryPerFabricFromItsAdministrators) {
    struct Case {
        const char* name;
        Bytes request;
        uint8_t status;
        std::vector<uint64_t> fabric1; // what fabric 1 reads after
        chip::FabricIndex writer = 1;
        std::optional<Privilege> privilege = Privilege::kAdminister;
    };
    const Case cases[] = {
        {"one provider", WriteProviders({{}}), 0x00, {0x1B669}},
        {"replaced", WriteProviders({{.node = 0x2222, .endpoint = 1}}), 0x00, {0x2222}},
        {"two for one fabric", WriteProviders({{}, {.node = 0x3333}}), 0x87, {0x2222}},
        {"appended beside the fabric's own", AppendProvider({.node = 0x3333}), 0x87, {0x2222}},
        {"no node", WriteProviders({{.node = 0}}), 0x87, {0x2222}},
        {"a group's node id", WriteProviders({{.node = 0xFFFFFFFFFFFF0001ull}}), 0x87, {0x2222}},
        {"no endpoint", WriteProviders({{.endpoint = 0xFFFF}}), 0x87, {0x2222}},
        {"an endpoint left out", WriteProviders({{.endpoint = std::nullopt}}), 0x8D, {0x2222}},
        {"not a list", WriteRequest(kRoot, kOtaRequestor, 0x0000, [](TLVWriter& w) { w.Put(ContextTag(2), uint8_t{1}); }),
            0x8D, {0x2222}},
        {"by an operator", WriteProviders({{.node = 0x4444}}), 0x7E, {0x2222}, 1, Privilege::kOperate},
        {"by a manager", WriteProviders({{.node = 0x4444}}), 0x7E, {0x2222}, 1, Privilege::kManage},
        {"without a fabric", WriteProviders({{.node = 0x4444}}), 0x7E, {0x2222}, 0},
        {"another fabric's", WriteProviders({{.node = 0x5555}}), 0x00, {0x2222}, 2},
        {"emptied", WriteProviders({}), 0x00, {}},
        {"appended to none", AppendProvider({.node = 0x6666, .endpoint = 2}), 0x00, {0x6666}},
    };
    matter_test::erase_store();
    on_device([&] {
        fw_test::MemoryStorage storage;
        // The requestor starts with the test's in-memory storage and no fabric table. Entries are
        // still written under the writer's fabric index.
        chip::app::im::InitOtaRequestor(&storage, nullptr);
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Client client;
            client.context.privilege = c.privilege;
            client.context.subject = chip::Access::SubjectDescriptor{c.writer, AuthMode::kPase, 0};
            EXPECT_EQ(client.write(c.request), c.status);
            // Fabric 1 is checked after every row, including refused ones, so a refusal that still
            // changed the list would show here.
            EXPECT_EQ(Providers(1), c.fabric1);
        }
        // After all rows, fabric 2 still holds 0x5555, and fabric 1 holds 0x6666 from "appended to
        // none".
        EXPECT_EQ(Providers(2), (std::vector<uint64_t>{0x5555}));
        EXPECT_EQ(Providers(1, false), (std::vector<uint64_t>{0x5555, 0x6666})) << "unfiltered: both fabrics";

        // Kept per fabric: read back on the next start for the fabrics there
        // are, and gone with its fabric.
        chip::FabricTable table;
        // The table uses the same storage the requestor wrote to.
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        // Commissioning in this order must give indices 1 and 2, matching the indices the entries
        // were written under.
        ASSERT_EQ(fabric_test::CommissionFabric(table, fabric_test::TestCa({.fabricId = 1}), 0x100), 1);
        ASSERT_EQ(fabric_test::CommissionFabric(table, fabric_test::TestCa({.fabricId = 2}), 0x200), 2);
        // Starting again with the table loads from storage the entries of the fabrics the table
        // holds.
        chip::app::im::InitOtaRequestor(&storage, &table);
        EXPECT_EQ(Providers(1, false), (std::vector<uint64_t>{0x5555, 0x6666}));
        // Removing fabric 2 deletes its stored key and its in-memory entry; fabric 1's key and
        // entry stay.
        chip::app::im::OnOtaRequestorFabricRemoved(2);
        EXPECT_EQ(storage.values.count("f/2/otap"), 0u);
        EXPECT_EQ(storage.values.count("f/1/otap"), 1u);
        EXPECT_EQ(Providers(1, false), (std::vector<uint64_t>{0x6666}));
        // One more start reads back the same list, showing that the removal reached storage.
        chip::app::im::InitOtaRequestor(&storage, &table);
        EXPECT_EQ(Providers(1, false), (std::vector<uint64_t>{0x6666}));
        // Everything is shut down, and the requestor is started with null pointers before
        // `storage` and `table` go out of scope at the end of the lambda.
        table.Shutdown();
        chip::Access::GetAccessControl().Shutdown();
        chip::app::im::InitOtaRequestor(nullptr, nullptr);
    });
}

// On a freshly erased store, the list reads back as an empty array with no error status, next to
// the cluster's other attributes.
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
        // Attribute 0x0003 reads as TLV null on a fresh device.
        EXPECT_EQ(client.read_one(kRoot, kOtaRequestor, 0x0003).value.type, chip::TLV::kTLVType_Null);
    });
}

// A download of unknown length tells how far it got without a percentage.
TEST(OtaRequestor, DownloadErrorTellsAPercentageOnlyOfAKnownLength) {
    // With `percent` unset, the line must have no percentage at all.
    struct Case {
        std::optional<uint8_t> percent;
        const char* line;
    };
    const Case cases[] = {
        {std::nullopt, "DownloadError version 2 after 524288 bytes\r\n"},
        {40, "DownloadError version 2 after 524288 bytes (40%)\r\n"},
    };
    on_device([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.line);
            // The log is cleared for each case, so a line printed by the previous case cannot
            // satisfy the search.
            fw_test::log_clear();
            // Version 2 and 524288 bytes are used in both cases. Because each expected line ends
            // in "\r\n", the nullopt case fails if " (40%)" or any other percentage follows
            // "bytes".
            chip::app::im::OtaEmitDownloadError(2, 524288, c.percent);
            EXPECT_NE(fw_test::log_text().find(c.line), std::string::npos) << fw_test::log_text();
        }
    });
}

} // namespace
