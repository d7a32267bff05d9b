// The stack's view of the IP stack's interfaces and their IPv6 addresses.
#pragma once

#include <lib/core/CHIPError.h>

#include <cstddef>
#include <cstdint>

struct netif;

namespace chip::Inet {

using InterfaceId = struct netif*;

enum class InterfaceType : uint8_t { Unknown = 0, WiFi = 1, Ethernet = 2, Cellular = 3, Thread = 4 };

struct IPAddress {
    uint8_t Addr[16];
};

constexpr size_t kMaxIfNameLength = 13;

// The IP stack's interfaces in its own list order.
class InterfaceIterator {
public:
    InterfaceIterator();
    bool HasCurrent() const { return mCurNetif != nullptr; }
    bool Next();
    InterfaceId GetInterfaceId() const { return mCurNetif; }
    // The two-letter name followed by the interface number.
    CHIP_ERROR GetInterfaceName(char* nameBuf, size_t nameBufSize);
    bool IsUp();
    // The IP stack does not tell: always CHIP_ERROR_NOT_IMPLEMENTED.
    CHIP_ERROR GetInterfaceType(InterfaceType& type);
    CHIP_ERROR GetHardwareAddress(uint8_t* addressBuffer, uint8_t& addressSize, uint8_t addressBufferSize);

private:
    struct netif* mCurNetif;
};

// Every valid IPv6 address of every interface.
class InterfaceAddressIterator {
public:
    InterfaceAddressIterator();
    bool HasCurrent();
    bool Next();
    CHIP_ERROR GetAddress(IPAddress& outAddr);
    InterfaceId GetInterfaceId();

private:
    struct netif* mCurNetif;
    int mCurAddrIndex;
};

namespace Test {
// A source of addresses in place of the IP stack's (which holds only three
// per interface): `count` addresses for `netif`, each read through `read`.
struct AddressSource {
    struct netif* netif;
    size_t count;
    bool (*read)(size_t index, IPAddress& out);
};
void SetAddressSource(const AddressSource* source);
} // namespace Test

} // namespace chip::Inet
