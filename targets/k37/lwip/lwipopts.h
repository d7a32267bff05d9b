#pragma once
// lwIP configuration: an IPv6-only stack on one Ethernet interface (the Wi-Fi
// station), run by the tcpip thread with its core lock. Unset options keep
// lwIP's defaults.

#include "mivo/core/memmgr.h"

#include <stdint.h>

// ---------------------------------------------------------------------------
// Operating system: the tcpip thread on the core runtime (lwip_glue).
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
// Callers run stack code under `lock_tcpip_core`, so no call waits on a
// semaphore; received frames are still queued to the thread.
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
#define LWIP_COMPAT_MUTEX 0
#define TCPIP_THREAD_NAME "LwipWorker"
#define TCPIP_THREAD_STACKSIZE 2048
#define TCPIP_THREAD_PRIO 2
#define TCPIP_MBOX_SIZE 6
#define LWIP_TCPIP_TIMEOUT 0

// No sequential or socket API: the device talks to the raw callback API.
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN_SEM_PER_THREAD 0
#define LWIP_NETIF_API 0

// ---------------------------------------------------------------------------
// Memory. Variable-size buffers (PBUF_RAM) come from the core heap, which
// counts them in its figures; fixed-size objects and the receive pool are
// static pools, so running out of one of them drops a frame or a send
// instead of stopping the system (but for the timeouts' pool).
#define MEM_ALIGNMENT 8
#define MEM_CUSTOM_ALLOCATOR 1
#define MEM_CUSTOM_MALLOC mivo_malloc
#define MEM_CUSTOM_FREE mivo_free
#define MEM_CUSTOM_CALLOC mivo_calloc
#define MEMP_MEM_MALLOC 0

// Each figure is what its users can hold at once:
// - PBUF_POOL (received frames, wifi_net): the frames the tcpip mailbox
//   queues and the one being handled, two buffers each for a full 1514-byte
//   frame (a buffer takes TCP_MSS and the headers), and the fragments
//   IPv6 reassembly may keep: 2 * (6 + 1) + 4 = 18.
#define IP_REASS_MAX_PBUFS 4
#define PBUF_POOL_SIZE (2 * (TCPIP_MBOX_SIZE + 1) + IP_REASS_MAX_PBUFS)
// - PBUF (PBUF_REF/ROM headers): no user of ours sends one; lwIP's own
//   (ICMPv6 errors, fragments' headers) take one each for a send: 16 spare.
#define MEMP_NUM_PBUF 16
// - UDP pcbs: the operational transport, the mDNS responder and the SNTP
//   client: 3, and room for as many again while a stack restarts.
#define MEMP_NUM_UDP_PCB 8
// - RAW and TCP: built in, nothing opens one; TCP_SEG is what lwIP asks for
//   a send queue of TCP_SND_BUF (TCP_SND_QUEUELEN, 8).
#define MEMP_NUM_RAW_PCB 2
#define MEMP_NUM_TCP_PCB 2
#define MEMP_NUM_TCP_PCB_LISTEN 2
#define MEMP_NUM_TCP_SEG 8
// - tcpip messages: callbacks (wifi_net's, one thread, which waits for room)
//   and received frames (tcpip_input, dropped when the mailbox is full):
//   as many as the mailbox holds and the one being handled, 7, with room.
#define MEMP_NUM_TCPIP_MSG_API 8
#define MEMP_NUM_TCPIP_MSG_INPKT 12
// - MLD groups: the stack's own (all-nodes, solicited-node, mDNS) and one
//   for each Matter group of up to five fabrics with four groups each.
#define MEMP_NUM_MLD6_GROUP 28
// - Packets waiting for neighbour discovery: dropped beyond this, as a lost
//   packet.
#define MEMP_NUM_ND6_QUEUE 8
// - Datagrams in reassembly: as many as its buffers.
#define MEMP_NUM_REASSDATA IP_REASS_MAX_PBUFS
// - Fragments sent: one at a time (each goes out before the next is made).
#define MEMP_NUM_FRAG_PBUF 8
// - Timeouts: lwIP's cyclic timers (LWIP_NUM_SYS_TIMEOUT_INTERNAL counts
//   TCP, IPv4 reassembly though IPv4 is off, neighbour discovery, IPv6
//   reassembly and MLD: 5) and the SNTP client's one (its next request):
//   6. Nothing else calls sys_timeout; an empty pool stops the system.
#define MEMP_NUM_SYS_TIMEOUT (LWIP_NUM_SYS_TIMEOUT_INTERNAL + 1)

// ---------------------------------------------------------------------------
// Protocols: IPv6 only.
#define LWIP_IPV4 0
#define LWIP_ARP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_ACD 0
#define LWIP_IGMP 0
#define LWIP_DNS 0

#define LWIP_IPV6 1
#define LWIP_ICMP6 1
#define LWIP_IPV6_MLD 1
#define LWIP_IPV6_AUTOCONFIG 1
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_ND6_ALLOW_RA_UPDATES 1
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
// The reassembly helper holds pointers, which outgrow the fragment header on
// a 64-bit host: reassembly keeps a copy of the header instead.
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_NUM_ADDRESSES 3

#define LWIP_UDP 1
#define LWIP_RAW 1
// Built in, though nothing opens a TCP connection.
#define LWIP_TCP 1
#define TCP_MSS 1220
#define TCP_WND (2 * TCP_MSS)
#define TCP_SND_BUF (2 * TCP_MSS)
#define TCP_QUEUE_OOSEQ 0

// ---------------------------------------------------------------------------
// Interface: Ethernet frames over the Wi-Fi station, IPv6 through ethip6.
#define LWIP_ETHERNET 1
#define ETH_PAD_SIZE 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0

// ---------------------------------------------------------------------------
// Diagnostics.
#define LWIP_STATS 0
