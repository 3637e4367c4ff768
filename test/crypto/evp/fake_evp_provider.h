// Test support: a provider written as an application writes one, with a
// few small digests, MACs, KDFs and random generators, so that the
// envelope layer can be shown before the real algorithms exist.
//
// "fake-evp" offers
//   - FAKE-FNV (aliases FAKEFNV, 1.3.6.1.4.1.99999.1.1): FNV-1a 64, output
//     big-endian, block 16, with dupctx and copyctx;
//   - FAKE-XOF (alias FAKEXOF): an extendable output over the FNV state
//     that takes "xoflen", squeezes, answers "micalg" and serialises its
//     state as the 8 bytes of the FNV value;
//   - the MACs FAKE-MAC (keyed FNV, 8 bytes, settable "digest",
//     "properties", "xof"; "xof" on makes the tag the complement) and
//     FAKE-MAC-PLAIN (no settable or set parameters);
//   - the KDFs FAKE-KDF (settable "key" and "salt"; output byte i is
//     key[i % keylen] ^ salt[i % saltlen] ^ i; "size" only as a method
//     parameter; no dupctx) and FAKE-KDF-PLAIN (no set parameters);
//   - the random generators FAKE-RAND (a counter, with lock, unlock,
//     enable_locking, settable "max_request", no reseed) and
//     FAKE-RAND-PLAIN (no lock and no set parameters).
// "fake-evp-nostore" offers FAKE-FNV-NS, FAKE-MAC-NS, FAKE-KDF-NS and
// FAKE-RAND-NS, the same implementations from a table that must not be
// kept in the method store.
#pragma once

#include <kovrel/core.h>
#include <kovrel/evp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvrl_fake_evp {

// What the implementations have seen, over all tests of the process.
struct Counters {
    std::atomic<int> digest_states{0};  // alive now
    std::atomic<int> digest_newctx{0};
    std::atomic<int> digest_dupctx{0};
    std::atomic<int> mac_states{0};
    std::atomic<int> kdf_states{0};
    std::atomic<int> rand_states{0};
    bool fail_dup = false;     // dupctx of the digests and MACs answers null
    uint32_t micalg_size = 0;  // the buffer of the last "micalg" asked of FAKE-XOF
};
Counters &counters();

// The state of a FAKE-RAND instance.
struct RandState {
    RandState *parent;
    uint8_t next;  // the byte the next generate starts with
    size_t max_request;
    unsigned int strength;
    int state;
    int locked;  // depth of the instance lock
    int lock_calls;
    int locking_enabled;
    int fail_at;                   // the generate call (1, 2, ...) that fails; 0: none
    std::vector<int> generate_pr;  // prediction resistance of every generate call
    std::vector<size_t> generate_len;
};

int fake_evp_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx);
int fake_evp_nostore_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out,
                          void **provctx);

// FNV-1a 64 of a buffer, as the digests compute it.
uint64_t fnv(const uint8_t *p, size_t n, uint64_t h = 0xcbf29ce484222325ull);

}  // namespace kvrl_fake_evp
