#pragma once
// `crypto_test`: a shell of its own that runs fixed known-answer and
// round-trip tests of the NWP's crypto engines and of the PSA layer and
// certificate-request writer over them, printing every input, output and
// verdict. Nothing is stored.

#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "mivo/core/mivo_string.h"

#include <cstdint>

enum CryptoTestState : uint8_t {
    CryptoTestStateIdle = 0,
    CryptoTestStateWifiInit = 1, // the tool holds the NWP up
};

struct CryptoTestApp {
    MivoString* msg;
    CliShell* shell;
    CryptoTestState state;
};

extern CryptoTestApp* crypto_test_app_instance;

void crypto_test_command(PipeSide* pipe, MivoString* args, void* context);
void crypto_test_motd(void* context);
// The record, or null when the NWP could not be brought up.
void* crypto_test_app_start(CliShell* shell);
void crypto_test_app_stop(void* app_handle);

// The subcommands; they take no arguments and no context.
void crypto_aes_command(PipeSide* pipe, MivoString* args, void* context);
void crypto_ecdsa_command(PipeSide* pipe, MivoString* args, void* context);
void crypto_hmac_command(PipeSide* pipe, MivoString* args, void* context);
void crypto_sha_command(PipeSide* pipe, MivoString* args, void* context);
void crypto_mbedtls_edsa_command(PipeSide* pipe, MivoString* args, void* context);
void crypto_csr_command(PipeSide* pipe, MivoString* args, void* context);
