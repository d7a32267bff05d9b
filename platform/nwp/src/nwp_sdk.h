// The SDK stand-in's entry points for the families' own SDK calls.
#pragma once

#include "nwp_model.h"

// Issues `fn` as one command through the command engine thread and blocks
// the caller until the NWP answers; SL_STATUS_NOT_INITIALIZED without running
// it when the SDK is not up.
sl_status_t nwp_sdk_command(nwp_model::FamilyFn fn, void* context, uint64_t latency_ns);
bool nwp_sdk_is_up();
