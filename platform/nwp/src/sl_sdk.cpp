// The wireless SDK stand-in: runs on the application core's threads through
// the firmware's CMSIS-RTOS2 adapter, as the vendor SDK does. Bring-up starts
// the SDK's two threads; every NWP command is issued by the command engine
// thread, and its completion comes back through the NWP interrupt, whose
// handler sets event flags from interrupt context.
#include "nwp_sdk.h"

#include "rsi_bt_common_apis.h"
#include "sl_net.h"
#include "sl_wifi.h"

#include "cmsis_os2.h"
#include "portable.h"
#include "sim_cpu.h"

#include <cstring>
#include <new>

extern "C" void assertEFM(const char* file, int line);

namespace {

// Bits of engine_flags: a command waits in SdkContext::command, the NWP answered, stop, and
// handed-over work is queued.
constexpr uint32_t kEngineCommand = 1u << 0;
constexpr uint32_t kEngineResponse = 1u << 1;
constexpr uint32_t kEngineStop = 1u << 2;
constexpr uint32_t kEngineWork = 1u << 3;
// Bits of rx_flags and caller_flags. Each set has its own event-flags object, so the reused bit
// values never collide.
constexpr uint32_t kRxEvent = 1u << 0;
constexpr uint32_t kRxStop = 1u << 1;
constexpr uint32_t kCallerDone = 1u << 0;

// Thread attributes in CMSIS-RTOS2 field order. No control-block or stack memory is given, so the
// kernel allocates both. The receive thread runs one priority level above the command engine.
constexpr osThreadAttr_t kRxThreadAttr = {
    "si91x_async_rx_event", 0, nullptr, 0, nullptr, 1536, osPriorityRealtime1, 0, 0};
constexpr osThreadAttr_t kEngineThreadAttr = {
    "sli_wifi_command_engine", 0, nullptr, 0, nullptr, 1636, osPriorityRealtime, 0, 0};

// Booting and Stopping are held only while sl_wifi_init or sl_wifi_deinit is part-way through, and
// settle() waits them out.
enum class SdkState : uint8_t { Down, Booting, Up, Stopping };

// On the core heap, from bring-up to shutdown.
struct SdkContext {
    osThreadId_t rx_thread;
    osThreadId_t engine_thread;
    osEventFlagsId_t engine_flags;
    osEventFlagsId_t rx_flags;
    osEventFlagsId_t caller_flags;
    osMutexId_t command_lock; // one command in flight
    // Set by run() under command_lock, and read by the engine thread once kEngineCommand is seen.
    NwpCommand* command;
    // Stored only after a successful boot.
    sl_wifi_event_handler_t event_handler;
    void* event_context;
};

struct Sdk {
    SdkState state;
    SdkContext* context;
};

Sdk g_sdk;

// Takes the line from the caller, so a failure names the check that tripped rather than this
// function.
void sdk_check(bool condition, int line) {
    if(!condition) assertEFM(__FILE__, line);
}

// Drains every item queued for the thread, because one flag set can stand for several items handed
// over before the thread woke.
void run_work(nwp_model::SdkThread thread) {
    nwp_model::WorkFn fn = nullptr;
    void* context = nullptr;
    while(nwp_model::take_work(thread, fn, context)) fn(context);
}

// osEventFlagsWait clears the bits it returns. Work runs before the command and stop is acted on
// last, so a command posted together with stop still completes.
void engine_main(void* argument) {
    auto* ctx = static_cast<SdkContext*>(argument);
    for(;;) {
        const uint32_t flags = osEventFlagsWait(
            ctx->engine_flags, kEngineCommand | kEngineWork | kEngineStop, osFlagsWaitAny, osWaitForever);
        sdk_check(!(flags & osFlagsError), __LINE__);
        if(flags & kEngineWork) run_work(nwp_model::SdkThread::Engine);
        if(flags & kEngineCommand) {
            nwp_model::submit(ctx->command);
            // Work the NWP hands over meanwhile (received frames) is not held
            // up behind the command.
            for(;;) {
                const uint32_t done = osEventFlagsWait(
                    ctx->engine_flags, kEngineResponse | kEngineWork, osFlagsWaitAny, osWaitForever);
                sdk_check(!(done & osFlagsError), __LINE__);
                if(done & kEngineWork) run_work(nwp_model::SdkThread::Engine);
                if(done & kEngineResponse) break;
            }
            // Wakes the caller blocked in run() only after the response, so the caller reads the
            // packet once the NWP is done with it.
            osEventFlagsSet(ctx->caller_flags, kCallerDone);
        }
        if(flags & kEngineStop) return;
    }
}

// Each kRxEvent drains the receive work, and stop is checked only after that drain.
void rx_main(void* argument) {
    auto* ctx = static_cast<SdkContext*>(argument);
    for(;;) {
        const uint32_t flags =
            osEventFlagsWait(ctx->rx_flags, kRxEvent | kRxStop, osFlagsWaitAny, osWaitForever);
        sdk_check(!(flags & osFlagsError), __LINE__);
        if(flags & kRxEvent) run_work(nwp_model::SdkThread::Rx);
        if(flags & kRxStop) return;
    }
}

// The vector and priority are installed only when enabling, and disabling just masks the line. The
// level is shifted into the top SIM_CPU_PRIO_BITS bits of the 8-bit priority field.
void irq_enable(bool on) {
    const uint32_t exc = SIM_EXC_IRQ(kNwpSimIrqLine);
    if(on) {
        sim_cpu_set_vector(exc, &nwp_sdk_irq_handler);
        sim_cpu_set_priority(exc, static_cast<uint8_t>(kNwpSimIrqLevel << (8u - SIM_CPU_PRIO_BITS)));
    }
    sim_cpu_set_enabled(exc, on);
}

// Creates every flag object and the lock before the threads that wait on them. It publishes the
// context before enabling the interrupt, so the handler finds it.
SdkContext* start() {
    auto* ctx = ::new(pvPortMalloc(sizeof(SdkContext))) SdkContext{};
    ctx->engine_flags = osEventFlagsNew(nullptr);
    ctx->rx_flags = osEventFlagsNew(nullptr);
    ctx->caller_flags = osEventFlagsNew(nullptr);
    ctx->command_lock = osMutexNew(nullptr);
    g_sdk.context = ctx;
    irq_enable(true);
    ctx->rx_thread = osThreadNew(&rx_main, ctx, &kRxThreadAttr);
    ctx->engine_thread = osThreadNew(&engine_main, ctx, &kEngineThreadAttr);
    return ctx;
}

// Sets both stop bits, then terminates the threads whether or not they have returned. The
// interrupt is masked before the flag objects are deleted, and the context pointer is cleared
// before its memory is freed.
void stop(SdkContext* ctx) {
    osEventFlagsSet(ctx->engine_flags, kEngineStop);
    osEventFlagsSet(ctx->rx_flags, kRxStop);
    osThreadTerminate(ctx->engine_thread);
    osThreadTerminate(ctx->rx_thread);
    irq_enable(false);
    osMutexDelete(ctx->command_lock);
    osEventFlagsDelete(ctx->caller_flags);
    osEventFlagsDelete(ctx->rx_flags);
    osEventFlagsDelete(ctx->engine_flags);
    g_sdk.context = nullptr;
    vPortFree(ctx);
}

// Runs `request` on the command engine and waits for the NWP's answer; the
// request goes out in a packet on the kernel's heap.
sl_status_t run(NwpCommand& request) {
    SdkContext* ctx = g_sdk.context;
    sdk_check(ctx != nullptr, __LINE__);
    // The engine works on a heap copy, not on the caller's object.
    auto* packet = static_cast<NwpCommand*>(pvPortMalloc(sizeof(NwpCommand)));
    *packet = request;
    // command_lock keeps ctx->command to one command at a time, so a second caller blocks here
    // until the first is answered.
    osMutexAcquire(ctx->command_lock, osWaitForever);
    ctx->command = packet;
    osEventFlagsSet(ctx->engine_flags, kEngineCommand);
    const uint32_t flags = osEventFlagsWait(ctx->caller_flags, kCallerDone, osFlagsWaitAny, osWaitForever);
    sdk_check(!(flags & osFlagsError), __LINE__);
    ctx->command = nullptr;
    osMutexRelease(ctx->command_lock);
    // Copying back carries the NWP's outputs, such as status, version and address, into the
    // caller's request.
    request = *packet;
    vPortFree(packet);
    return request.status;
}

// Waits out a boot or shutdown in progress on another thread, then returns
// the settled state with the kernel locked; the caller restores `lock`.
SdkState settle(int32_t& lock) {
    // Polls once a tick. The check and the caller's state change happen under one kernel lock, so
    // two threads cannot both start a boot.
    for(;;) {
        lock = osKernelLock();
        if(g_sdk.state != SdkState::Booting && g_sdk.state != SdkState::Stopping) return g_sdk.state;
        osKernelRestoreLock(lock);
        osDelay(1);
    }
}

sl_status_t query(NwpSimCall call, NwpOp op, NwpCommand& command) {
    // The call is counted even when it then fails because the SDK is down.
    nwp_model::count(call);
    if(g_sdk.state != SdkState::Up) return SL_STATUS_NOT_INITIALIZED;
    command.op = op;
    return run(command);
}

} // namespace

void nwp_sdk_reset() {
    // The core's heap and threads went with the reset.
    g_sdk = {};
}

// Runs in interrupt context and turns the cause bits into flags for the engine and receive
// threads; one interrupt may carry several causes. With no context, the cause is read and dropped.
extern "C" void nwp_sdk_irq_handler(void) {
    const uint32_t cause = nwp_model::take_irq_status();
    SdkContext* ctx = g_sdk.context;
    if(!ctx) return;
    if(cause & kNwpIrqResponse) osEventFlagsSet(ctx->engine_flags, kEngineResponse);
    if(cause & kNwpIrqEvent) osEventFlagsSet(ctx->rx_flags, kRxEvent);
    if(cause & kNwpIrqEngineWork) osEventFlagsSet(ctx->engine_flags, kEngineWork);
}

sl_status_t nwp_sdk_command(nwp_model::FamilyFn fn, void* context, uint64_t latency_ns) {
    // The state is read without the kernel lock. During Booting or Stopping the call is refused,
    // not waited out.
    if(g_sdk.state != SdkState::Up) return SL_STATUS_NOT_INITIALIZED;
    NwpCommand command{};
    command.op = NwpOp::Family;
    command.family = fn;
    command.family_context = context;
    command.latency_ns = latency_ns;
    return run(command);
}

bool nwp_sdk_is_up() {
    return g_sdk.state == SdkState::Up;
}

extern "C" {

// Accepts and ignores every event.
sl_status_t sl_wifi_default_event_handler(
    sl_wifi_event_t event, sl_status_t status, void* data, uint32_t data_length, void* arg) {
    (void)event;
    (void)status;
    (void)data;
    (void)data_length;
    (void)arg;
    return SL_STATUS_OK;
}

const sl_wifi_device_configuration_t sl_wifi_default_concurrent_configuration = {
    .boot_option = 0x31,
    .mac_address = nullptr,
    .band = SL_WIFI_BAND_MODE_2_4GHZ,
    .region_code = SL_WIFI_REGION_WORLD_DOMAIN,
    .boot_config =
        {
            .oper_mode = SL_WIFI_CONCURRENT_MODE,
            .coex_mode = SL_WIFI_SYSTEM_WLAN_BLE_MODE,
            .feature_bit_map = 0x5,
            .tcp_ip_feature_bit_map = 0x80000004u,
            .custom_feature_bit_map = 0x80000000u,
            .ext_custom_feature_bit_map = 0x80000000u,
            .bt_feature_bit_map = 0,
            .ext_tcp_ip_feature_bit_map = 0x80000000u,
            .ble_feature_bit_map = 0,
            .ble_ext_feature_bit_map = 0,
            .config_feature_bit_map = 0,
        },
    .ta_pool = {.tx_ratio_in_buffer_pool = 1, .rx_ratio_in_buffer_pool = 1, .global_ratio_in_buffer_pool = 1},
    .efuse_data_type = 0,
    .nwp_fw_image_number = 0,
};

sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration, void* context,
                         sl_wifi_event_handler_t event_handler) {
    // Counted before the null check, so rejected calls count too.
    nwp_model::count(NwpSimCall::WifiInit);
    if(!configuration) return SL_STATUS_NULL_POINTER;
    int32_t lock = 0;
    const SdkState state = settle(lock);
    if(state == SdkState::Up) {
        osKernelRestoreLock(lock);
        return SL_STATUS_ALREADY_INITIALIZED;
    }
    // Claimed while the kernel is locked, so other init or deinit calls now wait in settle().
    g_sdk.state = SdkState::Booting;
    osKernelRestoreLock(lock);

    // The threads must exist before the boot command, because run() hands it to the command
    // engine. Meanwhile the state stays Booting, so nwp_sdk_command and query refuse other
    // callers.
    SdkContext* ctx = start();
    NwpCommand boot{};
    boot.op = NwpOp::Boot;
    boot.config = *configuration;
    const sl_status_t status = run(boot);
    if(status != SL_STATUS_OK) {
        // A failed boot tears down everything start() made and leaves the SDK Down.
        stop(ctx);
        g_sdk.state = SdkState::Down;
        return status;
    }
    ctx->event_handler = event_handler;
    ctx->event_context = context;
    g_sdk.state = SdkState::Up;
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_deinit(void) {
    nwp_model::count(NwpSimCall::WifiDeinit);
    int32_t lock = 0;
    if(settle(lock) != SdkState::Up) {
        osKernelRestoreLock(lock);
        return SL_STATUS_NOT_INITIALIZED;
    }
    // Marked Stopping before the shutdown command, so new commands are refused and other init or
    // deinit calls wait.
    g_sdk.state = SdkState::Stopping;
    osKernelRestoreLock(lock);

    NwpCommand shutdown{};
    shutdown.op = NwpOp::Shutdown;
    const sl_status_t status = run(shutdown);
    if(status != SL_STATUS_OK) {
        // The NWP stays up and the SDK with it.
        g_sdk.state = SdkState::Up;
        return status;
    }
    // Threads and context are released only after the NWP has confirmed shutdown.
    stop(g_sdk.context);
    g_sdk.state = SdkState::Down;
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version) {
    if(!version) return SL_STATUS_NULL_POINTER;
    NwpCommand command{};
    const sl_status_t status = query(NwpSimCall::FirmwareVersion, NwpOp::FirmwareVersion, command);
    // The output is written only on success.
    if(status == SL_STATUS_OK) *version = command.version;
    return status;
}

sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac) {
    if(!mac) return SL_STATUS_NULL_POINTER;
    // Only the client interface has an address here.
    if(interface != SL_WIFI_CLIENT_INTERFACE) return SL_STATUS_INVALID_PARAMETER;
    NwpCommand command{};
    const sl_status_t status = query(NwpSimCall::MacAddress, NwpOp::MacAddress, command);
    if(status == SL_STATUS_OK) std::memcpy(mac->octet, command.address, sizeof(mac->octet));
    return status;
}

int32_t rsi_bt_get_local_device_address(uint8_t* resp) {
    if(!resp) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    NwpCommand command{};
    const sl_status_t status = query(NwpSimCall::BleAddress, NwpOp::BleAddress, command);
    // The six address bytes are copied only on success.
    if(status == SL_STATUS_OK) std::memcpy(resp, command.address, 6);
    return static_cast<int32_t>(status);
}

sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration, void* context,
                        sl_net_event_handler_t event_handler) {
    nwp_model::count(NwpSimCall::NetInit);
    // Only the first Wi-Fi client interface is accepted, and the rest of the work goes to the
    // hook.
    if(interface != SL_NET_WIFI_CLIENT_1_INTERFACE) return SL_STATUS_INVALID_PARAMETER;
    return sl_net_wifi_client_init(interface, configuration, context, event_handler);
}

sl_status_t sl_net_deinit(sl_net_interface_t interface) {
    nwp_model::count(NwpSimCall::NetDeinit);
    if(interface != SL_NET_WIFI_CLIENT_1_INTERFACE) return SL_STATUS_INVALID_PARAMETER;
    return sl_net_wifi_client_deinit(interface);
}

// Defaults until the firmware's Wi-Fi data path supplies its own hooks.
__attribute__((weak)) sl_status_t sl_net_wifi_client_init(
    sl_net_interface_t interface, const void* configuration, void* context,
    sl_net_event_handler_t event_handler) {
    (void)interface;
    (void)context;
    (void)event_handler;
    // configuration is taken as a Wi-Fi device configuration, and a null one is refused by
    // sl_wifi_init. The caller's context and handler are dropped in favour of the default handler.
    return sl_wifi_init(static_cast<const sl_wifi_device_configuration_t*>(configuration), nullptr,
                        &sl_wifi_default_event_handler);
}

__attribute__((weak)) sl_status_t sl_net_wifi_client_deinit(sl_net_interface_t interface) {
    (void)interface;
    return sl_wifi_deinit();
}

} // extern "C"
