// Calls made as firmware code makes them: firmware_side.cpp is compiled with
// the firmware's standard I/O redirection, this test's own sources are not.
#pragma once

#include <cstddef>

namespace firmware_side {

int printf_text(const char* text);
int printf_number_line(int number);
int std_printf_text(const char* text);
int puts_text(const char* text);
int putchar_byte(int c);
int putc_to_stderr(int c);
int fflush_stdout();
int fflush_stderr();
int fflush_all();
int getchar_byte();
int fgetc_stdin();
int fgetc_stderr();
int getc_stdin();
void assert_answer(int value);
void fprintf_to_stderr();
void fputs_to_stdout();

} // namespace firmware_side
