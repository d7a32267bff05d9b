#pragma once
// Key/value emission for reports built as flat lists of pairs.

#include "mivo/core/mivo_string.h"

typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

// Owned by the caller, strings included; set `last` before the final call.
struct PropertyValueContext {
    MivoString* key; // the key being built
    MivoString* value; // the formatted value
    PropertyValueCallback out;
    char sep; // between key parts
    bool last; // passed through to `out`
    void* context; // passed through to `out`
};

// Builds the key from `nparts` const char* arguments joined by `sep`. With a
// format, the remaining arguments are formatted into `value`; without one
// (NULL), the next argument is the value text itself. Then calls `out` once.
// A NULL context stops the system.
void property_value_out(PropertyValueContext* context, const char* fmt, unsigned nparts, ...);
