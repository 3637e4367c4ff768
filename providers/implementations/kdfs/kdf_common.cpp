// The helpers the KDF implementations share (kdf_common.h).
#include "kdf_common.h"

#include <kovrel/err.h>

#include "internal/endian.h"
#include "internal/err.h"
#include "internal/evp.h"

#include <cstring>

namespace kvrl::kdf {

// Holds the byte strings, MAC helpers and hash counter loop on which the KDFs are built. An Octets
// value lives in a small buffer inside the object or in a heap block, and data_ tells which: null
// means absent, while a set value may have length 0. New values go through room, which wipes the
// old one first. MACs are keyed once and then duplicated or restarted for each message, either
// through the provider interface or through a direct HMAC core. Callers pass their result to
// finish, so that a failure leaves no output behind.
void Octets::clear() noexcept {
    if (data_ == inline_) {
        KOVREL_mem_wipe(inline_, len_);
    } else if (data_ != nullptr) {
        KVRL_CLEAR_FREE(data_, len_ > 0 ? len_ : 1);
    }
    data_ = nullptr;
    len_ = 0;
}

// The old value is gone even when the allocation fails. Length 0 fits the inline buffer, so an
// empty value still has a non-null pointer. Without zero the bytes are not initialised and the
// caller must fill them.
bool Octets::room(size_t len, bool zero) noexcept {
    clear();
    if (len <= kInline) {
        if (zero) {
            std::memset(inline_, 0, len);
        }
        data_ = inline_;
    } else {
        data_ = static_cast<unsigned char *>(zero ? KVRL_ZALLOC(len) : KVRL_MALLOC(len));
    }
    len_ = data_ != nullptr ? len : 0;
    return data_ != nullptr;
}

// The source must not lie inside this object's own value, since room wipes that before the copy.
bool Octets::assign(const void *data, size_t len) noexcept {
    if (!room(len, false)) {
        return false;
    }
    if (len > 0) {
        std::memcpy(data_, data, len);
    }
    return true;
}

bool Octets::set(const KVRL_PARAM &p) noexcept {
    if (p.data_type != KVRL_PARAM_OCTETS) {
        return false;
    }
    // Null data is stored as a set value of length 0, whereas take leaves the string absent.
    return assign(p.data, p.data != nullptr ? p.data_size : 0);
}

bool Octets::take(const KVRL_PARAM &p) noexcept {
    // Clearing comes first, so a refused entry leaves nothing stored.
    clear();
    if (p.data_type != KVRL_PARAM_OCTETS) {
        return false;
    }
    return p.data == nullptr || p.data_size == 0 || assign(p.data, p.data_size);
}

// The first pass checks the types and adds up the lengths, so a single allocation holds the
// result; the second copies in array order. An entry with null data adds nothing.
bool Octets::join(const KVRL_PARAM *const *ps, size_t n) noexcept {
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        if (ps[i]->data_type != KVRL_PARAM_OCTETS) {
            clear();
            return false;
        }
        len += ps[i]->data != nullptr ? ps[i]->data_size : 0;
    }
    if (!room(len, false)) {
        return false;
    }
    unsigned char *at = data_;
    for (size_t i = 0; i < n; ++i) {
        if (ps[i]->data != nullptr && ps[i]->data_size > 0) {
            std::memcpy(at, ps[i]->data, ps[i]->data_size);
            at += ps[i]->data_size;
        }
    }
    return true;
}

bool Octets::copy_from(const Octets &src) noexcept {
    // Absent and empty are kept apart: an absent source clears this value, an empty one is copied
    // as set with length 0.
    if (!src.present()) {
        clear();
        return true;
    }
    return assign(src.data_, src.len_);
}

bool Octets::zeroed(size_t len) noexcept { return room(len, true); }

// The pointer stays, so the value still counts as present, now with length 0.
void Octets::wipe_keep() noexcept {
    if (data_ != nullptr) {
        KOVREL_mem_wipe(data_, len_);
    }
    len_ = 0;
}

// Zero bytes are allocated as one, so a null pointer means that the allocation failed. n_ keeps
// the requested size, and the destructor repeats the same adjustment.
WipedBlock::WipedBlock(size_t n, bool secure) noexcept
    : p_(static_cast<unsigned char *>(secure ? CRYPTO_secure_mem_alloc_array_zero(n == 0 ? 1 : n, 1, __FILE__, __LINE__)
                                             : KVRL_ZALLOC_ARRAY(n == 0 ? 1 : n, 1))),
      n_(n),
      secure_(secure) {}

WipedBlock::~WipedBlock() {
    if (p_ == nullptr) {
        return;
    }
    // The block must go back to the allocator it came from, with the length it was allocated with.
    if (secure_) {
        CRYPTO_secure_mem_wipe_release(p_, n_ == 0 ? 1 : n_, __FILE__, __LINE__);
    } else {
        KVRL_CLEAR_FREE(p_, n_ == 0 ? 1 : n_);
    }
}

bool dup_mac(MacCtx &dst, const MacCtx &src) noexcept {
    dst.reset(src ? EVP_MAC_CTX_dup(src.get()) : nullptr);
    // A null source is a success with a null copy; only a source that could not be duplicated
    // gives false.
    return !src || dst;
}

MacCtx hmac_new(KVRL_LIB_CTX *libctx, const char *propq, const EVP_MD *md) noexcept {
    EVP_MAC *mac = EVP_MAC_fetch(libctx, "HMAC", propq);
    MacCtx ctx(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
    EVP_MAC_free(mac);  // the context holds its own reference
    // A context that did not accept the digest name is dropped, so the caller gets either a usable
    // context or null.
    if (ctx && kvrl_prov_macctx_set_names(ctx.get(), nullptr, EVP_MD_get0_name(md), propq, nullptr) == 0) {
        ctx.reset();
    }
    return ctx;
}

bool mac_pieces(EVP_MAC_CTX *keyed, const Piece *pieces, size_t n, unsigned char *out, size_t cap,
                size_t *outl) noexcept {
    // Working on a duplicate leaves the keyed context ready for the next message. All pieces are
    // read before out is written, so out may be the memory of one of them.
    MacCtx work(EVP_MAC_CTX_dup(keyed));
    if (!work) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        // Empty pieces are skipped, so their data pointer may be null.
        if (pieces[i].len > 0 &&
            EVP_MAC_update(work.get(), static_cast<const unsigned char *>(pieces[i].data), pieces[i].len) == 0) {
            return false;
        }
    }
    return EVP_MAC_final(work.get(), out, outl, cap) != 0;
}

namespace {

// Whether the MAC is the default provider's HMAC, whose answers the core
// gives.
bool own_hmac(const EVP_MAC_CTX *ctx) noexcept {
    return hmac::is_own_mac(EVP_MAC_CTX_get0_mac(const_cast<EVP_MAC_CTX *>(ctx)));
}

}  // namespace

bool Hmac::bind(KVRL_LIB_CTX *libctx, const char *propq, const EVP_MD *md) noexcept {
    // Once bound, later arguments are ignored; another digest needs a reset first.
    if (mac_) {
        return true;
    }
    mac_ = hmac_new(libctx, propq, md);
    // The direct core is used only when the fetched MAC is the provider's own HMAC. Otherwise
    // core_ is null and HmacKey works through the context.
    core_ = mac_ && own_hmac(mac_.get()) ? hmac::core_for(md) : nullptr;
    return static_cast<bool>(mac_);
}

void Hmac::reset() noexcept {
    mac_.reset();
    core_ = nullptr;
}

bool Hmac::copy_from(const Hmac &src) noexcept {
    core_ = src.core_;
    return dup_mac(mac_, src.mac_);
}

bool HmacKey::set(const Hmac &h, const void *key, size_t len) noexcept {
    static constexpr unsigned char kNoKey[1] = {0};
    // The old key goes first, so a failed set does not leave it usable.
    raw_.wipe();
    keyed_.reset();
    if (h.core() != nullptr) {
        raw_.set(*h.core(), key, key != nullptr ? len : 0);
        return true;
    }
    // The bound context is duplicated before keying, so one Hmac can serve several keys. A null
    // key is passed as length 0 with a non-null pointer.
    keyed_.reset(h.mac() != nullptr ? EVP_MAC_CTX_dup(h.mac()) : nullptr);
    if (keyed_ && EVP_MAC_init(keyed_.get(), key != nullptr ? static_cast<const unsigned char *>(key) : kNoKey,
                               key != nullptr ? len : 0, nullptr) == 0) {
        keyed_.reset();
    }
    return static_cast<bool>(keyed_);
}

bool HmacKey::mac(const Piece *pieces, size_t n, unsigned char *out, size_t cap, size_t *outl) const noexcept {
    if (raw_.core == nullptr) {
        return keyed_ && mac_pieces(keyed_.get(), pieces, n, out, cap, outl);
    }
    // Checked before any work, because the core's finish is not told how much room out has.
    if (cap < raw_.core->size) {
        return false;
    }
    hmac::CoreState work;
    raw_.start(work);
    for (size_t i = 0; i < n; ++i) {
        if (pieces[i].len > 0) {
            raw_.update(work, pieces[i].data, pieces[i].len);
        }
    }
    raw_.finish(work, out);
    *outl = raw_.core->size;
    return true;
}

// The digest is initialised once in tmpl and copied into work for each block, which saves setting
// it up again. A length of 0 succeeds without writing anything.
bool digest_counter_blocks(const EVP_MD *md, CounterPieces pieces, void *arg, unsigned char *out, size_t len) noexcept {
    const size_t h = md_size(md);
    MdCtx tmpl(EVP_MD_CTX_new());
    MdCtx work(EVP_MD_CTX_new());
    // A digest size of 0 must be refused here, as the loop below would never reduce len.
    if (h == 0 || !tmpl || !work || EVP_DigestInit_ex(tmpl.get(), md, nullptr) == 0) {
        return false;
    }
    Wiped<unsigned char[64]> last;
    for (uint32_t counter = 1; len > 0; ++counter) {
        unsigned char cnt[4];
        store_be32(cnt, counter);
        Piece p[4];
        const size_t n = pieces(arg, cnt, p);
        if (EVP_MD_CTX_copy_ex(work.get(), tmpl.get()) == 0) {
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            if (p[i].len > 0 && EVP_DigestUpdate(work.get(), p[i].data, p[i].len) == 0) {
                return false;
            }
        }
        // Full blocks are written straight to out; a shorter last one goes through last, since the
        // digest writes h bytes. With h = 32 and len = 70, two blocks go direct and 6 bytes are
        // copied from the third.
        unsigned char *dst = len < h ? last.v : out;
        if (EVP_DigestFinal_ex(work.get(), dst, nullptr) == 0) {
            return false;
        }
        const size_t take = len < h ? len : h;
        if (dst != out) {
            std::memcpy(out, last.v, take);
        }
        out += take;
        len -= take;
    }
    return true;
}

// The outcome passes through unchanged as 1 or 0, so callers can return it directly.
int finish(bool ok, unsigned char *out, size_t len) noexcept {
    if (!ok && out != nullptr) {
        KOVREL_mem_wipe(out, len);
    }
    return ok ? 1 : 0;
}

size_t md_size(const EVP_MD *md) noexcept {
    const int n = md != nullptr ? EVP_MD_get_size(md) : 0;
    // Negative sizes, which report an error, become 0 along with a null digest, so callers have
    // one value to test.
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool answer_size(const KVRL_PARAM &p, size_t value) noexcept {
    // The decoder's entries are the caller's own array: writing through
    // them is what a get-parameters call does.
    return KVRL_PARAM_set_size_t(const_cast<KVRL_PARAM *>(&p), value) != 0;
}

int get_size_only(const KVRL_PARAM params[], size_t value) noexcept {
    return get_size(params, [value](size_t &v) {
        v = value;
        return true;
    });
}

}  // namespace kvrl::kdf
