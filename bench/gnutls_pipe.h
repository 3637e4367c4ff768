// An in-memory transport for two GnuTLS sessions in one process: what one
// end pushes the other pulls; an empty queue reads as EAGAIN.
#pragma once

#include <gnutls/gnutls.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace kvrl_bench {

struct Pipe {
    std::string bytes;
    size_t at = 0;
};

struct End {
    Pipe *in, *out;
};

// Bytes already read are dropped before the string would have to grow, so
// that, like a ring, the pipe holds what it was given room for as long as
// no more than that is unread.
inline ssize_t gnutls_pipe_push(gnutls_transport_ptr_t p, const void *data, size_t n) {
    Pipe *out = static_cast<End *>(p)->out;
    if (out->at > 0 && out->bytes.size() + n > out->bytes.capacity()) {
        out->bytes.erase(0, out->at);
        out->at = 0;
    }
    out->bytes.append(static_cast<const char *>(data), n);
    return static_cast<ssize_t>(n);
}

inline ssize_t gnutls_pipe_pull(gnutls_transport_ptr_t p, void *data, size_t n) {
    Pipe *in = static_cast<End *>(p)->in;
    if (in->at == in->bytes.size()) {
        in->bytes.clear();
        in->at = 0;
        errno = EAGAIN;
        return -1;
    }
    const size_t k = std::min(n, in->bytes.size() - in->at);
    std::memcpy(data, in->bytes.data() + in->at, k);
    in->at += k;
    return static_cast<ssize_t>(k);
}

// Datagrams one end pushed, for the other to pull one at a time (DTLS).
struct Queue {
    std::deque<std::string> datagrams;
};
struct DgramEnd {
    Queue *in, *out;
};

inline ssize_t dgram_push(gnutls_transport_ptr_t p, const void *data, size_t n) {
    static_cast<DgramEnd *>(p)->out->datagrams.emplace_back(static_cast<const char *>(data), n);
    return static_cast<ssize_t>(n);
}

inline ssize_t dgram_pull(gnutls_transport_ptr_t p, void *data, size_t n) {
    Queue *in = static_cast<DgramEnd *>(p)->in;
    if (in->datagrams.empty()) {
        errno = EAGAIN;
        return -1;
    }
    const std::string &d = in->datagrams.front();
    const size_t k = std::min(n, d.size());  // the rest of a longer datagram is lost, as on a socket
    std::memcpy(data, d.data(), k);
    in->datagrams.pop_front();
    return static_cast<ssize_t>(k);
}

inline int dgram_pull_timeout(gnutls_transport_ptr_t p, unsigned int) {
    return static_cast<DgramEnd *>(p)->in->datagrams.empty() ? 0 : 1;
}

// GnuTLS chooses its accelerated routines (AES-NI, SSSE3, PCLMUL, SHA
// extensions) when it is loaded: a program beside it restarts itself once
// with only the extensions the library's own x86-64 host forms use
// (kGnutlsMatched in bench/support.h), so both sides run on the same units,
// as the other rivals do.  GnuTLS has no such routines for PowerPC.
inline void matched_gnutls([[maybe_unused]] char **argv) {
#if defined(__x86_64__)
    if (std::getenv("GNUTLS_CPUID_OVERRIDE") == nullptr) {
        setenv("GNUTLS_CPUID_OVERRIDE", kGnutlsMatched, 1);
        execv("/proc/self/exe", argv);
    }
#endif
}

}  // namespace kvrl_bench
