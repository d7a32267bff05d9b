// A line socket of the device program: one client at a time on a Unix
// stream socket, lines both ways. A host thread of its own reads the
// client's lines and hands each to the owner; output may be queued from any
// thread and goes to the client that was connected when it was queued.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class LineServer {
public:
    // `line` lacks its end of line; a line longer than the limit arrives cut.
    using LineFn = std::function<void(uint64_t client, const std::string& line)>;
    using ConnectFn = std::function<void(uint64_t client)>;

    explicit LineServer(size_t max_pending = 64 * 1024, size_t max_line = 1024)
        : max_pending_(max_pending), max_line_(max_line) {}
    ~LineServer() { stop(); }
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    bool start(const std::string& path, LineFn on_line, ConnectFn on_connect = {});
    void stop();
    bool running() const { return thread_.joinable(); }

    // Queued for `client` if it is still the one connected and the backlog
    // has room; dropped otherwise.
    void send(uint64_t client, const std::string& text);
    // To whichever client is connected now.
    void send(const std::string& text);

private:
    void serve();
    void wake();

    const size_t max_pending_;
    const size_t max_line_;
    LineFn on_line_;
    ConnectFn on_connect_;
    std::mutex mutex_;
    std::string out_;
    uint64_t client_ = 0; // 0: none connected
    uint64_t clients_ = 0;
    bool stopping_ = false;
    int wake_[2] = {-1, -1};
    int listen_fd_ = -1;
    std::string path_;
    std::thread thread_;
};
