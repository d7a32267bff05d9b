// Duplicate detection over the peer's message counters.
#include <transport/Session.h>

namespace chip::Transport {

namespace {
// Unencrypted counters may wrap: "ahead" is within half the space.
bool IsAhead(uint32_t counter, uint32_t max) {
    const uint32_t d = counter - max;
    return d != 0 && d < 0x80000000u;
}
} // namespace

CHIP_ERROR PeerMessageCounter::Verify(uint32_t counter, Mode mode) const {
    if(!mSynced) return CHIP_NO_ERROR;
    if(counter == mMax) return CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED;
    const bool ahead = mode == Mode::kEncrypted ? counter > mMax : IsAhead(counter, mMax);
    if(ahead) return CHIP_NO_ERROR;
    const uint32_t offset = mMax - counter;
    if(offset <= kWindowSize)
        return (mWindow & (1u << (offset - 1))) ? CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED : CHIP_NO_ERROR;
    // Behind the window: an encrypted counter cannot be told from a replay;
    // an unencrypted peer may have started over.
    return mode == Mode::kUnencrypted ? CHIP_NO_ERROR : CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED;
}

void PeerMessageCounter::Commit(uint32_t counter, Mode mode) {
    if(!mSynced) {
        SetCounter(counter);
        return;
    }
    const uint32_t ahead = counter - mMax;
    const uint32_t behind = mMax - counter;
    const bool isAhead = mode == Mode::kEncrypted ? counter > mMax : IsAhead(counter, mMax);
    if(isAhead) {
        const uint64_t shifted = ahead > kWindowSize ? 0 : ((static_cast<uint64_t>(mWindow) << ahead) | (1ull << (ahead - 1)));
        mWindow = static_cast<uint32_t>(shifted);
        mMax = counter;
    } else if(behind != 0 && behind <= kWindowSize) {
        mWindow |= 1u << (behind - 1);
    } else if(behind != 0) {
        SetCounter(counter);
    }
}

} // namespace chip::Transport
