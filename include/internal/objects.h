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

// Row numbers of the built-in table by content (shorter first, then the
// bytes unsigned; the rows without content that the index lists come
// first), by short name and by long name (byte order).  The counts are
// fixed by the table; the generated definitions must agree with them.
inline constexpr size_t obj_objs_num = 1352;
inline constexpr size_t names_objs_num = 1495;
extern const int obj_objs[obj_objs_num];
extern const int sn_objs[names_objs_num];
extern const int ln_objs[names_objs_num];
// The built-in signature algorithms by signature NID, and those with a
// digest ordered by digest and key NID.
// The sizes are constants here, so that no number of them lies in a data
// segment and the generated tables cannot grow unseen.
inline constexpr size_t sigoid_srt_num = 72;
inline constexpr size_t sigoid_srt_xref_num = 52;
extern const sigid_triple sigoid_srt[sigoid_srt_num];
extern const sigid_triple *const sigoid_srt_xref[sigoid_srt_xref_num];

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

// The order of OBJ_cmp: content length first, then the bytes.
int content_order(const ASN1_OBJECT *a, const ASN1_OBJECT *b) noexcept;

// The built-in NID of content, a short name or a long name; 0 when the
// built-in table has none.
int builtin_by_content(const ASN1_OBJECT *a) noexcept;
int builtin_by_short_name(const char *sn) noexcept;
int builtin_by_long_name(const char *ln) noexcept;

}  // namespace kvrl::obj

// The signature NID's digest and key NIDs, as OBJ_find_sigid_algs; with
// lock 0 it takes no lock, for a caller that holds the write lock.
int kvrl_obj_find_sigid_algs(int signid, int *pdig_nid, int *ppkey_nid, int lock);
// The NID of a record (what OBJ_obj2nid answers): its own, else the
// built-in or added one with its content; 0 when unknown.
int kvrl_obj_obj2nid(const ASN1_OBJECT *a);
// The library clean-up's step that frees the objects added at run time and
// the database's lock.
void kvrl_obj_cleanup_int(void);
