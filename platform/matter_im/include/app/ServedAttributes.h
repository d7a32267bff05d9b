#pragma once
// A cluster's attributes served by a read and a write function of its own:
// the one adapter through which the clusters reach the engine.
#include <app/AttributeAccessInterface.h>
#include <app/im/DataModel.h>

namespace chip::app {

class ServedAttributes final : public AttributeAccessInterface {
public:
    using Status = Protocols::InteractionModel::Status;
    // Says whether it serves the attribute; if so writes its value as one
    // element tagged `tag`, a failed encoding in `err`, or a status other
    // than Success in `status` as the answer instead of a value.
    using ReadFunction = bool (*)(const ConcreteAttributePath& path, const im::ReadScope& scope, TLV::TLVWriter& writer,
        TLV::Tag tag, CHIP_ERROR& err, Status& status);
    // Says whether it serves the attribute; if so takes or refuses the
    // decoder's value (`status`).
    using WriteFunction = bool (*)(const ConcreteAttributePath& path, AttributeValueDecoder& decoder, Status& status);

    // A null function serves nothing: that attribute access is the store's.
    ServedAttributes(ClusterId cluster, ReadFunction read, WriteFunction write = nullptr)
        : AttributeAccessInterface(std::nullopt, cluster), mRead(read), mWrite(write) {}

    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        if(mRead == nullptr) return CHIP_NO_ERROR;
        const im::ReadScope scope{encoder.GetSubjectDescriptor(), encoder.IsFabricFiltered()};
        return encoder.EncodeServed([&](TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err, Status& status) {
            return mRead(path, scope, w, tag, err, status);
        });
    }
    CHIP_ERROR Write(const ConcreteAttributePath& path, AttributeValueDecoder& decoder) override {
        Status status = Status::Success;
        if(mWrite != nullptr && mWrite(path, decoder, status)) decoder.SetStatus(status);
        return CHIP_NO_ERROR;
    }

private:
    ReadFunction mRead;
    WriteFunction mWrite;
};

} // namespace chip::app
