// Host stand-in for bsdsocket.library: the BSD socket calls of the
// platform's socket library over Linux sockets.
//
// IPv4 only.  Records, option numbers and error numbers are the
// platform's (include/internal/sockets.h): addresses carry a length byte,
// socket-level options live at level 0xFFFF, the non-blocking switch is the
// I/O control request 0x8004667E, WaitSelect takes 256-descriptor sets,
// and every failure stores a BSD error number where the caller's set-up
// tag list (tag 0x80000031) said.  Socket numbers are the library's own,
// 0 to 255, so that they always fit a descriptor set.
#pragma once

#include "internal/sockets.h"

#include <cstddef>

namespace hostos {

// The library's interface "main".
kvrl_socket_iface *socket_interface();

namespace testing {
// Sockets open in the stand-in (every task's together).
size_t open_socket_count();
// The Linux descriptor behind a socket number, or -1.
int socket_host_descriptor(int32_t s);
// The next `count` sends on socket s find its send buffer full: while the
// socket is non-blocking each reports would-block (EWOULDBLOCK) without
// sending, as the platform's library does when its buffers are taken; a
// blocking socket sends as usual.  Closing the socket or a count of 0 ends
// it.  The loopback never fills a send buffer, so this is how the paths
// that wait for room are reached.
void set_blocked_sends(int32_t s, uint32_t count);
// The sends still to find the buffer full.
uint32_t blocked_sends_left(int32_t s);
// Puts a host entry with the given IPv4 addresses (network byte order) in
// place of the resolver's answer for a name; count may be 0.
void set_host_addresses(const char *name, const uint8_t (*addresses)[4], size_t count);
void clear_host_addresses();
}  // namespace testing

}  // namespace hostos
