/*
 * Collects firmware build data, network processor facts and security bits from the flash boot
 * record, and reports them as key/value properties through a caller-supplied callback.
 * mivo_hal_info_get sets up a PropertyValueContext with its own key and value strings and
 * allocates a holder whose three strings start as "unknown". It then briefly starts the network
 * processor to fill that holder. If a firmware Version is available, emit writes every property in
 * a fixed order. Boot record fields are read straight from the memory-mapped flash at emit time,
 * and everything allocated here is freed before mivo_hal_info_get returns.
 */
#include "mivo_hal_device_info.h"
#include "mivo_hal_version.h"

#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/mivo_string.h"
#include "mivo_hal_mmio.h"
#include "mivo_hal_nwp.h"
#include "version/version.h"

#include "rsi_bt_common_apis.h"
#include "sl_wifi.h"

#include <cstddef>

namespace {

constexpr const char* TAG = "MivoHalInfo";

// The flash boot record, read in place from the application core's flash.
constexpr uintptr_t kMivoHalInfo917MbrAddress = 0x081F0000u;
// field_fits uses this size to bound every field offset.
constexpr size_t kMivoHalInfo917MbrSize = 496;

// A field of the boot record: byte offset, lowest bit, width in bits.
struct MivoHalInfo917MbrField {
    uint16_t byte;
    // field_fits checks at compile time that shift + width never exceeds 8, so a field never
    // crosses into the next byte.
    uint8_t shift;
    uint8_t width;
};

// The two-bit fields ta_encrypt_firmware and m4_fw_encryption_mode hold mode numbers that emit
// turns into names through mivo_hal_info_get_encryption_mode; mbr_variant takes a whole byte.
constexpr MivoHalInfo917MbrField ta_secure_boot_enable{337, 6, 1};
constexpr MivoHalInfo917MbrField ta_anti_roll_back{337, 7, 1};
constexpr MivoHalInfo917MbrField ta_digital_signature_validation{338, 0, 1};
constexpr MivoHalInfo917MbrField m4_anti_roll_back{338, 1, 1};
constexpr MivoHalInfo917MbrField m4_digital_signature_validation{338, 2, 1};
constexpr MivoHalInfo917MbrField ta_encrypt_firmware{343, 1, 2};
constexpr MivoHalInfo917MbrField m4_secure_boot_enable{345, 4, 1};
constexpr MivoHalInfo917MbrField m4_encrypt_firmware{345, 5, 1};
constexpr MivoHalInfo917MbrField disable_ta_jtag{351, 4, 1};
constexpr MivoHalInfo917MbrField disable_m4_jtag{354, 2, 1};
constexpr MivoHalInfo917MbrField disable_m4_access_frm_tass_sec{354, 4, 1};
constexpr MivoHalInfo917MbrField m4_fw_encryption_mode{357, 4, 2};
constexpr MivoHalInfo917MbrField mbr_variant{404, 0, 8};

// A field fits when its byte lies inside the record, it has at least one bit, and its bits stay in
// that byte. For example, {343, 1, 2} gives 343 < 496 and 1 + 2 = 3 <= 8.
constexpr bool field_fits(MivoHalInfo917MbrField f) {
    return f.byte < kMivoHalInfo917MbrSize && f.width >= 1 && f.shift + f.width <= 8;
}
// A bad table entry becomes a build error instead of a read past the record or a mask that spans
// two bytes.
static_assert(field_fits(ta_secure_boot_enable) && field_fits(ta_anti_roll_back) &&
              field_fits(ta_digital_signature_validation) && field_fits(m4_anti_roll_back) &&
              field_fits(m4_digital_signature_validation) && field_fits(ta_encrypt_firmware) &&
              field_fits(m4_secure_boot_enable) && field_fits(m4_encrypt_firmware) &&
              field_fits(disable_ta_jtag) && field_fits(disable_m4_jtag) &&
              field_fits(disable_m4_access_frm_tass_sec) && field_fits(m4_fw_encryption_mode) &&
              field_fits(mbr_variant));

// Reads one byte at the record base plus the offset, shifts the field down to bit 0 and masks it
// to its width. For example, byte 0x20 with shift 4 and width 2 gives (0x20 >> 4) & 3 = 2.
uint8_t mbr_get(MivoHalInfo917MbrField f) {
    const uint8_t byte = mmio_read8(kMivoHalInfo917MbrAddress + f.byte);
    return static_cast<uint8_t>((byte >> f.shift) & ((1u << f.width) - 1u));
}

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

// Any non-zero field value, including 2 or 3 in a two-bit field, reads as "true".
const char* mbr_flag(MivoHalInfo917MbrField f) {
    return bool_text(mbr_get(f) != 0);
}

// Disable bits read as "is it allowed".
const char* mbr_allowed(MivoHalInfo917MbrField f) {
    // A set disable bit reports "false", so every debug and access key answers "allowed?"
    // directly.
    return bool_text(mbr_get(f) == 0);
}

// The three strings are owned by this holder; info_nwp_alloc creates them and info_nwp_free
// releases them together with the holder.
struct MivoHalInfoNwp {
    MivoString* firmware_version;
    MivoString* mac_ble;
    MivoString* mac_wifi;
};

// Presetting "unknown" means any query that fails, or a processor that does not start, still
// leaves a printable value for emit.
MivoHalInfoNwp* info_nwp_alloc() {
    auto* info = static_cast<MivoHalInfoNwp*>(mivo_malloc(sizeof(MivoHalInfoNwp)));
    info->firmware_version = mivo_string_alloc_set_str("unknown");
    info->mac_ble = mivo_string_alloc_set_str("unknown");
    info->mac_wifi = mivo_string_alloc_set_str("unknown");
    return info;
}

void info_nwp_free(MivoHalInfoNwp* info) {
    mivo_string_free(info->firmware_version);
    mivo_string_free(info->mac_ble);
    mivo_string_free(info->mac_wifi);
    mivo_free(info);
}

// The three queries are independent: each failure is logged and leaves only its own string at
// "unknown". If init fails, the function returns before any query and also before
// mivo_hal_nwp_deinit.
void mivo_hal_info_get_nwp(MivoHalInfoNwp* info) {
    if(!mivo_hal_nwp_init()) {
        mivo_log_print_format(MivoLogLevelError, TAG, "NWP is not initialized");
        return;
    }

    sl_wifi_firmware_version_t version = {};
    sl_status_t status = sl_wifi_get_firmware_version(&version);
    if(status == SL_STATUS_OK) {
        // Chip and ROM ids are printed in hex with no separator, followed by six decimal fields.
        // For example, chip_id 1, rom_id 0xb, major 2, minor 10 and the rest 0 give
        // "1b.2.10.0.0.0.0".
        mivo_string_printf(info->firmware_version, "%x%x.%d.%d.%d.%d.%d.%d",
                           static_cast<unsigned>(version.chip_id), static_cast<unsigned>(version.rom_id),
                           static_cast<int>(version.major), static_cast<int>(version.minor),
                           static_cast<int>(version.security_version), static_cast<int>(version.patch_num),
                           static_cast<int>(version.customer_id), static_cast<int>(version.build_num));
    } else {
        mivo_log_print_format(MivoLogLevelError, TAG, "Failed to get firmware version: 0x%08lX",
                              static_cast<unsigned long>(status));
    }

    // Held least significant byte first.
    uint8_t ble[6] = {};
    const int32_t ble_status = rsi_bt_get_local_device_address(ble);
    if(ble_status == 0) {
        // The bytes are printed in reverse, so that {0x66,0x55,0x44,0x33,0x22,0x11} reads
        // "11:22:33:44:55:66".
        mivo_string_printf(info->mac_ble, "%02x:%02x:%02x:%02x:%02x:%02x", ble[5], ble[4], ble[3], ble[2],
                           ble[1], ble[0]);
    } else {
        mivo_log_print_format(MivoLogLevelError, TAG, "Failed to get local device address: 0x%08lX",
                              static_cast<unsigned long>(static_cast<uint32_t>(ble_status)));
    }

    sl_mac_address_t mac = {};
    status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac);
    if(status == SL_STATUS_OK) {
        const uint8_t* m = mac.octet;
        // Unlike the BLE address, the Wi-Fi octets are printed in their stored order.
        mivo_string_printf(info->mac_wifi, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    } else {
        mivo_log_print_format(MivoLogLevelError, TAG, "Failed to get WiFi MAC address: 0x%08lX",
                              static_cast<unsigned long>(status));
    }

    // Reached only after a successful init, whatever the outcome of the three queries.
    mivo_hal_nwp_deinit();
}

// The third argument of property_value_out is the number of key parts that follow. With a '.'
// separator, the commit hash and branch name get a fourth part ("hash", "name"); with any other
// separator, they sit on the three-part key itself, beside the four-part "dirty" key.
void emit(PropertyValueContext* pv, const Version* v, const MivoHalInfoNwp* info) {
    const bool dotted = pv->sep == '.';
    uint8_t api_major = 0;
    uint8_t api_minor = 0;
    // mivo_hal_info_get_api_version always yields 0 and 0, so both api keys report 0.
    mivo_hal_info_get_api_version(&api_major, &api_minor);

    if(dotted) property_value_out(pv, nullptr, 4, "sl", "firmware", "commit", "hash", version_get_githash(v));
    else property_value_out(pv, nullptr, 3, "sl", "firmware", "commit", version_get_githash(v));
    property_value_out(pv, nullptr, 4, "sl", "firmware", "commit", "dirty", bool_text(version_get_dirty_flag(v)));
    if(dotted) property_value_out(pv, nullptr, 4, "sl", "firmware", "branch", "name", version_get_gitbranch(v));
    else property_value_out(pv, nullptr, 3, "sl", "firmware", "branch", version_get_gitbranch(v));
    property_value_out(pv, nullptr, 3, "sl", "firmware", "version", version_get_version(v));
    property_value_out(pv, nullptr, 3, "sl", "firmware", "builddate", version_get_builddate(v));
    property_value_out(pv, "%d", 3, "sl", "firmware", "target", static_cast<int>(version_get_target(v)));
    property_value_out(pv, "%d", 4, "sl", "firmware", "api", "major", static_cast<int>(api_major));
    property_value_out(pv, "%d", 4, "sl", "firmware", "api", "minor", static_cast<int>(api_minor));
    property_value_out(pv, nullptr, 4, "sl", "firmware", "origin", "fork", version_get_firmware_origin(v));
    property_value_out(pv, nullptr, 4, "sl", "firmware", "origin", "git", version_get_git_origin(v));

    // These show "unknown" for any query that failed in mivo_hal_info_get_nwp.
    property_value_out(pv, nullptr, 3, "sl", "wifi", "mac", mivo_string_get_cstr(info->mac_wifi));
    property_value_out(pv, nullptr, 3, "sl", "ble", "mac", mivo_string_get_cstr(info->mac_ble));
    property_value_out(pv, nullptr, 3, "sl", "nwp", "firmware", mivo_string_get_cstr(info->firmware_version));

    // Each boot record key does a fresh flash read through mbr_get; nothing is cached between
    // keys.
    property_value_out(pv, nullptr, 3, "sl", "nwp", "antirollback", mbr_flag(ta_anti_roll_back));
    property_value_out(pv, nullptr, 3, "sl", "nwp", "signature", mbr_flag(ta_digital_signature_validation));
    property_value_out(pv, nullptr, 3, "sl", "nwp", "encrypt",
                       mivo_hal_info_get_encryption_mode(mbr_get(ta_encrypt_firmware)));
    property_value_out(pv, nullptr, 3, "sl", "nwp", "secureboot", mbr_flag(ta_secure_boot_enable));
    property_value_out(pv, nullptr, 3, "sl", "m4", "antirollback", mbr_flag(m4_anti_roll_back));
    property_value_out(pv, nullptr, 3, "sl", "m4", "signature", mbr_flag(m4_digital_signature_validation));
    property_value_out(pv, nullptr, 3, "sl", "m4", "encrypt", mbr_flag(m4_encrypt_firmware));
    property_value_out(pv, nullptr, 3, "sl", "m4", "secureboot", mbr_flag(m4_secure_boot_enable));
    property_value_out(pv, nullptr, 3, "sl", "m4", "encryptionmode",
                       mivo_hal_info_get_encryption_mode(mbr_get(m4_fw_encryption_mode)));
    // The debug and access keys go through mbr_allowed, so "true" means the disable bit is clear.
    property_value_out(pv, nullptr, 3, "sl", "m4", "accessfromtass", mbr_allowed(disable_m4_access_frm_tass_sec));
    property_value_out(pv, nullptr, 3, "sl", "m4", "debug", mbr_allowed(disable_m4_jtag));
    property_value_out(pv, nullptr, 3, "sl", "nwp", "debug", mbr_allowed(disable_ta_jtag));
    // The variant is printed as two lowercase hex digits, for example 0x0a as "0a".
    property_value_out(pv, "%02x", 3, "sl", "mbr", "variant", static_cast<unsigned>(mbr_get(mbr_variant)));
}

} // namespace

// Modes 0, 1 and 2 map to "none", "ctr" and "xts". Every other value, including 3 from a two-bit
// field, gives "unknown".
const char* mivo_hal_info_get_encryption_mode(uint8_t mode) {
    constexpr const char* kNames[] = {"none", "ctr", "xts", "unknown"};
    return mode < 3 ? kNames[mode] : kNames[3];
}

// Both outputs are written unconditionally, so both pointers must be valid.
void mivo_hal_info_get_api_version(uint8_t* major, uint8_t* minor) {
    *major = 0;
    *minor = 0;
}

// The network processor is queried before the Version is looked up, so it is started even when
// nothing ends up emitted. Resources are released in the reverse order of allocation.
void mivo_hal_info_get(PropertyValueCallback out, char sep, void* context) {
    PropertyValueContext pv = {};
    pv.key = mivo_string_alloc();
    pv.value = mivo_string_alloc();
    pv.out = out;
    pv.sep = sep;
    pv.last = false;
    pv.context = context;
    MivoHalInfoNwp* info = info_nwp_alloc();

    mivo_hal_info_get_nwp(info);
    const Version* version = mivo_hal_version_get_firmware_version();
    // With no Version, no property at all is emitted, not even the network processor or boot
    // record ones.
    if(version) emit(&pv, version, info);

    info_nwp_free(info);
    mivo_string_free(pv.value);
    mivo_string_free(pv.key);
}
