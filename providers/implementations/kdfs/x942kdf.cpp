// The ANSI X9.42 / RFC 2631 key derivation with the DER OtherInfo: each
// block is H(ZZ || OtherInfo), OtherInfo carrying the key-wrap algorithm,
// a 32-bit counter and the optional party and supplementary information.
#include "kdf_common.h"

#include <kovrel/err.h>

#include "internal/der.h"
#include "internal/packet.h"
#include "kdf_tables.h"

#include <cstring>

namespace {

using kvrl::kdf::Located;
using kvrl::kdf::Octets;

constexpr size_t kMaxInput = size_t{1} << 30;

// The key-wrap algorithms a derived key may be made for: the complete DER
// of each object identifier, and the key length written as suppPubInfo.
struct KeyWrap {
    // Fields of one table row. set_cekalg matches name against the fetched cipher. oid_len counts
    // the bytes in use, 11 or 13; shorter entries leave zeros at the end of the array that must
    // not be encoded.
    const char *name;
    unsigned char oid[13];
    size_t oid_len;
    size_t keylen;
};

// clang-format off
constexpr KeyWrap kKeyWraps[] = {
    {"AES-128-WRAP", {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x05}, 11, 16},
    {"AES-192-WRAP", {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x19}, 11, 24},
    {"AES-256-WRAP", {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2D}, 11, 32},
    {"DES3-WRAP",    {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x03, 0x06}, 13, 24},
};
// clang-format on

struct X942Ctx {
    PROV_CTX *provctx;
    kvrl::kdf::Digest digest;
    Octets secret;
    // Ready-made OtherInfo content that goes in verbatim in place of the four fields below; derive
    // refuses a context holding both.
    Octets acvp;
    Octets partyu;
    Octets partyv;
    Octets supp_pub;
    Octets supp_priv;
    // From the key-wrap table's entry for "cekalg": the key length written
    // as suppPubInfo, and the identifier's DER (the table's, not owned).
    size_t dkm_len = 0;
    const unsigned char *cek_oid = nullptr;
    size_t cek_oid_len = 0;
    // Selects what fills suppPubInfo: the key length in bits from the table entry, or the caller's
    // supp_pub. Both at once are refused in derive.
    bool use_keybits = true;

    explicit X942Ctx(PROV_CTX *p) : provctx(p) {}
    void reset() {
        PROV_CTX *p = provctx;
        this->~X942Ctx();
        new (this) X942Ctx(p);
    }
    // Copying cek_oid as a bare pointer is enough because it points into the constant table, which
    // outlives each context. A failed buffer copy leaves the target partly overwritten.
    [[nodiscard]] bool copy_from(const X942Ctx &s) {
        dkm_len = s.dkm_len;
        cek_oid = s.cek_oid;
        cek_oid_len = s.cek_oid_len;
        use_keybits = s.use_keybits;
        return digest.copy_from(s.digest) && secret.copy_from(s.secret) && acvp.copy_from(s.acvp) &&
               partyu.copy_from(s.partyu) && partyv.copy_from(s.partyv) && supp_pub.copy_from(s.supp_pub) &&
               supp_priv.copy_from(s.supp_priv);
    }
};

// Indexes into Located::at. Two slots have two names each: "secret" and "key", and "ukm" and
// "partyu-info".
enum Slot : size_t { kProps, kDigest, kSecret, kPartyU, kAcvp, kPartyV, kSuppPub, kSuppPriv, kUseKeybits, kCekalg };

// clang-format off
constexpr kvrl::params::Field<Located> kSet[] = {
    kvrl::kdf::one<kProps>("properties", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kDigest>("digest", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kSecret>("secret", KVRL_PARAM_OCTETS, 0, "secret"),
    kvrl::kdf::one<kSecret>("key", KVRL_PARAM_OCTETS, 0, "secret"),
    kvrl::kdf::one<kPartyU>("ukm", KVRL_PARAM_OCTETS, 0, "partyu-info"),
    kvrl::kdf::one<kAcvp>("acvp-info", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kPartyU>("partyu-info", KVRL_PARAM_OCTETS, 0, "partyu-info"),
    kvrl::kdf::one<kPartyV>("partyv-info", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kSuppPub>("supp-pubinfo", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kSuppPriv>("supp-privinfo", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kUseKeybits>("use-keybits", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::kdf::one<kCekalg>("cekalg", KVRL_PARAM_UTF8_TEXT, 0),
};
constexpr auto kSetList = kvrl::params::describe(kSet);

// clang-format on

// A non-empty value replaces the stored one; an empty one keeps it.
bool replace_unless_empty(Octets &o, const KVRL_PARAM *p) {
    if (p == nullptr || p->data == nullptr || p->data_size == 0) {
        return true;
    }
    return o.set(*p);
}

// Turns an algorithm name into one of the table's entries. The name is resolved by fetching the
// cipher, so any alias the library knows for it matches as well.
bool set_cekalg(X942Ctx &c, const KVRL_PARAM &name, const KVRL_PARAM *propq) {
    const char *alg = nullptr;
    const char *query = nullptr;
    if (KVRL_PARAM_get_utf8_string_ptr(&name, &alg) == 0 ||
        (propq != nullptr && KVRL_PARAM_get_utf8_string_ptr(propq, &query) == 0)) {
        return false;
    }
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(kvrl::kdf::libctx_of(c.provctx), alg, query);
    // A failed fetch leaves cipher null, so no entry matches and the caller gets the same error as
    // for an algorithm outside the table.
    const KeyWrap *found = nullptr;
    for (const KeyWrap &w : kKeyWraps) {
        if (cipher != nullptr && found == nullptr && EVP_CIPHER_is_a(cipher, w.name) != 0) {
            found = &w;
        }
    }
    // The cipher was needed only for the comparison. found points into the table and stays valid
    // after this.
    EVP_CIPHER_free(cipher);
    if (found == nullptr) {
        return KVRL_KDF_FAIL(PROV_R_UNSUPPORTED_CEK_ALG);
    }
    // Written only after a match, so a refused name leaves the earlier choice in place.
    c.dkm_len = found->keylen;
    c.cek_oid = found->oid;
    c.cek_oid_len = found->oid_len;
    return true;
}

// Values are applied one after another and not rolled back: when a later one is refused, those
// before it remain in the context.
int x942kdf_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<X942Ctx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kSet, l)) {
        return 0;
    }
    if (l.at[kDigest] != nullptr) {
        if (!c->digest.load(l.at[kDigest], l.at[kProps], kvrl::kdf::libctx_of(c->provctx))) {
            return 0;
        }
        if (EVP_MD_xof(c->digest.md()) != 0) {
            return KVRL_KDF_FAIL(PROV_R_XOF_DIGESTS_NOT_ALLOWED);
        }
    }
    if (!replace_unless_empty(c->secret, l.at[kSecret]) || !replace_unless_empty(c->acvp, l.at[kAcvp]) ||
        !replace_unless_empty(c->partyu, l.at[kPartyU]) || !replace_unless_empty(c->partyv, l.at[kPartyV])) {
        return 0;
    }
    // Handled before supp-pubinfo on purpose of order: if one call gives use-keybits = 1 and
    // supp-pubinfo, the block below has the last word and the flag ends up false.
    if (l.at[kUseKeybits] != nullptr) {
        int v = 0;
        if (KVRL_PARAM_get_int(l.at[kUseKeybits], &v) == 0) {
            return 0;
        }
        c->use_keybits = v != 0;
    }
    // Giving this parameter turns the key length off even when its value is empty, in which case
    // the stored bytes stay as they were.
    if (l.at[kSuppPub] != nullptr) {
        if (!replace_unless_empty(c->supp_pub, l.at[kSuppPub])) {
            return 0;
        }
        c->use_keybits = false;
    }
    if (!replace_unless_empty(c->supp_priv, l.at[kSuppPriv])) {
        return 0;
    }
    return l.at[kCekalg] == nullptr || set_cekalg(*c, *l.at[kCekalg], l.at[kProps]) ? 1 : 0;
}

// OtherInfo, written backward (last element first).  On a writer with a
// buffer, *counter_at is where the counter's OCTET STRING starts.
bool write_other_info(KVRL_PKT_WRITER *pkt, const X942Ctx &c, size_t keylen, unsigned char **counter_at) {
    auto tagged = [pkt](int tag, const Octets &o) {
        return !o.present() || kvrl_der_put_octet_string(pkt, tag, o.data(), o.size()) != 0;
    };
    // In a backward writer, opening a sequence marks its end, and the header is put in front when
    // it is closed. A keylen of 16 is written as the 4-byte value 128 under tag 2, the tag
    // supp_pub would use; 0 writes nothing.
    if (kvrl_der_open_sequence(pkt, -1) == 0 || !tagged(3, c.supp_priv) || !tagged(2, c.supp_pub) ||
        (keylen != 0 && kvrl_der_put_octet_string_uint32(pkt, 2, static_cast<uint32_t>(keylen * 8)) == 0) ||
        !tagged(1, c.partyv) || !tagged(0, c.partyu) ||
        (c.acvp.size() > 0 && kvrl_pkt_writer_put_data(pkt, c.acvp.data(), c.acvp.size()) == 0) ||
        kvrl_der_open_sequence(pkt, -1) == 0 || kvrl_der_put_octet_string_uint32(pkt, -1, 1) == 0) {
        return false;
    }
    *counter_at = kvrl_pkt_writer_cursor(pkt);
    // The cursor was taken just after the counter went in, while its header was the front of the
    // output. The identifier and the sequence headers then go in front of it without moving it.
    return kvrl_der_put_encoded(pkt, -1, c.cek_oid, c.cek_oid_len) != 0 && kvrl_der_close_sequence(pkt, -1) != 0 &&
           kvrl_der_close_sequence(pkt, -1) != 0 && kvrl_pkt_writer_finish(pkt) != 0;
}

// OtherInfo for the context, its counter at counter_at (set to 1): counted
// first, then written into a buffer of that length, which it must fill
// from its first byte, with the counter's OCTET STRING header where the
// write said.
bool encode_other_info(const X942Ctx &c, size_t keylen, Octets &out, size_t *counter_at) {
    KVRL_PKT_WRITER pkt;
    unsigned char *at = nullptr;
    size_t total = 0;
    if (kvrl_pkt_writer_init_counting_backward(&pkt) == 0) {
        return false;
    }
    // The dry run gives only the length; the position it stores in at is replaced by the real
    // write.
    const bool counted = write_other_info(&pkt, c, keylen, &at) && kvrl_pkt_writer_total(&pkt, &total) != 0;
    kvrl_pkt_writer_discard(&pkt);
    if (!counted || total == 0 || !out.zeroed(total) || kvrl_pkt_writer_init_backward(&pkt, out.data(), total) == 0) {
        return false;
    }
    // A cursor at out.data() proves that the write filled the buffer exactly, so the hash does not
    // take in unwritten bytes at the front.
    const bool written = write_other_info(&pkt, c, keylen, &at) && kvrl_pkt_writer_cursor(&pkt) == out.data();
    kvrl_pkt_writer_discard(&pkt);
    // Tag 0x04 and length 4 must be found here, because hash_pieces overwrites the four bytes
    // after them without looking. With an 11-byte identifier and fewer than 128 content bytes, the
    // header is at offset 2 + 2 + 11 = 15 and the counter at 17 to 20.
    if (!written || at == nullptr || at[0] != 0x04 || at[1] != 0x04) {
        return false;
    }
    *counter_at = static_cast<size_t>(at - out.data());
    return true;
}

// H(ZZ || OtherInfo) with the counter written into OtherInfo.
struct HashInput {
    const Octets *zz;
    Octets *other;
    size_t counter_at;
};

// Patches the counter into the one shared OtherInfo buffer, past the 2-byte header, so the
// encoding is made once per derive. The pieces point into that buffer, so a block has to be hashed
// before the next call changes it.
size_t hash_pieces(void *arg, const unsigned char *cnt, kvrl::kdf::Piece *p) {
    auto *in = static_cast<HashInput *>(arg);
    std::memcpy(in->other->data() + in->counter_at + 2, cnt, 4);
    p[0] = {in->zz->data(), in->zz->size()};
    p[1] = {in->other->data(), in->other->size()};
    return 2;
}

int x942kdf_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    auto *c = static_cast<X942Ctx *>(vctx);
    if (!kvrl_prov_is_running() || x942kdf_set_ctx_params(c, params) == 0) {
        return 0;
    }
    // Conflicts are judged here and not in the setter, since parameters can arrive over several
    // calls. One way to get here is supp-pubinfo in one call and use-keybits = 1 in a later one.
    if (c->use_keybits && c->supp_pub.present()) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_PUBINFO);
    }
    if (c->acvp.present() &&
        (c->partyu.present() || c->partyv.present() || c->supp_pub.present() || c->supp_priv.present())) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_DATA);
    }
    if (!c->secret.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_SECRET);
    }
    if (c->digest.md() == nullptr) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
    }
    // The identifier is a mandatory part of OtherInfo, so there is no default algorithm.
    if (c->cek_oid == nullptr || c->cek_oid_len == 0) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_CEK_ALG);
    }
    if (c->partyu.size() >= kMaxInput) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_UKM_LENGTH);
    }
    // This length comes from the cekalg entry and not from len; the two are not compared. 0 tells
    // the encoder to leave the field out.
    const size_t keylen = c->use_keybits ? c->dkm_len : 0;
    Octets other;
    size_t counter_at = 0;
    // The bound keeps keylen * 8 within 32 bits for the encoder: 0xFFFFFF * 8 is 0x7FFFFF8.
    if (keylen > 0xFFFFFF || !encode_other_info(*c, keylen, other, &counter_at)) {
        return KVRL_KDF_FAIL(PROV_R_BAD_ENCODING);
    }
    // Checked before the counter loop starts, so a refused length leaves out untouched.
    if (c->secret.size() > kMaxInput || other.size() > kMaxInput || len == 0 || len > kMaxInput) {
        return KVRL_KDF_FAIL(PROV_R_BAD_LENGTH);
    }
    HashInput in{&c->secret, &other, counter_at};
    // Blocks may already have been written when a later one fails, so the whole output is wiped
    // before returning.
    if (!kvrl::kdf::digest_counter_blocks(c->digest.md(), hash_pieces, &in, out, len)) {
        KOVREL_mem_wipe(out, len);
        return 0;
    }
    return 1;
}

// "size": the digest's size; without a digest the reason is raised and the
// answer is 0.
size_t x942kdf_size(const X942Ctx *c) {
    const EVP_MD *md = c->digest.md();
    if (md == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_MESSAGE_DIGEST);
        return 0;
    }
    return kvrl::kdf::md_size(md);
}

// The callback reports success in every case; without a digest the size is 0 and the reason has
// been raised.
int x942kdf_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    return vctx != nullptr ? kvrl::kdf::get_size(params,
                                                 [vctx](size_t &v) {
                                                     v = x942kdf_size(static_cast<const X942Ctx *>(vctx));
                                                     return true;
                                                 })
                           : 0;
}

const KVRL_PARAM *x942kdf_settable(void *, void *) { return kSetList.data(); }

using Fns = kvrl::kdf::Functions<X942Ctx>;

}  // namespace

KVRL_KDF_TABLE(kvrl_x942_kdf_functions, X942Ctx, Fns::newctx, x942kdf_derive, x942kdf_settable, x942kdf_set_ctx_params,
               kvrl::kdf::size_gettable, x942kdf_get_ctx_params);
