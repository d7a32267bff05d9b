#pragma once
// What a command's handler answers through: one status or one response
// command per command path, and who invoked it on which session.
#include <app/ConcreteCommandPath.h>
#include <lib/core/TLV.h>
#include <lib/support/Span.h>
#include <protocols/interaction_model/StatusCode.h>

namespace chip {
class SessionHandle;
namespace Access {
struct SubjectDescriptor;
} // namespace Access
} // namespace chip

namespace chip::app {

// Writes a response command's fields, context-tagged, into its open
// CommandFields structure.
class CommandResponseEncoder {
public:
    virtual ~CommandResponseEncoder() = default;
    virtual CHIP_ERROR Encode(TLV::TLVWriter& writer) const = 0;
};

class CommandHandler {
public:
    virtual ~CommandHandler() = default;
    virtual void AddStatus(const ConcreteCommandPath& path, Protocols::InteractionModel::Status status,
        const char* context = nullptr) = 0;
    // Failure with the cluster's own status code; a handler that cannot
    // carry one answers plain Failure.
    virtual void AddClusterSpecificFailure(const ConcreteCommandPath& path, uint8_t clusterStatus) {
        AddStatus(path, Protocols::InteractionModel::Status::Failure);
        (void)clusterStatus;
    }
    // Answers the command at `request` with the response command
    // `responseId`; on an error nothing of it stays in the answer.
    virtual CHIP_ERROR AddResponseData(const ConcreteCommandPath& request, CommandId responseId,
        const CommandResponseEncoder& fields) = 0;
    // The invoking session's subject (authMode kNone without a session).
    virtual Access::SubjectDescriptor GetSubjectDescriptor() const = 0;
    // The invoking session (an invalid handle without one).
    virtual SessionHandle GetSession() const = 0;
    // The secure session's attestation challenge; empty without one.
    virtual ByteSpan GetAttestationChallenge() const = 0;

    // AddResponseData with `fields(writer)`; a response that cannot be
    // encoded answers Failure instead.
    template <typename Fields>
    void AddResponse(const ConcreteCommandPath& request, CommandId responseId, Fields&& fields) {
        struct Encoder final : CommandResponseEncoder {
            explicit Encoder(Fields& f) : mFields(f) {}
            CHIP_ERROR Encode(TLV::TLVWriter& writer) const override { return mFields(writer); }
            Fields& mFields;
        } encoder(fields);
        if(AddResponseData(request, responseId, encoder) != CHIP_NO_ERROR)
            AddStatus(request, Protocols::InteractionModel::Status::Failure);
    }
};

} // namespace chip::app
