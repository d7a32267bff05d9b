// The UDP transport: one endpoint of the IP stack's pool bound to [::] and a
// port (5540 for operational messages).
#pragma once

#include <inet/UDPEndPointManager.h>
#include <transport/raw/Base.h>

#include <cstdint>

namespace chip::Transport {

inline constexpr uint16_t kDefaultMatterPort = 5540;

class UDP final : public Base {
public:
    ~UDP() override { Close(); }
    // Takes an endpoint from `manager`, binds [::]:`port` (on `intf` only,
    // when given) and listens.
    CHIP_ERROR Init(Inet::UDPEndPointManager& manager, uint16_t port = kDefaultMatterPort,
                    Inet::InterfaceId intf = nullptr);
    // Gives the endpoint back; Init may run again.
    void Close();
    CHIP_ERROR SendMessage(const PeerAddress& address, ByteSpan message) override;
    CHIP_ERROR SetMulticastGroup(const uint8_t (&address)[16], bool join) override;
    Inet::UDPEndPoint* GetEndPoint() const { return mEndPoint; }
    uint16_t GetBoundPort() const { return mEndPoint ? mEndPoint->GetBoundPort() : 0; }

private:
    static void OnUdpReceive(Inet::UDPEndPoint* endPoint, ByteSpan message, const Inet::IPPacketInfo& info);
    Inet::UDPEndPoint* mEndPoint = nullptr;
};

} // namespace chip::Transport
