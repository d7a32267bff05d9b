#pragma once
// Where Diagnostic Logs finds the node's logs: the platform installs a
// provider; without one the node has no logs to give.
#include <lib/support/CHIPMem.h>
#include <lib/support/Span.h>

#include <cstdint>

namespace chip::app::Clusters::DiagnosticLogs {

enum class IntentEnum : uint8_t { kEndUserSupport = 0, kNetworkDiag = 1, kCrashLogs = 2 };

// The most one response carries inline.
inline constexpr size_t kMaxLogContentSize = 1024;

class LogProvider : public Platform::HeapObject {
public:
    virtual ~LogProvider() = default;
    // Copies the end of the log for `intent` into `out` and shrinks `out` to
    // what was copied; `whole` when that is all of the log. False: no such
    // log is kept.
    virtual bool CopyLog(IntentEnum intent, MutableByteSpan& out, bool& whole) = 0;
};

// Null: none. Needs the stack lock.
void SetLogProvider(LogProvider* provider);

} // namespace chip::app::Clusters::DiagnosticLogs
