// The firmware's standard I/O wrappers (see mivo_stdio_redirect.h). They keep
// no state: each call acts on the calling thread's own standard output or
// input. Formatting is the C library's vsnprintf.

#include "print/mivo_stdio_redirect.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/thread.h"

#include <cstring>

namespace {

// Formatted text up to this size needs no heap.
constexpr size_t kFormatBufferBytes = 64;

void write_byte(char c) {
    mivo_thread_stdout_write(&c, 1);
}

[[noreturn]] void no_descriptors() {
    mivo_crash("write_r()");
}

} // namespace

extern "C" {

int __wrap_vprintf(const char* format, va_list args) {
    char small[kFormatBufferBytes];
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(small, sizeof(small), format, measure);
    va_end(measure);
    if(length < 0) return length;

    const char* text = small;
    char* large = nullptr;
    if(static_cast<size_t>(length) >= sizeof(small)) {
        large = static_cast<char*>(mivo_malloc(static_cast<size_t>(length) + 1));
        vsnprintf(large, static_cast<size_t>(length) + 1, format, args);
        text = large;
    }
    // One byte at a time, as the line buffer expects of formatted output.
    for(int i = 0; i < length; i++) write_byte(text[i]);
    mivo_free(large);
    return length;
}

int __wrap_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = __wrap_vprintf(format, args);
    va_end(args);
    return length;
}

int __wrap_puts(const char* text) {
    mivo_thread_stdout_write(text, strlen(text));
    mivo_thread_stdout_write("\n", 1);
    return 0;
}

int __wrap_putchar(int c) {
    write_byte(static_cast<char>(c));
    return static_cast<unsigned char>(c);
}

int __wrap_putc(int c, FILE*) {
    return __wrap_putchar(c);
}

int __wrap_fflush(FILE* stream) {
    if(stream == stdout) mivo_thread_stdout_flush();
    return 0;
}

int __wrap_fgetc(FILE* stream) {
    if(stream != stdin) return -1;
    char c = 0;
    if(mivo_thread_stdin_read(&c, 1, MivoWaitForever) == 0) return -1;
    return static_cast<unsigned char>(c);
}

int __wrap_getchar(void) {
    return __wrap_fgetc(stdin);
}

void __wrap___assert_func(const char*, int, const char*, const char* expression) {
    mivo_crash(expression);
}

int __wrap_fprintf(FILE*, const char*, ...) {
    no_descriptors();
}

int __wrap_vfprintf(FILE*, const char*, va_list) {
    no_descriptors();
}

int __wrap_fputs(const char*, FILE*) {
    no_descriptors();
}

int __wrap_fputc(int, FILE*) {
    no_descriptors();
}

size_t __wrap_fwrite(const void*, size_t, size_t, FILE*) {
    no_descriptors();
}

} // extern "C"
