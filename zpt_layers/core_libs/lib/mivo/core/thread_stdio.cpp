// Per-thread standard output (line-buffered) and standard input. Only the
// owning thread touches its records, so there is no lock.

#include "mivo/core/thread.h"

#include "mivo/core/check.h"
#include "mivo/core/log.h"
#include "mivo/core/mivo_string.h"

#include <cstring>

namespace {

MivoThread* calling_thread() {
    MivoThread* thread = mivo_thread_get_current();
    mivo_check(thread);
    return thread;
}

void send(MivoThreadStdout& output, const char* data, size_t size) {
    if(output.write_callback) {
        output.write_callback(data, size, output.context);
    } else {
        mivo_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

void flush(MivoThreadStdout& output) {
    const size_t size = mivo_string_size(output.buffer);
    if(size == 0) return;
    send(output, mivo_string_get_cstr(output.buffer), size);
    mivo_string_reset(output.buffer);
}

} // namespace

void mivo_thread_set_stdout_callback(MivoThreadStdoutWriteCallback callback, void* context) {
    MivoThread* thread = calling_thread();
    // Pending text belongs to the old destination.
    flush(thread->output);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void mivo_thread_set_stdin_callback(MivoThreadStdinReadCallback callback, void* context) {
    MivoThread* thread = calling_thread();
    thread->input.read_callback = callback;
    thread->input.context = context;
}

size_t mivo_thread_stdout_write(const char* data, size_t size) {
    MivoThreadStdout& output = calling_thread()->output;
    if(size == 0 || data == nullptr) {
        flush(output);
        return 0;
    }
    if(data[size - 1] == '\n') {
        // A whole line (or lines) at once: no copy through the buffer.
        flush(output);
        send(output, data, size);
        return size;
    }
    for(size_t i = 0; i < size; i++) {
        mivo_string_push_back(output.buffer, data[i]);
        if(data[i] == '\n') flush(output);
    }
    return size;
}

int32_t mivo_thread_stdout_flush() {
    flush(calling_thread()->output);
    return 0;
}

size_t mivo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout) {
    MivoThreadStdin& input = calling_thread()->input;
    const size_t unread = mivo_string_size(input.unread_buffer);
    const size_t n = size < unread ? size : unread;
    size_t m = 0;
    if(input.read_callback) {
        // Asked even for 0 bytes: a callback may use the call to wait or to notice an end.
        m = input.read_callback(buffer ? buffer + n : nullptr, size - n, timeout, input.context);
    }
    if(n > 0) {
        memcpy(buffer, mivo_string_get_cstr(input.unread_buffer), n);
        mivo_string_right(input.unread_buffer, n);
    }
    return n + m;
}
