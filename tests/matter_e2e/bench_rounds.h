// The Matter benchmarks' rounds: the device and the reference node in turn,
// each flow's median time for both, their ratio, and each node's own share
// of the flow (most of either flow is the controller's).
#pragma once

#include "matter_e2e_support.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace matter_e2e {

// Rounds in which each node runs every flow; odd rounds run the reference
// first, so neither always goes first on a host whose load drifts.
constexpr int kRounds = 7;

// Runs the device's and the reference's part of `round` in that round's order.
template <class Device, class Reference>
void in_turn(int round, Device&& device, Reference&& reference) {
    if(round % 2 == 0) {
        device();
        reference();
    } else {
        reference();
        device();
    }
}

// A flow a controller script timed: "flow: NAME START END" (wall-clock ms).
struct Flow {
    std::string name;
    double start_ms = 0, end_ms = 0;
};

inline std::vector<Flow> flows_in(const std::string& out) {
    std::vector<Flow> flows;
    std::istringstream in(out);
    std::string line;
    while(std::getline(in, line)) {
        std::istringstream l(line);
        std::string key;
        Flow f;
        if(l >> key >> f.name >> f.start_ms >> f.end_ms && key == "flow:") flows.push_back(f);
    }
    return flows;
}

// A datagram of the node's port: its time (wall-clock ns) and whether it
// went to the node.
struct Datagram {
    long long t_ns = 0;
    bool to_node = false;
};

// The datagrams of the node's port on `interface` of a namespace, taken on
// the node's side of the segment (tests/matter_e2e/node_turns.py) from its
// start until finish().
class Capture {
public:
    explicit Capture(const std::vector<std::string>& in_namespace)
        : process_(in_namespace), ready_(process_.wait_output("ready\n", 60s)) {}
    static std::vector<std::string> argv(const std::string& interface) {
        return {"python3", std::string(K37_E2E_DIR) + "/node_turns.py", "--interface", interface};
    }
    bool ready() const { return ready_; }
    // Ends the capture; what it took, added to `into`.
    bool finish(std::vector<Datagram>& into) {
        kill(process_.pid(), SIGTERM);
        if(process_.wait_exit(60s) != 0) {
            std::fprintf(stderr, "capture: %s\n", process_.output().c_str());
            return false;
        }
        std::istringstream in(process_.output());
        std::string line;
        while(std::getline(in, line)) {
            std::istringstream l(line);
            Datagram d;
            std::string direction;
            if(l >> d.t_ns >> direction) {
                d.to_node = direction == "in";
                into.push_back(d);
            }
        }
        return true;
    }

private:
    fw_test::BackgroundProcess process_;
    bool ready_;
};

// The node's own time in `flow`: from a request reaching it (the last
// datagram to it before it answers) to its answer leaving (its last datagram
// before the next one to it), summed.
inline double node_ms(std::vector<Datagram> all, const Flow& flow) {
    std::sort(all.begin(), all.end(), [](const Datagram& a, const Datagram& b) { return a.t_ns < b.t_ns; });
    const double from = flow.start_ms * 1e6, to = flow.end_ms * 1e6;
    double busy_ns = 0;
    long long asked = -1, answered = -1;
    for(const Datagram& d : all) {
        if(d.t_ns < from || d.t_ns > to) continue;
        if(d.to_node) {
            if(answered >= 0) busy_ns += static_cast<double>(answered - asked);
            asked = d.t_ns;
            answered = -1;
        } else if(asked >= 0) {
            answered = d.t_ns;
        }
    }
    if(answered >= 0) busy_ns += static_cast<double>(answered - asked);
    return busy_ns / 1e6;
}

inline double median(std::vector<double> v) {
    if(v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One node's samples: per flow, its times and its own shares.
struct Samples {
    std::map<std::string, std::vector<double>> ms, own_ms;
    std::vector<Flow> pending; // timed, their shares not yet taken
    void add(const std::vector<Flow>& flows) {
        for(const Flow& f : flows) {
            ms[f.name].push_back(f.end_ms - f.start_ms);
            pending.push_back(f);
        }
    }
    // The node's shares of the flows timed since the last call.
    void shares(const std::vector<Datagram>& datagrams) {
        const auto to_node = std::count_if(datagrams.begin(), datagrams.end(), [](const Datagram& d) { return d.to_node; });
        std::printf("# captured %zu datagrams, %ld of them to the node\n", datagrams.size(), static_cast<long>(to_node));
        for(const Flow& f : pending) own_ms[f.name].push_back(node_ms(datagrams, f));
        pending.clear();
    }
};

// For each flow: the medians over the rounds, their ratio, and each node's
// own share. False when a flow has no sample for both nodes.
inline bool print_rounds(const std::vector<std::string>& names, const Samples& device, const Samples& reference) {
    bool whole = true;
    for(const std::string& name : names) {
        const auto d = device.ms.find(name), r = reference.ms.find(name);
        if(d == device.ms.end() || r == reference.ms.end()) {
            std::printf("matter_%s_ms: failed\n", name.c_str());
            whole = false;
            continue;
        }
        const double dm = median(d->second), rm = median(r->second);
        std::printf("matter_%s_ms: %.1f ms\n", name.c_str(), dm);
        std::printf("matter_%s_reference_ms: %.1f ms\n", name.c_str(), rm);
        std::printf("matter_%s_ratio: %.2f x\n", name.c_str(), dm / rm);
        const auto dn = device.own_ms.find(name), rn = reference.own_ms.find(name);
        if(dn != device.own_ms.end() && rn != reference.own_ms.end()) {
            const double dnm = median(dn->second), rnm = median(rn->second);
            std::printf("matter_%s_node_ms: %.1f ms\n", name.c_str(), dnm);
            std::printf("matter_%s_reference_node_ms: %.1f ms\n", name.c_str(), rnm);
            if(rnm > 0) std::printf("matter_%s_node_ratio: %.2f x\n", name.c_str(), dnm / rnm);
        }
        std::printf("# %s: %zu rounds each\n", name.c_str(), std::min(d->second.size(), r->second.size()));
    }
    return whole;
}

} // namespace matter_e2e
