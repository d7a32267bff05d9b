/*
 * Runs the nvm3_test shell on the shared tool-app runner. Its three subcommands work on the
 * default NVM3 store: a fixed write, read, delete and counter test, a listing of deleted keys and
 * of stored objects, and an erase of the whole store. Start takes a shared hold on the network
 * processor in its configured concurrent mode, then opens the store, and records each success in
 * holds_nwp and store_opened. Stop releases them in reverse order using those flags.
 * nvm3_test_app_instance points at the live record between start and stop.
 */
#include "system/nvm3_test/nvm3_test.h"

#include "system/nvm3_test/helpers.h"
#include "system/tool_app/tool_app.h"

#include "mivo/core/memmgr.h"

#include "mivo_hal_nwp.h"

#include <sl_net.h>

#include <cstdio>
#include <cstring>

NVM3TestApp* nvm3_test_app_instance = nullptr;

namespace {

// The listing takes at most this many keys from each enumeration.
constexpr size_t kPrintKeys = 100;
// A data object is printed only when it is shorter than this, leaving room for the added zero
// byte.
constexpr size_t kPrintBuffer = 4096;

constexpr nvm3_ObjectKey_t kKeyKept = 2;
constexpr nvm3_ObjectKey_t kKeyDeleted = 1;
constexpr nvm3_ObjectKey_t kKeyCounter = 10;
constexpr char kTextKept[14] = "ZYN NVM3 Test";
// Writes and reads use sizeof, so both trailing zero bytes are stored and compared.
constexpr char kTextDeleted[13] = "Hello World\0"; // two zero bytes at the end
static_assert(sizeof(kTextKept) == 14 && sizeof(kTextDeleted) == 13);

constexpr ToolAppSubcommand kSubcommands[] = {
    {"test", nvm3_test_test_command},
    {"print", nvm3_test_print_command},
    {"erase", nvm3_test_erase_command},
};

constexpr ToolAppRow kRow = {
    .prompt = "crypto_test",
    .motd = nvm3_test_motd,
    .start = nvm3_test_app_start,
    .stop = nvm3_test_app_stop,
    .subcommands = kSubcommands,
    .sequence = ToolAppSequenceRegistryFirst,
    .start_failed = nullptr,
};

// One step of the counter ladder: the value read must be `expected`.
bool counter_is(uint32_t expected) {
    // A key holding data instead of a counter fails the read and prints the read message.
    uint32_t value = 0;
    if(!nvm3_test_read_counter(kKeyCounter, &value)) {
        puts("Failed to read counter 10\r");
        return false;
    }
    if(value != expected) {
        printf("Counter 10 is not %lu\r\n", static_cast<unsigned long>(expected));
        return false;
    }
    return true;
}

bool counter_increment() {
    if(nvm3_test_increment_counter(kKeyCounter, nullptr)) return true;
    puts("Failed to increment counter 10\r");
    return false;
}

// The counter is set to 5 and must read 5, 6 and 7 across two increments. The || chain stops at
// the first failing step, which has already printed its reason.
void counter_ladder() {
    if(!nvm3_test_write_counter(kKeyCounter, 5)) {
        puts("Failed to write counter 10\r");
        return;
    }
    if(!counter_is(5) || !counter_increment() || !counter_is(6) || !counter_increment() || !counter_is(7)) return;
    puts("Counter 10 OK\r");
}

bool is_secret(nvm3_ObjectKey_t key) {
    // The bounds are inclusive.
    return key >= NVM3_TEST_SECRET_KEY_MIN && key <= NVM3_TEST_SECRET_KEY_MAX;
}

void print_failed_read(nvm3_ObjectKey_t key) {
    printf("\033[31mFailed to read key %lu\033[0m\r\n", static_cast<unsigned long>(key));
}

void print_object(nvm3_ObjectKey_t key, char* buffer) {
    // The key is widened once for the %lu prints below.
    const unsigned long shown = key;
    uint32_t type = 0;
    size_t len = 0;
    if(nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &len) != NVM3_OK) {
        print_failed_read(key);
        return;
    }
    if(type == NVM3_OBJECTTYPE_DATA) {
        // Credentials and keys are never shown.
        if(is_secret(key)) {
            printf("> %lu: <%lu bytes>\r\n", shown, static_cast<unsigned long>(len));
            return;
        }
        // For example, a 4096-byte object is refused, because its zero byte would land outside the
        // buffer.
        if(len >= kPrintBuffer || !nvm3_test_read(key, buffer, len)) {
            print_failed_read(key);
            return;
        }
        buffer[len] = '\0';
        printf("> %lu: %s\r\n", shown, buffer);
    } else if(type == NVM3_OBJECTTYPE_COUNTER) {
        uint32_t value = 0;
        if(!nvm3_test_read_counter(key, &value)) {
            print_failed_read(key);
            return;
        }
        printf("> %lu: %lu\r\n", shown, static_cast<unsigned long>(value));
    }
}

} // namespace

void nvm3_test_command(PipeSide* pipe, MivoString*, void*) {
    tool_app_run(kRow, pipe);
}

void nvm3_test_motd(void*) {
    puts("\r\n+-----------------------------+\r");
    puts("| Welcome to nvm3 test shell! |\r");
    puts("+-----------------------------+\r\n\r");
    tool_app_print_manual("docs/tools/nvm3_test.md");
    tool_app_print_manual("docs/tools/nvm3_store.md");
}

void* nvm3_test_app_start(CliShell* shell) {
    NVM3TestApp* app = tool_app_alloc<NVM3TestApp>(TOOL_TAG_NVM3_TEST, shell);
    nvm3_test_app_instance = app;

    // The store needs the processor up, in whatever configuration its other
    // users run it.
    uint32_t status = SL_STATUS_OK;
    // The hold is shared with the processor's other users, and the configuration it runs in is
    // left as they set it.
    app->holds_nwp =
        mivo_hal_nwp_hold_configured(&sl_wifi_default_concurrent_configuration, MivoHalNwpShared, &status);
    if(!app->holds_nwp) {
        tool_app_notify(app, "\033[31mFailed to start Wi-Fi client interface: 0x%lx\033[0m",
            static_cast<unsigned long>(status));
        // The record is returned even on failure, so the shell still opens with the error shown
        // and the store left closed.
        return app;
    }
    tool_app_notify(app, "Wi-Fi APSTA interface init");

    // The store is opened only once the processor hold is taken.
    if(nvm3_test_init()) {
        app->state = NVM3TestStateInit;
        app->store_opened = true;
    } else {
        tool_app_notify(app, "\033[31mFailed to init NVM3\033[0m");
    }
    return app;
}

void nvm3_test_app_stop(void* handle) {
    tool_app_stop_begin(TOOL_TAG_NVM3_TEST, handle);
    NVM3TestApp* app = static_cast<NVM3TestApp*>(handle);
    // The store is closed before the processor hold is released, the reverse of the order in
    // start.
    if(app->store_opened) nvm3_test_deinit();
    if(app->holds_nwp) mivo_hal_nwp_deinit();
    app->exit = true;
    nvm3_test_app_instance = nullptr;
    tool_app_free(app);
}

void nvm3_test_test_command(PipeSide*, MivoString*, void*) {
    if(!nvm3_test_write(kKeyKept, kTextKept, sizeof(kTextKept))) {
        puts("Failed to write data to key 2\r");
    } else if(!nvm3_test_write(kKeyDeleted, kTextDeleted, sizeof(kTextDeleted))) {
        puts("Failed to write data to key 1\r");
    } else {
        // The buffer is as large as the object, since nvm3_test_read accepts only an exact length.
        char read[sizeof(kTextDeleted)] = {};
        if(!nvm3_test_read(kKeyDeleted, read, sizeof(read))) {
            puts("Failed to read data from key 1\r");
        } else if(std::memcmp(read, kTextDeleted, sizeof(read)) != 0) {
            printf("Data read from key 1 is not the same as written\r\n");
        } else {
            puts("Wrire-Read key 1 OK\r");
        }
    }

    // The delete runs whatever happened above.
    if(!nvm3_test_delete(kKeyDeleted)) {
        puts("Failed to delete key 1\r");
    } else {
        char read[sizeof(kTextDeleted)] = {};
        // After a delete, the read is expected to fail; a successful read is reported as the
        // fault.
        puts(nvm3_test_read(kKeyDeleted, read, sizeof(read)) ? "Data read from key 1 after delete\r"
                                                             : "Delete key 1 OK\r");
    }
    // The counter test runs whatever happened to the data keys.
    counter_ladder();
}

void nvm3_test_print_command(PipeSide*, MivoString*, void*) {
    // Both together are larger than this command's stack.
    auto* keys = static_cast<nvm3_ObjectKey_t*>(mivo_malloc(kPrintKeys * sizeof(nvm3_ObjectKey_t)));
    char* buffer = static_cast<char*>(mivo_malloc(kPrintBuffer));

    // Deleted keys are listed first. The same key array is then reused for the stored objects.
    size_t count = nvm3_enumDeletedObjects(nvm3_defaultHandle, keys, kPrintKeys, NVM3_KEY_MIN, NVM3_KEY_MAX);
    if(count == 0) {
        puts("No deleted objects found\r");
    } else {
        puts("Keys of objects deleted from NVM3:\r");
        for(size_t i = 0; i < count; i++) printf("> %lu\r\n", static_cast<unsigned long>(keys[i]));
    }

    count = nvm3_enumObjects(nvm3_defaultHandle, keys, kPrintKeys, NVM3_KEY_MIN, NVM3_KEY_MAX);
    if(count == 0) {
        puts("No stored objects found\r");
    } else {
        puts("Keys and contents of objects stored in NVM3:\r");
        // Each object is read into the shared buffer in turn, so nothing carries over between
        // lines except the buffer's memory.
        for(size_t i = 0; i < count; i++) print_object(keys[i], buffer);
    }
    mivo_free(buffer);
    mivo_free(keys);
}

void nvm3_test_erase_command(PipeSide*, MivoString*, void*) {
    puts("Erasing nvm storage\r");
    puts(nvm3_test_erase_all() ? "nvm storage erased successfully\r" : "Failed to erase nvm storage\r");
}
