#pragma once
// What a command's handler answers through: one status per command path.
#include <app/ConcreteCommandPath.h>
#include <protocols/interaction_model/StatusCode.h>

namespace chip::app {

class CommandHandler {
public:
    virtual ~CommandHandler() = default;
    virtual void AddStatus(const ConcreteCommandPath& path, Protocols::InteractionModel::Status status,
        const char* context = nullptr) = 0;
};

} // namespace chip::app
