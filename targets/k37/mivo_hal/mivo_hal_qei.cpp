/*
 * Reports knob turns from the quadrature encoder as signed position deltas. The QEI interrupt
 * moves mivo_hal_qei.state from IDLE to Start on the first step, to Rotation at each velocity
 * window that overflows, and back to IDLE when a window counts less than one step. Each move calls
 * mivo_hal_qei_process, which hands the change since the last position to the registered callback.
 */
#include "mivo_hal_qei.h"

#include "k37_regs.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_interrupt.h"
#include "mivo_hal_mmio.h"
#include "mivo_hal_resources.h"

#include "mivo/core/check.h"

#include <cmsis_sim.h>

namespace {

// Shared by the interrupt routine and the callback setter.
MivoHalQei mivo_hal_qei = {};

constexpr uint32_t kEncodingMode = 1;
constexpr uint32_t kClockFrequency = 511;
constexpr uint32_t kDeltaTime = 10000; // one velocity measuring window
constexpr uint32_t kPositionMatch = 1;
constexpr uint32_t kVelocityCompare = 1;
constexpr uint32_t kFirstStep = QEI_INTR_POS_CNT_RESET | QEI_INTR_POS_MATCH;
constexpr uint32_t kWindowEvents = QEI_INTR_VELOCITY_LESS | QEI_INTR_VELOCITY_OVER;

uint16_t position() {
    return static_cast<uint16_t>(mmio_read32(QEI_POSITION_CNT_REG) & QEI_POSITION_CNT_Msk);
}

void mivo_qei_irq_callback(void*) {
    // A first step after rest: counter reset or position match.
    if(mmio_read32(QEI_INTR_STS_REG) & kFirstStep) {
        // Only acts from rest; a repeat while turning is just acknowledged.
        if(mivo_hal_qei.state == HalQeiStateIDLE) {
            mivo_hal_qei.state = HalQeiStateStart;
            // pos was zeroed while idle, so the first delta is the whole counter value.
            mivo_hal_qei_process(position());
            // Swaps first-step interrupts for the window events and starts the velocity counter.
            // Stale window flags are acknowledged so the first window starts clean.
            mmio_write32(QEI_INTR_MASK_REG, kFirstStep);
            mmio_write32(QEI_INTR_UNMASK_REg, kWindowEvents);
            mmio_write32(QEI_CTRL_REG_SET, START_VELOCITY_CNTR);
            mmio_write32(QEI_INTR_ACK_REG, kWindowEvents);
        }
        mmio_write32(QEI_INTR_ACK_REG, kFirstStep);
    }
    // A measuring window elapsed while turning.
    if(mmio_read32(QEI_INTR_STS_REG) & QEI_INTR_VELOCITY_OVER) {
        mivo_hal_qei.state = HalQeiStateRotation;
        mivo_hal_qei_process(position());
        mmio_write32(QEI_INTR_ACK_REG, QEI_INTR_VELOCITY_OVER);
    }
    // The last window counted less than one step: the knob stopped.
    if(mmio_read32(QEI_INTR_STS_REG) & QEI_INTR_VELOCITY_LESS) {
        mivo_hal_qei.state = HalQeiStateIDLE;
        // The state is already IDLE, so this call only zeroes the stored position and reports
        // nothing.
        mivo_hal_qei_process(position());
        mmio_write32(QEI_CTRL_REG_RESET, START_VELOCITY_CNTR);
        mmio_write32(QEI_INTR_ACK_REG, kWindowEvents);
        mmio_write32(QEI_INTR_MASK_REG, kWindowEvents);
        // The hardware counter goes back to zero to match, then first-step interrupts are unmasked
        // for the next turn.
        mmio_write32(QEI_POSITION_CNT_REG, 0);
        mmio_write32(QEI_POSITION_CNT_REG, mmio_read32(QEI_POSITION_CNT_REG));
        mmio_write32(QEI_INTR_UNMASK_REg, kFirstStep);
    }
}

} // namespace

void mivo_hal_qei_init() {
    mivo_hal_gpio_init_ex(&gpio_encoder_a, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFn6SOCPERH_ON_ULP_GPIO_9);
    mivo_hal_gpio_init_ex(&gpio_encoder_b, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFn6SOCPERH_ON_ULP_GPIO_10);
    mivo_hal_gpio_init_ex(&gpio_i_encoder_a, GpioModeInput, GpioPullNo, GpioSpeedHigh, GpioAltFn3QEI_PHA);
    mivo_hal_gpio_init_ex(&gpio_i_encoder_b, GpioModeInput, GpioPullNo, GpioSpeedHigh, GpioAltFn3QEI_PHB);

    mivo_hal_bus_enable(MivoHalBusQEI_PCLK);

    mmio_modify32(QEI_CNTLR_INIT_REG, QEI_ENCODING_MODE_Msk, kEncodingMode << QEI_ENCODING_MODE_Pos);
    mmio_write32(QEI_CLK_FREQ_REG, kClockFrequency);
    mmio_write32(QEI_DELTA_TIME_REG, kDeltaTime);
    mmio_write32(QEI_POSITION_MATCH_REG, kPositionMatch);
    mmio_write32(QEI_VELOCITY_REG, kVelocityCompare);
    mmio_write32(QEI_INTR_UNMASK_REg, kFirstStep);
    // Velocity-over stays masked until a turn starts.
    mmio_write32(QEI_INTR_MASK_REG, QEI_INTR_VELOCITY_OVER);

    // Installed last, once the counter and masks are set.
    mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdQEI, MivoHalInterruptPriorityNormal, mivo_qei_irq_callback, nullptr);
}

// Context before callback: the routine tests only the callback, so once it
// sees the new one the matching context is already in place.
void mivo_hal_qei_set_delta_pos_callback(MivoHalQeiDeltaPosCallback callback, void* context) {
    if(!callback) mivo_crash("MivoHalQei callback pointer NULL");
    mivo_hal_qei.context = context;
    __DMB();
    mivo_hal_qei.delta_pos_callback = callback;
}

void mivo_hal_qei_process(uint16_t pos) {
    if(mivo_hal_qei.state == HalQeiStateIDLE) {
        mivo_hal_qei.pos = 0;
        return;
    }
    // The 16-bit difference wraps to a signed step: pos 2 after 65534 gives +4, and pos 65534
    // after 2 gives -4.
    const int16_t delta = static_cast<int16_t>(static_cast<uint16_t>(pos - static_cast<uint16_t>(mivo_hal_qei.pos)));
    const MivoHalQeiDeltaPosCallback callback = mivo_hal_qei.delta_pos_callback;
    // The callback is read once, so the test and the call use the same pointer. A zero delta
    // reports nothing.
    if(delta != 0 && callback) callback(delta, mivo_hal_qei.context);
    mivo_hal_qei.pos = pos;
}
