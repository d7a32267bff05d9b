/*
 * Prints a buffer on one line to standard output. puts("\r") ends each line with a carriage return
 * before its newline, and lengths are capped at 65535 by the uint16_t parameter.
 */
#include "system/crypto_test/helpers.h"

#include <cstdio>

void crypto_common_print_buffer_hex(const char* tag, const uint8_t* buffer, uint16_t length) {
    printf("%s", tag);
    for(uint16_t i = 0; i < length; i++) printf("%02X", buffer[i]);
    puts("\r");
}

void crypto_common_print_buffer_char(const char* tag, const uint8_t* buffer, uint16_t length) {
    printf("%s", tag);
    for(uint16_t i = 0; i < length; i++) {
        // Printing the zero byte itself would put an invisible character on the terminal.
        if(buffer[i] == 0) {
            printf("[00]");
        } else {
            putchar(buffer[i]);
        }
    }
    puts("\r");
}
