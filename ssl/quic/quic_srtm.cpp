// Stateless-reset tokens: every item sits in two singly linked lists, its
// channel's (by descending sequence number) and its blinded token's (by
// descending channel pointer); each table holds the heads of its lists.
#include "quic_srtm.h"

#include <kovrel/evp.h>
#include <kovrel/lhash.h>
#include <kovrel/rand.h>

#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/mem.h"

#include <cstring>

namespace {

// The channel list owns its items: every linked item sits in exactly one such list, and
// kvrl_quic_srtm_free releases items by walking those lists. The token list merely refers to the
// same items, so an item has to leave both lists before it is freed. The opaque, seq_num and
// blinded fields decide where an item is linked and must not change while it is.
struct SrtmItem {
    SrtmItem *next_by_token;  // same blinded token, lower channel pointer
    SrtmItem *next_by_seq;    // same channel, lower sequence number
    void *opaque;
    uint64_t seq_num;
    QUIC_STATELESS_RESET_TOKEN token;
    uint8_t blinded[QUIC_STATELESS_RESET_TOKEN_LEN];
};

// Folds the upper half of the pointer into the lower, so that both halves count where pointers
// have 64 bits: 0x00007f1234567890 gives 0x34567890 ^ 0x00007f12 = 0x34560782.
uint32_t fwd_hash(const void *item) {
    const auto w = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(static_cast<const SrtmItem *>(item)->opaque));
    return static_cast<uint32_t>(w ^ (w >> 32));
}

int fwd_cmp(const void *stored, const void *key) {
    return static_cast<const SrtmItem *>(stored)->opaque == static_cast<const SrtmItem *>(key)->opaque ? 0 : 1;
}

// Cipher output is spread evenly, so its first four bytes serve as the hash; rev_cmp then compares
// the whole block.
uint32_t rev_hash(const void *item) { return kvrl::load_be32(static_cast<const SrtmItem *>(item)->blinded); }

int rev_cmp(const void *stored, const void *key) {
    return std::memcmp(static_cast<const SrtmItem *>(stored)->blinded, static_cast<const SrtmItem *>(key)->blinded,
                       QUIC_STATELESS_RESET_TOKEN_LEN) == 0
               ? 0
               : 1;
}

// C++ leaves the order of pointers to unrelated objects unspecified, so the token lists are
// ordered by integer value instead.
uintptr_t ptr_value(const void *p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

struct QUIC_SRTM {
    // Keyed once at creation and used by every blind call. ECB has no chaining, so a token gives
    // the same block whenever it is encrypted, which lookups depend on.
    EVP_CIPHER_CTX *blind_ctx;
    KOVREL_LHASH_TABLE *items_fwd;  // channel -> its list
    KOVREL_LHASH_TABLE *items_rev;  // blinded token -> its list
    // Set when link_fwd or link_rev fails during an add, and never cleared.
    bool alloc_failed;
};

namespace {

// CT: the token is secret; its encryption under the manager's secret key
// says nothing about it, so the tables may hash and compare that in
// variable time.  The encryption itself runs on the provider's AES, which
// is constant-time only where a vector form runs (internal/aes.h).
bool blind(QUIC_SRTM *srtm, const QUIC_STATELESS_RESET_TOKEN *token, uint8_t *out) {
    int len = 0;
    // A token is exactly one AES block, so the update yields all 16 bytes at once and leaves
    // nothing buffered that could run into the next token. No final call is needed.
    if (EVP_EncryptUpdate(srtm->blind_ctx, out, &len, token->token, QUIC_STATELESS_RESET_TOKEN_LEN) != 1 ||
        len != static_cast<int>(QUIC_STATELESS_RESET_TOKEN_LEN)) {
        return false;
    }
    kvrl::ct::declassify_range(out, QUIC_STATELESS_RESET_TOKEN_LEN);
    return true;
}

// The key item needs nothing but opaque, since fwd_hash and fwd_cmp read no other field.
SrtmItem *fwd_head(QUIC_SRTM *srtm, void *opaque) {
    SrtmItem key{};
    key.opaque = opaque;
    return static_cast<SrtmItem *>(KOVREL_lhash_find(srtm->items_fwd, &key));
}

SrtmItem *rev_head(QUIC_SRTM *srtm, const uint8_t *blinded) {
    SrtmItem key{};
    std::memcpy(key.blinded, blinded, QUIC_STATELESS_RESET_TOKEN_LEN);
    return static_cast<SrtmItem *>(KOVREL_lhash_find(srtm->items_rev, &key));
}

// A channel may hold many sequence numbers while the table knows just the highest, so the list is
// walked. A miss costs a walk over the whole list.
SrtmItem *find_pair(QUIC_SRTM *srtm, void *opaque, uint64_t seq_num) {
    for (SrtmItem *i = fwd_head(srtm, opaque); i != nullptr; i = i->next_by_seq) {
        if (i->seq_num == seq_num) {
            return i;
        }
    }
    return nullptr;
}

// Replaces a list head in its table by its successor, or removes the key
// when it was alone.  A replacement of an existing key allocates nothing.
void replace_head(KOVREL_LHASH_TABLE *t, SrtmItem *head, SrtmItem *next) {
    // The successor has the same key as head, so the put overwrites the entry in place. The
    // removal hashes the fields of head, so callers free or wipe it only afterwards.
    if (next != nullptr) {
        (void)KOVREL_lhash_put(t, next);
    } else {
        (void)KOVREL_lhash_remove(t, head);
    }
}

// The list is singly linked, so the predecessor is found by walking from the head. The links of
// item itself stay as they were.
void unlink_fwd(QUIC_SRTM *srtm, SrtmItem *item) {
    SrtmItem *head = fwd_head(srtm, item->opaque);
    if (head == item) {
        replace_head(srtm->items_fwd, item, item->next_by_seq);
        return;
    }
    for (SrtmItem *p = head; p != nullptr; p = p->next_by_seq) {
        if (p->next_by_seq == item) {
            p->next_by_seq = item->next_by_seq;
            return;
        }
    }
}

// One channel may have the same token under two sequence numbers, so the entry is matched by its
// address and not by its channel.
void unlink_rev(QUIC_SRTM *srtm, SrtmItem *item) {
    SrtmItem *head = rev_head(srtm, item->blinded);
    if (head == item) {
        replace_head(srtm->items_rev, item, item->next_by_token);
        return;
    }
    for (SrtmItem *p = head; p != nullptr; p = p->next_by_token) {
        if (p->next_by_token == item) {
            p->next_by_token = item->next_by_token;
            return;
        }
    }
}

// Links item into its channel's list; false when the table could not take
// a new head.
bool link_fwd(QUIC_SRTM *srtm, SrtmItem *item) {
    SrtmItem *head = fwd_head(srtm, item->opaque);
    // With 7 and 3 listed, 9 becomes the new head and goes through the table, while 5 is spliced
    // in between them without touching the table and so cannot fail.
    if (head == nullptr || item->seq_num > head->seq_num) {
        item->next_by_seq = head;
        (void)KOVREL_lhash_put(srtm->items_fwd, item);
        if (KOVREL_lhash_error(srtm->items_fwd) != 0) {
            item->next_by_seq = nullptr;
            return false;
        }
        return true;
    }
    SrtmItem *p = head;
    while (p->next_by_seq != nullptr && p->next_by_seq->seq_num > item->seq_num) {
        p = p->next_by_seq;
    }
    item->next_by_seq = p->next_by_seq;
    p->next_by_seq = item;
    return true;
}

bool link_rev(QUIC_SRTM *srtm, SrtmItem *item) {
    SrtmItem *head = rev_head(srtm, item->blinded);
    // An item whose channel equals the head's is not greater, so it goes behind the head and the
    // table stays untouched.
    if (head == nullptr || ptr_value(item->opaque) > ptr_value(head->opaque)) {
        item->next_by_token = head;
        (void)KOVREL_lhash_put(srtm->items_rev, item);
        if (KOVREL_lhash_error(srtm->items_rev) != 0) {
            item->next_by_token = nullptr;
            return false;
        }
        return true;
    }
    SrtmItem *p = head;
    while (p->next_by_token != nullptr && ptr_value(p->next_by_token->opaque) > ptr_value(item->opaque)) {
        p = p->next_by_token;
    }
    item->next_by_token = p->next_by_token;
    p->next_by_token = item;
    return true;
}

// A token lets whoever holds it end the connection: none stays in freed
// memory.
void free_item(SrtmItem *item) {
    KOVREL_mem_wipe(item, sizeof(*item));
    KVRL_FREE(item);
}

void free_list_cb(void *item) {
    auto *i = static_cast<SrtmItem *>(item);
    while (i != nullptr) {
        // The successor is read first, because free_item wipes the link along with the rest.
        SrtmItem *next = i->next_by_seq;
        free_item(i);
        i = next;
    }
}

}  // namespace

QUIC_SRTM *kvrl_quic_srtm_create(KVRL_LIB_CTX *libctx, const char *propq) {
    uint8_t key[16];
    if (RAND_priv_bytes_ex(libctx, key, sizeof(key), 128) != 1) {
        return nullptr;
    }
    auto *srtm = static_cast<QUIC_SRTM *>(KVRL_ZALLOC(sizeof(QUIC_SRTM)));
    EVP_CIPHER *ecb = EVP_CIPHER_fetch(libctx, "AES-128-ECB", propq);
    // The chain stops at the first failure. Members not reached stay null from the zeroed
    // allocation, so kvrl_quic_srtm_free can take a half-built manager.
    bool ok = srtm != nullptr && ecb != nullptr && (srtm->blind_ctx = EVP_CIPHER_CTX_new()) != nullptr &&
              EVP_EncryptInit_ex2(srtm->blind_ctx, ecb, key, nullptr, nullptr) == 1 &&
              (srtm->items_fwd = KOVREL_lhash_create(fwd_hash, fwd_cmp)) != nullptr &&
              (srtm->items_rev = KOVREL_lhash_create(rev_hash, rev_cmp)) != nullptr;
    // Runs on success and failure alike, so the key does not stay on the stack either way.
    KOVREL_mem_wipe(key, sizeof(key));
    EVP_CIPHER_free(ecb);
    if (!ok) {
        kvrl_quic_srtm_free(srtm);
        return nullptr;
    }
    return srtm;
}

void kvrl_quic_srtm_free(QUIC_SRTM *srtm) {
    if (srtm == nullptr) {
        return;
    }
    // The token table goes first and its items are not visited: each is freed once, through its
    // channel's list.
    KOVREL_lhash_release(srtm->items_rev);
    if (srtm->items_fwd != nullptr) {
        // The callback frees items the table still points to, so the table must not rearrange
        // itself during the walk.
        KOVREL_lhash_set_down_load(srtm->items_fwd, 0);
        KOVREL_lhash_for_each(srtm->items_fwd, free_list_cb);
        KOVREL_lhash_release(srtm->items_fwd);
    }
    EVP_CIPHER_CTX_free(srtm->blind_ctx);
    KVRL_FREE(srtm);
}

int kvrl_quic_srtm_add(QUIC_SRTM *srtm, void *opaque, uint64_t seq_num, const QUIC_STATELESS_RESET_TOKEN *token) {
    if (srtm->alloc_failed || find_pair(srtm, opaque, seq_num) != nullptr) {
        return 0;
    }
    auto *item = static_cast<SrtmItem *>(KVRL_ZALLOC(sizeof(SrtmItem)));
    if (item == nullptr) {
        return 0;
    }
    item->opaque = opaque;
    item->seq_num = seq_num;
    item->token = *token;
    // The blinded token has to be in place before link_rev, which hashes and compares it.
    if (!blind(srtm, token, item->blinded)) {
        free_item(item);
        return 0;
    }
    if (!link_fwd(srtm, item)) {
        srtm->alloc_failed = true;
        free_item(item);
        return 0;
    }
    if (!link_rev(srtm, item)) {
        srtm->alloc_failed = true;
        // The item is already in its channel's list here. Left there, it would be reached again by
        // kvrl_quic_srtm_free after being freed.
        unlink_fwd(srtm, item);
        free_item(item);
        return 0;
    }
    return 1;
}

int kvrl_quic_srtm_remove(QUIC_SRTM *srtm, void *opaque, uint64_t seq_num, int *did_remove) {
    if (did_remove != nullptr) {
        *did_remove = 0;
    }
    if (srtm->alloc_failed) {
        return 0;
    }
    SrtmItem *item = find_pair(srtm, opaque, seq_num);
    // A pair that is not there counts as success; *did_remove stays 0 to tell the difference.
    if (item == nullptr) {
        return 1;
    }
    unlink_fwd(srtm, item);
    unlink_rev(srtm, item);
    free_item(item);
    if (did_remove != nullptr) {
        *did_remove = 1;
    }
    return 1;
}

int kvrl_quic_srtm_cull(QUIC_SRTM *srtm, void *opaque) {
    if (srtm->alloc_failed) {
        return 0;
    }
    SrtmItem *head = fwd_head(srtm, opaque);
    if (head == nullptr) {
        return 1;
    }
    (void)KOVREL_lhash_remove(srtm->items_fwd, head);
    // The channel's list left its table as a whole, so each item now needs unlinking from its
    // token list only.
    for (SrtmItem *i = head; i != nullptr;) {
        SrtmItem *next = i->next_by_seq;
        unlink_rev(srtm, i);
        free_item(i);
        i = next;
    }
    return 1;
}

int kvrl_quic_srtm_lookup(QUIC_SRTM *srtm, const QUIC_STATELESS_RESET_TOKEN *token, size_t idx, void **opaque,
                          uint64_t *seq_num) {
    uint8_t blinded[QUIC_STATELESS_RESET_TOKEN_LEN];
    if (srtm->alloc_failed || !blind(srtm, token, blinded)) {
        return 0;
    }
    // With owners at 0x3000, 0x2000 and 0x1000, idx 1 gives 0x2000, and idx 3 runs off the end and
    // gives 0. A caller can thus count idx up from 0 until the call fails.
    SrtmItem *i = rev_head(srtm, blinded);
    for (; i != nullptr && idx > 0; --idx) {
        i = i->next_by_token;
    }
    if (i == nullptr) {
        return 0;
    }
    if (opaque != nullptr) {
        *opaque = i->opaque;
    }
    if (seq_num != nullptr) {
        *seq_num = i->seq_num;
    }
    return 1;
}

void kvrl_quic_srtm_check(const QUIC_SRTM *) {}
