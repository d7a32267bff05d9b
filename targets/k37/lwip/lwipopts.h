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
// static pools, so running out of them drops a frame instead of stopping the
// system.
#define MEM_ALIGNMENT 8
#define MEM_CUSTOM_ALLOCATOR 1
#define MEM_CUSTOM_MALLOC mivo_malloc
#define MEM_CUSTOM_FREE mivo_free
#define MEM_CUSTOM_CALLOC mivo_calloc
#define MEMP_MEM_MALLOC 0

#define PBUF_POOL_SIZE 12
#define MEMP_NUM_PBUF 16
#define MEMP_NUM_UDP_PCB 8
#define MEMP_NUM_RAW_PCB 2
#define MEMP_NUM_TCP_PCB 2
#define MEMP_NUM_TCP_PCB_LISTEN 2
#define MEMP_NUM_TCP_SEG 8
#define MEMP_NUM_TCPIP_MSG_API 8
#define MEMP_NUM_TCPIP_MSG_INPKT 12
// The stack's own groups (all-nodes, solicited-node, mDNS) and one for
// each Matter group of up to five fabrics with four groups each.
#define MEMP_NUM_MLD6_GROUP 28
#define MEMP_NUM_ND6_QUEUE 8
#define MEMP_NUM_REASSDATA 4
#define MEMP_NUM_FRAG_PBUF 8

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
// SNTP (apps/sntp): Time Synchronization's NTP client. The Matter stack
// starts it for one server and stops it at the first answer
// (platform/matter_sdk, inet/SntpClient); lwIP asks again 5 s after a
// request goes unanswered, then less often. An answer counts only from the
// server asked, from its port, echoing the request's transmit timestamp,
// which is a nonce of the stack's.
#define SNTP_MAX_SERVERS 1
#define SNTP_SERVER_DNS 0
#define SNTP_STARTUP_DELAY 0
#define SNTP_CHECK_RESPONSE 2
#define SNTP_RECV_TIMEOUT 5000
#ifdef __cplusplus
extern "C" {
#endif
void lwip_sntp_request_timestamp(uint32_t* seconds, uint32_t* microseconds);
void lwip_sntp_set_time(uint32_t seconds, uint32_t microseconds);
#ifdef __cplusplus
}
#endif
#define SNTP_GET_SYSTEM_TIME(sec, us) lwip_sntp_request_timestamp(&(sec), &(us))
#define SNTP_SET_SYSTEM_TIME_US(sec, us) lwip_sntp_set_time((sec), (us))

// ---------------------------------------------------------------------------
// Interface: Ethernet frames over the Wi-Fi station, IPv6 through ethip6.
#define LWIP_ETHERNET 1
#define ETH_PAD_SIZE 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0

// ---------------------------------------------------------------------------
// Diagnostics.
#define LWIP_STATS 0
