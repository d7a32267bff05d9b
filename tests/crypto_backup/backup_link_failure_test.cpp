// The back-up server when the link does not take a reply whole: the worker
// logs it and ends, and the server serves the next request.
#include "backup_server_stubs.h"

#include "system/crypto_backup_server/crypto_backup_server.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

void deliver(CryptoBackupCmd cmd) {
    CryptoBackupEvent request{};
    request.cmd = cmd;
    static uint8_t frame[sizeof(CryptoBackupEvent)];
    std::memcpy(frame, &request, sizeof(request));
    backup_stubs::deliver(frame, sizeof(frame));
}

TEST(CryptoBackupLinkFailure, AShortReplyEndsTheWorkerWithoutAStop) {
    backup_stubs::State& s = backup_stubs::state();
    s.nwp_up = true;
    s.tx_take = 100;
    s.tx_calls = 0;
    deliver(CryptoBackupCmdRead);
    EXPECT_EQ(s.tx_calls, 1u); // the Ask; no stream after it
    EXPECT_EQ(s.reads, 0u);
    EXPECT_EQ(s.locks, 0);
    EXPECT_EQ(s.semaphore, 1);
    EXPECT_NE(s.log.find("Failed to send data"), std::string::npos) << s.log;

    s.tx_calls = 0;
    s.tx_take = static_cast<size_t>(-1);
    deliver(CryptoBackupCmdNwpDeinit);
    EXPECT_EQ(s.tx_calls, 1u);
    EXPECT_EQ(s.replies, 1u);
    EXPECT_EQ(s.semaphore, 1);
}

} // namespace
