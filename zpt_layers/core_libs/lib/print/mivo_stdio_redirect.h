/* Standard I/O of firmware code goes to the calling thread's standard output
 * and input. The firmware library is compiled with this header included ahead
 * of every source, so firmware's printf, puts, putchar, putc, fflush,
 * getchar, getc and fgetc land in the wrappers below, and a failed
 * standard-library assertion stops the system with its expression. The rest
 * of the stdio write path (fprintf, fputs, ...) ends where the C library's
 * descriptor write would: stopped with "write_r()". Code that is not firmware
 * (host tools, the test runner, the kernel) keeps the C library's own. */
#ifndef MIVO_STDIO_REDIRECT_H
#define MIVO_STDIO_REDIRECT_H

/* Assertions stay in every build type of the firmware. */
#undef NDEBUG

/* The C++ headers first: <cstdio> undefines these names when it is first
 * included, so it must come before the macros below. */
#ifdef __cplusplus
#include <cassert>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#else
#include <assert.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

int __wrap_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int __wrap_vprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
int __wrap_puts(const char* text);
int __wrap_putchar(int c);
/* Whatever the stream: every one lands on the thread's standard output. */
int __wrap_putc(int c, FILE* stream);
/* Flushes the thread's line for stdout; other streams are left alone. */
int __wrap_fflush(FILE* stream);
/* One byte from the thread's standard input for stdin, -1 when none came. */
int __wrap_fgetc(FILE* stream);
int __wrap_getchar(void);
__attribute__((noreturn)) void __wrap___assert_func(
    const char* file, int line, const char* function, const char* expression);

/* The firmware has no file descriptors: these stop the system. */
int __wrap_fprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int __wrap_vfprintf(FILE* stream, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
int __wrap_fputs(const char* text, FILE* stream);
int __wrap_fputc(int c, FILE* stream);
size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* stream);

#ifdef __cplusplus
}

namespace std {
using ::__wrap_fflush;
using ::__wrap_fgetc;
using ::__wrap_fprintf;
using ::__wrap_fputc;
using ::__wrap_fputs;
using ::__wrap_fwrite;
using ::__wrap_getchar;
using ::__wrap_printf;
using ::__wrap_putc;
using ::__wrap_putchar;
using ::__wrap_puts;
using ::__wrap_vfprintf;
using ::__wrap_vprintf;
} // namespace std
#endif

/* Function-like, so that format(printf, ...) attributes and other uses of the
 * bare names stay as they are. */
#undef printf
#undef vprintf
#undef puts
#undef putchar
#undef putc
#undef fflush
#undef fgetc
#undef getc
#undef getchar
#undef fprintf
#undef vfprintf
#undef fputs
#undef fputc
#undef fwrite
#define printf(...) __wrap_printf(__VA_ARGS__)
#define vprintf(format, args) __wrap_vprintf(format, args)
#define puts(text) __wrap_puts(text)
#define putchar(c) __wrap_putchar(c)
#define putc(c, stream) __wrap_putc(c, stream)
#define fflush(stream) __wrap_fflush(stream)
#define fgetc(stream) __wrap_fgetc(stream)
#define getc(stream) __wrap_fgetc(stream)
#define getchar() __wrap_getchar()
#define fprintf(...) __wrap_fprintf(__VA_ARGS__)
#define vfprintf(stream, format, args) __wrap_vfprintf(stream, format, args)
#define fputs(text, stream) __wrap_fputs(text, stream)
#define fputc(c, stream) __wrap_fputc(c, stream)
#define fwrite(data, size, count, stream) __wrap_fwrite(data, size, count, stream)

/* The C library's assert calls this with (expression, file, line, function). */
#undef __assert_fail
#define __assert_fail(expression, file, line, function)                          \
    __wrap___assert_func(file, (int)(line), function, expression)

#endif
