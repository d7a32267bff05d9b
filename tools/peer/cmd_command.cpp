#include "cmd_command.h"

#include "intercom_peer/terminal.h"

#include <cstdio>
#include <string>

namespace intercom_peer {

int cmd_command(ChannelPort& peer, const std::vector<const char*>& lines, uint64_t timeout_ns) {
    Terminal terminal(peer);
    for(const char* line : lines) {
        const LineResult result = run_shell_line(terminal, line, timeout_ns);
        fwrite(result.output.data(), 1, result.output.size(), stdout);
        fflush(stdout);
        if(!result.complete) {
            fprintf(stderr, "k37_peer: no answer to: %s\n", line);
            return 1;
        }
        if(result.ok == false) return 1;
    }
    // Let the last Disconnect leave before the connection closes.
    terminal.run(50 * 1000000ull);
    return 0;
}

} // namespace intercom_peer
