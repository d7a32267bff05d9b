#pragma once
// nvm3_test: a nested shell that writes, reads, lists and erases objects of
// the default object store, the one the Matter stack keeps its data in.

#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "mivo/core/mivo_string.h"

#include <cstdint>

enum NVM3TestState : uint8_t {
    NVM3TestStateIdle = 0,
    NVM3TestStateInit = 1, // network interface up and the store opened
};

struct NVM3TestApp {
    MivoString* msg;
    CliShell* shell;
    NVM3TestState state;
    bool exit;
    // What the stop lets go of: this tool's own hold and open only.
    bool holds_nwp;
    bool store_opened;
};

extern NVM3TestApp* nvm3_test_app_instance;

void nvm3_test_command(PipeSide* pipe, MivoString* args, void* context);
void nvm3_test_motd(void* context);
void* nvm3_test_app_start(CliShell* shell);
void nvm3_test_app_stop(void* app);

void nvm3_test_test_command(PipeSide* pipe, MivoString* args, void* context);
void nvm3_test_print_command(PipeSide* pipe, MivoString* args, void* context);
void nvm3_test_erase_command(PipeSide* pipe, MivoString* args, void* context);

// Keys of the Matter credentials and keys: "print" shows their size only.
constexpr uint32_t NVM3_TEST_SECRET_KEY_MIN = 0x87000;
constexpr uint32_t NVM3_TEST_SECRET_KEY_MAX = 0x87FFF;
