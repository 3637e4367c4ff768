// The platform's socket library as the library sees it: its records (BSD
// layouts, IPv4 only), its numbering of options and error numbers, its
// interface, and the socket bridge through which every socket call of the
// library reaches the calling task's socket library.
#pragma once

#include <kovrel/platform.h>

#include <cstdint>

// Socket addresses: 16 bytes, a length byte, the family byte, then data.
struct kvrl_sockaddr {
    // The length byte comes before the family, so the family sits at offset 1; code that fills an
    // address must write both bytes separately, not one 16-bit family.
    uint8_t sa_len;
    uint8_t sa_family;
    char sa_data[14];
};
struct kvrl_in_addr {
    uint32_t s_addr;  // network byte order
};
struct kvrl_sockaddr_in {
    uint8_t sin_len;
    uint8_t sin_family;
    uint16_t sin_port;  // network byte order
    kvrl_in_addr sin_addr;
    char sin_zero[8];
};
// The calls take these records by address and byte length, so padding added by a compiler or a new
// field would change what the socket library reads; the build stops instead.
static_assert(sizeof(kvrl_sockaddr) == 16 && sizeof(kvrl_sockaddr_in) == 16);

using kvrl_socklen = int32_t;

// Descriptor sets of WaitSelect: 256 descriptors, bit (fd % 32) of word fd / 32.
constexpr int KVRL_FD_SETSIZE = 256;
// 256 / 32 gives eight words, 32 bytes in all.
struct kvrl_fd_set {
    uint32_t bits[KVRL_FD_SETSIZE / 32];
};
// Run this on a local set before setting any bit, since its words start out indeterminate.
inline void kvrl_fd_zero(kvrl_fd_set *s) {
    for (auto &w : s->bits) {
        w = 0;
    }
}
// For fd 37 the word is 37 / 32 = 1 and the bit 37 % 32 = 5, so bits[1] gains 0x20. The index is
// not checked: fd must lie between 0 and 255.
inline void kvrl_fd_set_bit(int fd, kvrl_fd_set *s) { s->bits[fd / 32] |= 1u << (fd % 32); }
// Uses the same mapping and the same range of fd as kvrl_fd_set_bit; shifting the wanted bit down
// to bit 0 before masking yields 0 or 1.
inline bool kvrl_fd_isset(int fd, const kvrl_fd_set *s) { return (s->bits[fd / 32] >> (fd % 32)) & 1u; }

// tv_usec holds only the part below one second: 1500 ms is tv_sec 1 and tv_usec 500000.
struct kvrl_sock_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

// Following the BSD convention, h_addr_list ends with a null pointer and each entry points to
// h_length raw bytes in network order, four for IPv4, not to text.
struct kvrl_hostent {
    char *h_name;
    char **h_aliases;
    int32_t h_addrtype;
    int32_t h_length;
    char **h_addr_list;
};

struct kvrl_servent {
    char *s_name;
    char **s_aliases;
    // Wider than sin_port but already in network byte order, so it is narrowed to 16 bits when
    // copied there and not swapped again.
    int32_t s_port;  // network byte order
    char *s_proto;
};

// Numbering of the platform's socket library (BSD).
namespace kvrl::sock {
constexpr int kAfInet = 2;
constexpr int kSockStream = 1;
constexpr int kSockDgram = 2;
constexpr int kIpProtoTcp = 6;
constexpr int kIpProtoUdp = 17;
constexpr int kSolSocket = 0xFFFF;
// Option numbers have meaning only together with their level: 4 is kSoReuseAddr at kSolSocket but
// kIpTtl at the IP level, and 1 is kSoDebug or kTcpNoDelay.
constexpr int kSoDebug = 0x0001, kSoAcceptConn = 0x0002, kSoReuseAddr = 0x0004, kSoKeepAlive = 0x0008,
              kSoDontRoute = 0x0010, kSoBroadcast = 0x0020, kSoLinger = 0x0080, kSoOobInline = 0x0100,
              kSoReusePort = 0x0200, kSoSndBuf = 0x1001, kSoRcvBuf = 0x1002, kSoSndLowat = 0x1003, kSoRcvLowat = 0x1004,
              kSoSndTimeo = 0x1005, kSoRcvTimeo = 0x1006, kSoError = 0x1007, kSoType = 0x1008;
constexpr int kTcpNoDelay = 0x01;
constexpr int kIpTos = 3, kIpTtl = 4;
// Single bits that can be combined: kMsgPeek | kMsgDontWait is 0x82.
constexpr int kMsgOob = 0x1, kMsgPeek = 0x2, kMsgDontWait = 0x80;
constexpr int kShutRd = 0, kShutWr = 1, kShutRdWr = 2;
constexpr unsigned long kFionbio = 0x8004667Eul;  // non-blocking switch
// Tags of the set-up call.
constexpr kvrl_tag kTagErrnoLongPtr = 0x80000031;  // the 32-bit error-number variable
constexpr kvrl_tag kTagBreakMask = 0x80000003;
constexpr uint32_t kBreakCtrlC = 0x1000;
}  // namespace kvrl::sock

// Error numbers of the runtime and the socket library (BSD numbering).
namespace kvrl::errnum {
// kEAGAIN and kEWOULDBLOCK are both 35, so a switch cannot have a case for each. Other systems
// number these errors differently, so compare socket errors with these constants rather than with
// a host's errno macros.
constexpr int kENOENT = 2, kEINTR = 4, kEIO = 5, kENXIO = 6, kENOEXEC = 8, kEBADF = 9, kENOMEM = 12, kEACCES = 13,
              kEFAULT = 14, kEBUSY = 16, kEEXIST = 17, kEXDEV = 18, kEINVAL = 22, kENFILE = 23, kEMFILE = 24,
              kEFBIG = 27, kENOSPC = 28, kEROFS = 30, kEPIPE = 32, kEAGAIN = 35, kEWOULDBLOCK = 35, kEINPROGRESS = 36,
              kEALREADY = 37, kENOTSOCK = 38, kEDESTADDRREQ = 39, kEMSGSIZE = 40, kEPROTOTYPE = 41, kENOPROTOOPT = 42,
              kEPROTONOSUPPORT = 43, kESOCKTNOSUPPORT = 44, kEOPNOTSUPP = 45, kEAFNOSUPPORT = 47, kEADDRINUSE = 48,
              kEADDRNOTAVAIL = 49, kENETDOWN = 50, kENETUNREACH = 51, kENETRESET = 52, kECONNABORTED = 53,
              kECONNRESET = 54, kENOBUFS = 55, kEISCONN = 56, kENOTCONN = 57, kESHUTDOWN = 58, kETIMEDOUT = 60,
              kECONNREFUSED = 61, kENAMETOOLONG = 63, kEHOSTDOWN = 64, kEHOSTUNREACH = 65, kENOTEMPTY = 66,
              kENOSYS = 78, kEFTYPE = 79;
}  // namespace kvrl::errnum

// The socket library's interface (main, version 1).
struct kvrl_socket_iface {
    // Calls go through the slot at a fixed offset, so the order and signatures of the members must
    // match the library's table; inserting or moving one would redirect the calls after it.
    kvrl_interface_data Data;
    uint32_t (*Obtain)(kvrl_socket_iface *Self);
    uint32_t (*Release)(kvrl_socket_iface *Self);
    void (*Expunge)(kvrl_socket_iface *Self);
    void *(*Clone)(kvrl_socket_iface *Self);
    int32_t (*socket)(kvrl_socket_iface *Self, int32_t domain, int32_t type, int32_t protocol);
    int32_t (*bind)(kvrl_socket_iface *Self, int32_t s, const kvrl_sockaddr *name, kvrl_socklen namelen);
    int32_t (*listen)(kvrl_socket_iface *Self, int32_t s, int32_t backlog);
    // addrlen works both ways: the caller stores the buffer's capacity in it, and the call
    // replaces that with the address's length. recvfrom, getsockname and getpeername treat their
    // lengths alike.
    int32_t (*accept)(kvrl_socket_iface *Self, int32_t s, kvrl_sockaddr *addr, kvrl_socklen *addrlen);
    int32_t (*connect)(kvrl_socket_iface *Self, int32_t s, const kvrl_sockaddr *name, kvrl_socklen namelen);
    int32_t (*sendto)(kvrl_socket_iface *Self, int32_t s, const void *msg, int32_t len, int32_t flags,
                      const kvrl_sockaddr *to, kvrl_socklen tolen);
    int32_t (*send)(kvrl_socket_iface *Self, int32_t s, const void *msg, int32_t len, int32_t flags);
    int32_t (*recvfrom)(kvrl_socket_iface *Self, int32_t s, void *buf, int32_t len, int32_t flags, kvrl_sockaddr *from,
                        kvrl_socklen *fromlen);
    int32_t (*recv)(kvrl_socket_iface *Self, int32_t s, void *buf, int32_t len, int32_t flags);
    int32_t (*shutdown)(kvrl_socket_iface *Self, int32_t s, int32_t how);
    int32_t (*setsockopt)(kvrl_socket_iface *Self, int32_t s, int32_t level, int32_t optname, const void *optval,
                          kvrl_socklen optlen);
    int32_t (*getsockopt)(kvrl_socket_iface *Self, int32_t s, int32_t level, int32_t optname, void *optval,
                          kvrl_socklen *optlen);
    int32_t (*getsockname)(kvrl_socket_iface *Self, int32_t s, kvrl_sockaddr *name, kvrl_socklen *namelen);
    int32_t (*getpeername)(kvrl_socket_iface *Self, int32_t s, kvrl_sockaddr *name, kvrl_socklen *namelen);
    int32_t (*ioctl_socket)(kvrl_socket_iface *Self, int32_t s, uint32_t request, void *argp);
    int32_t (*close_socket)(kvrl_socket_iface *Self, int32_t s);
    // The sets are overwritten with the ready descriptors, so rebuild them before each wait. nfds
    // is the highest descriptor plus one, and a null timeout waits without limit.
    int32_t (*wait_select)(kvrl_socket_iface *Self, int32_t nfds, kvrl_fd_set *readfds, kvrl_fd_set *writefds,
                           kvrl_fd_set *exceptfds, kvrl_sock_timeval *timeout, uint32_t *signals);
    char *(*inet_ntoa)(kvrl_socket_iface *Self, uint32_t in);
    kvrl_hostent *(*gethostbyname)(kvrl_socket_iface *Self, const char *name);
    kvrl_servent *(*getservbyname)(kvrl_socket_iface *Self, const char *name, const char *proto);
    int32_t (*socket_base_tag_list)(kvrl_socket_iface *Self, const kvrl_tag_item *tags);
};

// The socket bridge: each call forwards to the calling task's socket
// library; a task without one gets -1 (or null).
extern "C" {
// Descriptors are looked up in the calling task's library, so a socket should be used by the task
// that opened it. A result of -1 alone does not tell a failed call from a task without a library.
int32_t bridge_socket(int32_t domain, int32_t type, int32_t protocol);
int32_t bridge_bind(int32_t s, const kvrl_sockaddr *name, kvrl_socklen namelen);
int32_t bridge_listen(int32_t s, int32_t backlog);
int32_t bridge_accept(int32_t s, kvrl_sockaddr *addr, kvrl_socklen *addrlen);
int32_t bridge_connect(int32_t s, const kvrl_sockaddr *name, kvrl_socklen namelen);
int32_t bridge_sendto(int32_t s, const void *msg, int32_t len, int32_t flags, const kvrl_sockaddr *to,
                      kvrl_socklen tolen);
// A stream socket may accept fewer than len bytes, so callers go on from the returned count. The
// length is a signed 32-bit value; larger buffers have to be sent in pieces.
int32_t bridge_send(int32_t s, const void *msg, int32_t len, int32_t flags);
int32_t bridge_recvfrom(int32_t s, void *buf, int32_t len, int32_t flags, kvrl_sockaddr *from, kvrl_socklen *fromlen);
// On a stream socket 0 means the peer has closed its side, while -1 is a failure.
int32_t bridge_recv(int32_t s, void *buf, int32_t len, int32_t flags);
int32_t bridge_shutdown(int32_t s, int32_t how);
int32_t bridge_setsockopt(int32_t s, int32_t level, int32_t optname, const void *optval, kvrl_socklen optlen);
int32_t bridge_getsockopt(int32_t s, int32_t level, int32_t optname, void *optval, kvrl_socklen *optlen);
int32_t bridge_getsockname(int32_t s, kvrl_sockaddr *name, kvrl_socklen *namelen);
int32_t bridge_getpeername(int32_t s, kvrl_sockaddr *name, kvrl_socklen *namelen);
int32_t bridge_ioctl(int32_t s, uint32_t request, void *argp);
int32_t bridge_close(int32_t s);
// Has no counterpart to the signals argument of wait_select. A result of 0 means the timeout ran
// out with nothing ready.
int32_t bridge_select(int32_t nfds, kvrl_fd_set *readfds, kvrl_fd_set *writefds, kvrl_fd_set *exceptfds,
                      kvrl_sock_timeval *timeout);
char *bridge_inet_ntoa(uint32_t in);
// The record belongs to the socket library and a later lookup may overwrite it, so copy the
// addresses out first and do not free it.
kvrl_hostent *bridge_gethostbyname(const char *name);
kvrl_servent *bridge_getservbyname(const char *name, const char *proto);
}
