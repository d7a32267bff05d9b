#include "services/intercom/intercom_sync.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"

namespace {
constexpr uint32_t kPhaseTimeoutMs = 1000;
constexpr uint32_t kPulseUs = 10;
constexpr uint32_t kDrainQuietMs = 2;
} // namespace

constexpr IntercomSyncSequence intercom_sync_sequences[2] = {
    {0x55, 5, true},
    {0xAA, 1, false},
};

bool intercom_sync_sequence(MivoHalSerialHandle* serial, const IntercomSyncSequence* sequence) {
    mivo_check(serial);
    mivo_check(sequence);
    const uint32_t start = mivo_get_tick();
    const uint32_t limit = mivo_ms_to_ticks(kPhaseTimeoutMs);
    bool send_leader = true;
    for(;;) {
        if(mivo_get_tick() - start >= limit) return false;
        if(send_leader) {
            if(mivo_hal_serial_tx(serial, &sequence->leader, 1, kPhaseTimeoutMs) < 1) return false;
            if(!mivo_hal_serial_tx_wait_complete(serial, kPhaseTimeoutMs)) return false;
            send_leader = sequence->repeat_leader;
        }
        // One byte a pass, so stale bytes are worked off one per interval.
        if(mivo_hal_serial_rx_available(serial) && mivo_hal_serial_rx(serial) == sequence->leader) {
            return true;
        }
        mivo_delay_ms(sequence->interval);
    }
}

// What is still arriving from before the exchange (the rest of a frame the
// peer had on the wire, frames a departed client left in flight) is taken
// off first: read one byte a pass, it would outlast the phases. The peer
// sends nothing during an exchange until it hears a leader.
void intercom_sync_drain(MivoHalSerialHandle* serial) {
    const uint32_t start = mivo_get_tick();
    uint32_t last = start;
    while(mivo_get_tick() - start < mivo_ms_to_ticks(kPhaseTimeoutMs)) {
        if(mivo_hal_serial_rx_available(serial)) {
            (void)mivo_hal_serial_rx(serial);
            last = mivo_get_tick();
        } else if(mivo_get_tick() - last >= mivo_ms_to_ticks(kDrainQuietMs)) {
            return;
        } else {
            mivo_delay_ms(1);
        }
    }
}

bool intercom_sync_serial(MivoHalSerialHandle* serial) {
    mivo_check(serial);
    intercom_sync_drain(serial);
    for(const IntercomSyncSequence& sequence : intercom_sync_sequences) {
        if(!intercom_sync_sequence(serial, &sequence)) return false;
    }
    return true;
}

void intercom_sync_request(const GpioPin* gpio) {
    mivo_check(gpio);
    mivo_hal_gpio_init(gpio, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedLow);
    mivo_hal_gpio_write_open_drain(gpio, false);
    mivo_delay_us(kPulseUs);
    mivo_hal_gpio_write_open_drain(gpio, true);
    mivo_hal_gpio_init(gpio, GpioModeInput, GpioPullNo, GpioSpeedLow);
}
