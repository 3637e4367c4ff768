// What the connect and accept BIOs share (bio_conn.cpp, bio_accept.cpp):
// the host and service texts and their lookup, and the result of one step
// of a state machine.
#pragma once

#include "internal/bio.h"

#include <kovrel/bio.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/platform.h"
#include "internal/strings.h"

#include <cstring>
#include <utility>

namespace kvrl::bio::conn {

namespace sk = kvrl::sock;

inline const char *text_or_null(const char *s) { return s != nullptr ? s : "(null)"; }

// The socket family for a family selector; -1 raises the reason.
inline int socket_family(int selector) {
    switch (selector) {
    case BIO_IPFAMILY_V6:
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNAVAILABLE_IP_FAMILY);
        return -1;
    case BIO_IPFAMILY_ANY:
        return BIO_AF_UNSPEC;
    case BIO_IPFAMILY_V4:
        return BIO_AF_INET;
    default:
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNSUPPORTED_IP_FAMILY);
        return -1;
    }
}

// The family selector of the entry in use, for the target queries.
inline long family_selector(const BIO_ADDRINFO *entry, int family) {
    const int f = entry != nullptr ? BIO_ADDRINFO_get_family(entry) : 0;
    if (f == 0) {
        return family;
    }
    return f == BIO_AF_INET ? BIO_IPFAMILY_V4 : -1;
}

// Replaces the host and service texts by a host:service split, as the
// parser leaves them.
inline long set_hostserv(bio::Buffer &hostname, bio::Buffer &service, const char *text, int priority) {
    hostname.reset();
    char *host = nullptr;
    char *serv = service.get();
    const int r = BIO_parse_hostserv(text, &host, &serv, priority);
    hostname.reset(host);
    if (serv != service.get()) {
        service.reset(serv);
    }
    return r;
}

// Replaces a text by a copy of another; false when the copy cannot be made.
inline bool set_text(bio::Buffer &slot, const char *text) {
    char *copy = KVRL_STRDUP(text);
    if (copy == nullptr) {
        return false;
    }
    slot.reset(copy);
    return true;
}

// The numeric host and service texts of an address (both null when they
// cannot be made).
inline void set_texts(const BIO_ADDR *addr, bio::Buffer &host, bio::Buffer &service) {
    char *h = nullptr;
    char *s = nullptr;
    bio_addr_texts(addr, 1, &h, &s);
    host.reset(h);
    service.reset(s);
}

// Looks host and service up for the given use into list; false with the
// reason raised when nothing came back.
inline bool look_up(const bio::Buffer &hostname, const bio::Buffer &service, int use, int family, int socktype,
                    own::BioAddrInfo &list) {
    BIO_ADDRINFO *found = nullptr;
    const bool ok = BIO_lookup_basic(hostname.get(), service.get(), use, family, socktype, &found) != 0;
    list.reset(found);
    if (ok && found == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_LOOKUP_RETURNED_NOTHING);
        return false;
    }
    return ok;
}

// What one step of a state machine did: the state to be in next, the
// result so far, and whether the call ends here (the goal, a failure, or a
// condition the caller must wait out).
template <class State>
struct Step {
    State next;
    int result;
    bool stop;
};

// A new BIO of the method whose target the control cmd sets from
// host_port; null when either fails.
inline BIO *new_with_target(const BIO_METHOD *method, int cmd, const char *host_port) {
    BIO *b = BIO_new(method);
    if (b == nullptr) {
        return nullptr;
    }
    if (BIO_ctrl(b, cmd, 0, const_cast<char *>(host_port)) <= 0) {
        BIO_free(b);
        return nullptr;
    }
    return b;
}

}  // namespace kvrl::bio::conn
