#include "services/cli_intercom/cli_intercom.h"

#include "cli/shell/cli_shell.h"
#include "services/cli_commands_common/cli_commands.h"
#include "services/intercom/intercom.h"

#include "mivo/core/check.h"
#include "mivo/core/event_loop.h"
#include "mivo/core/event_loop_timer.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/record.h"
#include "mivo/core/stream_buffer.h"

#include <algorithm>

namespace {

constexpr const char* kTag = "CliIntercom";
constexpr uint32_t kMsgQueueSlots = 4;
constexpr size_t kRxStreamSize = 252;
constexpr size_t kPipeSize = 1024;
constexpr size_t kRxChunk = 126;
constexpr uint32_t kDisconnectTimeoutMs = 100;
// How soon a full shell input is looked at again.
constexpr uint32_t kRxRetryMs = 5;
// How long the link's receive thread waits for room in the shell's input
// before it drops the rest of a message; the link's other channels wait
// behind it meanwhile.
constexpr uint32_t kRxRoomWaitMs = 20;
constexpr const char* kPrompt = "917";

void cli_intercom_data_from_pipe(PipeSide* pipe, void* context);
void cli_intercom_pipe_broken(PipeSide* pipe, void* context);
void cli_intercom_intercom_rx_handler(MivoEventLoopObject* object, void* context);

bool is_connected(const CliIntercom* instance) {
    return instance->own_pipe != nullptr;
}

void subscribe_rx_stream(CliIntercom* instance) {
    mivo_event_loop_subscribe_stream_buffer(instance->event_loop, instance->intercom_rx_stream,
        MivoEventLoopEventIn, cli_intercom_intercom_rx_handler, instance);
}

// Leaves the stream until the timer fires: a level subscription on a stream
// whose bytes cannot move would spin the loop.
void rx_pause(CliIntercom* instance) {
    if(instance->rx_paused) return;
    mivo_event_loop_unsubscribe(instance->event_loop, instance->intercom_rx_stream);
    instance->rx_paused = true;
    mivo_event_loop_timer_start(instance->rx_retry_timer, mivo_ms_to_ticks(kRxRetryMs));
}

void rx_resume(CliIntercom* instance) {
    if(!instance->rx_paused) return;
    mivo_event_loop_timer_stop(instance->rx_retry_timer);
    instance->rx_paused = false;
    subscribe_rx_stream(instance);
}

void pump(CliIntercom* instance);

void cli_intercom_rx_retry(void* context) {
    CliIntercom* instance = static_cast<CliIntercom*>(context);
    rx_resume(instance);
    // An owed Ctrl+C may wait with nothing in the stream to call us back.
    pump(instance);
}

void send_data(CliIntercom* instance, const uint8_t* data, size_t length) {
    CliIntercomMessage message{};
    message.status = cli_intercom_make_status(CliIntercomMessageTypeData, static_cast<uint8_t>(length));
    std::copy_n(data, length, message.data);
    intercom_tx(instance->intercom, IntercomChannelCli, &message, length + 1, MivoWaitForever);
}

// One message of what the shell wrote; false when nothing waits.
bool forward_from_pipe(CliIntercom* instance) {
    const size_t length = std::min(pipe_bytes_available(instance->own_pipe), CLI_INTERCOM_MAX_PAYLOAD);
    if(length == 0) return false;
    uint8_t data[CLI_INTERCOM_MAX_PAYLOAD];
    mivo_check(pipe_receive(instance->own_pipe, data, length) == length);
    send_data(instance, data, length);
    return true;
}

void cli_intercom_attach_own_pipe(CliIntercom* instance, PipeSide* side) {
    pipe_attach_to_event_loop(side, instance->event_loop);
    pipe_set_callback_context(side, instance);
    pipe_set_data_arrived_callback(side, cli_intercom_data_from_pipe, MivoEventLoopEvent{});
    pipe_set_broken_callback(side, cli_intercom_pipe_broken, MivoEventLoopEventFlagEdge);
}

void release_own_pipe(CliIntercom* instance) {
    pipe_detach_from_event_loop(instance->own_pipe);
    pipe_free(instance->own_pipe);
    instance->own_pipe = nullptr;
}

// The shell has lost, or is losing, its pipe: wait for it and its command.
void release_shell(CliIntercom* instance) {
    cli_shell_join(instance->cli_shell);
    cli_shell_free(instance->cli_shell);
    instance->cli_shell = nullptr;
}

// Ends the connection from this side without a word to the peer.
void close_connection(CliIntercom* instance) {
    release_own_pipe(instance);
    release_shell(instance);
}

void cli_intercom_do_protocol_spawn(CliIntercom* instance) {
    mivo_log_print_format(MivoLogLevelDebug, kTag, "ProtocolSpawn");
    if(is_connected(instance)) {
        // The peer lost its side (a restart, or both ends closing at once).
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Spawn while connected, restarting the shell");
        close_connection(instance);
    }
    const PipeSideBundle bundle = pipe_alloc(kPipeSize, 1);
    instance->own_pipe = bundle.alices_side;
    cli_intercom_attach_own_pipe(instance, bundle.alices_side);

    instance->cli_shell =
        cli_shell_alloc(cli_main_motd, nullptr, bundle.bobs_side, instance->registry, nullptr);
    cli_shell_free_pipe_on_exit(instance->cli_shell);
    cli_shell_set_prompt(instance->cli_shell, kPrompt);
    cli_shell_start(instance->cli_shell);
}

void cli_intercom_do_protocol_disconnect(CliIntercom* instance) {
    mivo_log_print_format(MivoLogLevelDebug, kTag, "ProtocolDisconnect");
    if(!is_connected(instance)) return; // ours went out first, or a repeat
    close_connection(instance);
}

// Takes `length` bytes that the stream holds for sure; hands to the shell
// those that fit when `deliver`, drops the rest.
void take_from_stream(CliIntercom* instance, uint32_t length, bool deliver) {
    uint8_t data[kRxChunk];
    while(length > 0) {
        size_t n = std::min<size_t>(length, kRxChunk);
        size_t room = 0;
        if(deliver && is_connected(instance)) room = pipe_spaces_available(instance->own_pipe);
        if(room > 0) n = std::min(n, room);
        mivo_check(mivo_stream_buffer_receive(instance->intercom_rx_stream, data, n, 0) == n);
        instance->rx_taken += static_cast<uint32_t>(n);
        length -= static_cast<uint32_t>(n);
        if(room > 0) pipe_send(instance->own_pipe, data, n);
    }
}

void handle_event(CliIntercom* instance, const CliIntercomInternalEvent& event) {
    // Bytes that came before the event belong to the connection it ends: a
    // closing peer's last keys still reach its shell, a new shell starts
    // clean.
    const bool deliver = event.type == CliIntercomInternalEventTypeProtocolDisconnect;
    take_from_stream(instance, event.stream_mark - instance->rx_taken, deliver);
    switch(event.type) {
    case CliIntercomInternalEventTypeProtocolSpawn:
        cli_intercom_do_protocol_spawn(instance);
        break;
    case CliIntercomInternalEventTypeProtocolDisconnect:
        cli_intercom_do_protocol_disconnect(instance);
        break;
    default:
        mivo_crash();
    }
    rx_resume(instance);
}

// A Spawn or Disconnect left beside the full queue; it came after every
// queued one.
bool take_pending_event(CliIntercom* instance, CliIntercomInternalEvent* event) {
    MIVO_CRITICAL_ENTER();
    const bool pending = instance->event_pending;
    if(pending) *event = instance->pending_event;
    instance->event_pending = false;
    MIVO_CRITICAL_EXIT();
    return pending;
}

// A Ctrl+C lost to a full input still stops what runs: what waits ahead of
// it goes, and the Ctrl+C takes its place as soon as the shell has room.
void deliver_lost_etx(CliIntercom* instance) {
    if(instance->rx_etx_dropped) {
        instance->rx_etx_dropped = false;
        const size_t waiting = mivo_stream_buffer_bytes_available(instance->intercom_rx_stream);
        take_from_stream(instance, static_cast<uint32_t>(waiting), false);
        instance->rx_flushed += static_cast<uint32_t>(waiting);
        instance->etx_owed = is_connected(instance);
    }
    if(!instance->etx_owed) return;
    if(!is_connected(instance)) {
        instance->etx_owed = false;
        return;
    }
    if(pipe_spaces_available(instance->own_pipe) == 0) {
        rx_pause(instance);
        return;
    }
    const uint8_t etx = 0x03;
    pipe_send(instance->own_pipe, &etx, 1);
    instance->etx_owed = false;
}

void report_dropped(CliIntercom* instance) {
    const uint32_t dropped = instance->rx_dropped + instance->rx_flushed;
    if(dropped == instance->rx_dropped_reported) return;
    mivo_log_print_format(MivoLogLevelWarn, kTag, "Terminal input full: %lu bytes dropped",
        static_cast<unsigned long>(dropped - instance->rx_dropped_reported));
    instance->rx_dropped_reported = dropped;
}

// Both subscriptions come here, so that control events and terminal bytes
// are handled in the order the link delivered them.
void pump(CliIntercom* instance) {
    deliver_lost_etx(instance);
    report_dropped(instance);
    if(instance->etx_owed) return; // nothing may pass the Ctrl+C
    for(;;) {
        // Counted before the queue is looked at: bytes already waiting then
        // came before any event still to be queued.
        const size_t waiting = mivo_stream_buffer_bytes_available(instance->intercom_rx_stream);
        CliIntercomInternalEvent event{};
        if(mivo_message_queue_get(instance->msg_queue, &event, 0) == MivoStatusOk ||
           take_pending_event(instance, &event)) {
            handle_event(instance, event);
            continue;
        }
        if(waiting == 0) return;
        if(!is_connected(instance)) {
            take_from_stream(instance, static_cast<uint32_t>(waiting), false);
            continue;
        }
        if(instance->rx_paused) return;
        const size_t room = pipe_spaces_available(instance->own_pipe);
        if(room == 0) {
            rx_pause(instance);
            return;
        }
        take_from_stream(instance, static_cast<uint32_t>(std::min({waiting, room, kRxChunk})), true);
        return; // the level subscription brings us back for the rest
    }
}

void cli_intercom_msg_handler(MivoEventLoopObject*, void* context) {
    pump(static_cast<CliIntercom*>(context));
}

void cli_intercom_intercom_rx_handler(MivoEventLoopObject*, void* context) {
    pump(static_cast<CliIntercom*>(context));
}

void cli_intercom_data_from_pipe(PipeSide*, void* context) {
    forward_from_pipe(static_cast<CliIntercom*>(context));
}

void cli_intercom_pipe_broken(PipeSide*, void* context) {
    CliIntercom* instance = static_cast<CliIntercom*>(context);
    // The shell's last words go out before the Disconnect.
    while(forward_from_pipe(instance)) {
    }
    const uint8_t disconnect = cli_intercom_make_status(CliIntercomMessageTypeDisconnect, 0);
    intercom_tx(instance->intercom, IntercomChannelCli, &disconnect, 1, kDisconnectTimeoutMs);
    close_connection(instance);
    rx_resume(instance);
}

void cli_intercom_intercom_rx_callback(const void* data, size_t data_size, void* context) {
    CliIntercom* instance = static_cast<CliIntercom*>(context);
    const std::span<const uint8_t> message(static_cast<const uint8_t*>(data), data_size);
    if(!cli_intercom_message_is_valid(message)) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Dropped malformed message: status 0x%02x, size %lu",
            data_size > 0 ? message[0] : 0u, static_cast<unsigned long>(data_size));
        return;
    }
    const CliIntercomStatus status = cli_intercom_parse_status(message[0]);
    if(status.type == CliIntercomMessageTypeData) {
        // A command that does not read its terminal must not hold up the
        // link: what finds no room in time is dropped.
        const uint32_t wait = instance->rx_dropping ? 0u : mivo_ms_to_ticks(kRxRoomWaitMs);
        const size_t sent =
            mivo_stream_buffer_send(instance->intercom_rx_stream, message.data() + 1, status.length, wait);
        instance->rx_written += static_cast<uint32_t>(sent);
        instance->rx_dropping = sent < status.length;
        if(instance->rx_dropping) {
            instance->rx_dropped += static_cast<uint32_t>(status.length - sent);
            const uint8_t* rest = message.data() + 1 + sent;
            if(std::find(rest, message.data() + 1 + status.length, uint8_t{0x03}) !=
               message.data() + 1 + status.length) {
                instance->rx_etx_dropped = true;
            }
        }
        return;
    }
    CliIntercomInternalEvent event{};
    event.type = status.type == CliIntercomMessageTypeSpawn ?
                     CliIntercomInternalEventTypeProtocolSpawn :
                     CliIntercomInternalEventTypeProtocolDisconnect;
    event.stream_mark = instance->rx_written;
    // Never waits: while the service joins a shell the queue may be full,
    // and the latest event then waits beside it (a lost Spawn or Disconnect
    // would leave the two ends disagreeing).
    if(mivo_message_queue_put(instance->msg_queue, &event, 0) == MivoStatusOk) return;
    MIVO_CRITICAL_ENTER();
    instance->pending_event = event;
    instance->event_pending = true;
    MIVO_CRITICAL_EXIT();
    // The full queue keeps the loop coming back: the pending event is taken
    // right after the queued ones.
}

CliIntercom* cli_intercom_alloc() {
    CliIntercom* instance = static_cast<CliIntercom*>(mivo_malloc(sizeof(CliIntercom)));
    instance->registry = static_cast<CliRegistry*>(mivo_record_open("cli"));
    instance->intercom = static_cast<Intercom*>(mivo_record_open("intercom"));

    instance->event_loop = mivo_event_loop_alloc();
    instance->msg_queue = mivo_message_queue_alloc(kMsgQueueSlots, sizeof(CliIntercomInternalEvent));
    mivo_event_loop_subscribe_message_queue(
        instance->event_loop, instance->msg_queue, MivoEventLoopEventIn, cli_intercom_msg_handler, instance);
    instance->intercom_rx_stream = mivo_stream_buffer_alloc(kRxStreamSize, 1);
    subscribe_rx_stream(instance);
    instance->rx_retry_timer = mivo_event_loop_timer_alloc(
        instance->event_loop, cli_intercom_rx_retry, MivoEventLoopTimerTypeOnce, instance);

    intercom_set_rx_callback(instance->intercom, IntercomChannelCli, cli_intercom_intercom_rx_callback, instance);
    mivo_record_create("cli_intercom", instance);
    return instance;
}

} // namespace

bool cli_intercom_message_is_valid(std::span<const uint8_t> message) {
    if(message.empty()) return false;
    const CliIntercomStatus status = cli_intercom_parse_status(message[0]);
    switch(status.type) {
    case CliIntercomMessageTypeSpawn:
    case CliIntercomMessageTypeDisconnect:
        return message.size() == 1 && status.length == 0;
    case CliIntercomMessageTypeData:
        return message.size() == size_t{status.length} + 1;
    default:
        return false;
    }
}

int32_t cli_intercom_srv(void*) {
    CliIntercom* instance = cli_intercom_alloc();
    mivo_event_loop_run(instance->event_loop);
    mivo_crash();
}
