#pragma once
// The main processor's side of the key-store back-up channel (6): the
// 524-byte messages, a client that backs up, restores and wipes the store,
// and the `backup` command of the peer program.

#include "intercom_peer/channel_port.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace intercom_peer {

enum class BackupCmd : uint32_t {
    Read = 0,
    Write = 1,
    NwpInit = 2,
    NwpDeinit = 3,
    UserDataWipe = 4,
    Ask = 5,
    Nack = 6,
    Error = 0xFFFFFFFF,
};

constexpr size_t kBackupMessageSize = 524;
constexpr size_t kBackupBlockSize = 512;
constexpr size_t kBackupImageSize = 0x5000;
constexpr uint8_t kBackupChannel = 6;

struct BackupMessage {
    uint32_t cmd = 0;
    uint32_t address = 0;
    uint32_t data_size = 0;
    std::array<uint8_t, kBackupBlockSize> data{};
};

std::vector<uint8_t> encode_backup(const BackupMessage& message);
// Nothing unless exactly one message of 524 bytes.
std::optional<BackupMessage> decode_backup(std::span<const uint8_t> bytes);

class BackupClient {
public:
    // `reply_timeout_ns`: how long each reply may take.
    BackupClient(ChannelPort& peer, uint64_t reply_timeout_ns) : peer_(peer), timeout_ns_(reply_timeout_ns) {}

    // Takes the NWP hold a back-up works under, asking until the server
    // answers; false (with `error`) when it does not or refuses.
    bool hold(uint64_t timeout_ns, std::string* error);
    // Drops every hold taken (late answers to repeated asks included).
    bool release(std::string* error);
    // How long a hold request waits before it is sent again.
    void set_retry_interval(uint64_t ns) { retry_ns_ = ns; }
    void send(const BackupMessage& message);
    std::optional<BackupMessage> receive();
    // One request and its one reply; false (with `error`) unless it is Ask.
    bool simple(BackupCmd cmd, std::string* error);
    // The whole store: Ask, then 40 blocks in order.
    bool read(std::vector<uint8_t>* image, std::string* error);
    // The image as 40 writes of 512 bytes (the store must be erased).
    bool write(std::span<const uint8_t> image, std::string* error);

private:
    std::optional<BackupMessage> receive_within(uint64_t timeout_ns);
    // After repeated hold requests: the holds their late answers took.
    void count_late_holds();

    ChannelPort& peer_;
    uint64_t timeout_ns_;
    uint64_t retry_ns_ = 1000ull * 1000 * 1000;
    uint32_t holds_ = 0;
};

bool backup_args_valid(const std::vector<const char*>& args);
// `backup read FILE | write FILE | wipe`, each between an NWP hold and its
// drop. read writes the image to a new file beside FILE (mode 0600, never
// through a link) and renames it over FILE once whole and synced: a read
// that fails leaves FILE as it was; write
// takes a regular file or stream of exactly one image and reads the store
// back afterwards (a difference fails: the store was not wiped). Exit
// status: 0 done, 1 refused or failed, 2 usage.
int backup_command(ChannelPort& peer, const std::vector<const char*>& args, uint64_t reply_timeout_ns);

} // namespace intercom_peer
