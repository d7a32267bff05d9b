#include "services/matter/matter_logs.h"

#include "mivo/core/kernel.h"
#include "mivo/core/log.h"

#include <app/clusters/DiagnosticLogs.h>

#include <cstring>

namespace {

using chip::app::Clusters::DiagnosticLogs::IntentEnum;
using chip::app::Clusters::DiagnosticLogs::kMaxLogContentSize;

// A ring of the newest bytes; the log's writers and the Matter thread meet
// in short critical sections (the crash path writes here too).
class RecentLog final : public chip::app::Clusters::DiagnosticLogs::LogProvider {
public:
    static void Take(const uint8_t* data, size_t size, void* self) { static_cast<RecentLog*>(self)->Append(data, size); }

    bool CopyLog(IntentEnum intent, chip::MutableByteSpan& out, bool& whole) override {
        // Only the running log is kept: no separate network log, and a
        // crash report does not outlive the reset.
        if(intent != IntentEnum::kEndUserSupport) return false;
        MivoCriticalSection section;
        const size_t n = mCount < out.size() ? mCount : out.size();
        const size_t start = (mHead + sizeof(mRing) - n) % sizeof(mRing);
        for(size_t i = 0; i < n; i++) out[i] = mRing[(start + i) % sizeof(mRing)];
        whole = !mLost && n == mCount;
        out.reduce_size(n);
        return true;
    }

private:
    void Append(const uint8_t* data, size_t size) {
        MivoCriticalSection section;
        for(size_t i = 0; i < size; i++) {
            mRing[mHead] = data[i];
            mHead = (mHead + 1) % sizeof(mRing);
            if(mCount < sizeof(mRing)) {
                mCount++;
            } else {
                mLost = true;
            }
        }
    }

    uint8_t mRing[kMaxLogContentSize] = {};
    size_t mHead = 0;
    size_t mCount = 0;
    bool mLost = false; // older bytes were overwritten
};

RecentLog s_recent_log;

} // namespace

void matter_recent_log_start() {
    (void)mivo_log_add_handler(MivoLogHandler{&RecentLog::Take, &s_recent_log});
}

void matter_recent_log_provide() {
    chip::app::Clusters::DiagnosticLogs::SetLogProvider(&s_recent_log);
}
