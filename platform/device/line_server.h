// A line socket of the device program: clients on a Unix stream socket,
// lines both ways. A host thread of its own reads the clients' lines and
// hands each to the owner; output may be queued from any thread, for one
// client or for all. With one client allowed, a new connection replaces the
// old one; with more, connections past the limit are refused. What a client
// can make us hold is bounded: output beyond the backlog limit is dropped,
// and a line longer than the line limit is handed over cut, the rest of it
// discarded up to its end of line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

class LineServer {
public:
    // `line` lacks its end of line; a line longer than the limit arrives cut
    // (longer than the limit, so the owner can tell).
    using LineFn = std::function<void(uint64_t client, const std::string& line)>;
    using ConnectFn = std::function<void(uint64_t client)>;

    explicit LineServer(size_t max_pending = 64 * 1024, size_t max_line = 1024, size_t max_clients = 1)
        : max_pending_(max_pending), max_line_(max_line), max_clients_(max_clients) {}
    ~LineServer() { stop(); }
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    bool start(const std::string& path, LineFn on_line, ConnectFn on_connect = {});
    void stop();
    bool running() const { return thread_.joinable(); }

    // Queued for `client` if it is still connected and its backlog has
    // room; dropped otherwise.
    void send(uint64_t client, const std::string& text);
    // To every client connected now.
    void send(const std::string& text);

private:
    struct Client {
        int fd = -1;
        uint64_t id = 0;
        std::string in;
        bool discarding = false; // in the rest of a line that was too long
        std::string out;         // guarded by mutex_
        bool gone = false;
    };

    void serve();
    void wake();
    void accept_client();
    bool read_from(Client& c);
    // Caller holds mutex_.
    void append(Client& c, const std::string& text);

    const size_t max_pending_;
    const size_t max_line_;
    const size_t max_clients_;
    LineFn on_line_;
    ConnectFn on_connect_;
    std::mutex mutex_;
    std::list<Client> clients_; // added and removed by the server's thread only
    uint64_t next_id_ = 1;
    bool stopping_ = false;
    int wake_[2] = {-1, -1};
    int listen_fd_ = -1;
    std::string path_;
    std::thread thread_;
};
