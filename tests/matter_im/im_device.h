// The engine on the booted device with its data model, and a client that
// talks to it message by message.
#pragma once

#include "im_client.h"
#include "matter_test.h"

#include <app/im/DataModel.h>
#include <app/im/Engine.h>
#include <platform/zyn/providers/Providers.h>

#include <gtest/gtest.h>

namespace im_test {

using chip::Protocols::InteractionModel::MsgType;

struct Sent {
    MsgType type;
    Bytes payload;
    bool expectResponse;
};

class RecordingSink : public chip::app::im::MessageSink {
public:
    std::vector<Sent> sent;
    // One subscription slot, offered while `room`.
    bool room = false;
    chip::app::im::Subscription subscription;
    std::optional<bool> keptOthers;
    size_t acknowledged = 0;

    CHIP_ERROR Send(MsgType type, chip::ByteSpan payload, bool expectResponse) override {
        sent.push_back({type, Bytes(payload.begin(), payload.end()), expectResponse});
        return CHIP_NO_ERROR;
    }
    chip::app::im::Subscription* NewSubscription(bool keepOthers) override {
        keptOthers = keepOthers;
        if(!room) return nullptr;
        subscription.id = 0x5EB5C0DE;
        return &subscription;
    }
    void OnReportAcknowledged(chip::app::im::Subscription&) override { acknowledged++; }
};

// Boots (on the flash as it stands), loads the data model as the server
// does and runs `body` on the stack's thread under its lock.
inline void on_device(const std::function<void()>& body, uint64_t limit_ns = matter_test::kDefaultLimitNs) {
    ASSERT_TRUE(matter_test::run([&] {
        matter_test::start_stack();
        matter_test::StackLock lock;
        chip::DeviceLayer::SetDeviceInstanceInfoProvider(chip::DeviceLayer::ZYN::GetDeviceInstanceInfoProvider());
        static chip::KvsPersistentStorageDelegate storage;
        chip::app::im::InitDataModel(&storage);
        body();
    }, limit_ns));
}

// One exchange at a time with the engine.
struct Client {
    chip::app::im::Interaction interaction;
    RecordingSink sink;
    chip::app::im::RequestContext context{chip::Access::Privilege::kAdminister, 1200};
    bool open = false; // the engine waits for more on the exchange

    std::vector<Sent> send(MsgType type, const Bytes& payload) {
        sink.sent.clear();
        open = interaction.OnMessage(type, chip::ByteSpan(payload.data(), payload.size()), context, sink);
        return sink.sent;
    }

    // One answer of the given type; nullopt (test failed) otherwise.
    std::optional<Bytes> answer(MsgType type, const Bytes& payload, MsgType expected) {
        const std::vector<Sent> out = send(type, payload);
        EXPECT_EQ(out.size(), 1u);
        if(out.size() != 1) return std::nullopt;
        EXPECT_EQ(out[0].type, expected);
        if(out[0].type != expected) return std::nullopt;
        return out[0].payload;
    }

    // A whole read: every chunk acknowledged, the reports joined.
    ReportData read(const std::vector<Path>& paths, const std::vector<VersionFilter>& filters = {},
                    size_t* chunks = nullptr) {
        ReportData all;
        std::vector<Sent> out = send(MsgType::ReadRequest, ReadRequest(paths, filters));
        for(size_t n = 1;; n++) {
            EXPECT_EQ(out.size(), 1u);
            if(out.size() != 1 || out[0].type != MsgType::ReportData) {
                ADD_FAILURE() << "no report";
                return all;
            }
            EXPECT_LE(out[0].payload.size(), context.maxPayload);
            const auto chunk = ParseReportData(out[0].payload);
            if(!chunk) return all;
            EXPECT_EQ(out[0].expectResponse, chunk->more);
            EXPECT_EQ(open, chunk->more);
            EXPECT_NE(chunk->more, chunk->suppress);
            all.hasReports |= chunk->hasReports;
            all.hasEvents |= chunk->hasEvents;
            all.reports.insert(all.reports.end(), chunk->reports.begin(), chunk->reports.end());
            if(!chunk->more) {
                if(chunks) *chunks = n;
                all.suppress = chunk->suppress;
                return all;
            }
            out = send(MsgType::StatusResponse, StatusResponse(0));
        }
    }

    // A whole subscription: every priming chunk acknowledged.
    std::optional<SubscribeResponseData> subscribe(const Subscribe& request) {
        std::vector<Sent> out = send(MsgType::SubscribeRequest, SubscribeRequest(request));
        while(out.size() == 1 && out[0].type == MsgType::ReportData) out = send(MsgType::StatusResponse, StatusResponse(0));
        EXPECT_EQ(out.size(), 1u);
        if(out.size() != 1 || out[0].type != MsgType::SubscribeResponse) return std::nullopt;
        return ParseSubscribeResponse(out[0].payload);
    }

    Report read_one(uint16_t endpoint, uint32_t cluster, uint32_t attribute) {
        const ReportData r = read({{endpoint, cluster, attribute}});
        EXPECT_EQ(r.reports.size(), 1u);
        return r.reports.empty() ? Report{} : r.reports[0];
    }

    std::optional<uint8_t> invoke(const Bytes& request) {
        const auto out = answer(MsgType::InvokeCommandRequest, request, MsgType::InvokeCommandResponse);
        return out ? ParseInvokeStatus(*out) : std::nullopt;
    }

    std::optional<uint8_t> write(const Bytes& request) {
        const auto out = answer(MsgType::WriteRequest, request, MsgType::WriteResponse);
        if(!out) return std::nullopt;
        const auto statuses = ParseWriteStatuses(*out);
        EXPECT_TRUE(statuses && statuses->size() == 1);
        return statuses && statuses->size() == 1 ? std::optional((*statuses)[0]) : std::nullopt;
    }
};

// A client on a CASE session of `node` on `fabric`: access control decides.
struct CaseClient : Client {
    CaseClient(chip::FabricIndex fabric, chip::NodeId node) {
        context.privilege = std::nullopt;
        context.subject = chip::Access::SubjectDescriptor{fabric, chip::Access::AuthMode::kCase, node};
    }
};

// A command's fields (the CommandFields structure) as `each` writes them.
inline std::function<void(chip::TLV::TLVWriter&)> CommandFields(std::function<void(chip::TLV::TLVWriter&)> each) {
    return [each](chip::TLV::TLVWriter& w) {
        chip::TLV::TLVType fields;
        w.StartContainer(chip::TLV::ContextTag(1), chip::TLV::kTLVType_Structure, fields);
        each(w);
        w.EndContainer(fields);
    };
}

} // namespace im_test
