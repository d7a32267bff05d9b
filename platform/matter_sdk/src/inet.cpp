// The IP stack's interfaces and addresses as the stack sees them, and the
// UDP endpoint pool.
#include <inet/InetInterface.h>
#include <inet/UDPEndPointManager.h>

#include <lwip/ip6_addr.h>
#include <lwip/netif.h>

#include <sim_reset.h>

#include <cstdio>
#include <cstring>

namespace chip::Inet {

namespace {

// When set, the netif it names takes its address count, validity and address values from this
// source instead of from lwIP.
const Test::AddressSource* sAddressSource = nullptr;

using ManagerPool = EndPointManagerImplPool<UDPEndPointImplLwIP>;
// The manager and a fixed array of endpoints share one object. It is created on the first
// UDPEndPointManagerPool call, and sPool stays null until then.
struct Pool {
    ManagerPool manager;
    UDPEndPointImplLwIP endPoints[ManagerPool::kCapacity];
};
Pool* sPool = nullptr;

// Resets the pool's contents in place without destroying it. Every endpoint returns to its default
// state, which frees any in-use slots.
void reset_state(void*) {
    sAddressSource = nullptr;
    if(sPool) {
        sPool->manager = ManagerPool{};
        for(auto& ep : sPool->endPoints) ep = UDPEndPointImplLwIP{};
    }
}

struct Registration {
    Registration() { sim_reset_hook_add(&reset_state, nullptr); }
} registration;

// For the netif the test source overrides, the count comes from the source. Every other netif uses
// lwIP's fixed number of IPv6 address slots.
size_t address_count(struct netif* n) {
    if(sAddressSource && sAddressSource->netif == n) return sAddressSource->count;
    return LWIP_IPV6_NUM_ADDRESSES;
}

// Every index of the overridden netif counts as valid. Otherwise the lwIP slot state decides.
bool address_valid(struct netif* n, size_t i) {
    if(sAddressSource && sAddressSource->netif == n) return true;
    return ip6_addr_isvalid(netif_ip6_addr_state(n, static_cast<int>(i)));
}

} // namespace

void Test::SetAddressSource(const AddressSource* source) { sAddressSource = source; }

InterfaceIterator::InterfaceIterator() : mCurNetif(netif_list) {}

bool InterfaceIterator::Next() {
    if(mCurNetif) mCurNetif = mCurNetif->next;
    return mCurNetif != nullptr;
}

// Builds the name from the two name characters followed by the decimal interface number, for
// example "en" and 0 give "en0". If the text does not fit, snprintf truncates it and the result is
// BUFFER_TOO_SMALL; a buffer of 3 gets "en" plus the error.
CHIP_ERROR InterfaceIterator::GetInterfaceName(char* nameBuf, size_t nameBufSize) {
    if(!mCurNetif) return CHIP_ERROR_INCORRECT_STATE;
    if(!nameBuf || nameBufSize == 0) return CHIP_ERROR_INVALID_ARGUMENT;
    const int n = std::snprintf(nameBuf, nameBufSize, "%c%c%u", mCurNetif->name[0], mCurNetif->name[1],
                                static_cast<unsigned>(mCurNetif->num));
    return n >= 0 && static_cast<size_t>(n) < nameBufSize ? CHIP_NO_ERROR : CHIP_ERROR_BUFFER_TOO_SMALL;
}

bool InterfaceIterator::IsUp() { return mCurNetif && netif_is_up(mCurNetif); }

CHIP_ERROR InterfaceIterator::GetInterfaceType(InterfaceType&) { return CHIP_ERROR_NOT_IMPLEMENTED; }

// Copies exactly hwaddr_len bytes and reports that length. A buffer shorter than hwaddr_len is
// rejected before anything is copied.
CHIP_ERROR InterfaceIterator::GetHardwareAddress(uint8_t* addressBuffer, uint8_t& addressSize,
                                                 uint8_t addressBufferSize) {
    if(!mCurNetif) return CHIP_ERROR_INCORRECT_STATE;
    if(!addressBuffer) return CHIP_ERROR_INVALID_ARGUMENT;
    if(addressBufferSize < mCurNetif->hwaddr_len) return CHIP_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(addressBuffer, mCurNetif->hwaddr, mCurNetif->hwaddr_len);
    addressSize = mCurNetif->hwaddr_len;
    return CHIP_NO_ERROR;
}

// Index -1 means "before the first address". HasCurrent then calls Next once to land on the first
// valid address.
InterfaceAddressIterator::InterfaceAddressIterator() : mCurNetif(netif_list), mCurAddrIndex(-1) {}

bool InterfaceAddressIterator::HasCurrent() {
    if(mCurNetif && mCurAddrIndex < 0) Next();
    return mCurNetif != nullptr;
}

// Each call advances the slot index, moves to the next netif when the index runs past the count,
// and skips invalid slots. Example: 3 slots with only slot 1 valid: the first call lands on index
// 1, and the next call tries 2, then 3 ≥ 3 and moves on.
bool InterfaceAddressIterator::Next() {
    // Starts at the first valid address of the first interface.
    while(mCurNetif) {
        ++mCurAddrIndex;
        if(static_cast<size_t>(mCurAddrIndex) >= address_count(mCurNetif)) {
            mCurNetif = mCurNetif->next;
            mCurAddrIndex = -1;
            continue;
        }
        if(address_valid(mCurNetif, static_cast<size_t>(mCurAddrIndex))) return true;
    }
    return false;
}

// Fails while before the first address. For the overridden netif, the source's read decides and
// its failure becomes INTERNAL; otherwise the 16 bytes of the lwIP IPv6 slot are copied.
CHIP_ERROR InterfaceAddressIterator::GetAddress(IPAddress& outAddr) {
    if(!mCurNetif || mCurAddrIndex < 0) return CHIP_ERROR_INCORRECT_STATE;
    if(sAddressSource && sAddressSource->netif == mCurNetif)
        return sAddressSource->read(static_cast<size_t>(mCurAddrIndex), outAddr) ? CHIP_NO_ERROR
                                                                                  : CHIP_ERROR_INTERNAL;
    std::memcpy(outAddr.Addr, netif_ip6_addr(mCurNetif, mCurAddrIndex)->addr, 16);
    return CHIP_NO_ERROR;
}

InterfaceId InterfaceAddressIterator::GetInterfaceId() { return mCurNetif; }

// Fails with INCORRECT_STATE when the layer state refuses the move to initializing.
CHIP_ERROR UDPEndPointManager::Init(System::Layer& systemLayer) {
    if(!mLayerState.SetInitializing()) return CHIP_ERROR_INCORRECT_STATE;
    mSystemLayer = &systemLayer;
    mLayerState.SetInitialized();
    return CHIP_NO_ERROR;
}

void UDPEndPointManager::Shutdown() {
    if(mLayerState.ResetFromInitialized()) mSystemLayer = nullptr;
}

// Both the pool (created by UDPEndPointManagerPool) and Init are needed first. Slots are scanned
// from the start and the first free one is marked in use, so ENDPOINT_POOL_FULL means all
// kCapacity slots are taken.
CHIP_ERROR UDPEndPointManager::NewEndPoint(UDPEndPoint** retEndPoint) {
    if(!retEndPoint) return CHIP_ERROR_INVALID_ARGUMENT;
    *retEndPoint = nullptr;
    if(!mLayerState.IsInitialized() || !sPool) return CHIP_ERROR_INCORRECT_STATE;
    for(auto& ep : sPool->endPoints) {
        if(ep.mInUse) continue;
        ep.mInUse = true;
        *retEndPoint = &ep;
        return CHIP_NO_ERROR;
    }
    return CHIP_ERROR_ENDPOINT_POOL_FULL;
}

// Returns 0 before the pool exists.
size_t UDPEndPointManager::EndPointsInUse() const {
    size_t n = 0;
    if(sPool)
        for(const auto& ep : sPool->endPoints) n += ep.mInUse ? 1 : 0;
    return n;
}

// The pool is a function-local static. Each call re-points sPool at it and returns its manager.
UDPEndPointManager& UDPEndPointManagerPool() {
    static Pool pool;
    sPool = &pool;
    return pool.manager;
}

} // namespace chip::Inet
