#pragma once
// `crypto`: provisioning and inspection of the hardware key store from the
// shell. Every subcommand ends with "RET: 0" or "RET: 1" for scripts.

#include "cli/cli.h"
#include "mivo_hal_crypto_storage.h"

void crypto_command(PipeSide* pipe, MivoString* args, void* context);

// The report of a store operation ("write" or "read"), with its RET line.
void crypto_command_show_status(MivoHalCryptoStatus status, const char* name);
const char* crypto_command_show_type(uint32_t type);
// Prints the error and its RET line when the NWP is down.
bool crypto_command_is_init();
