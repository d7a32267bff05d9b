#include "system/crypto_test/crypto_test.h"

#include "mivo/core/check.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo_hal_nwp.h"

#include <cstdio>

namespace {

constexpr const char* TAG = "CryptoTestApp";

} // namespace

CryptoTestApp* crypto_test_app_instance = nullptr;

void crypto_test_motd(void*) {
    puts("\r\n+-------------------------------+\r");
    puts("| Welcome to crypto test shell! |\r");
    puts("+-------------------------------+\r\n\r");
}

void* crypto_test_app_start(CliShell* shell) {
    mivo_log_print_format(MivoLogLevelInfo, TAG, "Starting");
    auto* app = static_cast<CryptoTestApp*>(mivo_calloc(1, sizeof(CryptoTestApp)));
    mivo_check(app);
    app->state = CryptoTestStateIdle;
    app->shell = shell;
    app->msg = mivo_string_alloc();
    crypto_test_app_instance = app;
    if(!mivo_hal_nwp_init()) {
        crypto_test_app_stop(app);
        return nullptr;
    }
    app->state = CryptoTestStateWifiInit;
    return app;
}

void crypto_test_app_stop(void* app_handle) {
    mivo_check(app_handle);
    auto* app = static_cast<CryptoTestApp*>(app_handle);
    mivo_log_print_format(MivoLogLevelInfo, TAG, "Stopping");
    if(app->state == CryptoTestStateWifiInit) mivo_hal_nwp_deinit();
    mivo_string_free(app->msg);
    if(crypto_test_app_instance == app) crypto_test_app_instance = nullptr;
    mivo_free(app);
}
