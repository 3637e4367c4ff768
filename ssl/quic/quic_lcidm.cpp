// The local connection-ID manager: two hash tables over one set of
// entries, the manager's (by ID, for routing) and each channel's (by ID,
// for retiring and teardown).
#include "quic_lcidm.h"

#include <kovrel/err.h>
#include <kovrel/lhash.h>
#include <kovrel/rand.h>

#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/siphash.h"

#include <cstring>

namespace {

// Only kOdcid changes behaviour after creation, since the retire search skips it. kInitial matters
// in generate, where it must be the channel's first numbered ID.
enum LcidKind : uint8_t { kOdcid = 0, kInitial = 1, kIssued = 2 };

// The largest value a QUIC variable-length integer can carry, 2^62 - 1. generate refuses to number
// an ID beyond it, because a frame could not encode the number.
constexpr uint64_t kMaxSeqNum = (uint64_t(1) << 62) - 1;
constexpr uint8_t kMinOdcidLen = 8;

}  // namespace

struct QUIC_LCIDM_CONN;

// One local ID, allocated once but linked from both the manager's table and its channel's table.
// It must leave both before it is freed.
struct QUIC_LCID {
    QUIC_CONN_ID cid;
    uint64_t seq_num;
    const uint8_t *hash_key;  // the manager's, so the table's hash can reach it
    QUIC_LCIDM_CONN *conn;
    uint8_t kind;
};

// Per-channel record, created on first use. Its address is stored in each of its entries, so it
// has to outlive them.
struct QUIC_LCIDM_CONN {
    // Counts every entry of this channel, the original destination ID included: make_lcid raises
    // it and delete_lcid lowers it.
    size_t num_active_lcid;
    KOVREL_LHASH_TABLE *lcids;
    QUIC_CHANNEL *ch;
    // Points into lcids, not a separate allocation; delete_lcid clears it when that entry goes.
    QUIC_LCID *odcid_lcid;
    // Number for the next generated or bound ID. It advances only after the entry exists, so a
    // failed attempt uses up no number.
    uint64_t next_seq_num;
    // Stays true after the original ID is retired, so a channel can enrol one only once.
    bool done_odcid;
};

struct QUIC_LCIDM {
    KVRL_LIB_CTX *libctx;
    // Random per manager and fixed for its lifetime. Entries point at these bytes, so changing
    // them would leave stored entries in the wrong buckets.
    uint8_t hash_key[KVRL_SIPHASH_KEY_SIZE];
    KOVREL_LHASH_TABLE *lcids;
    KOVREL_LHASH_TABLE *conns;
    size_t lcid_len;
};

namespace {

// Keyed with SipHash because peers can choose some of the IDs looked up here; without the key they
// cannot predict which IDs collide. Equal IDs must hash alike, so only the ID bytes go in, not the
// sequence number or kind.
uint32_t lcid_hash(const void *item) {
    const auto *l = static_cast<const QUIC_LCID *>(item);
    SIPHASH_CTX c{};
    uint8_t out[8];
    if (!kvrl_siphash_set_hash_size(&c, sizeof(out)) ||
        !kvrl_siphash_init(&c, l->hash_key, KVRL_SIPHASH_C_ROUNDS, KVRL_SIPHASH_D_ROUNDS)) {
        return 0;
    }
    // Clamped so that a bad length can't make the hash read past id_bytes.
    const size_t n = l->cid.id_length <= QUIC_MAX_CONN_ID_LEN ? l->cid.id_length : QUIC_MAX_CONN_ID_LEN;
    kvrl_siphash_update(&c, l->cid.id_bytes, n);
    if (!kvrl_siphash_final(&c, out, sizeof(out))) {
        return 0;
    }
    const uint64_t h = kvrl::load_le64(out);
    // Folds both halves into 32 bits: 0x0000000100000002 gives 1 ^ 2 = 3.
    return static_cast<uint32_t>(h ^ (h >> 32));
}

int lcid_cmp(const void *stored, const void *key) {
    const auto *a = static_cast<const QUIC_LCID *>(stored);
    const auto *b = static_cast<const QUIC_LCID *>(key);
    return kvrl_quic_conn_id_eq(&a->cid, &b->cid) ? 0 : 1;
}

// Channels are told apart by address alone. Widening to 64 bits first keeps the shift by 32
// defined where pointers have 32 bits.
uint32_t conn_hash(const void *item) {
    const auto v = reinterpret_cast<uintptr_t>(static_cast<const QUIC_LCIDM_CONN *>(item)->ch);
    const uint64_t w = static_cast<uint64_t>(v);
    return static_cast<uint32_t>(w ^ (w >> 32));
}

int conn_cmp(const void *stored, const void *key) {
    return static_cast<const QUIC_LCIDM_CONN *>(stored)->ch == static_cast<const QUIC_LCIDM_CONN *>(key)->ch ? 0 : 1;
}

// Builds a lookup key on the stack. It needs hash_key as well as the ID, since lcid_hash reads the
// key through the item it is given.
QUIC_LCID lcid_key(const QUIC_LCIDM *lcidm, const QUIC_CONN_ID *cid) {
    QUIC_LCID key{};
    key.cid = *cid;
    key.hash_key = lcidm->hash_key;
    return key;
}

// An overlong ID is treated as not found, before its length is used for anything.
QUIC_LCID *find_lcid(const QUIC_LCIDM *lcidm, const QUIC_CONN_ID *cid) {
    if (cid->id_length > QUIC_MAX_CONN_ID_LEN) {
        return nullptr;
    }
    QUIC_LCID key = lcid_key(lcidm, cid);
    return static_cast<QUIC_LCID *>(KOVREL_lhash_find(lcidm->lcids, &key));
}

QUIC_LCIDM_CONN *find_conn(const QUIC_LCIDM *lcidm, const QUIC_CHANNEL *ch) {
    QUIC_LCIDM_CONN key{};
    key.ch = const_cast<QUIC_CHANNEL *>(ch);
    return static_cast<QUIC_LCIDM_CONN *>(KOVREL_lhash_find(lcidm->conns, &key));
}

// A record returned here may be new and still have no IDs. On failure nothing stays allocated or
// linked.
QUIC_LCIDM_CONN *get_or_make_conn(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch) {
    QUIC_LCIDM_CONN *conn = find_conn(lcidm, ch);
    if (conn != nullptr) {
        return conn;
    }
    conn = static_cast<QUIC_LCIDM_CONN *>(KVRL_ZALLOC(sizeof(QUIC_LCIDM_CONN)));
    if (conn == nullptr) {
        return nullptr;
    }
    conn->lcids = KOVREL_lhash_create(lcid_hash, lcid_cmp);
    if (conn->lcids == nullptr) {
        KVRL_FREE(conn);
        return nullptr;
    }
    conn->ch = ch;
    (void)KOVREL_lhash_put(lcidm->conns, conn);
    // The result of the put doesn't tell a failed insertion apart, so the table's error state is
    // checked instead.
    if (KOVREL_lhash_error(lcidm->conns) != 0) {
        KOVREL_lhash_release(conn->lcids);
        KVRL_FREE(conn);
        return nullptr;
    }
    return conn;
}

// Links a new entry into both tables or neither. It does not look for duplicates itself: each
// caller first checks that the ID is unused. It also leaves next_seq_num to the caller, as
// original and debug IDs don't draw from that counter.
QUIC_LCID *make_lcid(QUIC_LCIDM *lcidm, const QUIC_CONN_ID *cid, QUIC_LCIDM_CONN *conn, uint8_t kind,
                     uint64_t seq_num) {
    if (cid->id_length > QUIC_MAX_CONN_ID_LEN) {
        return nullptr;
    }
    auto *l = static_cast<QUIC_LCID *>(KVRL_ZALLOC(sizeof(QUIC_LCID)));
    if (l == nullptr) {
        return nullptr;
    }
    l->cid = *cid;
    // Must be set before the first put, which hashes the entry through this pointer.
    l->hash_key = lcidm->hash_key;
    l->conn = conn;
    l->kind = kind;
    l->seq_num = seq_num;
    (void)KOVREL_lhash_put(conn->lcids, l);
    if (KOVREL_lhash_error(conn->lcids) != 0) {
        KVRL_FREE(l);
        return nullptr;
    }
    (void)KOVREL_lhash_put(lcidm->lcids, l);
    if (KOVREL_lhash_error(lcidm->lcids) != 0) {
        (void)KOVREL_lhash_remove(conn->lcids, l);
        KVRL_FREE(l);
        return nullptr;
    }
    ++conn->num_active_lcid;
    return l;
}

// Unlinks before freeing, because removal still hashes and compares the entry. The owning record
// stays, even when this was its last ID.
void delete_lcid(QUIC_LCIDM *lcidm, QUIC_LCID *l) {
    (void)KOVREL_lhash_remove(lcidm->lcids, l);
    (void)KOVREL_lhash_remove(l->conn->lcids, l);
    --l->conn->num_active_lcid;
    if (l->conn->odcid_lcid == l) {
        l->conn->odcid_lcid = nullptr;
    }
    KVRL_FREE(l);
}

struct Teardown {
    QUIC_LCIDM *lcidm;
    bool unlink;  // false while the whole manager goes
};

// Leaves the channel's own table and its count alone, since destroy_conn discards both right after
// the walk.
void lcid_teardown_cb(void *item, void *arg) {
    auto *l = static_cast<QUIC_LCID *>(item);
    const auto *t = static_cast<const Teardown *>(arg);
    if (t->unlink) {
        (void)KOVREL_lhash_remove(t->lcidm->lcids, l);
    }
    KVRL_FREE(l);
}

// Frees the record and its entries; unlink also takes them out of the
// manager's tables.
void destroy_conn(QUIC_LCIDM *lcidm, QUIC_LCIDM_CONN *conn, bool unlink) {
    Teardown t{lcidm, unlink};
    // The walk frees entries of the table it walks: no shrinking meanwhile.
    KOVREL_lhash_set_down_load(conn->lcids, 0);
    KOVREL_lhash_for_each_arg(conn->lcids, lcid_teardown_cb, &t);
    KOVREL_lhash_release(conn->lcids);
    if (unlink) {
        (void)KOVREL_lhash_remove(lcidm->conns, conn);
    }
    KVRL_FREE(conn);
}

// Passes false so that the table of channels is not modified while kvrl_quic_lcidm_free walks it.
void conn_teardown_cb(void *item, void *arg) {
    destroy_conn(static_cast<QUIC_LCIDM *>(arg), static_cast<QUIC_LCIDM_CONN *>(item), false);
}

// Draws an ID no entry uses, at most `tries` times.
bool draw_unused(QUIC_LCIDM *lcidm, QUIC_CONN_ID *cid, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (!kvrl_quic_gen_rand_conn_id(lcidm->libctx, lcidm->lcid_len, cid)) {
            return false;
        }
        // With a configured length of 0 every draw is the same empty ID, so once one is registered
        // all further tries fail.
        if (find_lcid(lcidm, cid) == nullptr) {
            return true;
        }
    }
    return false;
}

// Shared path for initial and later IDs. The caller's outputs are written only once the entry is
// in both tables, so a failure leaves them as they were.
QUIC_LCID *generate(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch, uint8_t kind, QUIC_CONN_ID *cid, uint64_t *seq_num) {
    QUIC_LCIDM_CONN *conn = get_or_make_conn(lcidm, ch);
    if (conn == nullptr) {
        return nullptr;
    }
    // An initial ID must have sequence number 0. After one was generated or bound, next_seq_num is
    // 1 and a second initial request fails, while an ordinary one gets number 1.
    if ((kind == kInitial && conn->next_seq_num != 0) || conn->next_seq_num > kMaxSeqNum) {
        return nullptr;
    }
    QUIC_CONN_ID fresh;
    if (!draw_unused(lcidm, &fresh, 8)) {
        return nullptr;
    }
    QUIC_LCID *l = make_lcid(lcidm, &fresh, conn, kind, conn->next_seq_num);
    if (l == nullptr) {
        return nullptr;
    }
    *cid = fresh;
    if (seq_num != nullptr) {
        *seq_num = l->seq_num;
    }
    ++conn->next_seq_num;
    return l;
}

struct RetireSearch {
    uint64_t retire_prior_to;
    QUIC_LCID *earliest;
};

// The walk follows hash order, not sequence order, so the minimum has to be tracked across all
// entries.
void retire_search_cb(void *item, void *arg) {
    auto *l = static_cast<QUIC_LCID *>(item);
    auto *s = static_cast<RetireSearch *>(arg);
    // The bound is exclusive: with retire_prior_to 2, numbers 0 and 1 qualify and 2 stays. The
    // original destination ID has its own retirement call.
    if (l->kind == kOdcid || l->seq_num >= s->retire_prior_to) {
        return;
    }
    if (s->earliest == nullptr || l->seq_num < s->earliest->seq_num) {
        s->earliest = l;
    }
}

}  // namespace

QUIC_LCIDM *kvrl_quic_lcidm_create(KVRL_LIB_CTX *libctx, size_t cid_len) {
    if (cid_len > QUIC_MAX_CONN_ID_LEN) {
        return nullptr;
    }
    auto *lcidm = static_cast<QUIC_LCIDM *>(KVRL_ZALLOC(sizeof(QUIC_LCIDM)));
    if (lcidm == nullptr) {
        return nullptr;
    }
    lcidm->libctx = libctx;
    lcidm->lcid_len = cid_len;
    // The key is drawn before any entry can be hashed. If a step fails, the zeroed allocation
    // leaves the later table pointers null, which the free function checks before walking conns.
    if (RAND_bytes_ex(libctx, lcidm->hash_key, sizeof(lcidm->hash_key), 0) != 1 ||
        (lcidm->lcids = KOVREL_lhash_create(lcid_hash, lcid_cmp)) == nullptr ||
        (lcidm->conns = KOVREL_lhash_create(conn_hash, conn_cmp)) == nullptr) {
        kvrl_quic_lcidm_free(lcidm);
        return nullptr;
    }
    return lcidm;
}

void kvrl_quic_lcidm_free(QUIC_LCIDM *lcidm) {
    if (lcidm == nullptr) {
        return;
    }
    // Each entry belongs to one channel record, so walking the channels frees them all. The
    // manager's ID table is then released without visiting its entries, which are already gone.
    if (lcidm->conns != nullptr) {
        KOVREL_lhash_set_down_load(lcidm->conns, 0);
        KOVREL_lhash_for_each_arg(lcidm->conns, conn_teardown_cb, lcidm);
        KOVREL_lhash_release(lcidm->conns);
    }
    KOVREL_lhash_release(lcidm->lcids);
    // The key would let a peer aim IDs at one bucket of a later manager
    // drawn from the same memory.
    KOVREL_mem_wipe(lcidm->hash_key, sizeof(lcidm->hash_key));
    KVRL_FREE(lcidm);
}

size_t kvrl_quic_lcidm_get_lcid_len(const QUIC_LCIDM *lcidm) { return lcidm->lcid_len; }

int kvrl_quic_lcidm_generate_initial(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch, QUIC_CONN_ID *cid) {
    return generate(lcidm, ch, kInitial, cid, nullptr) != nullptr ? 1 : 0;
}

// The frame's retire_prior_to is always 0, so issuing an ID never asks the peer to retire older
// ones. On failure seq_num stays 0 and conn_id is untouched.
int kvrl_quic_lcidm_generate(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch, QUIC_FRAME_NEW_CONN_ID *ncid_frame) {
    ncid_frame->seq_num = 0;
    ncid_frame->retire_prior_to = 0;
    return generate(lcidm, ch, kIssued, &ncid_frame->conn_id, &ncid_frame->seq_num) != nullptr ? 1 : 0;
}

// Registers an ID chosen elsewhere, under the channel's next sequence number. An ID already in use
// by any channel is refused before a record is made.
int kvrl_quic_lcidm_bind_channel(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch, const QUIC_CONN_ID *cid) {
    if (find_lcid(lcidm, cid) != nullptr) {
        return 0;
    }
    QUIC_LCIDM_CONN *conn = get_or_make_conn(lcidm, ch);
    if (conn == nullptr) {
        return 0;
    }
    if (make_lcid(lcidm, cid, conn, kInitial, conn->next_seq_num) == nullptr) {
        destroy_conn(lcidm, conn, true);
        return 0;
    }
    ++conn->next_seq_num;
    return 1;
}

int kvrl_quic_lcidm_enrol_odcid(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch, const QUIC_CONN_ID *orig_dcid) {
    // RFC 9000 section 7.2: a client's first destination ID is at least
    // 8 bytes long.
    if (orig_dcid->id_length < kMinOdcidLen || orig_dcid->id_length > QUIC_MAX_CONN_ID_LEN) {
        return 0;
    }
    QUIC_LCIDM_CONN *conn = get_or_make_conn(lcidm, ch);
    if (conn == nullptr || conn->done_odcid || find_lcid(lcidm, orig_dcid) != nullptr) {
        return 0;
    }
    // Uses a fixed sequence constant and leaves next_seq_num alone, so the initial ID can still
    // get number 0 afterwards.
    QUIC_LCID *l = make_lcid(lcidm, orig_dcid, conn, kOdcid, QUIC_LCIDM_ODCID_SEQ);
    if (l == nullptr) {
        return 0;
    }
    conn->odcid_lcid = l;
    conn->done_odcid = true;
    return 1;
}

// Fails when no original ID is enrolled, and so also on a second call, since delete_lcid cleared
// the pointer.
int kvrl_quic_lcidm_retire_odcid(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch) {
    QUIC_LCIDM_CONN *conn = find_conn(lcidm, ch);
    if (conn == nullptr || conn->odcid_lcid == nullptr) {
        return 0;
    }
    delete_lcid(lcidm, conn->odcid_lcid);
    return 1;
}

// Retires at most one ID per call, lowest number first, so callers repeat until did_retire is 0.
// With numbers 0, 1 and 2 and retire_prior_to 2, the calls retire 0, then 1, then nothing. An
// unknown channel or nothing to retire still counts as success.
int kvrl_quic_lcidm_retire(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch, uint64_t retire_prior_to,
                           const QUIC_CONN_ID *containing_pkt_dcid, QUIC_CONN_ID *retired_lcid,
                           uint64_t *retired_seq_num, int *did_retire) {
    if (did_retire == nullptr) {
        return 0;
    }
    *did_retire = 0;
    QUIC_LCIDM_CONN *conn = find_conn(lcidm, ch);
    if (conn == nullptr) {
        return 1;
    }
    RetireSearch s{retire_prior_to, nullptr};
    KOVREL_lhash_for_each_arg(conn->lcids, retire_search_cb, &s);
    if (s.earliest == nullptr) {
        return 1;
    }
    // RFC 9000 section 19.16: the ID a packet was sent to may not be
    // retired by that packet.
    if (containing_pkt_dcid != nullptr && kvrl_quic_conn_id_eq(&s.earliest->cid, containing_pkt_dcid)) {
        return 0;
    }
    // Copied out before delete_lcid frees the entry.
    if (retired_lcid != nullptr) {
        *retired_lcid = s.earliest->cid;
    }
    if (retired_seq_num != nullptr) {
        *retired_seq_num = s.earliest->seq_num;
    }
    *did_retire = 1;
    delete_lcid(lcidm, s.earliest);
    return 1;
}

void kvrl_quic_lcidm_cull(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch) {
    QUIC_LCIDM_CONN *conn = find_conn(lcidm, ch);
    if (conn != nullptr) {
        destroy_conn(lcidm, conn, true);
    }
}

// Searches across all channels, which is how an incoming ID leads to its channel. The outputs are
// optional and stay unwritten when the ID is unknown.
int kvrl_quic_lcidm_lookup(QUIC_LCIDM *lcidm, const QUIC_CONN_ID *lcid, uint64_t *seq_num, QUIC_CHANNEL **ch) {
    if (lcid == nullptr) {
        return 0;
    }
    const QUIC_LCID *l = find_lcid(lcidm, lcid);
    if (l == nullptr) {
        return 0;
    }
    if (seq_num != nullptr) {
        *seq_num = l->seq_num;
    }
    if (ch != nullptr) {
        *ch = l->conn->ch;
    }
    return 1;
}

// Only draws the ID and reserves nothing: until it is registered, a later draw could return the
// same one.
int kvrl_quic_lcidm_get_unused_cid(QUIC_LCIDM *lcidm, QUIC_CONN_ID *cid) { return draw_unused(lcidm, cid, 10) ? 1 : 0; }

size_t kvrl_quic_lcidm_get_num_active_lcid(const QUIC_LCIDM *lcidm, const QUIC_CHANNEL *ch) {
    const QUIC_LCIDM_CONN *conn = find_conn(lcidm, ch);
    return conn != nullptr ? conn->num_active_lcid : 0;
}

// Takes the sequence number as given and does not advance next_seq_num.
int kvrl_quic_lcidm_debug_add(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch, const QUIC_CONN_ID *lcid, uint64_t seq_num) {
    if (lcid->id_length > QUIC_MAX_CONN_ID_LEN || find_lcid(lcidm, lcid) != nullptr) {
        return 0;
    }
    QUIC_LCIDM_CONN *conn = get_or_make_conn(lcidm, ch);
    return conn != nullptr && make_lcid(lcidm, lcid, conn, kIssued, seq_num) != nullptr ? 1 : 0;
}

int kvrl_quic_lcidm_debug_remove(QUIC_LCIDM *lcidm, const QUIC_CONN_ID *lcid) {
    QUIC_LCID *l = find_lcid(lcidm, lcid);
    if (l == nullptr) {
        return 0;
    }
    delete_lcid(lcidm, l);
    return 1;
}

// Length 0 is valid and yields an empty ID without drawing random bytes. If drawing fails, the
// length is reset to 0 so that no partly filled ID is left looking usable.
int kvrl_quic_gen_rand_conn_id(KVRL_LIB_CTX *libctx, size_t len, QUIC_CONN_ID *cid) {
    if (len > QUIC_MAX_CONN_ID_LEN) {
        return 0;
    }
    cid->id_length = static_cast<uint8_t>(len);
    if (len > 0 && RAND_bytes_ex(libctx, cid->id_bytes, len, 0) != 1) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_LIB_RAND | ERR_REASON_COMMON);
        cid->id_length = 0;
        return 0;
    }
    return 1;
}
