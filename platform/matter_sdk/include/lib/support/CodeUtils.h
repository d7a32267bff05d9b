// Error propagation of the stack's code.
#pragma once

#include <lib/core/CHIPError.h>

// Returns the error of `expr` from the calling function, if any.
#define ReturnErrorOnFailure(expr)                           \
    do {                                                     \
        const CHIP_ERROR _return_err = (expr);               \
        if(_return_err != CHIP_NO_ERROR) return _return_err; \
    } while(0)
