// QUIC packet-protection keys: suites, key-slot derivation and the per-level
// key state of one direction.
// The source name the errors raised here carry.
#define KVRL_SOURCE_FILE "ssl/quic/quic_record_shared"

#include "quic_record_shared.h"

#include "ssl_ciph.h"
#include "tls13_enc.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using CipherCtx = kvrl::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Cipher = kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free>;
using Md = kvrl::Owned<EVP_MD, EVP_MD_free>;

// The packet-protection suites: RFC 9001 sections 5.3 and 6.6. AES-GCM's
// confidentiality limit is 2^23 packets, its integrity limit 2^52
// forgeries; ChaCha20-Poly1305 has no confidentiality limit short of the
// packet-number space and 2^36 forgeries.
constexpr QUIC_SUITE kSuites[] = {
    {QUIC_SUITE_AES128GCM, "AES-128-GCM", "SHA256", 32, 16, 12, 16, 16, QUIC_HP_CIPHER_AES_128, uint64_t(1) << 23,
     uint64_t(1) << 52},
    {QUIC_SUITE_AES256GCM, "AES-256-GCM", "SHA384", 48, 32, 12, 16, 32, QUIC_HP_CIPHER_AES_256, uint64_t(1) << 23,
     uint64_t(1) << 52},
    {QUIC_SUITE_CHACHA20POLY1305, "ChaCha20-Poly1305", "SHA256", 32, 32, 12, 16, 32, QUIC_HP_CIPHER_CHACHA20,
     UINT64_MAX - 1, uint64_t(1) << 36},
};

// An id that is not in the table gives null, and 0 is such an id. A level whose suite_id went back
// to 0 after a failed install is therefore refused by el_build_keyslot.
const QUIC_SUITE *suite(uint32_t id) {
    for (const QUIC_SUITE &s : kSuites) {
        if (s.id == id) {
            return &s;
        }
    }
    return nullptr;
}

// The labels are character arrays, not string literals, so the length N that expand() deduces
// counts no terminating zero: 8 for "quic key", 7 for "quic iv". An extra byte would change the
// derived keys and break interoperation.
constexpr uint8_t kLabelKey[] = {'q', 'u', 'i', 'c', ' ', 'k', 'e', 'y'};
constexpr uint8_t kLabelIv[] = {'q', 'u', 'i', 'c', ' ', 'i', 'v'};
constexpr uint8_t kLabelHp[] = {'q', 'u', 'i', 'c', ' ', 'h', 'p'};
constexpr uint8_t kLabelKu[] = {'q', 'u', 'i', 'c', ' ', 'k', 'u'};

// Derives n bytes from secret under one label, with no context bytes. The library context,
// property query and digest come from the level, so those fields must be filled in before the
// first call.
template <size_t N>
bool expand(const QUIC_ENC_LEVEL &el, const uint8_t *secret, const uint8_t (&label)[N], uint8_t *out, size_t n) {
    return tls13_hkdf_expand_label(el.libctx, el.propq, el.md, secret, label, N, nullptr, 0, out, n, 1) == 1;
}

// The bounds check the functions below share: levels 0 to 3 give an entry, while 4 and above, or a
// null set, give null.
QUIC_ENC_LEVEL *level_of(QUIC_ENC_LEVEL_SET *els, uint32_t level) {
    return els != nullptr && level < QUIC_LEVEL_COUNT ? &els->el[level] : nullptr;
}

// Leaves the slot empty but reusable. A repeated call does no harm, because the pointer is null by
// then and freeing a null context does nothing. Discarding a level relies on this when a slot was
// not filled or is already gone.
void free_slot(QUIC_ENC_LEVEL &el, size_t slot) {
    EVP_CIPHER_CTX_free(el.key_slots[slot]);
    el.key_slots[slot] = nullptr;
    KOVREL_mem_wipe(el.ivs[slot], sizeof el.ivs[slot]);
}

// Says which slots may hold a key in a given state. Slot 1 is used at 1-RTT alone. In cooldown the
// old key is gone, so just the current one counts: with key_epoch 3 that is slot 1.
bool slot_valid(uint32_t level, uint8_t state, uint64_t key_epoch, size_t slot) {
    switch (state) {
    case QUIC_EL_STATE_NORMAL:
    case QUIC_EL_STATE_UPDATING:
        return level == QUIC_LEVEL_1RTT ? slot < 2 : slot == 0;
    case QUIC_EL_STATE_COOLDOWN:
        return slot == (key_epoch & 1);
    default:
        return false;
    }
}

}  // namespace

uint32_t kvrl_quic_level_to_space(uint32_t level) {
    switch (level) {
    case QUIC_LEVEL_INITIAL:
        return QUIC_SPACE_INITIAL;
    case QUIC_LEVEL_HANDSHAKE:
        return QUIC_SPACE_HANDSHAKE;
    // 0-RTT and 1-RTT packets draw their numbers from one space, so a number used at one of these
    // levels must not be used again at the other.
    case QUIC_LEVEL_0RTT:
    case QUIC_LEVEL_1RTT:
        return QUIC_SPACE_APP;
    default:
        // One past the last space, so a caller must test for it before indexing a per-space array
        // with the result.
        return QUIC_SPACE_COUNT;
    }
}

const char *kvrl_qrl_get_suite_cipher_name(uint32_t id) {
    const QUIC_SUITE *s = suite(id);
    return s != nullptr ? s->cipher_name : nullptr;
}
const char *kvrl_qrl_get_suite_md_name(uint32_t id) {
    const QUIC_SUITE *s = suite(id);
    return s != nullptr ? s->md_name : nullptr;
}
uint32_t kvrl_qrl_get_suite_secret_len(uint32_t id) {
    const QUIC_SUITE *s = suite(id);
    return s != nullptr ? s->secret_len : 0;
}
uint32_t kvrl_qrl_get_suite_cipher_key_len(uint32_t id) {
    const QUIC_SUITE *s = suite(id);
    return s != nullptr ? s->cipher_key_len : 0;
}
uint32_t kvrl_qrl_get_suite_cipher_iv_len(uint32_t id) {
    const QUIC_SUITE *s = suite(id);
    return s != nullptr ? s->cipher_iv_len : 0;
}
uint32_t kvrl_qrl_get_suite_cipher_tag_len(uint32_t id) {
    const QUIC_SUITE *s = suite(id);
    return s != nullptr ? s->cipher_tag_len : 0;
}
uint32_t kvrl_qrl_get_suite_hdr_prot_key_len(uint32_t id) {
    const QUIC_SUITE *s = suite(id);
    return s != nullptr ? s->hdr_prot_key_len : 0;
}
uint32_t kvrl_qrl_get_suite_hdr_prot_cipher_id(uint32_t id) {
    const QUIC_SUITE *s = suite(id);
    return s != nullptr ? s->hdr_prot_cipher_id : 0;
}
// An unknown suite reads as having practically no limit, so the result says nothing about whether
// the id was valid.
uint64_t kvrl_qrl_get_suite_confidentiality_limit(uint32_t id) {
    const QUIC_SUITE *s = suite(id);
    return s != nullptr ? s->confidentiality_limit : UINT64_MAX;
}
uint64_t kvrl_qrl_get_suite_integrity_limit(uint32_t id) {
    const QUIC_SUITE *s = suite(id);
    return s != nullptr ? s->integrity_limit : UINT64_MAX;
}

// Derives into the caller's iv buffer and a temporary key. The outputs cctx and iv_len are set
// only on success, and iv is wiped on the failures that follow its derivation, so a failed call
// leaves no key material behind. On success the caller owns the context.
int el_build_keyslot(QUIC_ENC_LEVEL *el, const uint8_t *secret, size_t secret_len, EVP_CIPHER_CTX **cctx, uint8_t *iv,
                     size_t *iv_len) {
    const QUIC_SUITE *s = el != nullptr ? suite(el->suite_id) : nullptr;
    if (s == nullptr || secret == nullptr || cctx == nullptr || iv == nullptr || iv_len == nullptr ||
        secret_len != s->secret_len || secret_len > QUIC_MAX_SECRET_LEN || s->cipher_iv_len > QUIC_MAX_IV_LEN) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    kvrl::Wiped<uint8_t[EVP_MAX_KEY_LENGTH]> key;
    if (!expand(*el, secret, kLabelIv, iv, s->cipher_iv_len) ||
        !expand(*el, secret, kLabelKey, key.v, s->cipher_key_len)) {
        KOVREL_mem_wipe(iv, s->cipher_iv_len);
        return 0;
    }
    Cipher cipher(EVP_CIPHER_fetch(el->libctx, s->cipher_name, el->propq));
    if (cipher == nullptr) {
        KOVREL_mem_wipe(iv, s->cipher_iv_len);
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_EVP_LIB);
        return 0;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (ctx == nullptr) {
        KOVREL_mem_wipe(iv, s->cipher_iv_len);
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_EVP_LIB);
        return 0;
    }
    // The fetched cipher must agree with the suite table before it is keyed. It reads as many key
    // and IV bytes as it expects itself, and a larger size would take it beyond what was derived
    // above.
    if (EVP_CIPHER_get_iv_length(cipher.get()) != static_cast<int>(s->cipher_iv_len) ||
        EVP_CIPHER_get_key_length(cipher.get()) != static_cast<int>(s->cipher_key_len)) {
        KOVREL_mem_wipe(iv, s->cipher_iv_len);
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // The direction given here is decryption. The transmit side starts the same context again for
    // each packet with a fresh nonce and the encrypt direction, keeping the key set here.
    if (!EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, key.v, iv, 0)) {
        KOVREL_mem_wipe(iv, s->cipher_iv_len);
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_EVP_LIB);
        return 0;
    }
    *cctx = ctx.release();
    *iv_len = s->cipher_iv_len;
    return 1;
}

// The new context and IV are built in locals and the old slot is freed afterwards, so a failed
// build leaves the slot as it was. secret may be the level's own next_secret, which freeing a slot
// does not touch.
int el_setup_keyslot(QUIC_ENC_LEVEL_SET *els, uint32_t level, uint8_t tgt_state, size_t keyslot, const uint8_t *secret,
                     size_t secret_len) {
    QUIC_ENC_LEVEL *el = level_of(els, level);
    if (el == nullptr || keyslot > 1 || tgt_state == QUIC_EL_STATE_NO_KEYS ||
        !slot_valid(level, tgt_state, el->key_epoch, keyslot)) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    kvrl::Wiped<uint8_t[QUIC_MAX_IV_LEN]> iv;
    size_t iv_len = 0;
    EVP_CIPHER_CTX *ctx = nullptr;
    if (!el_build_keyslot(el, secret, secret_len, &ctx, iv.v, &iv_len)) {
        return 0;
    }
    free_slot(*el, keyslot);
    el->key_slots[keyslot] = ctx;
    std::memcpy(el->ivs[keyslot], iv.v, iv_len);
    return 1;
}

// A level takes a secret only in state NO_KEYS. A discarded level refuses one, and that includes
// an Initial level discarded by an earlier call. The fields are filled first, then the slots, then
// the header protector, and the state changes last.
int kvrl_qrl_enc_level_set_provide_secret(QUIC_ENC_LEVEL_SET *els, KVRL_LIB_CTX *libctx, const char *propq,
                                          uint32_t level, uint32_t suite_id, EVP_MD *md, const uint8_t *secret,
                                          size_t secret_len, uint8_t init_key_phase_bit, int is_tx) {
    QUIC_ENC_LEVEL *el = level_of(els, level);
    const QUIC_SUITE *s = suite(suite_id);
    // A given digest becomes the level's reference only on success: on
    // failure it stays the caller's, who frees it.
    EVP_MD *const given = md;
    if (el == nullptr || s == nullptr || secret == nullptr || init_key_phase_bit > 1 ||
        (init_key_phase_bit != 0 && level != QUIC_LEVEL_1RTT) || (is_tx != 0 && is_tx != 1)) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // The old Initial keys go before the new ones are derived. If a later step fails, the level is
    // left without keys, not with the previous ones.
    if (level == QUIC_LEVEL_INITIAL && el->el_state == QUIC_EL_STATE_NORMAL) {
        // New Initial keys, as after a Retry (RFC 9001 section 5.2).
        kvrl_qrl_enc_level_set_discard(els, level);
        el->el_state = QUIC_EL_STATE_NO_KEYS;
    }
    if (el->el_state != QUIC_EL_STATE_NO_KEYS) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // The upper bound is the size of the hpk buffer below.
    if (s->hdr_prot_key_len == 0 || s->hdr_prot_key_len > 32) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    Md fetched;
    if (given == nullptr) {
        fetched.reset(EVP_MD_fetch(libctx, s->md_name, propq));
        if (fetched == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_EVP_LIB);
            return 0;
        }
    }
    // expand() and el_build_keyslot read these fields from the level, so they are set before
    // anything is derived and partly reset if a step fails.
    EVP_MD *level_md = given != nullptr ? given : fetched.get();
    el->libctx = libctx;
    el->propq = propq;
    el->md = level_md;
    el->suite_id = suite_id;
    el->key_epoch = init_key_phase_bit;
    el->tag_length = s->cipher_tag_len;
    el->op_count = 0;
    el->is_tx = static_cast<uint8_t>(is_tx);

    kvrl::Wiped<uint8_t[32]> hpk;
    kvrl::Wiped<uint8_t[QUIC_MAX_SECRET_LEN]> next;
    // The receiver keeps a key in the slot that equals its phase bit, so phase 1 starts in slot 1.
    // The sender uses slot 0 whatever the phase.
    const size_t first_slot = is_tx ? 0 : init_key_phase_bit;
    bool installed_first = false, installed_other = false;
    bool ok = expand(*el, secret, kLabelHp, hpk.v, s->hdr_prot_key_len);
    // This step also checks secret_len against the suite. The key-update derivations below use
    // secret_len as an output length, so they must come after it.
    ok = ok && el_setup_keyslot(els, level, QUIC_EL_STATE_NORMAL, first_slot, secret, secret_len);
    installed_first = ok;
    if (ok && level == QUIC_LEVEL_1RTT) {
        if (is_tx) {
            ok = expand(*el, secret, kLabelKu, el->next_secret, secret_len);
        } else {
            // The next key is ready at once, so a peer's key update can be
            // read without a delay (RFC 9001 section 6.3).
            ok = expand(*el, secret, kLabelKu, next.v, secret_len) &&
                 el_setup_keyslot(els, level, QUIC_EL_STATE_NORMAL, first_slot ^ 1, next.v, secret_len);
            installed_other = ok;
            ok = ok && expand(*el, next.v, kLabelKu, el->next_secret, secret_len);
        }
    }
    // The header protector comes last, so the failure path has slots and secrets to undo but no
    // protector to clean up.
    ok = ok && kvrl_quic_hdr_protector_init(&el->hdr_protector, libctx, propq, s->hdr_prot_cipher_id, hpk.v,
                                            s->hdr_prot_key_len);
    // The state is still NO_KEYS here, so the call may be repeated. Clearing md drops the level's
    // pointer without freeing it: a given digest stays with the caller, and a fetched one is still
    // held by the local owner.
    if (!ok) {
        if (installed_first) {
            free_slot(*el, first_slot);
        }
        if (installed_other) {
            free_slot(*el, first_slot ^ 1);
        }
        KOVREL_mem_wipe(el->next_secret, sizeof el->next_secret);
        el->md = nullptr;
        el->suite_id = 0;
        return 0;
    }
    (void)fetched.release();
    // From here on kvrl_qrl_enc_level_set_get returns the level to callers that require keys.
    el->el_state = QUIC_EL_STATE_NORMAL;
    return 1;
}

// Moves to the next key generation. A receiver just changes state and epoch, and must pass through
// cooldown before the next update. A sender replaces its key in slot 0 and stays in NORMAL, so it
// can update again directly.
int kvrl_qrl_enc_level_set_key_update(QUIC_ENC_LEVEL_SET *els, uint32_t level) {
    QUIC_ENC_LEVEL *el = level_of(els, level);
    if (el == nullptr || level != QUIC_LEVEL_1RTT) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    if (el->el_state != QUIC_EL_STATE_NORMAL) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (!el->is_tx) {
        // The other slot already holds the new key.
        el->el_state = QUIC_EL_STATE_UPDATING;
        // The epoch's low bit now selects the other slot. Starting from phase 0, slot 0 holds
        // generation 0 and slot 1 generation 1; after this step the epoch is 1 and slot 1 is
        // current.
        ++el->key_epoch;
        return 1;
    }
    const size_t secret_len = kvrl_qrl_get_suite_secret_len(el->suite_id);
    kvrl::Wiped<uint8_t[QUIC_MAX_SECRET_LEN]> following;
    kvrl::Wiped<uint8_t[QUIC_MAX_IV_LEN]> iv;
    size_t iv_len = 0;
    EVP_CIPHER_CTX *ctx = nullptr;
    // Both the new key and the secret after it are derived into locals first, so a failure leaves
    // the current key and next_secret in use.
    if (!expand(*el, el->next_secret, kLabelKu, following.v, secret_len) ||
        !el_build_keyslot(el, el->next_secret, secret_len, &ctx, iv.v, &iv_len)) {
        return 0;
    }
    free_slot(*el, 0);
    el->key_slots[0] = ctx;
    std::memcpy(el->ivs[0], iv.v, iv_len);
    // The count belongs to one key, so a new key starts with its full confidentiality allowance.
    el->op_count = 0;
    ++el->key_epoch;
    std::memcpy(el->next_secret, following.v, secret_len);
    return 1;
}

int kvrl_qrl_enc_level_set_key_update_done(QUIC_ENC_LEVEL_SET *els, uint32_t level) {
    QUIC_ENC_LEVEL *el = level_of(els, level);
    if (el == nullptr || level != QUIC_LEVEL_1RTT) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // This is the previous generation's slot: with key_epoch 1 it is slot 0, with key_epoch 2 slot
    // 1. Packets still in flight under the old key cannot be decrypted after this.
    free_slot(*el, (~el->key_epoch) & 1);
    el->el_state = QUIC_EL_STATE_COOLDOWN;
    return 1;
}

// Refills the slot emptied by the update with the key of the coming generation. With key_epoch 1,
// slot 0 receives generation 2 and next_secret moves on to generation 3, after which another
// update can be followed.
int kvrl_qrl_enc_level_set_key_cooldown_done(QUIC_ENC_LEVEL_SET *els, uint32_t level) {
    QUIC_ENC_LEVEL *el = level_of(els, level);
    if (el == nullptr || level != QUIC_LEVEL_1RTT) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // A caller may skip the separate cooldown step; the old key is then dropped here first.
    if (el->el_state == QUIC_EL_STATE_UPDATING && !kvrl_qrl_enc_level_set_key_update_done(els, level)) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (el->el_state != QUIC_EL_STATE_COOLDOWN) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const size_t secret_len = kvrl_qrl_get_suite_secret_len(el->suite_id);
    const size_t slot = (~el->key_epoch) & 1;
    if (!el_setup_keyslot(els, level, QUIC_EL_STATE_NORMAL, slot, el->next_secret, secret_len)) {
        return 0;
    }
    kvrl::Wiped<uint8_t[QUIC_MAX_SECRET_LEN]> following;
    if (!expand(*el, el->next_secret, kLabelKu, following.v, secret_len)) {
        // next_secret is unchanged and the state is still COOLDOWN, so the call can be tried
        // again.
        free_slot(*el, slot);
        return 0;
    }
    std::memcpy(el->next_secret, following.v, secret_len);
    el->el_state = QUIC_EL_STATE_NORMAL;
    return 1;
}

// Discarding is final even for a level that had no keys yet: a secret that arrives later is
// refused. The Initial level is the exception, because installing new keys over working ones
// resets the state itself.
void kvrl_qrl_enc_level_set_discard(QUIC_ENC_LEVEL_SET *els, uint32_t level) {
    QUIC_ENC_LEVEL *el = level_of(els, level);
    if (el == nullptr || el->el_state == QUIC_EL_STATE_DISCARDED) {
        return;
    }
    // In NO_KEYS the slots and header protector are not set up, so there is nothing to take down.
    if (el->el_state != QUIC_EL_STATE_NO_KEYS) {
        kvrl_quic_hdr_protector_cleanup(&el->hdr_protector);
        free_slot(*el, 0);
        free_slot(*el, 1);
        KOVREL_mem_wipe(el->next_secret, sizeof el->next_secret);
    }
    EVP_MD_free(el->md);
    el->md = nullptr;
    el->el_state = QUIC_EL_STATE_DISCARDED;
}

QUIC_ENC_LEVEL *kvrl_qrl_enc_level_set_get(QUIC_ENC_LEVEL_SET *els, uint32_t level, int require_keys) {
    QUIC_ENC_LEVEL *el = level_of(els, level);
    if (el == nullptr) {
        return nullptr;
    }
    // The range test depends on the numeric order of the states, with the three that have keys
    // side by side. A new state has to respect that order.
    if (require_keys && (el->el_state < QUIC_EL_STATE_NORMAL || el->el_state > QUIC_EL_STATE_COOLDOWN)) {
        return nullptr;
    }
    return el;
}

int kvrl_qrl_enc_level_set_have_keys(QUIC_ENC_LEVEL_SET *els, uint32_t level) {
    QUIC_ENC_LEVEL *el = level_of(els, level);
    if (el == nullptr) {
        return 0;
    }
    switch (el->el_state) {
    case QUIC_EL_STATE_NORMAL:
    case QUIC_EL_STATE_UPDATING:
    case QUIC_EL_STATE_COOLDOWN:
        return 1;
    case QUIC_EL_STATE_DISCARDED:
        return -1;
    default:
        return 0;
    }
}

// Applies the rule for the state passed in, which need not be the level's own, and does not look
// at whether the slot really holds a context.
int kvrl_qrl_enc_level_set_keyslot_valid(QUIC_ENC_LEVEL_SET *els, uint32_t level, uint8_t state, size_t slot) {
    QUIC_ENC_LEVEL *el = level_of(els, level);
    return el != nullptr && slot_valid(level, state, el->key_epoch, slot) ? 1 : 0;
}
