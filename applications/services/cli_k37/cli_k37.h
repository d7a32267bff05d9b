#pragma once
// The command table of the build, generated from applications/applications.list
// (cmake/applications.cmake): one row per command of the main registry besides
// "device_info".

#include "cli/cli.h"

struct TalvrinInternalCommandApplication {
    CliCommandExecuteCallback callback;
    const char* name;
    size_t stack_size; // bytes
    CliCommandFlag flags;
};

extern const TalvrinInternalCommandApplication TALVRIN_CLI_COMMANDS[];
// Rows past the count are padding (the table may be empty).
extern const size_t TALVRIN_CLI_COMMANDS_COUNT;
