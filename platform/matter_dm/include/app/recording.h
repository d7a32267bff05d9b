#pragma once
// The stack's command handlers and cluster functions, as recorders: each
// call is kept with its name and path; commands are answered as the test
// chooses.
#include <app/CommandHandler.h>

#include <cstddef>

namespace chip::app::Recording {

struct Call {
    const char* name;
    EndpointId endpoint;
    uint32_t item; // attribute or command id
};

void RecordFunction(const char* name, EndpointId endpoint, uint32_t item);
// Records; when handlers accept, answers Success and returns true.
bool RecordCommand(const char* name, CommandHandler* handler, const ConcreteCommandPath& path);
void SetHandlersAccept(bool accept);

size_t CallCount();
const Call& CallAt(size_t index);
void Clear();

} // namespace chip::app::Recording
