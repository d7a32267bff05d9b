/*
 * Keeps a fixed log of up to 256 calls, dropping later ones, read back with CallCount and CallAt;
 * RecordCommand logs each call, then answers Success unless SetHandlersAccept(false) was called.
 * Clear empties the log and restores accepting.
 */
#include <app/recording.h>

#include <array>

namespace chip::app::Recording {

namespace {
std::array<Call, 256> g_calls;
size_t g_count = 0;
bool g_accept = true;
} // namespace

void RecordFunction(const char* name, EndpointId endpoint, uint32_t item) {
    if(g_count < g_calls.size()) g_calls[g_count++] = {name, endpoint, item};
}

bool RecordCommand(const char* name, CommandHandler* handler, const ConcreteCommandPath& path) {
    RecordFunction(name, path.mEndpointId, path.mCommandId);
    // Declined commands are still logged, with no status added.
    if(!g_accept) return false;
    handler->AddStatus(path, Protocols::InteractionModel::Status::Success);
    return true;
}

void SetHandlersAccept(bool accept) {
    g_accept = accept;
}

size_t CallCount() {
    return g_count;
}

const Call& CallAt(size_t index) {
    return g_calls.at(index);
}

void Clear() {
    g_count = 0;
    g_accept = true;
}

} // namespace chip::app::Recording
