/*
 * Wrappers that make each standard I/O call, including assert, exactly as firmware code would and
 * return the library's own result unchanged, so tests compiled without the redirection can call
 * them and observe how output, input, flushing and assert failures behave.
 */
#include "firmware_side.h"

#include <cassert>
#include <cstdio>

namespace firmware_side {

int printf_text(const char* text) {
    return printf("%s", text);
}

int printf_number_line(int number) {
    return printf("value %d\n", number);
}

int std_printf_text(const char* text) {
    return std::printf("%s", text);
}

int puts_text(const char* text) {
    return puts(text);
}

int putchar_byte(int c) {
    return putchar(c);
}

int putc_to_stderr(int c) {
    return putc(c, stderr);
}

int fflush_stdout() {
    return fflush(stdout);
}

int fflush_stderr() {
    return fflush(stderr);
}

int fflush_all() {
    return fflush(nullptr);
}

int getchar_byte() {
    return getchar();
}

int fgetc_stdin() {
    return fgetc(stdin);
}

int fgetc_stderr() {
    return fgetc(stderr);
}

int getc_stdin() {
    return getc(stdin);
}

void assert_answer(int value) {
    assert(value == 42);
}

void fprintf_to_stderr() {
    fprintf(stderr, "lost %d\n", 1);
}

void fputs_to_stdout() {
    fputs("lost\n", stdout);
}

} // namespace firmware_side
