// The identity file of the NWP's state directory: `key=value` lines.
#pragma once

#include "nwp_sim.h"

#include <string>

namespace nwp_identity {

// Every key, one a line.
std::string text(const NwpSimIdentity& id);
// The whole text or nothing: a line that cannot be read is named in
// `error` ("line N (...): why") and `id` is left as it was. Keys the text
// leaves out keep their value in `id`.
bool parse(const std::string& text, NwpSimIdentity& id, std::string* error);

} // namespace nwp_identity
