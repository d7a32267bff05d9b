/*
 * Runs the crypto_test tool on the shared tool-app runner. The command hands tool_app_run a row
 * naming the prompt, banner, start and stop hooks and the subcommand table. Start allocates the
 * app record, publishes it in crypto_test_app_instance and takes a hold on the NWP. Stop releases
 * that hold only when the state records it, then clears the pointer and frees the record.
 */
#include "system/crypto_test/crypto_test.h"

#include "system/tool_app/tool_app.h"

#include "mivo_hal_nwp.h"

#include <cstdio>

namespace {

// Maps each shell word to its test; the runner dispatches through kRow.
constexpr ToolAppSubcommand kSubcommands[] = {
    {"aes", crypto_aes_command},
    {"ecdsa", crypto_ecdsa_command},
    {"hmac", crypto_hmac_command},
    {"sha", crypto_sha_command},
    {"mbedtls_edsa", crypto_mbedtls_edsa_command},
    {"csr", crypto_csr_command},
};

// The crypto engines need the NWP: without it the shell never opens.
constexpr ToolAppRow kRow = {
    "crypto_test",
    crypto_test_motd,
    crypto_test_app_start,
    crypto_test_app_stop,
    kSubcommands,
    ToolAppSequenceAppFirst,
    "\033[31mFailed to start crypto test app\033[0m\r",
};

} // namespace

// Points at the live record from the start of crypto_test_app_start until stop clears it.
CryptoTestApp* crypto_test_app_instance = nullptr;

// The arguments and context are not used; the row carries everything the runner needs.
void crypto_test_command(PipeSide* pipe, MivoString*, void*) {
    tool_app_run(kRow, pipe);
}

void crypto_test_motd(void*) {
    puts("\r\n+-------------------------------+\r");
    puts("| Welcome to crypto test shell! |\r");
    puts("+-------------------------------+\r\n\r");
}

// On a failed NWP init, stop frees the record and null is returned.
void* crypto_test_app_start(CliShell* shell) {
    CryptoTestApp* app = tool_app_alloc<CryptoTestApp>(TOOL_TAG_CRYPTO_TEST, shell);
    crypto_test_app_instance = app;
    // A hold of the shared bring-up: the NWP stays up for its other users.
    if(!mivo_hal_nwp_init()) {
        crypto_test_app_stop(app);
        return nullptr;
    }
    // Set only after the init succeeded, so stop releases the NWP only when this call took the
    // hold.
    app->state = CryptoTestStateWifiInit;
    return app;
}

void crypto_test_app_stop(void* app_handle) {
    // Runs before the record is cast and used.
    tool_app_stop_begin(TOOL_TAG_CRYPTO_TEST, app_handle);
    auto* app = static_cast<CryptoTestApp*>(app_handle);
    if(app->state == CryptoTestStateWifiInit) mivo_hal_nwp_deinit();
    crypto_test_app_instance = nullptr;
    tool_app_free(app);
}
