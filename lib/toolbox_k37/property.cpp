/*
 * Builds one key/value pair from variadic arguments and hands it to the context's callback,
 * reusing the context's key and value strings on every call.
 */
#include "toolbox/property.h"

#include <cstdarg>

#include "mivo/core/check.h"

void property_value_out(PropertyValueContext* context, const char* fmt, unsigned nparts, ...) {
    mivo_check(context);
    mivo_check(context->out);

    va_list args;
    va_start(args, nparts);

    // Reset first, or the key would keep the previous pair's parts.
    mivo_string_reset(context->key);
    for(unsigned i = 0; i < nparts; i++) {
        if(i > 0) mivo_string_push_back(context->key, context->sep);
        mivo_string_cat_str(context->key, va_arg(args, const char*));
    }

    // The loop has consumed exactly the key parts, so the format or value text reads the arguments
    // after them.
    const char* value;
    if(fmt) {
        // The format's arguments follow the key parts, which no format
        // attribute can say; the callers' formats are literals.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        mivo_string_vprintf(context->value, fmt, args);
#pragma GCC diagnostic pop
        value = mivo_string_get_cstr(context->value);
    } else {
        // Here value points at caller text, not at context->value.
        value = va_arg(args, const char*);
    }
    va_end(args);

    context->out(mivo_string_get_cstr(context->key), value, context->last, context->context);
}
