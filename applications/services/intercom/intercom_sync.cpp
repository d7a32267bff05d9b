#include "services/intercom/intercom_sync.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"

namespace {
constexpr uint32_t kPhaseTimeoutMs = 1000;
constexpr uint32_t kPulseUs = 10;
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

bool intercom_sync_serial(MivoHalSerialHandle* serial) {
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
