// Host stand-in for bsdsocket.library.  Its state is the system's: one
// table of sockets for every task, and one static host entry, service entry
// and address text, which each lookup overwrites, as the real library's are.
#include "platform/host/socket.h"

#include "platform/host/utility.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace hostos {
namespace {

namespace en = kvrl::errnum;
namespace sk = kvrl::sock;

// Equal to the size of a descriptor set, so every socket number has a bit in a kvrl_fd_set and a
// place in the arrays of s_wait_select.
constexpr int kMaxSockets = KVRL_FD_SETSIZE;
constexpr size_t kMaxHostAddresses = 16;
constexpr kvrl_socklen kAddrLen = 16;
constexpr uint32_t kFionread = 0x4004667Fu;

// The entry's pointers lead into the other arrays of the same object, so it is filled in place and
// must not be copied or moved.
struct HostEntry {
    char name[256];
    char *aliases[1];
    // One slot more than the address limit, for the null pointer that ends the list.
    char *addresses[kMaxHostAddresses + 1];
    uint8_t bytes[kMaxHostAddresses][4];
    kvrl_hostent entry;
};

struct ServiceEntry {
    char name[32];
    char proto[8];
    char *aliases[1];
    kvrl_servent entry;
};

// The lock guards the two tables indexed by socket number, fds and blocked_sends.
struct State {
    std::mutex lock;
    // The index is the socket number the caller sees, the value is the Linux descriptor behind it,
    // and -1 marks a free number.
    int fds[kMaxSockets];
    // Sends a test has made find the socket's send buffer full.
    uint32_t blocked_sends[kMaxSockets] = {};
    char ntoa[16];
    HostEntry host;
    ServiceEntry service;
    State() {
        // Zero is a valid descriptor, so a zeroed table would look full; each slot has to be
        // marked free explicitly.
        for (int &fd : fds) {
            fd = -1;
        }
    }
};

State &state() {
    static State s;  // the operating system's own state
    return s;
}

// Where the calling task's errors go: the location its set-up named.
thread_local int32_t *t_errno_ptr = nullptr;
// Takes the errors of a thread that has named no location, so set_error always has somewhere to
// write.
thread_local int32_t t_errno_own = 0;

void set_error(int bsd) { *(t_errno_ptr != nullptr ? t_errno_ptr : &t_errno_own) = bsd; }

// Linux error numbers in the platform's BSD numbering.
int bsd_errno(int e) {
    struct Pair {
        int linux_value;
        int bsd;
    };
    static constexpr Pair kMap[] = {
        {EPERM, 1},
        {ENOENT, en::kENOENT},
        {EINTR, en::kEINTR},
        {EIO, en::kEIO},
        {EBADF, en::kEBADF},
        {ENOMEM, en::kENOMEM},
        {EACCES, en::kEACCES},
        {EFAULT, en::kEFAULT},
        {EBUSY, en::kEBUSY},
        {EEXIST, en::kEEXIST},
        {EINVAL, en::kEINVAL},
        {ENFILE, en::kENFILE},
        {EMFILE, en::kEMFILE},
        {EPIPE, en::kEPIPE},
        {EAGAIN, en::kEWOULDBLOCK},
        {EINPROGRESS, en::kEINPROGRESS},
        {EALREADY, en::kEALREADY},
        {ENOTSOCK, en::kENOTSOCK},
        {EDESTADDRREQ, en::kEDESTADDRREQ},
        {EMSGSIZE, en::kEMSGSIZE},
        {EPROTOTYPE, en::kEPROTOTYPE},
        {ENOPROTOOPT, en::kENOPROTOOPT},
        {EPROTONOSUPPORT, en::kEPROTONOSUPPORT},
        {ESOCKTNOSUPPORT, en::kESOCKTNOSUPPORT},
        {EOPNOTSUPP, en::kEOPNOTSUPP},
        {EAFNOSUPPORT, en::kEAFNOSUPPORT},
        {EADDRINUSE, en::kEADDRINUSE},
        {EADDRNOTAVAIL, en::kEADDRNOTAVAIL},
        {ENETDOWN, en::kENETDOWN},
        {ENETUNREACH, en::kENETUNREACH},
        {ENETRESET, en::kENETRESET},
        {ECONNABORTED, en::kECONNABORTED},
        {ECONNRESET, en::kECONNRESET},
        {ENOBUFS, en::kENOBUFS},
        {EISCONN, en::kEISCONN},
        {ENOTCONN, en::kENOTCONN},
        {ESHUTDOWN, en::kESHUTDOWN},
        {ETIMEDOUT, en::kETIMEDOUT},
        {ECONNREFUSED, en::kECONNREFUSED},
        {ENAMETOOLONG, en::kENAMETOOLONG},
        {EHOSTDOWN, en::kEHOSTDOWN},
        {EHOSTUNREACH, en::kEHOSTUNREACH},
    };
    // EWOULDBLOCK is the same number as EAGAIN on Linux, so the one EAGAIN entry covers both.
    for (const Pair &p : kMap) {
        if (p.linux_value == e) {
            return p.bsd;
        }
    }
    // An error without an entry is still reported as a failure, as a general input/output error.
    return en::kEIO;
}

// Returns -1 so that an entry can record the error and leave in one statement.
int32_t fail(int bsd) {
    set_error(bsd);
    return -1;
}
// Must directly follow the failed call, since another library call in between could change errno.
int32_t fail_errno() { return fail(bsd_errno(errno)); }

// The Linux descriptor of a socket number; -1 (and EBADF) when none.
int host_fd(int32_t s) {
    // The range is tested before the number is used as an index. The error is set here, so callers
    // just return -1.
    if (s < 0 || s >= kMaxSockets) {
        set_error(en::kEBADF);
        return -1;
    }
    State &st = state();
    // Held for the lookup only, so a task that blocks in accept or recv does not keep the others
    // from the table.
    std::lock_guard<std::mutex> g(st.lock);
    int fd = st.fds[s];
    if (fd < 0) {
        set_error(en::kEBADF);
    }
    return fd;
}

// Whether this send finds the socket's send buffer full (a test asked for
// it): a non-blocking socket then reports would-block, as the platform's
// does when its buffers are taken; a blocking one waits, so it just sends.
bool send_finds_buffer_full(int32_t s, int fd) {
    // The socket number is used as an index unchecked, so callers first pass it through host_fd.
    // With a count of 2 on a non-blocking socket, two sends report would-block and the third
    // reaches the kernel.
    State &st = state();
    std::lock_guard<std::mutex> g(st.lock);
    if (st.blocked_sends[s] == 0) {
        return false;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    // A blocking socket leaves the count as it is, so it still applies if the socket is made
    // non-blocking later.
    if (fl < 0 || (fl & O_NONBLOCK) == 0) {
        return false;
    }
    --st.blocked_sends[s];
    return true;
}

// A new socket number for a Linux descriptor; the descriptor is closed and
// -1 given when the table is full.
int32_t adopt(int fd) {
    // Takes over the descriptor in either case: it ends up in the table or is closed. The caller
    // must not close it after a failure.
    State &st = state();
    {
        std::lock_guard<std::mutex> g(st.lock);
        // The lowest free number is given, so a closed number is soon used again: with 0 to 4
        // taken and 2 closed, the next socket is 2.
        for (int i = 0; i < kMaxSockets; ++i) {
            if (st.fds[i] < 0) {
                st.fds[i] = fd;
                return i;
            }
        }
    }
    ::close(fd);
    return fail(en::kEMFILE);
}

// Socket addresses: the platform's record has a length byte before the
// family byte; only the Internet family exists.
bool to_host(const kvrl_sockaddr *sa, kvrl_socklen len, sockaddr_in *out) {
    // Sets the error itself, so a caller returns -1 straight away on false. A length above 16 is
    // accepted and the rest ignored.
    if (sa == nullptr || len < kAddrLen) {
        set_error(en::kEINVAL);
        return false;
    }
    if (sa->sa_family != sk::kAfInet) {
        set_error(en::kEAFNOSUPPORT);
        return false;
    }
    const auto *in = reinterpret_cast<const kvrl_sockaddr_in *>(sa);
    // Clears the padding at the end of the Linux record, which has no counterpart to copy from.
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    std::memcpy(&out->sin_port, &in->sin_port, sizeof out->sin_port);  // both network order
    std::memcpy(&out->sin_addr, &in->sin_addr, sizeof out->sin_addr);
    return true;
}

void from_host(const sockaddr_in &a, kvrl_sockaddr *sa, kvrl_socklen *len) {
    // Either pointer may be null when the caller does not want the address; nothing is then
    // written, not even the length.
    if (sa == nullptr || len == nullptr) {
        return;
    }
    kvrl_sockaddr_in r{};
    r.sin_len = static_cast<uint8_t>(kAddrLen);
    r.sin_family = static_cast<uint8_t>(sk::kAfInet);
    std::memcpy(&r.sin_port, &a.sin_port, sizeof r.sin_port);
    std::memcpy(&r.sin_addr, &a.sin_addr, sizeof r.sin_addr);
    // Copies no more than the caller has room for, while the length reported afterwards is the
    // full 16. A length of 8 gets the first 8 bytes, 20 gets 16, and zero or a negative one gets
    // none.
    size_t n = *len <= 0 ? 0 : (*len < kAddrLen ? static_cast<size_t>(*len) : size_t(kAddrLen));
    std::memcpy(sa, &r, n);
    *len = kAddrLen;
}

// The bits are translated one at a time because the numberings differ: 0x40 means wait-for-all
// here, but Linux uses that value for MSG_DONTWAIT, so passing it through would turn a waiting
// call into a non-waiting one. Bits not listed are dropped.
int host_msg_flags(int32_t bsd) {
    int f = 0;
    if (bsd & 0x1) {
        f |= MSG_OOB;
    }
    if (bsd & 0x2) {
        f |= MSG_PEEK;
    }
    if (bsd & 0x4) {
        f |= MSG_DONTROUTE;
    }
    if (bsd & 0x40) {
        f |= MSG_WAITALL;
    }
    if (bsd & 0x80) {
        f |= MSG_DONTWAIT;
    }
    return f;
}

// Socket options in the platform's numbering.
enum class OptKind { kInt, kTime, kLinger, kError };
// Pairs the caller's level and name with the host's. The kind tells s_setsockopt and s_getsockopt
// how the value is laid out, so an option with a new layout needs a new kind and a case in both.
struct Option {
    int32_t level, name;
    int host_level, host_name;
    OptKind kind;
};
constexpr Option kOptions[] = {
    {sk::kSolSocket, sk::kSoDebug, SOL_SOCKET, SO_DEBUG, OptKind::kInt},
    {sk::kSolSocket, sk::kSoAcceptConn, SOL_SOCKET, SO_ACCEPTCONN, OptKind::kInt},
    {sk::kSolSocket, sk::kSoReuseAddr, SOL_SOCKET, SO_REUSEADDR, OptKind::kInt},
    {sk::kSolSocket, sk::kSoKeepAlive, SOL_SOCKET, SO_KEEPALIVE, OptKind::kInt},
    {sk::kSolSocket, sk::kSoDontRoute, SOL_SOCKET, SO_DONTROUTE, OptKind::kInt},
    {sk::kSolSocket, sk::kSoBroadcast, SOL_SOCKET, SO_BROADCAST, OptKind::kInt},
    {sk::kSolSocket, sk::kSoLinger, SOL_SOCKET, SO_LINGER, OptKind::kLinger},
    {sk::kSolSocket, sk::kSoOobInline, SOL_SOCKET, SO_OOBINLINE, OptKind::kInt},
    {sk::kSolSocket, sk::kSoReusePort, SOL_SOCKET, SO_REUSEPORT, OptKind::kInt},
    {sk::kSolSocket, sk::kSoSndBuf, SOL_SOCKET, SO_SNDBUF, OptKind::kInt},
    {sk::kSolSocket, sk::kSoRcvBuf, SOL_SOCKET, SO_RCVBUF, OptKind::kInt},
    {sk::kSolSocket, sk::kSoSndLowat, SOL_SOCKET, SO_SNDLOWAT, OptKind::kInt},
    {sk::kSolSocket, sk::kSoRcvLowat, SOL_SOCKET, SO_RCVLOWAT, OptKind::kInt},
    {sk::kSolSocket, sk::kSoSndTimeo, SOL_SOCKET, SO_SNDTIMEO, OptKind::kTime},
    {sk::kSolSocket, sk::kSoRcvTimeo, SOL_SOCKET, SO_RCVTIMEO, OptKind::kTime},
    {sk::kSolSocket, sk::kSoError, SOL_SOCKET, SO_ERROR, OptKind::kError},
    {sk::kSolSocket, sk::kSoType, SOL_SOCKET, SO_TYPE, OptKind::kInt},
    {sk::kIpProtoTcp, sk::kTcpNoDelay, IPPROTO_TCP, TCP_NODELAY, OptKind::kInt},
    {0, sk::kIpTos, IPPROTO_IP, IP_TOS, OptKind::kInt},
    {0, sk::kIpTtl, IPPROTO_IP, IP_TTL, OptKind::kInt},
};

// Null means that the option is not offered; both callers report that as kENOPROTOOPT without
// asking the kernel.
const Option *find_option(int32_t level, int32_t name) {
    for (const Option &o : kOptions) {
        if (o.level == level && o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

// The platform's time record: 32-bit seconds, then 32-bit microseconds.
bool read_time(const void *val, kvrl_socklen len, timeval *tv) {
    // A null or short record is refused before it is read. The copy that follows makes no demand
    // on the alignment of the caller's buffer.
    if (val == nullptr || len < static_cast<kvrl_socklen>(sizeof(kvrl_sock_timeval))) {
        return false;
    }
    kvrl_sock_timeval t;
    std::memcpy(&t, val, sizeof t);
    // The host's fields can be wider than the 32-bit ones, so they are assigned one by one rather
    // than copied as a block.
    tv->tv_sec = t.tv_sec;
    tv->tv_usec = t.tv_usec;
    return true;
}

// Interface entries.

uint32_t s_obtain(kvrl_socket_iface *self) { return ++self->Data.ref_count; }
// Stops at zero, so a release too many does not wrap the unsigned count. It is the same counter
// that get_interface and drop_interface change directly for this library.
uint32_t s_release(kvrl_socket_iface *self) { return self->Data.ref_count > 0 ? --self->Data.ref_count : 0; }
void s_expunge(kvrl_socket_iface *) {}
// Clone yields null: there is one interface for the whole process.
void *s_clone(kvrl_socket_iface *) { return nullptr; }

int32_t s_socket(kvrl_socket_iface *, int32_t domain, int32_t type, int32_t protocol) {
    if (domain != sk::kAfInet) {
        return fail(en::kEAFNOSUPPORT);
    }
    int host_type;
    if (type == sk::kSockStream) {
        host_type = SOCK_STREAM;
    } else if (type == sk::kSockDgram) {
        host_type = SOCK_DGRAM;
    } else {
        return fail(en::kESOCKTNOSUPPORT);
    }
    // The close-on-exec flag keeps the socket from leaking into programs that the process starts.
    // The flag is set in the same call, which leaves no moment at which another thread could fork
    // without it.
    int fd = ::socket(AF_INET, host_type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        return fail_errno();
    }
    return adopt(fd);
}

int32_t s_bind(kvrl_socket_iface *, int32_t s, const kvrl_sockaddr *name, kvrl_socklen namelen) {
    int fd = host_fd(s);
    sockaddr_in a;
    // The socket is tested first and ends the condition, so a bad socket number keeps its own
    // error instead of having it replaced by one about the address.
    if (fd < 0 || !to_host(name, namelen, &a)) {
        return -1;
    }
    return ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : fail_errno();
}

int32_t s_listen(kvrl_socket_iface *, int32_t s, int32_t backlog) {
    int fd = host_fd(s);
    if (fd < 0) {
        return -1;
    }
    return ::listen(fd, backlog) == 0 ? 0 : fail_errno();
}

// Waits in the kernel for a connection, unless the socket is non-blocking, and gives the new
// descriptor a number of its own. The listening socket's entry is unchanged.
int32_t s_accept(kvrl_socket_iface *, int32_t s, kvrl_sockaddr *addr, kvrl_socklen *addrlen) {
    int fd = host_fd(s);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int nfd = ::accept4(fd, reinterpret_cast<sockaddr *>(&a), &len, SOCK_CLOEXEC);
    if (nfd < 0) {
        return fail_errno();
    }
    // With the table full, adopt has already closed the new connection and set the error, so the
    // address is filled in only when a number was given.
    int32_t ns = adopt(nfd);
    if (ns >= 0) {
        from_host(a, addr, addrlen);
    }
    return ns;
}

int32_t s_connect(kvrl_socket_iface *, int32_t s, const kvrl_sockaddr *name, kvrl_socklen namelen) {
    int fd = host_fd(s);
    sockaddr_in a;
    if (fd < 0 || !to_host(name, namelen, &a)) {
        return -1;
    }
    // On a non-blocking socket this normally fails with in-progress. The caller then waits for the
    // socket in the write set of s_wait_select and reads the error option for the outcome.
    return ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : fail_errno();
}

int32_t s_sendto(kvrl_socket_iface *, int32_t s, const void *msg, int32_t len, int32_t flags, const kvrl_sockaddr *to,
                 kvrl_socklen tolen) {
    int fd = host_fd(s);
    if (fd < 0) {
        return -1;
    }
    // A negative length would turn into an enormous size_t in the cast below.
    if (len < 0) {
        return fail(en::kEINVAL);
    }
    // Comes before the destination is examined, so a simulated full buffer is reported even if the
    // address would be refused.
    if (send_finds_buffer_full(s, fd)) {
        return fail(en::kEWOULDBLOCK);
    }
    ssize_t r;
    // Without a destination the data goes to the connected peer; an unconnected socket gets the
    // kernel's error.
    if (to == nullptr) {
        r = ::sendto(fd, msg, static_cast<size_t>(len), host_msg_flags(flags) | MSG_NOSIGNAL, nullptr, 0);
    } else {
        sockaddr_in a;
        if (!to_host(to, tolen, &a)) {
            return -1;
        }
        r = ::sendto(fd, msg, static_cast<size_t>(len), host_msg_flags(flags) | MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    // The kernel never takes more than len bytes, so the count fits the 32-bit result. It can be
    // smaller than len, and the caller sends the rest.
    return r < 0 ? fail_errno() : static_cast<int32_t>(r);
}

// Makes the same checks in the same order as s_sendto, so a test's blocked sends count down
// through either entry.
int32_t s_send(kvrl_socket_iface *, int32_t s, const void *msg, int32_t len, int32_t flags) {
    int fd = host_fd(s);
    if (fd < 0) {
        return -1;
    }
    if (len < 0) {
        return fail(en::kEINVAL);
    }
    if (send_finds_buffer_full(s, fd)) {
        return fail(en::kEWOULDBLOCK);
    }
    // A peer that has gone gives EPIPE, never a signal.
    ssize_t r = ::send(fd, msg, static_cast<size_t>(len), host_msg_flags(flags) | MSG_NOSIGNAL);
    return r < 0 ? fail_errno() : static_cast<int32_t>(r);
}

int32_t s_recvfrom(kvrl_socket_iface *, int32_t s, void *buf, int32_t len, int32_t flags, kvrl_sockaddr *from,
                   kvrl_socklen *fromlen) {
    int fd = host_fd(s);
    if (fd < 0) {
        return -1;
    }
    if (len < 0) {
        return fail(en::kEINVAL);
    }
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    ssize_t r =
        ::recvfrom(fd, buf, static_cast<size_t>(len), host_msg_flags(flags), reinterpret_cast<sockaddr *>(&a), &alen);
    if (r < 0) {
        return fail_errno();
    }
    // The kernel may supply no sender, as for a connected stream. A length of 0 then tells the
    // caller that no address was written.
    if (alen >= sizeof a && a.sin_family == AF_INET) {
        from_host(a, from, fromlen);
    } else if (fromlen != nullptr) {
        *fromlen = 0;
    }
    return static_cast<int32_t>(r);
}

int32_t s_recv(kvrl_socket_iface *, int32_t s, void *buf, int32_t len, int32_t flags) {
    int fd = host_fd(s);
    if (fd < 0) {
        return -1;
    }
    if (len < 0) {
        return fail(en::kEINVAL);
    }
    ssize_t r = ::recv(fd, buf, static_cast<size_t>(len), host_msg_flags(flags));
    // On a stream a result of 0 means that the peer has finished sending, unless 0 bytes were
    // asked for; it is not an error.
    return r < 0 ? fail_errno() : static_cast<int32_t>(r);
}

int32_t s_shutdown(kvrl_socket_iface *, int32_t s, int32_t how) {
    int fd = host_fd(s);
    if (fd < 0) {
        return -1;
    }
    if (how < sk::kShutRd || how > sk::kShutRdWr) {
        return fail(en::kEINVAL);
    }
    // The direction is handed over untranslated, which relies on the platform's values being the
    // host's own.
    return ::shutdown(fd, how) == 0 ? 0 : fail_errno();
}

// The option's kind decides how the caller's bytes are read: two 32-bit numbers for linger, a time
// record for timeouts, a single 32-bit number for the others. Each is copied out and rebuilt in
// the host's form, after its length has been checked.
int32_t s_setsockopt(kvrl_socket_iface *, int32_t s, int32_t level, int32_t optname, const void *optval,
                     kvrl_socklen optlen) {
    int fd = host_fd(s);
    if (fd < 0) {
        return -1;
    }
    const Option *o = find_option(level, optname);
    // The pending error can only be read, so setting it is refused like an unknown option.
    if (o == nullptr || o->kind == OptKind::kError) {
        return fail(en::kENOPROTOOPT);
    }
    int r;
    switch (o->kind) {
    case OptKind::kTime: {
        timeval tv;
        if (!read_time(optval, optlen, &tv)) {
            return fail(en::kEINVAL);
        }
        r = ::setsockopt(fd, o->host_level, o->host_name, &tv, sizeof tv);
        break;
    }
    case OptKind::kLinger: {
        // Two 32-bit numbers, on/off and then seconds, take 8 bytes.
        if (optval == nullptr || optlen < 8) {
            return fail(en::kEINVAL);
        }
        int32_t v[2];
        std::memcpy(v, optval, sizeof v);
        linger l{v[0], v[1]};
        r = ::setsockopt(fd, o->host_level, o->host_name, &l, sizeof l);
        break;
    }
    default: {
        if (optval == nullptr || optlen < 4) {
            return fail(en::kEINVAL);
        }
        int32_t v;
        std::memcpy(&v, optval, sizeof v);
        int hv = v;
        r = ::setsockopt(fd, o->host_level, o->host_name, &hv, sizeof hv);
        break;
    }
    }
    return r == 0 ? 0 : fail_errno();
}

// Mirrors s_setsockopt: the value is fetched in the host's form, then written in the platform's,
// and *optlen is set to the bytes written. The caller's buffer and length stay untouched on
// failure.
int32_t s_getsockopt(kvrl_socket_iface *, int32_t s, int32_t level, int32_t optname, void *optval,
                     kvrl_socklen *optlen) {
    int fd = host_fd(s);
    if (fd < 0) {
        return -1;
    }
    const Option *o = find_option(level, optname);
    if (o == nullptr) {
        return fail(en::kENOPROTOOPT);
    }
    if (optval == nullptr || optlen == nullptr) {
        return fail(en::kEFAULT);
    }
    switch (o->kind) {
    case OptKind::kTime: {
        timeval tv{};
        socklen_t l = sizeof tv;
        if (*optlen < static_cast<kvrl_socklen>(sizeof(kvrl_sock_timeval))) {
            return fail(en::kEINVAL);
        }
        if (::getsockopt(fd, o->host_level, o->host_name, &tv, &l) != 0) {
            return fail_errno();
        }
        // Narrowed to the platform's 32-bit fields, because the host's time record may be twice as
        // large as the buffer checked above.
        kvrl_sock_timeval t{static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
        std::memcpy(optval, &t, sizeof t);
        *optlen = sizeof t;
        return 0;
    }
    case OptKind::kLinger: {
        linger lg{};
        socklen_t l = sizeof lg;
        if (*optlen < 8) {
            return fail(en::kEINVAL);
        }
        if (::getsockopt(fd, o->host_level, o->host_name, &lg, &l) != 0) {
            return fail_errno();
        }
        int32_t v[2] = {lg.l_onoff, lg.l_linger};
        std::memcpy(optval, v, sizeof v);
        *optlen = sizeof v;
        return 0;
    }
    default: {
        int hv = 0;
        socklen_t l = sizeof hv;
        // Tested before the kernel is asked, because reading the pending error also clears it: a
        // buffer found too small afterwards would lose the error.
        if (*optlen < 4) {
            return fail(en::kEINVAL);
        }
        if (::getsockopt(fd, o->host_level, o->host_name, &hv, &l) != 0) {
            return fail_errno();
        }
        // Only a real error is translated. Zero means no pending error and has no entry in the
        // map, so bsd_errno would turn it into kEIO.
        int32_t v = o->kind == OptKind::kError && hv != 0 ? bsd_errno(hv) : hv;
        std::memcpy(optval, &v, sizeof v);
        *optlen = sizeof v;
        return 0;
    }
    }
}

int32_t s_getsockname(kvrl_socket_iface *, int32_t s, kvrl_sockaddr *name, kvrl_socklen *namelen) {
    int fd = host_fd(s);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        return fail_errno();
    }
    from_host(a, name, namelen);
    return 0;
}

int32_t s_getpeername(kvrl_socket_iface *, int32_t s, kvrl_sockaddr *name, kvrl_socklen *namelen) {
    int fd = host_fd(s);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        return fail_errno();
    }
    from_host(a, name, namelen);
    return 0;
}

int32_t s_ioctl(kvrl_socket_iface *, int32_t s, uint32_t request, void *argp) {
    int fd = host_fd(s);
    if (fd < 0) {
        return -1;
    }
    if (argp == nullptr) {
        return fail(en::kEFAULT);
    }
    if (request == sk::kFionbio) {
        int32_t on;
        std::memcpy(&on, argp, sizeof on);
        // The present flags are read first so that only the non-blocking bit changes.
        // send_finds_buffer_full reads the same bit back from the descriptor.
        int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, on != 0 ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) < 0) {
            return fail_errno();
        }
        return 0;
    }
    if (request == kFionread) {
        int n = 0;
        if (::ioctl(fd, FIONREAD, &n) != 0) {
            return fail_errno();
        }
        // Copied through a 32-bit value because the caller's buffer is an int32_t that need not be
        // aligned.
        int32_t v = n;
        std::memcpy(argp, &v, sizeof v);
        return 0;
    }
    return fail(en::kEINVAL);
}

int32_t s_close(kvrl_socket_iface *, int32_t s) {
    // Checks the range itself instead of using host_fd, since the lookup and the release of the
    // number have to happen under one hold of the lock.
    if (s < 0 || s >= kMaxSockets) {
        return fail(en::kEBADF);
    }
    State &st = state();
    int fd;
    {
        std::lock_guard<std::mutex> g(st.lock);
        fd = st.fds[s];
        // Of two tasks closing the same number, only one sees the descriptor; the other finds -1
        // and gets kEBADF. The number is free from here on, even if the close below reports an
        // error.
        st.fds[s] = -1;
        // Otherwise the next socket given this number would inherit the simulated full buffers.
        st.blocked_sends[s] = 0;
    }
    if (fd < 0) {
        return fail(en::kEBADF);
    }
    return ::close(fd) == 0 ? 0 : fail_errno();
}

// Carries out a select-style wait with poll: the three sets become a list of descriptors, and the
// results are written back into the same sets. It returns the number of bits set, 0 after a
// timeout, or -1.
int32_t s_wait_select(kvrl_socket_iface *, int32_t nfds, kvrl_fd_set *readfds, kvrl_fd_set *writefds,
                      kvrl_fd_set *exceptfds, kvrl_sock_timeval *timeout, uint32_t *signals) {
    // The arrays below have one place for each possible socket number, so this limit also keeps
    // them from overflowing.
    if (nfds < 0 || nfds > KVRL_FD_SETSIZE) {
        return fail(en::kEINVAL);
    }
    // The order read, write, exception is shared with kEvents and kReady, and index k ties the
    // three together.
    kvrl_fd_set *sets[3] = {readfds, writefds, exceptfds};
    constexpr short kEvents[3] = {POLLIN, POLLOUT, POLLPRI};
    pollfd pfds[KVRL_FD_SETSIZE];
    int32_t numbers[KVRL_FD_SETSIZE];
    nfds_t n = 0;
    for (int32_t s = 0; s < nfds; ++s) {
        short events = 0;
        for (int k = 0; k < 3; ++k) {
            if (sets[k] != nullptr && kvrl_fd_isset(s, sets[k])) {
                events = static_cast<short>(events | kEvents[k]);
            }
        }
        if (events == 0) {
            continue;
        }
        // One number that is not open fails the whole call, before any set has been changed.
        int fd = host_fd(s);
        if (fd < 0) {
            return -1;
        }
        pfds[n] = {fd, events, 0};
        // The poll list has no gaps, so each entry remembers its socket number: waiting for
        // sockets 3 and 7 fills entries 0 and 1, with numbers holding 3 and 7.
        numbers[n] = s;
        ++n;
    }
    // Without a timeout record, poll waits until something happens.
    int ms = -1;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            return fail(en::kEINVAL);
        }
        // Rounded up to whole milliseconds: 1 microsecond becomes 1 ms, not 0, which would return
        // at once and make a waiting loop spin. 1 second and 500001 microseconds becomes 1000 +
        // 501 = 1501 ms. The 64-bit sum cannot overflow.
        int64_t t = int64_t(timeout->tv_sec) * 1000 + (int64_t(timeout->tv_usec) + 999) / 1000;
        // poll takes an int, so a longer wait is cut to its maximum, about 24.8 days.
        ms = t > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(t);
    }
    int r = ::poll(pfds, n, ms);
    if (r < 0) {
        return fail_errno();
    }
    // Cleared only after poll has succeeded, so a failed call leaves the caller's sets as they
    // were. What was asked for is still in pfds.
    for (kvrl_fd_set *set : sets) {
        if (set != nullptr) {
            kvrl_fd_zero(set);
        }
    }
    // The host has no signals to deliver to the task.
    if (signals != nullptr) {
        *signals = 0;
    }
    int32_t count = 0;
    // A hang-up or an error counts as readable and writable, because a read or write then returns
    // at once with the result. A refused connection thus wakes a caller that waits to write.
    constexpr short kReady[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR, POLLPRI};
    for (nfds_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) {
            // The requested events are tested too, since poll reports hang-ups and errors unasked:
            // a socket only in the read set must not appear in the write set.
            if (sets[k] != nullptr && (pfds[i].events & kEvents[k]) && (pfds[i].revents & kReady[k])) {
                kvrl_fd_set_bit(numbers[i], sets[k]);
                // Counts bits, not sockets: one socket ready for both reading and writing adds 2.
                ++count;
            }
        }
    }
    return count;
}

char *s_inet_ntoa(kvrl_socket_iface *, uint32_t in) {
    State &st = state();
    std::snprintf(st.ntoa, sizeof st.ntoa, "%u.%u.%u.%u", unsigned(in >> 24), unsigned(in >> 16 & 0xFF),
                  unsigned(in >> 8 & 0xFF), unsigned(in & 0xFF));
    return st.ntoa;
}

// Host entries a test has put in place of the system's resolver.
struct FixedHost {
    char name[64];
    size_t count;
    uint8_t bytes[kMaxHostAddresses][4];
};
struct FixedHosts {
    std::mutex lock;
    FixedHost hosts[8];
    size_t count = 0;
};
// Kept apart from state() under a lock of its own, so a lookup of these names does not touch the
// socket table's lock.
FixedHosts &fixed_hosts() {
    static FixedHosts f;
    return f;
}

// Copies the name and addresses into the one static entry, so the result holds until the next
// lookup and the caller must not free it. The arguments are not needed after the return.
kvrl_hostent *fill_host(const char *name, const uint8_t (*bytes)[4], size_t count) {
    HostEntry &h = state().host;
    std::snprintf(h.name, sizeof h.name, "%s", name);
    h.aliases[0] = nullptr;
    // The limit keeps the closing null inside the array: with 16 addresses it goes to index 16,
    // the last slot. A count of 0 gives an empty list.
    size_t n = count < kMaxHostAddresses ? count : kMaxHostAddresses;
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(h.bytes[i], bytes[i], 4);
        h.addresses[i] = reinterpret_cast<char *>(h.bytes[i]);
    }
    h.addresses[n] = nullptr;
    h.entry = {h.name, h.aliases, sk::kAfInet, 4, h.addresses};
    return &h.entry;
}

// Tries the entries set by a test, then a dotted address, then the host's resolver. A test can
// therefore replace any name, even one written as an address, without network access.
kvrl_hostent *s_gethostbyname(kvrl_socket_iface *, const char *name) {
    if (name == nullptr) {
        set_error(en::kEFAULT);
        return nullptr;
    }
    {
        FixedHosts &f = fixed_hosts();
        std::lock_guard<std::mutex> g(f.lock);
        for (size_t i = 0; i < f.count; ++i) {
            if (std::strcmp(f.hosts[i].name, name) == 0) {
                // Called with the lock still held, because the addresses are read straight from
                // the test's table.
                return fill_host(name, f.hosts[i].bytes, f.hosts[i].count);
            }
        }
    }
    uint8_t bytes[kMaxHostAddresses][4];
    in_addr a;
    // A dotted address needs no resolver; its four bytes are already in network order.
    if (inet_pton(AF_INET, name, &a) == 1) {
        std::memcpy(bytes[0], &a, 4);
        return fill_host(name, bytes, 1);
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing each address once for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) {
        return nullptr;
    }
    size_t n = 0;
    for (addrinfo *p = res; p != nullptr && n < kMaxHostAddresses; p = p->ai_next) {
        if (p->ai_family != AF_INET) {
            continue;
        }
        uint8_t b[4];
        std::memcpy(b, &reinterpret_cast<const sockaddr_in *>(p->ai_addr)->sin_addr, 4);
        // Keeps the first of several equal addresses and the resolver's order: for addresses 1, 2,
        // 1 the caller gets 1, 2.
        bool seen = false;
        for (size_t i = 0; i < n; ++i) {
            seen = seen || std::memcmp(bytes[i], b, 4) == 0;
        }
        if (!seen) {
            std::memcpy(bytes[n++], b, 4);
        }
    }
    freeaddrinfo(res);
    return fill_host(name, bytes, n);
}

// The services the system knows by name.
struct Service {
    const char *name;
    uint16_t port;
    bool tcp, udp;
};
constexpr Service kServices[] = {
    {"echo", 7, true, true},     {"discard", 9, true, true},  {"daytime", 13, true, true},
    {"ftp", 21, true, false},    {"ssh", 22, true, false},    {"telnet", 23, true, false},
    {"smtp", 25, true, false},   {"domain", 53, true, true},  {"http", 80, true, false},
    {"pop3", 110, true, false},  {"ntp", 123, false, true},   {"imap", 143, true, false},
    {"ldap", 389, true, false},  {"https", 443, true, false}, {"submission", 587, true, false},
    {"ldaps", 636, true, false}, {"imaps", 993, true, false}, {"pop3s", 995, true, false},
};

// Answers from the built-in table, not the host's services file, so results are the same on every
// host. An unknown name, or a known one with a protocol it is not listed for, such as "https" with
// "udp", ends in kENOENT.
kvrl_servent *s_getservbyname(kvrl_socket_iface *, const char *name, const char *proto) {
    if (name == nullptr) {
        set_error(en::kEFAULT);
        return nullptr;
    }
    for (const Service &sv : kServices) {
        if (std::strcmp(sv.name, name) != 0) {
            continue;
        }
        const char *p = proto;
        if (p == nullptr) {
            // Without a protocol, TCP is preferred: "domain" gives "tcp", while "ntp", which is
            // listed for UDP only, gives "udp".
            p = sv.tcp ? "tcp" : "udp";
        } else if (!((std::strcmp(p, "tcp") == 0 && sv.tcp) || (std::strcmp(p, "udp") == 0 && sv.udp))) {
            continue;
        }
        ServiceEntry &e = state().service;
        std::snprintf(e.name, sizeof e.name, "%s", sv.name);
        std::snprintf(e.proto, sizeof e.proto, "%s", p);
        e.aliases[0] = nullptr;
        // The port field's low 16 bits are the port in network byte order.
        e.entry = {e.name, e.aliases, static_cast<int32_t>(htons(sv.port)), e.proto};
        return &e.entry;
    }
    set_error(en::kENOENT);
    return nullptr;
}

// Applies the tags in order. The result is 0 when all were known, else the position, counted from
// 1, of the first unknown one: if the second is unknown the result is 2, and the first stays
// applied.
int32_t s_tag_list(kvrl_socket_iface *, const kvrl_tag_item *tags) {
    int32_t index = 0;
    while (const kvrl_tag_item *t = next_tag(&tags)) {
        ++index;
        if (t->tag == sk::kTagErrnoLongPtr) {
            // Kept per thread and used by every later error of that thread, so the location must
            // stay valid until another one is named.
            t_errno_ptr = reinterpret_cast<int32_t *>(t->data);
        } else if (t->tag == sk::kTagBreakMask) {
            // The host delivers no break signals.
        } else {
            return index;  // the first tag the library does not know
        }
    }
    return 0;
}

}  // namespace

kvrl_socket_iface *socket_interface() {
    // Built once, at the first call, under the language's guard for local statics. The back
    // pointer lib_base stays null here; system_library sets it when it fills the library's record.
    static kvrl_socket_iface iface = [] {
        kvrl_socket_iface f{};
        f.Data.name = "main";
        f.Data.version = 1;
        f.Obtain = s_obtain;
        f.Release = s_release;
        f.Expunge = s_expunge;
        f.Clone = s_clone;
        f.socket = s_socket;
        f.bind = s_bind;
        f.listen = s_listen;
        f.accept = s_accept;
        f.connect = s_connect;
        f.sendto = s_sendto;
        f.send = s_send;
        f.recvfrom = s_recvfrom;
        f.recv = s_recv;
        f.shutdown = s_shutdown;
        f.setsockopt = s_setsockopt;
        f.getsockopt = s_getsockopt;
        f.getsockname = s_getsockname;
        f.getpeername = s_getpeername;
        f.ioctl_socket = s_ioctl;
        f.close_socket = s_close;
        f.wait_select = s_wait_select;
        f.inet_ntoa = s_inet_ntoa;
        f.gethostbyname = s_gethostbyname;
        f.getservbyname = s_getservbyname;
        f.socket_base_tag_list = s_tag_list;
        return f;
    }();
    return &iface;
}

namespace testing {

// Lets a test check that every socket opened has been closed again, by comparing the count before
// and after.
size_t open_socket_count() {
    State &st = state();
    std::lock_guard<std::mutex> g(st.lock);
    size_t n = 0;
    for (int fd : st.fds) {
        n += fd >= 0 ? 1 : 0;
    }
    return n;
}

// The descriptor stays the table's: closing it directly would leave a number that refers to
// nothing, or to an unrelated file that reuses it.
int socket_host_descriptor(int32_t s) {
    if (s < 0 || s >= kMaxSockets) {
        return -1;
    }
    State &st = state();
    std::lock_guard<std::mutex> g(st.lock);
    return st.fds[s];
}

// Replaces any count still left rather than adding to it. Set it after the socket exists; closing
// the socket resets it to 0.
void set_blocked_sends(int32_t s, uint32_t count) {
    if (s < 0 || s >= kMaxSockets) {
        return;
    }
    State &st = state();
    std::lock_guard<std::mutex> g(st.lock);
    st.blocked_sends[s] = count;
}

// A test can tell from this whether its simulated full buffers were met: 3 set and 1 left means
// that two sends reported would-block.
uint32_t blocked_sends_left(int32_t s) {
    if (s < 0 || s >= kMaxSockets) {
        return 0;
    }
    State &st = state();
    std::lock_guard<std::mutex> g(st.lock);
    return st.blocked_sends[s];
}

void set_host_addresses(const char *name, const uint8_t (*addresses)[4], size_t count) {
    FixedHosts &f = fixed_hosts();
    std::lock_guard<std::mutex> g(f.lock);
    FixedHost *h = nullptr;
    for (size_t i = 0; i < f.count; ++i) {
        if (std::strcmp(f.hosts[i].name, name) == 0) {
            h = &f.hosts[i];
        }
    }
    // A name already present keeps its slot and gets new addresses. A new one takes the next slot,
    // and once all eight are in use it is ignored.
    if (h == nullptr) {
        if (f.count == sizeof f.hosts / sizeof f.hosts[0]) {
            return;
        }
        h = &f.hosts[f.count++];
        std::snprintf(h->name, sizeof h->name, "%s", name);
    }
    // Addresses beyond the sixteenth are left out, matching the room in the host entry.
    h->count = count < kMaxHostAddresses ? count : kMaxHostAddresses;
    for (size_t i = 0; i < h->count; ++i) {
        std::memcpy(h->bytes[i], addresses[i], 4);
    }
}

void clear_host_addresses() {
    FixedHosts &f = fixed_hosts();
    std::lock_guard<std::mutex> g(f.lock);
    // Only the count is reset. Old entries are no longer searched, and set_host_addresses
    // overwrites them as it reuses the slots.
    f.count = 0;
}

}  // namespace testing

}  // namespace hostos
