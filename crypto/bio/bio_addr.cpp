// Socket addresses, host:service texts and host lookup through the task's
// socket library.  The platform offers IPv4 only: an address is an IPv4
// address or nothing, in the socket library's own 16-byte layout.
#include "internal/bio.h"

#include <kovrel/bio.h>

#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/strings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

namespace sk = kvrl::sock;

// The socket library's host and service entries live in its own storage,
// which the next lookup overwrites: all lookups of an opener take one lock.
struct lookup_state {
    CRYPTO_ONCE_WORD once;
    int lock_made;
    CRYPTO_LOCK *lock;
    uint8_t fallback_address[4];
    // The host entry of a lookup without a host: its one address is
    // fallback_address.
    char *fallback_list[2];
    kvrl_hostent fallback_host;
};
KVRL_OPENER_DATA kvrl::OpenerVar<lookup_state> g_lookup;

void bio_lookup_lock_init() {
    lookup_state &st = *g_lookup;
    st.fallback_list[0] = reinterpret_cast<char *>(st.fallback_address);
    st.fallback_list[1] = nullptr;
    st.fallback_host = kvrl_hostent{nullptr, nullptr, sk::kAfInet, 4, st.fallback_list};
    st.lock = CRYPTO_lock_create();
    st.lock_made = st.lock != nullptr ? 1 : 0;
}

const uint8_t *address_bytes(const BIO_ADDR *ap) { return reinterpret_cast<const uint8_t *>(&ap->sin.sin_addr); }

uint16_t port_value(const BIO_ADDR *ap) { return kvrl::bio::from_net16(ap->sin.sin_port); }

void free_list(BIO_ADDRINFO *list) {
    while (list != nullptr) {
        BIO_ADDRINFO *next = list->next;
        KVRL_FREE(list->address);
        KVRL_FREE(list);
        list = next;
    }
}

// Host lookup under the lock; the lock is released by the caller.
int lookup_locked(const char *host, const char *service, int lookup_type, int socktype, BIO_ADDRINFO **res) {
    lookup_state &st = *g_lookup;
    std::memset(st.fallback_address, 0, sizeof st.fallback_address);
    const kvrl_hostent *he;
    if (host != nullptr) {
        he = bridge_gethostbyname(host);
        if (he == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_SYS, 1000, "calling gethostbyname()");
            return 0;
        }
    } else if (lookup_type == BIO_LOOKUP_AS_CLIENT || lookup_type == BIO_LOOKUP_AS_SERVER) {
        he = &st.fallback_host;  // no host: any address
    } else {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_INTERNAL_ERROR);
        return 0;
    }

    uint16_t port = 0;  // network byte order
    if (service != nullptr) {
        const char *proto = socktype == sk::kSockStream ? "tcp" : (socktype == sk::kSockDgram ? "udp" : nullptr);
        char *end = nullptr;
        long v = std::strtol(service, &end, 10);
        if (end == service) {
            const kvrl_servent *se = bridge_getservbyname(service, proto);
            if (se == nullptr) {
                KVRL_RAISE_SOCKET(get_task_errno(), "getservbyname");
                return 0;
            }
            port = static_cast<uint16_t>(se->s_port);  // its low 16 bits, already in network order
        } else {
            if (*end != '\0' || v < 1 || v > 65535) {
                KVRL_RAISE(ERR_LIB_BIO, BIO_R_MALFORMED_HOST_OR_SERVICE);
                return 0;
            }
            port = kvrl::bio::to_net16(static_cast<uint16_t>(v));
        }
    }

    *res = nullptr;
    size_t count = 0;
    while (he->h_addr_list != nullptr && he->h_addr_list[count] != nullptr) {
        ++count;
    }
    // Built from the back and inserted at the front: the list keeps the
    // host entry's order.
    for (size_t i = count; i-- > 0;) {
        auto *entry = static_cast<BIO_ADDRINFO *>(KVRL_ZALLOC(sizeof(BIO_ADDRINFO)));
        BIO_ADDR *addr = entry != nullptr ? BIO_ADDR_new() : nullptr;
        bool ok = addr != nullptr && he->h_length >= 0 &&
                  BIO_ADDR_set_raw(addr, he->h_addrtype, he->h_addr_list[i], static_cast<size_t>(he->h_length), port);
        if (!ok) {
            KVRL_FREE(addr);
            KVRL_FREE(entry);
            free_list(*res);
            *res = nullptr;
            KVRL_RAISE(ERR_LIB_BIO, ERR_R_BIO_LIB);
            return 0;
        }
        entry->family = he->h_addrtype;
        entry->socktype = socktype;
        entry->protocol =
            socktype == sk::kSockStream ? sk::kIpProtoTcp : (socktype == sk::kSockDgram ? sk::kIpProtoUdp : 0);
        entry->address = addr;
        entry->next = *res;
        *res = entry;
    }
    return 1;
}

}  // namespace

extern "C" {

int bio_addr_from_sockaddr(BIO_ADDR *ap, const kvrl_sockaddr *sa) {
    BIO_ADDR_clear(ap);
    if (sa->sa_family != sk::kAfInet) {
        return 0;
    }
    std::memcpy(&ap->sin, sa, sizeof ap->sin);
    return 1;
}

const kvrl_sockaddr *bio_addr_sockaddr(const BIO_ADDR *ap) { return reinterpret_cast<const kvrl_sockaddr *>(&ap->sin); }
kvrl_sockaddr *bio_addr_sockaddr_out(BIO_ADDR *ap) { return reinterpret_cast<kvrl_sockaddr *>(&ap->sin); }
kvrl_socklen bio_addr_sockaddr_len(const BIO_ADDR *) { return static_cast<kvrl_socklen>(sizeof(kvrl_sockaddr_in)); }

int bio_addr_texts(const BIO_ADDR *ap, int, char **hostname, char **service) {
    if (BIO_socket_startup() != 1) {
        return 0;
    }
    char *host = nullptr;
    char *serv = nullptr;
    if (hostname != nullptr) {
        const char *t = bridge_inet_ntoa(kvrl::load_be32(address_bytes(ap)));
        host = t != nullptr ? KVRL_STRDUP(t) : nullptr;
    }
    if (service != nullptr) {
        char buf[6];
        std::snprintf(buf, sizeof buf, "%d", port_value(ap));
        serv = KVRL_STRDUP(buf);
    }
    if ((hostname != nullptr && host == nullptr) || (service != nullptr && serv == nullptr)) {
        KVRL_FREE(host);
        KVRL_FREE(serv);
        if (hostname != nullptr) {
            *hostname = nullptr;
        }
        if (service != nullptr) {
            *service = nullptr;
        }
        return 0;
    }
    if (hostname != nullptr) {
        *hostname = host;
    }
    if (service != nullptr) {
        *service = serv;
    }
    return 1;
}

int bio_addrinfo_sockaddr_len(const BIO_ADDRINFO *bai) { return bai->addrlen; }
const kvrl_sockaddr *bio_addrinfo_sockaddr(const BIO_ADDRINFO *bai) { return bio_addr_sockaddr(bai->address); }

BIO_ADDR *BIO_ADDR_new(void) { return static_cast<BIO_ADDR *>(KVRL_ZALLOC(sizeof(BIO_ADDR))); }

void BIO_ADDR_free(BIO_ADDR *ap) { KVRL_FREE(ap); }

void BIO_ADDR_clear(BIO_ADDR *ap) { std::memset(ap, 0, sizeof *ap); }

int BIO_ADDR_copy(BIO_ADDR *dst, const BIO_ADDR *src) {
    if (dst == nullptr || src == nullptr) {
        return 0;
    }
    BIO_ADDR_clear(dst);
    if (src->sin.sin_family == 0) {
        return 1;
    }
    if (src->sin.sin_family == sk::kAfInet) {
        *dst = *src;
        return 1;
    }
    return 0;
}

BIO_ADDR *BIO_ADDR_clone(const BIO_ADDR *ap) {
    if (ap == nullptr) {
        return nullptr;
    }
    BIO_ADDR *c = BIO_ADDR_new();
    if (c != nullptr && !BIO_ADDR_copy(c, ap)) {
        BIO_ADDR_free(c);
        return nullptr;
    }
    return c;
}

int BIO_ADDR_set_raw(BIO_ADDR *ap, int family, const void *where, size_t wherelen, unsigned short port) {
    if (family != sk::kAfInet || wherelen != 4 || where == nullptr) {
        return 0;
    }
    BIO_ADDR_clear(ap);
    ap->sin.sin_family = static_cast<uint8_t>(sk::kAfInet);
    ap->sin.sin_port = port;
    std::memcpy(&ap->sin.sin_addr, where, 4);
    return 1;
}

int BIO_ADDR_family(const BIO_ADDR *ap) { return ap->sin.sin_family; }

int BIO_ADDR_rawaddress(const BIO_ADDR *ap, void *p, size_t *l) {
    if (ap->sin.sin_family != sk::kAfInet) {
        return 0;
    }
    if (p != nullptr) {
        std::memcpy(p, address_bytes(ap), 4);
    }
    if (l != nullptr) {
        *l = 4;
    }
    return 1;
}

unsigned short BIO_ADDR_rawport(const BIO_ADDR *ap) { return ap->sin.sin_family == sk::kAfInet ? ap->sin.sin_port : 0; }

char *BIO_ADDR_host_text(const BIO_ADDR *ap, int numeric) {
    char *host = nullptr;
    return bio_addr_texts(ap, numeric, &host, nullptr) ? host : nullptr;
}

char *BIO_ADDR_service_text(const BIO_ADDR *ap, int numeric) {
    char *serv = nullptr;
    return bio_addr_texts(ap, numeric, nullptr, &serv) ? serv : nullptr;
}

char *BIO_ADDR_local_path(const BIO_ADDR *) { return nullptr; }

const BIO_ADDRINFO *BIO_ADDRINFO_get_next(const BIO_ADDRINFO *bai) { return bai != nullptr ? bai->next : nullptr; }
int BIO_ADDRINFO_get_family(const BIO_ADDRINFO *bai) { return bai != nullptr ? bai->family : 0; }
int BIO_ADDRINFO_get_socktype(const BIO_ADDRINFO *bai) { return bai != nullptr ? bai->socktype : 0; }

int BIO_ADDRINFO_get_protocol(const BIO_ADDRINFO *bai) {
    if (bai == nullptr) {
        return 0;
    }
    if (bai->protocol != 0) {
        return bai->protocol;
    }
    return bai->socktype == sk::kSockStream ? sk::kIpProtoTcp : (bai->socktype == sk::kSockDgram ? sk::kIpProtoUdp : 0);
}

const BIO_ADDR *BIO_ADDRINFO_get_address(const BIO_ADDRINFO *bai) { return bai != nullptr ? bai->address : nullptr; }

void BIO_ADDRINFO_release(BIO_ADDRINFO *bai) { free_list(bai); }

int BIO_parse_hostserv(const char *hostserv, char **host, char **service, int priority) {
    const char *h = nullptr;
    size_t hl = 0;
    const char *p = nullptr;
    size_t pl = 0;
    if (*hostserv == '[') {
        const char *close = std::strchr(hostserv, ']');
        if (close == nullptr) {
            KVRL_RAISE(ERR_LIB_BIO, BIO_R_MALFORMED_HOST_OR_SERVICE);
            return 0;
        }
        h = hostserv + 1;
        hl = static_cast<size_t>(close - h);
        if (close[1] == ':') {
            p = close + 2;
            pl = std::strlen(p);
        } else if (close[1] != '\0') {
            KVRL_RAISE(ERR_LIB_BIO, BIO_R_MALFORMED_HOST_OR_SERVICE);
            return 0;
        }
    } else {
        const char *first = std::strchr(hostserv, ':');
        const char *last = std::strrchr(hostserv, ':');
        if (first != last) {
            KVRL_RAISE(ERR_LIB_BIO, BIO_R_AMBIGUOUS_HOST_OR_SERVICE);
            return 0;
        }
        if (first != nullptr) {
            h = hostserv;
            hl = static_cast<size_t>(first - hostserv);
            p = first + 1;
            pl = std::strlen(p);
        } else if (priority == BIO_HOSTSERV_PREFER_HOST) {
            h = hostserv;
            hl = std::strlen(hostserv);
        } else {
            p = hostserv;
            pl = std::strlen(hostserv);
        }
    }
    if (p != nullptr && std::memchr(p, ':', pl) != nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_MALFORMED_HOST_OR_SERVICE);
        return 0;
    }
    // An empty part or "*" stands for any.
    auto any = [](const char *s, size_t n) { return n == 0 || (n == 1 && *s == '*'); };
    if (h != nullptr && host != nullptr) {
        if (any(h, hl)) {
            *host = nullptr;
        } else {
            *host = KVRL_STRNDUP(h, hl);
            if (*host == nullptr) {
                return 0;
            }
        }
    }
    if (p != nullptr && service != nullptr) {
        if (any(p, pl)) {
            *service = nullptr;
        } else {
            *service = KVRL_STRNDUP(p, pl);
            if (*service == nullptr) {
                if (h != nullptr && host != nullptr) {
                    KVRL_FREE(*host);
                    *host = nullptr;
                }
                return 0;
            }
        }
    }
    return 1;
}

int BIO_lookup_ex(const char *host, const char *service, int lookup_type, int family, int socktype, int,
                  BIO_ADDRINFO **res) {
    if (family != BIO_AF_UNSPEC && family != BIO_AF_INET) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNSUPPORTED_PROTOCOL_FAMILY);
        return 0;
    }
    if (BIO_socket_startup() != 1) {
        return 0;
    }
    if (!CRYPTO_once_run(&g_lookup->once, bio_lookup_lock_init) || !g_lookup->lock_made) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_CRYPTO_LIB);
        return 0;
    }
    if (!CRYPTO_lock_exclusive(g_lookup->lock)) {
        return 0;
    }
    int r = lookup_locked(host, service, lookup_type, socktype, res);
    CRYPTO_lock_leave(g_lookup->lock);
    return r;
}

int BIO_lookup_basic(const char *host, const char *service, int lookup_type, int family, int socktype,
                     BIO_ADDRINFO **res) {
    return BIO_lookup_ex(host, service, lookup_type, family, socktype, 0, res);
}

void kvrl_bio_cleanup(void) {
    kvrl_bio_socket_cleanup();
    CRYPTO_lock_destroy(g_lookup->lock);
    g_lookup->lock = nullptr;
}

}  // extern "C"
