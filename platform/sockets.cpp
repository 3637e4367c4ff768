// The socket bridge: every socket call of the library goes to the socket
// library of the calling task, the one it handed over at its set-up call.
// A task that gave none gets -1 (or null) and nothing else happens.
#include "internal/sockets.h"

#include "internal/platform.h"

namespace {

// Forwards each socket call to the interface that the calling task supplied, passing that
// interface as the first argument and returning its result unchanged. The lookup goes through the
// task's record on every call and keeps nothing here, so a task that changes the pointer at its
// registered location is served by the new interface from its next call on. The first lookup also
// runs bridge_socket_setup if the task's set-up has not done so. Without an interface the
// functions return -1 or null and leave the task's error number as it was.
kvrl_socket_iface *task_sockets() { return static_cast<kvrl_socket_iface *>(task_socket_interface()); }

}  // namespace

extern "C" {

// The descriptor belongs to the calling task's socket library, so later calls on it must find that
// same interface.
int32_t bridge_socket(int32_t domain, int32_t type, int32_t protocol) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->socket(s, domain, type, protocol) : -1;
}

int32_t bridge_bind(int32_t sock, const kvrl_sockaddr *name, kvrl_socklen namelen) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->bind(s, sock, name, namelen) : -1;
}

int32_t bridge_listen(int32_t sock, int32_t backlog) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->listen(s, sock, backlog) : -1;
}

// Address and length are passed through unchecked, as in the other calls that fill in an address;
// what may be null is up to the socket library.
int32_t bridge_accept(int32_t sock, kvrl_sockaddr *addr, kvrl_socklen *addrlen) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->accept(s, sock, addr, addrlen) : -1;
}

int32_t bridge_connect(int32_t sock, const kvrl_sockaddr *name, kvrl_socklen namelen) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->connect(s, sock, name, namelen) : -1;
}

int32_t bridge_sendto(int32_t sock, const void *msg, int32_t len, int32_t flags, const kvrl_sockaddr *to,
                      kvrl_socklen tolen) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->sendto(s, sock, msg, len, flags, to, tolen) : -1;
}

// A result below len is handed back as it is; nothing here loops to send the rest, so callers must
// do so.
int32_t bridge_send(int32_t sock, const void *msg, int32_t len, int32_t flags) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->send(s, sock, msg, len, flags) : -1;
}

int32_t bridge_recvfrom(int32_t sock, void *buf, int32_t len, int32_t flags, kvrl_sockaddr *from,
                        kvrl_socklen *fromlen) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->recvfrom(s, sock, buf, len, flags, from, fromlen) : -1;
}

// A -1 can come from the socket library or from a missing interface, and the return value alone
// does not tell them apart.
int32_t bridge_recv(int32_t sock, void *buf, int32_t len, int32_t flags) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->recv(s, sock, buf, len, flags) : -1;
}

int32_t bridge_shutdown(int32_t sock, int32_t how) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->shutdown(s, sock, how) : -1;
}

int32_t bridge_setsockopt(int32_t sock, int32_t level, int32_t optname, const void *optval, kvrl_socklen optlen) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->setsockopt(s, sock, level, optname, optval, optlen) : -1;
}

int32_t bridge_getsockopt(int32_t sock, int32_t level, int32_t optname, void *optval, kvrl_socklen *optlen) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->getsockopt(s, sock, level, optname, optval, optlen) : -1;
}

int32_t bridge_getsockname(int32_t sock, kvrl_sockaddr *name, kvrl_socklen *namelen) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->getsockname(s, sock, name, namelen) : -1;
}

int32_t bridge_getpeername(int32_t sock, kvrl_sockaddr *name, kvrl_socklen *namelen) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->getpeername(s, sock, name, namelen) : -1;
}

int32_t bridge_ioctl(int32_t sock, uint32_t request, void *argp) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->ioctl_socket(s, sock, request, argp) : -1;
}

// With no interface the descriptor is not closed, so sockets must be closed before the task's
// clean-up drops the interface.
int32_t bridge_close(int32_t sock) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->close_socket(s, sock) : -1;
}

// Built on the library's wait_select, whose additional last argument is the signal mask.
int32_t bridge_select(int32_t nfds, kvrl_fd_set *readfds, kvrl_fd_set *writefds, kvrl_fd_set *exceptfds,
                      kvrl_sock_timeval *timeout) {
    kvrl_socket_iface *s = task_sockets();
    // No signal mask: the wait ends only on the descriptors or the timeout.
    return s != nullptr ? s->wait_select(s, nfds, readfds, writefds, exceptfds, timeout, nullptr) : -1;
}

// The returned text is the socket library's own pointer; it is not copied here, and callers must
// not free it through the runtime's allocator.
char *bridge_inet_ntoa(uint32_t in) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->inet_ntoa(s, in) : nullptr;
}

// Null means either a failed lookup or a task without an interface. The entry is passed on
// uncopied, so its lifetime is set by the socket library.
kvrl_hostent *bridge_gethostbyname(const char *name) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->gethostbyname(s, name) : nullptr;
}

kvrl_servent *bridge_getservbyname(const char *name, const char *proto) {
    kvrl_socket_iface *s = task_sockets();
    return s != nullptr ? s->getservbyname(s, name, proto) : nullptr;
}

}  // extern "C"
