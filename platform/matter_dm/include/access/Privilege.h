/*
 * Access privileges, each a distinct single bit, in ascending order from View to Administer.
 */
#pragma once
// Access privileges.
#include <cstdint>

namespace chip::Access {

enum class Privilege : uint8_t {
    kView = 0x01,
    kProxyView = 0x02,
    kOperate = 0x04,
    kManage = 0x08,
    kAdminister = 0x10,
};

} // namespace chip::Access
