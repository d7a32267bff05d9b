// The identity file of the NWP's state directory: `key=value` lines,
// written with the defaults and read back at every load.
#include "nwp_identity.h"

#include "device_env.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace nwp_identity {

namespace {

// Prints six bytes in the order given as lowercase two-digit hex pairs joined by colons, so
// {0x02,0x4b,0x37,0x00,0x00,0x01} gives "02:4b:37:00:00:01", always 17 characters.
std::string format_address(const uint8_t* bytes_msb_first) {
    // 17 characters plus the terminating NUL.
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", bytes_msb_first[0],
                  bytes_msb_first[1], bytes_msb_first[2], bytes_msb_first[3], bytes_msb_first[4],
                  bytes_msb_first[5]);
    return text;
}

// Lenient on its own, because %x takes any number of hex digits, so each field's range is checked
// afterwards; bytes before an out-of-range field are already written when it returns false.
bool parse_address(const std::string& text, uint8_t* bytes_msb_first) {
    unsigned b[6];
    if(std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
        return false;
    }
    for(int i = 0; i < 6; i++) {
        if(b[i] > 0xFF) return false;
        bytes_msb_first[i] = static_cast<uint8_t>(b[i]);
    }
    return true;
}

// Two hex digits each, colon-separated, as the file is written.
bool parse_address_strict(const std::string& text, uint8_t* bytes_msb_first) {
    // Fixes the shape before sscanf sees it: positions 2, 5, 8, 11 and 14 (i % 3 == 2) must be ':'
    // and all others hex digits of either case, which rejects signs, spaces and one-digit fields
    // that %x would accept.
    if(text.size() != 17) return false;
    for(size_t i = 0; i < 17; i++) {
        if(i % 3 == 2 ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return parse_address(text, bytes_msb_first);
}

// Base 0 takes decimal, "0x" hex or leading-0 octal; requiring a digit first rejects "-1", "+5"
// and " 5", which strtoul would accept. "08" fails because octal parsing stops at '8', leaving end
// non-empty; "0x100" with max 0xFF fails as 256 > 255.
bool parse_number(const std::string& text, unsigned long max, unsigned long* out) {
    if(text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    // Cleared so that only this strtoul call can leave ERANGE.
    errno = 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text.c_str(), &end, 0);
    if(errno != 0 || *end != '\0' || n > max) return false;
    *out = n;
    return true;
}

} // namespace

// Writes every key in a fixed order. The BLE address is kept least significant byte first, so it
// is reversed here to print most significant first.
std::string text(const NwpSimIdentity& id) {
    uint8_t ble[6];
    for(int i = 0; i < 6; i++) ble[i] = id.ble_address[5 - i];
    const sl_wifi_firmware_version_t& f = id.firmware;
    std::ostringstream out;
    out << "wifi_mac=" << format_address(id.wifi_mac.octet) << "\n"
        << "ble_address=" << format_address(ble) << "\n"
        << "firmware_chip_id=" << unsigned(f.chip_id) << "\n"
        << "firmware_rom_id=" << unsigned(f.rom_id) << "\n"
        << "firmware_major=" << unsigned(f.major) << "\n"
        << "firmware_minor=" << unsigned(f.minor) << "\n"
        << "firmware_security_version=" << unsigned(f.security_version) << "\n"
        << "firmware_patch_num=" << unsigned(f.patch_num) << "\n"
        << "firmware_customer_id=" << unsigned(f.customer_id) << "\n"
        << "firmware_build_num=" << unsigned(f.build_num) << "\n";
    return out.str();
}

// Fills a copy and assigns it to `id` only after every line is accepted. A key given twice takes
// its last value; a key that is not known fails the whole text.
bool parse(const std::string& text, NwpSimIdentity& id, std::string* error) {
    NwpSimIdentity parsed = id;
    sl_wifi_firmware_version_t& f = parsed.firmware;
    struct Field {
        const char* key;
        unsigned long max;
        void (*set)(sl_wifi_firmware_version_t&, unsigned long);
    };
    // Each entry is a key, its largest accepted value and its setter; build_num is 16-bit, so its
    // bound is 0xFFFF, and the rest are 8-bit.
    static const Field kFields[] = {
        {"firmware_chip_id", 0xFF, [](sl_wifi_firmware_version_t& v, unsigned long n) { v.chip_id = static_cast<uint8_t>(n); }},
        {"firmware_rom_id", 0xFF, [](sl_wifi_firmware_version_t& v, unsigned long n) { v.rom_id = static_cast<uint8_t>(n); }},
        {"firmware_major", 0xFF, [](sl_wifi_firmware_version_t& v, unsigned long n) { v.major = static_cast<uint8_t>(n); }},
        {"firmware_minor", 0xFF, [](sl_wifi_firmware_version_t& v, unsigned long n) { v.minor = static_cast<uint8_t>(n); }},
        {"firmware_security_version", 0xFF,
            [](sl_wifi_firmware_version_t& v, unsigned long n) { v.security_version = static_cast<uint8_t>(n); }},
        {"firmware_patch_num", 0xFF, [](sl_wifi_firmware_version_t& v, unsigned long n) { v.patch_num = static_cast<uint8_t>(n); }},
        {"firmware_customer_id", 0xFF,
            [](sl_wifi_firmware_version_t& v, unsigned long n) { v.customer_id = static_cast<uint8_t>(n); }},
        {"firmware_build_num", 0xFFFF, [](sl_wifi_firmware_version_t& v, unsigned long n) { v.build_num = static_cast<uint16_t>(n); }},
    };
    std::istringstream in(text);
    std::string line;
    // Blank lines still advance `number`, so errors name the line as it sits in the file.
    for(int number = 1; std::getline(in, line); number++) {
        // Strips a trailing CR so files with CRLF line ends read the same.
        if(!line.empty() && line.back() == '\r') line.pop_back();
        if(line.empty()) continue;
        // The key is everything before the first '='; the value keeps any later '='.
        const size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        // Builds "line N: key: why", leaving the key out when the line has no '='.
        const auto fail = [&](const std::string& why) {
            *error = "line " + std::to_string(number) + ": " +
                     (eq == std::string::npos ? "" : shown_word(key) + ": ") + why;
            return false;
        };
        if(eq == std::string::npos) return fail("not key=value");
        const std::string value = line.substr(eq + 1);
        if(key == "wifi_mac") {
            if(!parse_address_strict(value, parsed.wifi_mac.octet)) return fail("not an address xx:xx:xx:xx:xx:xx");
            continue;
        }
        if(key == "ble_address") {
            uint8_t msb[6];
            if(!parse_address_strict(value, msb)) return fail("not an address xx:xx:xx:xx:xx:xx");
            // Back to least significant byte first, the reverse of text().
            for(int i = 0; i < 6; i++) parsed.ble_address[i] = msb[5 - i];
            continue;
        }
        const Field* field = nullptr;
        for(const Field& candidate : kFields) {
            if(key == candidate.key) field = &candidate;
        }
        if(!field) return fail("unknown key");
        unsigned long n = 0;
        if(!parse_number(value, field->max, &n)) return fail("not a number from 0 to " + std::to_string(field->max));
        field->set(f, n);
    }
    // Commit point: reached only when no line failed.
    id = parsed;
    return true;
}

} // namespace nwp_identity
