// The object database's built-in tables (generated from crypto/objects/
// objects.txt and sigids.txt by tools/gen_objects.py) and its clean-up.
#pragma once

#include <kovrel/crypto.h>
#include <kovrel/objects.h>

#include "internal/asn1.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kvrl::obj {

inline constexpr int kNumBuiltin = KOVREL_NUM_BUILTIN_NIDS;

// One signature algorithm: its NID, its digest's (0 when the scheme names
// none) and its key type's.
struct sigid_triple {
    int sig;
    int dig;
    int key;
};

// Row n is NID n; retired rows are empty (NID 0, no names).
extern const ASN1_OBJECT nid_objs[kNumBuiltin];
// The rows' content octets, one after the other (the rows point into it).
extern const unsigned char kContentOctets[];

// One slot of the hashed content index: the row's NID, where its content
// starts in kContentOctets and its length (0 for a free slot), and the top
// 16 bits of the content's hash, so that a probe reads the octets of a
// likely match only.
struct ContentSlot {
    uint16_t nid;
    uint16_t offset;
    uint16_t length;
    uint16_t check;
};
// NIDs of the rows by content (shorter first, then the bytes unsigned),
// by short name and by long name (byte order).
std::span<const uint16_t> by_content() noexcept;
// Every row with content, hashed by content_hash() into a power-of-two
// table at most half full, colliding rows in the next free slots.
std::span<const ContentSlot> content_slots() noexcept;
std::span<const uint16_t> by_short_name() noexcept;
std::span<const uint16_t> by_long_name() noexcept;
// The built-in signature algorithms by signature NID, and those with a
// digest ordered by digest and key NID.
extern const sigid_triple sigoid_srt[];
extern const size_t sigoid_srt_num;
extern const sigid_triple *const sigoid_srt_xref[];
extern const size_t sigoid_srt_xref_num;

// A lock of the database, its name registry or its signature list, held
// for the scope for reading or writing.  ok() is false when there is no
// lock (never set up, or cleaned up) or it could not be taken.
class ScopedLock {
  public:
    ScopedLock(CRYPTO_LOCK *lock, bool write) noexcept {
        if (lock != nullptr && (write ? CRYPTO_lock_exclusive(lock) : CRYPTO_lock_shared(lock))) {
            lock_ = lock;
        }
    }
    ~ScopedLock() {
        if (lock_ != nullptr) {
            CRYPTO_lock_leave(lock_);
        }
    }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;
    bool ok() const noexcept { return lock_ != nullptr; }

  private:
    CRYPTO_LOCK *lock_ = nullptr;
};

// FNV-1a over content octets: the slot of content_slots() where a search
// for them starts is its low bits, the slot's check its top 16.
constexpr uint32_t content_hash(const unsigned char *p, size_t n) noexcept {
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 0x01000193u;
    }
    return h;
}

// The order of OBJ_cmp: content length first, then the bytes.
int content_order(const ASN1_OBJECT *a, const ASN1_OBJECT *b) noexcept;

// The built-in NID of content, a short name or a long name; 0 when the
// built-in table has none.
int builtin_by_content(const ASN1_OBJECT *a) noexcept;
int builtin_by_short_name(const char *sn) noexcept;
int builtin_by_long_name(const char *ln) noexcept;

// The library clean-up's steps: frees the objects added at run time, the
// added signature triples and the name registry, with their locks.
void cleanup() noexcept;
void names_cleanup() noexcept;

}  // namespace kvrl::obj

// The signature NID's digest and key NIDs, as OBJ_find_sigid_algs; with
// lock 0 it takes no lock, for a caller that holds the write lock.
int kvrl_obj_find_sigid_algs(int signid, int *pdig_nid, int *ppkey_nid, int lock);
