#include "cmd_command.h"

#include "intercom_peer/terminal.h"

#include <cstdio>
#include <string>

namespace intercom_peer {

int cmd_command(ChannelPort& peer, const std::vector<const char*>& lines, uint64_t timeout_ns) {
    Terminal terminal(peer);
    for(const char* line : lines) {
        LineResult result = run_shell_line(terminal, line, timeout_ns);
        // Each line's output ends its own line, also when the command
        // printed no line end of its own.
        if(!result.output.empty() && result.output.back() != '\n') result.output += "\r\n";
        fwrite(result.output.data(), 1, result.output.size(), stdout);
        fflush(stdout);
        if(!result.nested.empty()) {
            fprintf(stderr, "k37_peer: %s waits in a shell of its own (%s): `k37_peer shell` drives it\n", line,
                result.nested.c_str());
            return 1;
        }
        if(!result.complete) {
            fprintf(stderr, "k37_peer: no answer to: %s\n", line);
            return 1;
        }
        if(result.unknown || result.ok == false) return 1;
    }
    // Let the last Disconnect leave before the connection closes.
    terminal.run(50 * 1000000ull);
    return 0;
}

} // namespace intercom_peer
