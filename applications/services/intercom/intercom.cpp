#include "services/intercom/intercom.h"

#include "services/intercom/intercom_sync.h"

#include "mivo/core/check.h"
#include "mivo/core/event_loop.h"
#include "mivo/core/event_loop_timer.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/mivo_string.h"
#include "mivo/core/pubsub.h"
#include "mivo/core/record.h"
#include "mivo/core/semaphore.h"
#include "mivo/core/thread.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_resources.h"
#include "mivo_hal_serial.h"
#include "mivo_hal_serial_control.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace {

constexpr const char* kTag = "IntercomSrv";
constexpr uint32_t kBaudRate = 11250000;
constexpr uint32_t kTxTimeoutMs = 1000;
constexpr uint32_t kRetryMs = 500;
constexpr uint32_t kSettleMs = 100;
constexpr uint32_t kErrorRepeatMs = 5000;
// Bounds each half of the pause/resume handshake: a receive callback may
// hold the receive thread, but not for ever.
constexpr uint32_t kHandshakeTimeoutMs = 1000;
constexpr size_t kRxThreadStack = 2048;

enum IntercomCustomEvent : uint32_t {
    IntercomCustomEventSyncRequest = 1,
    IntercomCustomEventTxComplete = 2,
    IntercomCustomEventTxReady = 4,
};

enum IntercomRxFlag : uint32_t {
    IntercomRxFlagComplete = 1,
    IntercomRxFlagPause = 2,
    IntercomRxFlagResume = 4,
};

} // namespace

struct IntercomChannelData {
    IntercomRxCallback rx_callback;
    void* callback_context;
};

struct Intercom {
    MivoThread* rx_thread;
    MivoSemaphore* sync_semaphore;
    MivoEventLoop* event_loop;
    MivoSemaphore* tx_semaphore;
    MivoEventLoopTimer* tx_timer;
    MivoHalSerialHandle* serial;
    MivoPubSub* pubsub;
    bool is_initial_sync_done;
    bool error_handling_disabled;
    // A peer request that found a frame in flight; run when it completes.
    bool sync_deferred;
    // Receive thread only: bytes of `rx_frame` already held while the DMA
    // fetches the rest (stray leaders were taken out of its head).
    size_t rx_held;
    IntercomChannelData channels[IntercomChannelMax];
    IntercomFrame tx_frame;
    IntercomFrame rx_frame;
};

namespace {

// Header and both checks only: the data bytes may still hold secrets of an
// earlier frame.
void intercom_dump_frame(const Intercom* instance) {
    const IntercomFrame& frame = instance->rx_frame;
    MivoString* text = mivo_string_alloc();
    mivo_string_printf(text, "chan : %hhu\r\nsize : %hu\r\n", frame.channel,
        static_cast<unsigned short>(frame.data_size));
    mivo_string_cat_printf(text, "check: 0x%04X\r\n", static_cast<unsigned>(frame.check));
    if(frame.data_size <= kIntercomFrameDataSize) {
        mivo_string_cat_printf(
            text, "crc  : 0x%04X\r\n", static_cast<unsigned>(intercom_frame_get_checksum(&frame)));
    } else {
        mivo_string_cat_str(text, "crc  : none, size out of range\r\n");
    }
    mivo_log_puts(mivo_string_get_cstr(text));
    mivo_string_free(text);
}

void intercom_error_handler(Intercom* instance, IntercomError error) {
    if(instance->error_handling_disabled) {
        mivo_log_print_format(
            MivoLogLevelError, kTag, "Intercom error in disabled state: %d", static_cast<int>(error));
        return;
    }
    const char* text = "Unknown error";
    switch(error) {
    case IntercomErrorSync:
        text = "Externally requested sync failed";
        break;
    case IntercomErrorFraming:
        text = "Corrupted frame received";
        intercom_dump_frame(instance);
        break;
    case IntercomErrorTransmit:
        text = "Other side has died";
        break;
    }
    IntercomEvent event = {};
    event.type = IntercomEventTypeError;
    event.message = text;
    for(;;) {
        mivo_pubsub_publish(instance->pubsub, &event);
        mivo_log_print_format(MivoLogLevelError, kTag, "%s", text);
        mivo_delay_ms(kErrorRepeatMs);
    }
}

void intercom_release(MivoSemaphore* semaphore) {
    mivo_check(mivo_semaphore_release(semaphore) == MivoStatusOk);
}

// Sends a flag to the receive thread and waits, bounded, for its answer.
bool intercom_rx_handshake(Intercom* instance, uint32_t flag) {
    // A late answer to an earlier handshake must not count for this one.
    while(mivo_semaphore_acquire(instance->sync_semaphore, 0) == MivoStatusOk) {
    }
    mivo_thread_flags_set(mivo_thread_get_id(instance->rx_thread), flag);
    return mivo_semaphore_acquire(instance->sync_semaphore, kHandshakeTimeoutMs) == MivoStatusOk;
}

void intercom_gpio_irq_callback(void* context) {
    Intercom* instance = static_cast<Intercom*>(context);
    mivo_check(instance);
    mivo_hal_gpio_remove_int_callback(&gpio_u5_irq);
    mivo_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventSyncRequest);
}

// The exchange itself; the caller holds the transmit slot once the first
// synchronisation is done (before it the slot is still empty).
bool intercom_try_sync(Intercom* instance) {
    bool ok = intercom_rx_handshake(instance, IntercomRxFlagPause);
    ok = ok && intercom_sync_serial(instance->serial);
    if(ok) {
        mivo_hal_gpio_add_int_callback(&gpio_u5_irq, GpioConditionFall, intercom_gpio_irq_callback, instance);
        mivo_hal_serial_clear(instance->serial, MivoHalSerialDirectionTxRx);
        instance->is_initial_sync_done = true;
        mivo_delay_ms(kSettleMs);
        intercom_release(instance->tx_semaphore);
    } else if(instance->is_initial_sync_done) {
        intercom_error_handler(instance, IntercomErrorSync);
    }
    // A byte the peer sent too early must not shift the first frame.
    mivo_hal_serial_clear(instance->serial, MivoHalSerialDirectionRx);
    if(!intercom_rx_handshake(instance, IntercomRxFlagResume)) {
        if(instance->is_initial_sync_done) intercom_error_handler(instance, IntercomErrorSync);
        return false;
    }
    return ok;
}

void intercom_custom_event_callback(uint32_t events, void* context) {
    Intercom* instance = static_cast<Intercom*>(context);
    if(events & IntercomCustomEventSyncRequest) {
        // A sender holding the slot has a frame queued or on the wire: the
        // exchange waits for its completion instead of blocking this loop,
        // which alone can complete it.
        if(mivo_semaphore_acquire(instance->tx_semaphore, 0) == MivoStatusOk) {
            intercom_try_sync(instance);
        } else {
            instance->sync_deferred = true;
        }
    }
    if(events & IntercomCustomEventTxComplete) {
        mivo_event_loop_timer_stop(instance->tx_timer);
        if(instance->sync_deferred) {
            instance->sync_deferred = false;
            intercom_try_sync(instance); // keeps the slot until it succeeds
        } else {
            intercom_release(instance->tx_semaphore);
        }
    }
    if(events & IntercomCustomEventTxReady) {
        mivo_event_loop_timer_start(instance->tx_timer, kTxTimeoutMs);
        mivo_hal_serial_dma_tx(
            instance->serial, reinterpret_cast<const uint8_t*>(&instance->tx_frame), kIntercomFrameSize);
    }
}

void intercom_tx_timer_callback(void* context) {
    intercom_error_handler(static_cast<Intercom*>(context), IntercomErrorTransmit);
}

void intercom_serial_tx_callback(MivoHalSerialHandle*, MivoHalSerialTxEvent event, void* context) {
    if(event != MivoHalSerialTxEventComplete) return;
    mivo_event_loop_set_custom_event(static_cast<Intercom*>(context)->event_loop, IntercomCustomEventTxComplete);
}

void intercom_serial_rx_callback(MivoHalSerialHandle*, MivoHalSerialRxEvent event, void* context) {
    if(event != MivoHalSerialRxEventData) return;
    Intercom* instance = static_cast<Intercom*>(context);
    mivo_thread_flags_set(mivo_thread_get_id(instance->rx_thread), IntercomRxFlagComplete);
}

void intercom_rx_start(Intercom* instance) {
    instance->rx_held = 0;
    mivo_hal_serial_dma_rx_start(
        instance->serial, reinterpret_cast<uint8_t*>(&instance->rx_frame), kIntercomFrameSize);
}

bool intercom_is_leader(uint8_t byte) {
    return byte == intercom_sync_sequences[0].leader || byte == intercom_sync_sequences[1].leader;
}

// A peer that answers leaders it took for ours (a late echo, or bytes of a
// frame it read as leaders) puts them between two of its frames. No channel
// is numbered like a leader, so leaders where a header belongs are dropped
// and the frame is taken from the first other byte; the DMA fetches the
// bytes still missing. False when the frame starts with a header.
bool intercom_rx_skip_leaders(Intercom* instance) {
    auto* bytes = reinterpret_cast<uint8_t*>(&instance->rx_frame);
    size_t leaders = 0;
    while(leaders < kIntercomFrameSize && intercom_is_leader(bytes[leaders])) ++leaders;
    if(leaders == 0) return false;
    const size_t held = kIntercomFrameSize - leaders;
    std::memmove(bytes, bytes + leaders, held);
    instance->rx_held = held;
    mivo_hal_serial_dma_rx_start(instance->serial, bytes + held, leaders);
    return true;
}

// True when the frame was handled and reception starts afresh.
bool intercom_rx_frame(Intercom* instance) {
    const IntercomFrame& frame = instance->rx_frame;
    // Before the first synchronisation frame boundaries mean nothing: what
    // arrives between start-up attempts is dropped whole, valid or not, and
    // is not a link failure.
    if(!instance->is_initial_sync_done) return true;
    if(intercom_rx_skip_leaders(instance)) return false;
    if(!intercom_frame_is_valid(&frame)) {
        intercom_error_handler(instance, IntercomErrorFraming);
        return true;
    }
    if(frame.channel >= IntercomChannelMax) return true;
    const IntercomChannelData& channel = instance->channels[frame.channel];
    if(channel.rx_callback) channel.rx_callback(frame.data, frame.data_size, channel.callback_context);
    return true;
}

int32_t intercom_rx_thread(void* context) {
    Intercom* instance = static_cast<Intercom*>(context);
    for(;;) {
        const uint32_t flags = mivo_thread_flags_wait(
            IntercomRxFlagComplete | IntercomRxFlagPause | IntercomRxFlagResume, MivoFlagWaitAny,
            MivoWaitForever);
        mivo_check(!(flags & MivoFlagError));
        if(flags & IntercomRxFlagComplete) {
            if(intercom_rx_frame(instance)) intercom_rx_start(instance);
        }
        if(flags & IntercomRxFlagPause) {
            mivo_hal_serial_dma_rx_stop(instance->serial);
            intercom_release(instance->sync_semaphore);
        }
        if(flags & IntercomRxFlagResume) {
            intercom_rx_start(instance);
            intercom_release(instance->sync_semaphore);
        }
    }
}

Intercom* intercom_alloc() {
    Intercom* instance = static_cast<Intercom*>(mivo_malloc(sizeof(Intercom)));
    instance->rx_thread =
        mivo_thread_alloc_service("IntercomRxSrv", kRxThreadStack, intercom_rx_thread, instance);
    instance->sync_semaphore = mivo_semaphore_alloc(1, 0);
    instance->event_loop = mivo_event_loop_alloc();
    instance->tx_semaphore = mivo_semaphore_alloc(1, 0);
    instance->tx_timer = mivo_event_loop_timer_alloc(
        instance->event_loop, intercom_tx_timer_callback, MivoEventLoopTimerTypeOnce, instance);

    instance->serial = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart0);
    mivo_check(instance->serial);
    instance->pubsub = mivo_pubsub_alloc();
    intercom_error_handling_enable(instance);
    mivo_event_loop_set_custom_event_callback(instance->event_loop, intercom_custom_event_callback, instance);

    mivo_hal_serial_init(instance->serial, kBaudRate);
    mivo_hal_serial_set_hw_flow_control(instance->serial, MivoHalSerialHwFlowControlRtsCts);
    mivo_hal_serial_set_callback(
        instance->serial, intercom_serial_tx_callback, intercom_serial_rx_callback, instance);

    mivo_thread_start(instance->rx_thread);
    mivo_record_create("intercom", instance);

    for(;;) {
        intercom_sync_request(&gpio_u5_irq);
        // The slot stays empty until the first success: nobody can send
        // during the exchange.
        mivo_check(mivo_semaphore_acquire(instance->tx_semaphore, 0) == MivoStatusErrorResource);
        if(intercom_try_sync(instance)) break;
        mivo_log_print_format(MivoLogLevelError, kTag, "Initial sync failed, retrying in %ld ms",
            static_cast<long>(kRetryMs));
        mivo_delay_ms(kRetryMs);
    }
    return instance;
}

} // namespace

int32_t intercom_srv(void* arg) {
    (void)arg;
    Intercom* instance = intercom_alloc();
    mivo_event_loop_run(instance->event_loop);
    mivo_crash();
}

size_t intercom_tx(
    Intercom* instance, uint8_t channel, const void* data, size_t data_size, uint32_t timeout) {
    mivo_check(instance);
    mivo_check(data);
    mivo_check(data_size > 0);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const uint32_t start = mivo_get_tick();
    uint32_t wait = timeout;
    size_t sent = 0;
    for(;;) {
        if(mivo_semaphore_acquire(instance->tx_semaphore, wait) != MivoStatusOk) return sent;
        const size_t chunk = std::min(data_size - sent, kIntercomFrameDataSize);
        intercom_frame_fill(&instance->tx_frame, channel, std::span<const uint8_t>(bytes + sent, chunk));
        mivo_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventTxReady);
        sent += chunk;
        if(sent == data_size) return sent;
        if(timeout != MivoWaitForever) {
            const uint32_t elapsed = mivo_get_tick() - start;
            if(elapsed >= timeout) return sent;
            wait = timeout - elapsed;
        }
    }
}

void intercom_set_rx_callback(
    Intercom* instance, uint8_t channel, IntercomRxCallback callback, void* context) {
    mivo_check(instance);
    mivo_check(channel < IntercomChannelMax);
    instance->channels[channel] = {callback, context};
}

void intercom_error_handling_enable(Intercom* instance) {
    mivo_check(instance);
    instance->error_handling_disabled = false;
}
