// The toy ciphers of the envelope layer's cipher tests.
#include "test/crypto/evp/cipher_provider.h"

#include <kovrel/params.h>

#include "internal/aes.h"

#include "test/support/test_provider.h"

#include <cstring>
#include <new>

namespace kvrl_fake_cipher {

namespace {

// One object takes the counts and last-seen values of all contexts, whichever of the two providers
// made them, so a test compares values before and after its own calls.
Seen g_seen;

// Only aes and aesctr pick an engine of their own in update; the other kinds are split by block
// size. cbc, aead, randkey, asn1 and nokeylen also decide which parameters a context answers or
// refuses, while stream, oneshot, pipe and xts are never compared with.
enum class Kind { cbc, stream, aead, oneshot, pipe, randkey, xts, asn1, nokeylen, aes, aesctr };

// The fixed description of one toy. get_params reports these values without a context, and newctx
// copies the two lengths into the context, where they may then change. The initializers below are
// positional, so the field order matters.
struct Traits {
    Kind kind;
    size_t block, keylen, ivlen;
    unsigned mode;
    int aead, custom_iv, cts, randkey;
};

// Read by position: 8-byte blocks, a 16-byte key, an 8-byte IV, mode 2 and no flags. A block size
// of exactly 8 is what sends a toy through the buffering block engine.
constexpr Traits kCbc{Kind::cbc, 8, 16, 8, 2, 0, 0, 0, 0};
constexpr Traits kStream{Kind::stream, 1, 16, 8, 0, 0, 0, 0, 0};
constexpr Traits kAead{Kind::aead, 1, 16, 12, 6, 1, 0, 0, 0};
// Differs from kAead in the mode number alone, so both run the same engine and tag code.
constexpr Traits kCcm{Kind::aead, 1, 16, 12, 7, 1, 0, 0, 0};
constexpr Traits kOneshot{Kind::oneshot, 1, 16, 8, 0, 0, 1, 1, 0};
constexpr Traits kPipe{Kind::pipe, 1, 16, 8, 0, 0, 0, 0, 0};
constexpr Traits kRandkey{Kind::randkey, 8, 16, 8, 2, 0, 0, 0, 1};
constexpr Traits kXts{Kind::xts, 1, 32, 16, 0x10001, 0, 1, 0, 0};
constexpr Traits kAsn1{Kind::asn1, 1, 16, 8, 0, 0, 0, 0, 0};
constexpr Traits kNokeylen{Kind::nokeylen, 1, 16, 8, 0, 0, 0, 0, 0};
constexpr Traits kAes128{Kind::aes, 16, 16, 16, 2, 0, 0, 0, 0};
constexpr Traits kAes192{Kind::aes, 16, 24, 16, 2, 0, 0, 0, 0};
constexpr Traits kAes256{Kind::aes, 16, 32, 16, 2, 0, 0, 0, 0};
constexpr Traits kAesCtr128{Kind::aesctr, 1, 16, 16, 5, 0, 0, 0, 0};
// Runs the plain stream engine under a 24-byte key; only the reported mode sets it apart as a wrap
// cipher.
constexpr Traits kWrap{Kind::stream, 1, 24, 8, 0x10002, 0, 0, 0, 0};

// Sizes the per-pipe arrays of State; p_init refuses a larger count before it copies any IV.
constexpr size_t kMaxPipes = 32;

// Everything one context holds. It has no owning pointers, as t points at a constant of static
// lifetime, so dupctx can use the plain copy constructor.
struct State {
    const Traits *t;
    bool enc = true;
    unsigned char key[32] = {};
    // Starts as the traits' length and is a divisor in the key indexing, so it must not become 0;
    // set_ctx_params keeps it between 8 and 32, the size of key.
    size_t keylen;
    // oiv keeps the IV as given at init. iv is the working copy: the last ciphertext block in CBC,
    // the next counter block in AES-CTR, and unchanged in the toy stream.
    unsigned char oiv[16] = {}, iv[16] = {};
    size_t ivlen;
    unsigned char buf[8] = {};
    // Bytes waiting in buf, 0 to 8. A value of 8 between calls means a decrypted stream whose last
    // block is held back for final.
    size_t bufl = 0;
    bool pad = true;
    unsigned num = 0;  // stream position
    // mac is the running value; tag is the finished one on encryption, or the expected one handed
    // in on decryption.
    unsigned char mac[16] = {}, tag[16] = {};
    bool tag_set = false;
    unsigned char asn1[64] = {};
    size_t asn1_len = 0;
    size_t aad_len = 0;
    unsigned pipe_num[kMaxPipes] = {};
    unsigned char pipe_iv[kMaxPipes][8] = {};
    // Filled by init for the two AES kinds alone; the toy engines work from key directly.
    AES_KEY aes{};
    // The current AES-CTR keystream block, kept so that a later update can use up its remaining
    // bytes.
    unsigned char ecount[16] = {};
};

// The operand is promoted to int, so the cast drops what moved above bit 7: 0x81 rotated by 1
// gives 0x103, cut to 0x03.
unsigned char rotl(unsigned char v, int n) { return static_cast<unsigned char>((v << n) | (v >> (8 - n))); }

// The toy block: byte mixing under the key and a rotation of positions.
void block_enc(const State &s, const unsigned char in[8], unsigned char out[8]) {
    // Each byte is mixed with two key bytes and moves one place up, the last wrapping to the
    // front: in[0] lands in out[1] and in[7] in out[0]. Writing ahead of the read position means
    // in and out must not overlap.
    for (size_t i = 0; i < 8; ++i) {
        out[(i + 1) % 8] = static_cast<unsigned char>(rotl(in[i] ^ s.key[i % s.keylen], 3) ^ s.key[(i + 9) % s.keylen]);
    }
}
// Undoes block_enc step by step in reverse: fetch the byte from its moved place, strip the outer
// key byte, rotate, strip the inner key byte. Rotating left by 5 cancels the 3 of encryption,
// since together they make 8.
void block_dec(const State &s, const unsigned char in[8], unsigned char out[8]) {
    for (size_t i = 0; i < 8; ++i) {
        const auto v = static_cast<unsigned char>(in[(i + 1) % 8] ^ s.key[(i + 9) % s.keylen]);
        out[i] = static_cast<unsigned char>(rotl(v, 5) ^ s.key[i % s.keylen]);
    }
}

// The keystream depends only on key, IV and position, so it can be produced from any offset. At
// position 9 the last term is 9 * 31 + 7 = 286, which the cast cuts to 30. Only the first 8 IV
// bytes enter, also for toys with a longer IV.
unsigned char stream_byte(const State &s, const unsigned char *iv, unsigned pos) {
    return static_cast<unsigned char>(s.key[pos % s.keylen] ^ iv[pos % 8] ^ (pos * 31u + 7u));
}

// Encrypts and decrypts alike, as XOR is its own inverse. The position lives with the caller
// (s.num, or one counter per pipe), so splitting a message over several calls gives the same bytes
// and the same tag.
void stream_xor(State &s, const unsigned char *iv, unsigned *num, unsigned char *out, const unsigned char *in,
                size_t len) {
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i] ^ stream_byte(s, iv, *num));
        // The toy tag: a running mix of the ciphertext.
        const unsigned char ct = s.enc ? c : in[i];
        // The tag covers the ciphertext in both directions, which is why ct is the output when
        // encrypting and the input when decrypting. It is read before out[i] is written, so
        // working in place keeps the tag right.
        s.mac[*num % 16] = static_cast<unsigned char>(rotl(s.mac[*num % 16], 1) ^ ct ^ s.key[*num % s.keylen]);
        out[i] = c;
        ++*num;
    }
}

// One CBC step in the context's direction. In both cases iv ends up as the ciphertext block just
// handled, ready for the next call.
void cbc_block(State &s, const unsigned char *in, unsigned char *out) {
    if (s.enc) {
        unsigned char x[8];
        for (size_t i = 0; i < 8; ++i) {
            x[i] = static_cast<unsigned char>(in[i] ^ s.iv[i]);
        }
        block_enc(s, x, out);
        std::memcpy(s.iv, out, 8);
    } else {
        unsigned char c[8], x[8];
        // The ciphertext is saved first because out may be the same memory as in, and it is still
        // needed afterwards as the next chaining value.
        std::memcpy(c, in, 8);
        block_dec(s, c, x);
        for (size_t i = 0; i < 8; ++i) {
            out[i] = static_cast<unsigned char>(x[i] ^ s.iv[i]);
        }
        std::memcpy(s.iv, c, 8);
    }
}

// True for the traits with 8-byte blocks. The AES toys have 16-byte blocks or a block size of 1,
// and update and final branch off for them before asking this.
bool is_block(const State &s) { return s.t->block == 8; }

// The lengths become per-context values here, since set_ctx_params may change them later without
// touching the shared traits. The call is counted even when the allocation fails and null is
// returned.
void *newctx(const Traits *t) {
    ++g_seen.newctx;
    auto *s = new (std::nothrow) State;
    if (s != nullptr) {
        s->t = t;
        s->keylen = t->keylen;
        s->ivlen = t->ivlen;
    }
    return s;
}
// A dispatch entry carries no user data, so the traits are bound at compile time: each toy gets
// its own function address. The provider context is not used.
template <const Traits *T>
void *newctx_t(void *) {
    return newctx(T);
}
void freectx(void *v) {
    ++g_seen.freectx;
    delete static_cast<State *>(v);
}
// Copies the whole state, including buffered bytes and stream position, so both contexts can
// continue the message independently. A duplicate is not counted in newctx, though freeing it
// counts in freectx.
void *dupctx(void *v) { return new (std::nothrow) State(*static_cast<State *>(v)); }

// Shared start of both directions. A null key or IV leaves the stored one in place, so the two may
// be given in separate calls; a given one must have exactly the context's current length.
int init(void *v, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen, bool enc) {
    auto *s = static_cast<State *>(v);
    ++g_seen.inits;
    s->enc = enc;
    if (key != nullptr) {
        if (keylen != s->keylen) {
            return 0;
        }
        std::memcpy(s->key, key, keylen);
        // The key schedule is rebuilt with every new key; the bit length is the byte length times
        // 8, so 24 bytes become 192.
        if ((s->t->kind == Kind::aes || s->t->kind == Kind::aesctr) &&
            kvrl_aes_set_encrypt_key(key, static_cast<int>(keylen * 8), &s->aes) != 0) {
            return 0;
        }
    }
    if (iv != nullptr) {
        if (ivlen != s->ivlen || ivlen > 16) {
            return 0;
        }
        std::memcpy(s->oiv, iv, ivlen);
        std::memcpy(s->iv, iv, ivlen);
    }
    // Each init begins a new message, even without a key or IV: buffered bytes, position, running
    // tag and expected tag are dropped. Padding, chosen lengths and stored ASN.1 bytes survive.
    s->bufl = 0;
    s->num = 0;
    std::memset(s->mac, 0, sizeof s->mac);
    s->tag_set = false;
    return 1;
}

// Declared early because the init functions apply their parameters through it.
int set_ctx_params(void *v, const KVRL_PARAM params[]);

int einit(void *v, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
          const KVRL_PARAM params[]) {
    // Parameters come after init on purpose: init clears tag_set and sets the direction that the
    // tag parameter checks. It also means that a length passed here applies from the next init, as
    // key and IV were already measured against the old one. Any nonzero answer, -1 included,
    // counts as success.
    return init(v, key, keylen, iv, ivlen, true) != 0 && set_ctx_params(v, params) != 0 ? 1 : 0;
}
int dinit(void *v, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
          const KVRL_PARAM params[]) {
    return init(v, key, keylen, iv, ivlen, false) != 0 && set_ctx_params(v, params) != 0 ? 1 : 0;
}

// Real AES-CBC encryption of whole blocks, for the CMAC known answers.
int aes_cbc_update(State *s, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
    // Nothing is buffered here, so input must come in multiples of 16 bytes: 32 gives two blocks,
    // 20 is refused. Decryption is refused too.
    if (inl % 16 != 0 || outsize < inl || !s->enc) {
        return 0;
    }
    for (size_t i = 0; i < inl; i += 16) {
        unsigned char x[16];
        for (size_t j = 0; j < 16; ++j) {
            x[j] = static_cast<unsigned char>(in[i + j] ^ s->iv[j]);
        }
        kvrl_aes_encrypt(x, out + i, &s->aes);
        // The ciphertext block becomes the next chaining value, which lets one message span
        // several updates.
        std::memcpy(s->iv, out + i, 16);
    }
    *outl = inl;
    return 1;
}

// Real AES-CTR with a 128-bit big-endian counter.
int aes_ctr_update(State *s, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
    if (outsize < inl) {
        return 0;
    }
    for (size_t i = 0; i < inl; ++i) {
        // A new keystream block is made only at each multiple of 16. Updates of 5 and 11 bytes
        // thus share one block, and the next byte starts another.
        if (s->num % 16 == 0) {
            kvrl_aes_encrypt(s->iv, s->ecount, &s->aes);
            // Adds one to the counter from its last byte, moving left only while a byte wraps to
            // 0: an ending of 00 ff becomes 01 00. The block was encrypted first, so iv already
            // holds the counter of the next one.
            for (int j = 15; j >= 0 && ++s->iv[j] == 0; --j) {
            }
        }
        out[i] = static_cast<unsigned char>(in[i] ^ s->ecount[s->num % 16]);
        ++s->num;
    }
    *outl = inl;
    return 1;
}

// Picks the engine: the AES kinds by kind, then the stream for toys without 8-byte blocks, then
// the buffering block code. Stream output is as long as the input; block output may be shorter or
// longer than the input by what was buffered.
int update(void *v, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
    auto *s = static_cast<State *>(v);
    if (s->t->kind == Kind::aes) {
        return aes_cbc_update(s, out, outl, outsize, in, inl);
    }
    if (s->t->kind == Kind::aesctr) {
        return aes_ctr_update(s, out, outl, outsize, in, inl);
    }
    if (!is_block(*s)) {
        if (outsize < inl) {
            return 0;
        }
        stream_xor(*s, s->iv, &s->num, out, in, inl);
        *outl = inl;
        return 1;
    }
    // The block engine: whole blocks go out; on decryption with padding the
    // last whole block waits for final.
    size_t written = 0;
    while (inl > 0) {
        const size_t take = std::min(inl, size_t{8} - s->bufl);
        // A full buffer is flushed only once more input is known to follow. take is 0 in that
        // round, so nothing is consumed before the loop comes back. Decrypting 16 padded bytes
        // writes the first 8 here and keeps the other 8.
        if (s->bufl == 8) {
            // Room is checked block by block, so a failure here can come after earlier blocks were
            // written and iv had moved on.
            if (written + 8 > outsize) {
                return 0;
            }
            cbc_block(*s, s->buf, out + written);
            written += 8;
            s->bufl = 0;
            continue;
        }
        std::memcpy(s->buf + s->bufl, in, take);
        s->bufl += take;
        in += take;
        inl -= take;
    }
    // Without padding to remove, a full last block has no reason to wait. After this, an
    // encrypting context holds at most 7 bytes, which final relies on.
    if (s->bufl == 8 && (s->enc || !s->pad)) {
        if (written + 8 > outsize) {
            return 0;
        }
        cbc_block(*s, s->buf, out + written);
        written += 8;
        s->bufl = 0;
    }
    *outl = written;
    return 1;
}

// Ends the message. AES and stream toys have no output left; the AEAD toys settle their tag; the
// block toys add, remove or rule out padding.
int final(void *v, unsigned char *out, size_t *outl, size_t outsize) {
    auto *s = static_cast<State *>(v);
    *outl = 0;
    if (s->t->kind == Kind::aes || s->t->kind == Kind::aesctr) {
        return 1;
    }
    if (!is_block(*s)) {
        if (s->t->kind == Kind::aead) {
            // Encryption publishes the running value as the tag for a later get_ctx_params.
            // Decryption succeeds only if a tag was set since the last init and all 16 bytes
            // match.
            if (s->enc) {
                std::memcpy(s->tag, s->mac, 16);
            } else if (!s->tag_set || std::memcmp(s->tag, s->mac, 16) != 0) {
                return 0;
            }
        }
        return 1;
    }
    if (s->enc) {
        if (!s->pad) {
            // With padding off there is nothing to fill up a partial block, so the message must
            // have ended on a block boundary.
            return s->bufl == 0 ? 1 : 0;
        }
        // The pad is n bytes of value n. With 5 bytes buffered, three bytes of 3 follow; with
        // none, a whole block of eight 8s is added, so there is always a pad to remove.
        const auto n = static_cast<unsigned char>(8 - s->bufl);
        std::memset(s->buf + s->bufl, n, n);
        if (outsize < 8) {
            return 0;
        }
        cbc_block(*s, s->buf, out);
        s->bufl = 0;
        *outl = 8;
        return 1;
    }
    if (!s->pad) {
        return s->bufl == 0 ? 1 : 0;
    }
    // With padding on, update has held back one whole block. An empty message or a cut-off block
    // leaves another count and fails. The caller must offer 8 bytes of room even though at most 7
    // are written.
    if (s->bufl != 8 || outsize < 8) {
        return 0;
    }
    // The block is decrypted into a local buffer so that padding never reaches the caller's
    // output.
    unsigned char p[8];
    cbc_block(*s, s->buf, p);
    // The last byte gives the pad length: 3 leaves 5 bytes of plaintext, 8 leaves none, and 0 or
    // more than 8 is an error.
    const unsigned n = p[7];
    if (n < 1 || n > 8) {
        return 0;
    }
    std::memcpy(out, p, 8 - n);
    *outl = 8 - n;
    s->bufl = 0;
    return 1;
}

// Serves as both the cipher and the update operation of kOneshotTable. The position stays in the
// context, so a second call continues the keystream until the next init.
int oneshot(void *v, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
    auto *s = static_cast<State *>(v);
    if (outsize < inl) {
        return 0;
    }
    stream_xor(*s, s->iv, &s->num, out, in, inl);
    *outl = inl;
    return 1;
}

// Answers from the traits alone, with no context. The array ends at a null key; unknown keys are
// passed over without an error, but a value that cannot be stored fails the whole call.
template <const Traits *T>
int get_params(KVRL_PARAM params[]) {
    for (KVRL_PARAM *p = params; p->key != nullptr; ++p) {
        const char *k = p->key;
        int ok = 1;
        if (std::strcmp(k, "blocksize") == 0) {
            ok = KVRL_PARAM_set_size_t(p, T->block);
        } else if (std::strcmp(k, "keylen") == 0) {
            ok = KVRL_PARAM_set_size_t(p, T->keylen);
        } else if (std::strcmp(k, "ivlen") == 0) {
            ok = KVRL_PARAM_set_size_t(p, T->ivlen);
        } else if (std::strcmp(k, "mode") == 0) {
            ok = KVRL_PARAM_set_uint(p, T->mode);
        } else if (std::strcmp(k, "aead") == 0) {
            ok = KVRL_PARAM_set_int(p, T->aead);
        } else if (std::strcmp(k, "custom-iv") == 0) {
            ok = KVRL_PARAM_set_int(p, T->custom_iv);
        } else if (std::strcmp(k, "cts") == 0) {
            ok = KVRL_PARAM_set_int(p, T->cts);
        } else if (std::strcmp(k, "has-randkey") == 0) {
            ok = KVRL_PARAM_set_int(p, T->randkey);
        }
        if (ok == 0) {
            return 0;
        }
    }
    return 1;
}

// Reports a context's current values. Unknown keys, and AEAD, random-key or ASN.1 keys asked of
// another kind, are skipped and still count as success.
int get_ctx_params(void *v, KVRL_PARAM params[]) {
    auto *s = static_cast<State *>(v);
    for (KVRL_PARAM *p = params; p->key != nullptr; ++p) {
        const char *k = p->key;
        int ok = 1;
        if (std::strcmp(k, "keylen") == 0) {
            // This kind fails the query so that callers meet a cipher that will not tell its key
            // length.
            if (s->t->kind == Kind::nokeylen) {
                return 0;
            }
            ok = KVRL_PARAM_set_size_t(p, s->keylen);
        } else if (std::strcmp(k, "ivlen") == 0) {
            ok = KVRL_PARAM_set_size_t(p, s->ivlen);
        } else if (std::strcmp(k, "iv") == 0) {
            if (s->t->kind == Kind::asn1) {
                return 0;  // this one keeps its IV to itself
            }
            ok = KVRL_PARAM_set_octet_string_or_ptr(p, s->oiv, s->ivlen);
        } else if (std::strcmp(k, "updated-iv") == 0) {
            ok = KVRL_PARAM_set_octet_string_or_ptr(p, s->iv, s->ivlen);
        } else if (std::strcmp(k, "num") == 0) {
            ok = KVRL_PARAM_set_uint(p, s->num);
        } else if (std::strcmp(k, "taglen") == 0 && s->t->kind == Kind::aead) {
            ok = KVRL_PARAM_set_size_t(p, 16);
        } else if (std::strcmp(k, "tag") == 0 && s->t->kind == Kind::aead) {
            // Given out when encrypting only, and shorter requests are met: a 12-byte buffer
            // receives the first 12 bytes of the tag.
            ok = s->enc && p->data_size <= 16 ? KVRL_PARAM_set_octet_string(p, s->tag, p->data_size) : 0;
        } else if (std::strcmp(k, "tlsaadpad") == 0 && s->t->kind == Kind::aead) {
            // Depends on the AAD length so that a test can tell it arrived: 13 bytes give 16 + 3 =
            // 19.
            ok = KVRL_PARAM_set_size_t(p, 16 + s->aad_len % 5);
        } else if (std::strcmp(k, "randkey") == 0 && s->t->kind == Kind::randkey) {
            // Recorded before the size check, so the requested size is seen even when the request
            // is refused.
            g_seen.randkey_size = p->data_size;
            if (p->data_size < s->keylen || p->data == nullptr) {
                return 0;
            }
            unsigned char k2[32];
            for (size_t i = 0; i < s->keylen; ++i) {
                // A fixed pattern, a0, a1, a2 and so on, makes the "random" key predictable.
                k2[i] = static_cast<unsigned char>(0xA0 + i);
            }
            ok = KVRL_PARAM_set_octet_string(p, k2, s->keylen);
        } else if ((std::strcmp(k, "algorithm-id-params") == 0 || std::strcmp(k, "alg_id_param") == 0) &&
                   s->t->kind == Kind::asn1) {
            // With nothing stored the parameter is left untouched and the call still succeeds.
            // Reading accepts both key names; set_ctx_params stores under the first only.
            ok = s->asn1_len > 0 ? KVRL_PARAM_set_octet_string(p, s->asn1, s->asn1_len) : 1;
        }
        if (ok == 0) {
            return 0;
        }
    }
    return 1;
}

// Applies parameters in array order and stops at the first bad one, so those before it stay
// applied. A null array is a success, which the init functions need when called without
// parameters.
int set_ctx_params(void *v, const KVRL_PARAM params[]) {
    auto *s = static_cast<State *>(v);
    if (params == nullptr) {
        return 1;
    }
    for (const KVRL_PARAM *p = params; p->key != nullptr; ++p) {
        const char *k = p->key;
        if (std::strcmp(k, "padding") == 0) {
            unsigned pad = 0;
            if (KVRL_PARAM_get_uint(p, &pad) == 0) {
                return 0;
            }
            s->pad = pad != 0;
            // Keeps the number as sent, while the context only remembers zero or nonzero.
            g_seen.last_padding = pad;
        } else if (std::strcmp(k, "keylen") == 0) {
            size_t len = 0;
            // Only the cbc kind can change its key length; on others this is an error, not an
            // ignored key. The stored key bytes stay until the next init, which then requires the
            // new length.
            if (KVRL_PARAM_get_size_t(p, &len) == 0 || s->t->kind != Kind::cbc || len < 8 || len > 32) {
                return 0;
            }
            s->keylen = len;
        } else if (std::strcmp(k, "ivlen") == 0) {
            size_t len = 0;
            // The upper limit is the size of the IV arrays. Only AEAD toys accept this, and the
            // next IV must have the new length.
            if (KVRL_PARAM_get_size_t(p, &len) == 0 || s->t->kind != Kind::aead || len < 1 || len > 16) {
                return 0;
            }
            s->ivlen = len;
        } else if (std::strcmp(k, "num") == 0) {
            if (KVRL_PARAM_get_uint(p, &s->num) == 0) {
                return 0;
            }
        } else if (std::strcmp(k, "use-bits") == 0) {
            ++g_seen.use_bits_sets;
        } else if (std::strcmp(k, "tag") == 0 && s->t->kind == Kind::aead) {
            // An expected tag makes sense only for decryption and must be complete. It has to be
            // set after init, which clears tag_set, and before final.
            if (p->data_size != 16 || s->enc) {
                return 0;
            }
            std::memcpy(s->tag, p->data, 16);
            s->tag_set = true;
        } else if (std::strcmp(k, "tlsaad") == 0 && s->t->kind == Kind::aead) {
            // Only the length is kept; the bytes themselves play no part in the tag.
            s->aad_len = p->data_size;
        } else if (std::strcmp(k, "mackey") == 0 && s->t->kind == Kind::aead) {
            return -1;  // an answer of its own that the control does not pass on
        } else if ((std::strcmp(k, "algorithm-id-params") == 0) && s->t->kind == Kind::asn1) {
            // Checked against the 64-byte store before copying; the bytes are kept as they came,
            // without parsing.
            if (p->data_size > sizeof s->asn1) {
                return 0;
            }
            std::memcpy(s->asn1, p->data, p->data_size);
            s->asn1_len = p->data_size;
        }
    }
    return 1;
}

// clang-format off
const KVRL_PARAM kCtxTable[] = {
    {"keylen", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, sizeof(size_t), 0},
    {"ivlen", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, sizeof(size_t), 0},
    {"padding", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, sizeof(unsigned), 0},
    {nullptr, 0, nullptr, 0, 0},
};
const KVRL_PARAM kAsn1Table[] = {
    {"algorithm-id-params", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};
// Leaves out the key length, matching the kind that also refuses to report it.
const KVRL_PARAM kNoKeylenTable[] = {
    {"ivlen", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, sizeof(size_t), 0},
    {nullptr, 0, nullptr, 0, 0},
};
// clang-format on
const KVRL_PARAM *ctx_table(void *, void *) { return kCtxTable; }
const KVRL_PARAM *asn1_table(void *, void *) { return kAsn1Table; }
const KVRL_PARAM *nokeylen_table(void *, void *) { return kNoKeylenTable; }

// Starts all pipes under one shared key, each with its own 8-byte IV and a position of 0. Unlike
// init, it requires the key every time.
int p_init(void *v, const unsigned char *key, size_t keylen, size_t numpipes, const unsigned char **iv, size_t ivlen,
           bool enc) {
    auto *s = static_cast<State *>(v);
    if (numpipes > kMaxPipes || keylen != s->keylen || ivlen != 8 || key == nullptr) {
        return 0;
    }
    s->enc = enc;
    std::memcpy(s->key, key, keylen);
    for (size_t i = 0; i < numpipes; ++i) {
        std::memcpy(s->pipe_iv[i], iv[i], 8);
        s->pipe_num[i] = 0;
    }
    return 1;
}
int p_einit(void *v, const unsigned char *key, size_t keylen, size_t numpipes, const unsigned char **iv, size_t ivlen,
            const KVRL_PARAM *) {
    return p_init(v, key, keylen, numpipes, iv, ivlen, true);
}
int p_dinit(void *v, const unsigned char *key, size_t keylen, size_t numpipes, const unsigned char **iv, size_t ivlen,
            const KVRL_PARAM *) {
    return p_init(v, key, keylen, numpipes, iv, ivlen, false);
}
// Runs the pipes one after another, each continuing at its own position. A pipe with too little
// room stops the call after the earlier pipes have already advanced.
int p_update(void *v, size_t numpipes, unsigned char **out, size_t *outl, const size_t *outsize,
             const unsigned char **in, const size_t *inl) {
    auto *s = static_cast<State *>(v);
    for (size_t i = 0; i < numpipes; ++i) {
        if (outsize[i] < inl[i]) {
            return 0;
        }
        stream_xor(*s, s->pipe_iv[i], &s->pipe_num[i], out[i], in[i], inl[i]);
        outl[i] = inl[i];
    }
    return 1;
}
// Stream pipes hold nothing back, so there is nothing to write, and the caller's lengths are left
// as they were.
int p_final(void *, size_t, unsigned char **, size_t *, const size_t *) { return 1; }

using kvrl_test::fn;

// The operations every toy has, but the parameter tables.
#define COMMON_OPS(T)                                                                                               \
    fn(KVRL_FUNC_CIPHER_NEWCTX, &newctx_t<T>), fn(KVRL_FUNC_CIPHER_FREECTX, &freectx),                              \
        fn(KVRL_FUNC_CIPHER_DUPCTX, &dupctx), fn(KVRL_FUNC_CIPHER_GET_PARAMS, &get_params<T>),                      \
        fn(KVRL_FUNC_CIPHER_GET_CTX_PARAMS, &get_ctx_params), fn(KVRL_FUNC_CIPHER_SET_CTX_PARAMS, &set_ctx_params), \
        fn(KVRL_FUNC_CIPHER_ENCRYPT_INIT, &einit), fn(KVRL_FUNC_CIPHER_DECRYPT_INIT, &dinit),                       \
        fn(KVRL_FUNC_CIPHER_UPDATE, &update), fn(KVRL_FUNC_CIPHER_FINAL, &final)

// One full table per traits object; address, newctx and get_params differ, the rest is shared
// code.
template <const Traits *T>
const KVRL_DISPATCH kCommon[] = {
    COMMON_OPS(T),
    fn(KVRL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, &ctx_table),
    fn(KVRL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, &ctx_table),
    {0, nullptr},
};

// Has no final and no way to duplicate a context, and both data operations lead to oneshot.
const KVRL_DISPATCH kOneshotTable[] = {
    fn(KVRL_FUNC_CIPHER_NEWCTX, &newctx_t<&kOneshot>),
    fn(KVRL_FUNC_CIPHER_FREECTX, &freectx),
    fn(KVRL_FUNC_CIPHER_GET_PARAMS, &get_params<&kOneshot>),
    fn(KVRL_FUNC_CIPHER_ENCRYPT_INIT, &einit),
    fn(KVRL_FUNC_CIPHER_DECRYPT_INIT, &dinit),
    fn(KVRL_FUNC_CIPHER_CIPHER, &oneshot),
    fn(KVRL_FUNC_CIPHER_UPDATE, &oneshot),
    fn(KVRL_FUNC_CIPHER_GET_CTX_PARAMS, &get_ctx_params),
    {0, nullptr},
};
const KVRL_DISPATCH kPipeTable[] = {
    fn(KVRL_FUNC_CIPHER_NEWCTX, &newctx_t<&kPipe>),       fn(KVRL_FUNC_CIPHER_FREECTX, &freectx),
    fn(KVRL_FUNC_CIPHER_GET_PARAMS, &get_params<&kPipe>), fn(KVRL_FUNC_CIPHER_PIPELINE_ENCRYPT_INIT, &p_einit),
    fn(KVRL_FUNC_CIPHER_PIPELINE_DECRYPT_INIT, &p_dinit), fn(KVRL_FUNC_CIPHER_PIPELINE_UPDATE, &p_update),
    fn(KVRL_FUNC_CIPHER_PIPELINE_FINAL, &p_final),        {0, nullptr},
};
// Offers a gettable table naming the ASN.1 parameter and no settable table.
const KVRL_DISPATCH kAsn1Dispatch[] = {
    fn(KVRL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, &asn1_table),
    COMMON_OPS(&kAsn1),
    {0, nullptr},
};
const KVRL_DISPATCH kNoKeylenDispatch[] = {
    fn(KVRL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, &nokeylen_table),
    COMMON_OPS(&kNokeylen),
    {0, nullptr},
};
#undef COMMON_OPS

// Tables with chosen sets of operations (ids as in <kovrel/core.h>).
#define F(id, f) fn(KVRL_FUNC_CIPHER_##id, f)
// The smaller tables each drop chosen operations to show what a fetch makes of the set. None lists
// set_ctx_params, yet parameters given at init still work, because einit and dinit call it
// directly.
const KVRL_DISPATCH kFull[] = {F(NEWCTX, &newctx_t<&kCbc>),
                               F(FREECTX, &freectx),
                               F(GET_PARAMS, &get_params<&kCbc>),
                               F(ENCRYPT_INIT, &einit),
                               F(DECRYPT_INIT, &dinit),
                               F(UPDATE, &update),
                               F(FINAL, &final),
                               {0, nullptr}};
const KVRL_DISPATCH kNoFinal[] = {F(NEWCTX, &newctx_t<&kCbc>),
                                  F(FREECTX, &freectx),
                                  F(GET_PARAMS, &get_params<&kCbc>),
                                  F(ENCRYPT_INIT, &einit),
                                  F(DECRYPT_INIT, &dinit),
                                  F(UPDATE, &update),
                                  {0, nullptr}};
// Encryption init and update alone: no decryption and no final.
const KVRL_DISPATCH kTwo[] = {F(NEWCTX, &newctx_t<&kCbc>), F(FREECTX, &freectx), F(GET_PARAMS, &get_params<&kCbc>),
                              F(ENCRYPT_INIT, &einit),     F(UPDATE, &update),   {0, nullptr}};
// A second update does not count twice.
const KVRL_DISPATCH kTwoTwice[] = {F(NEWCTX, &newctx_t<&kCbc>),
                                   F(FREECTX, &freectx),
                                   F(GET_PARAMS, &get_params<&kCbc>),
                                   F(ENCRYPT_INIT, &einit),
                                   F(UPDATE, &update),
                                   F(UPDATE, &update),
                                   {0, nullptr}};
const KVRL_DISPATCH kOneshotOnly[] = {F(NEWCTX, &newctx_t<&kOneshot>),
                                      F(FREECTX, &freectx),
                                      F(GET_PARAMS, &get_params<&kOneshot>),
                                      F(CIPHER, &oneshot),
                                      {0, nullptr}};
// The pipeline form of a partial set: encryption init and update without decryption or final.
const KVRL_DISPATCH kPipe2[] = {F(NEWCTX, &newctx_t<&kPipe>),       F(FREECTX, &freectx),
                                F(GET_PARAMS, &get_params<&kPipe>), F(PIPELINE_ENCRYPT_INIT, &p_einit),
                                F(PIPELINE_UPDATE, &p_update),      {0, nullptr}};
const KVRL_DISPATCH kNoGetParams[] = {F(NEWCTX, &newctx_t<&kCbc>),
                                      F(FREECTX, &freectx),
                                      F(ENCRYPT_INIT, &einit),
                                      F(DECRYPT_INIT, &dinit),
                                      F(UPDATE, &update),
                                      F(FINAL, &final),
                                      {0, nullptr}};
const KVRL_DISPATCH kNoFree[] = {F(NEWCTX, &newctx_t<&kCbc>),
                                 F(GET_PARAMS, &get_params<&kCbc>),
                                 F(ENCRYPT_INIT, &einit),
                                 F(DECRYPT_INIT, &dinit),
                                 F(UPDATE, &update),
                                 F(FINAL, &final),
                                 {0, nullptr}};
const KVRL_DISPATCH kXtsTable[] = {F(NEWCTX, &newctx_t<&kXts>),
                                   F(FREECTX, &freectx),
                                   F(GET_PARAMS, &get_params<&kXts>),
                                   F(ENCRYPT_INIT, &einit),
                                   F(DECRYPT_INIT, &dinit),
                                   F(UPDATE, &update),
                                   F(FINAL, &final),
                                   fn(99, &freectx),
                                   {0, nullptr}};
#undef F

// Colons separate the names of one algorithm, and a null entry ends the list. Several well-known
// names lead to toys: AES-128-CBC here has 8-byte blocks and an 8-byte IV. The TEST-AES entries
// run real AES.
const KVRL_ALGORITHM kCiphers[] = {
    {"FAKE-CBC:FAKECBC:1.3.6.1.4.1.99999.1", "provider=fake-ciphers", kCommon<&kCbc>, "toy CBC"},
    {"FAKE-STREAM", "provider=fake-ciphers", kCommon<&kStream>, nullptr},
    {"FAKE-AEAD", "provider=fake-ciphers", kCommon<&kAead>, nullptr},
    {"FAKE-CCM", "provider=fake-ciphers", kCommon<&kCcm>, nullptr},
    {"FAKE-ONESHOT", "provider=fake-ciphers", kOneshotTable, nullptr},
    {"FAKE-PIPE", "provider=fake-ciphers", kPipeTable, nullptr},
    {"FAKE-RANDKEY", "provider=fake-ciphers", kCommon<&kRandkey>, nullptr},
    {"FAKE-XTS", "provider=fake-ciphers", kXtsTable, nullptr},
    {"FAKE-ASN1", "provider=fake-ciphers", kAsn1Dispatch, nullptr},
    {"FAKE-NOKEYLEN", "provider=fake-ciphers", kNoKeylenDispatch, nullptr},
    {"AES-128-CBC:FAKE-AES-ALIAS", "provider=fake-ciphers", kCommon<&kCbc>, nullptr},
    {"AES-192-CFB8", "provider=fake-ciphers", kCommon<&kStream>, nullptr},
    {"id-smime-alg-CMS3DESwrap", "provider=fake-ciphers", kCommon<&kWrap>, nullptr},
    {"FAKE-WRAP", "provider=fake-ciphers", kCommon<&kWrap>, nullptr},
    {"TEST-AES-128-CBC", "provider=fake-ciphers", kCommon<&kAes128>, nullptr},
    {"TEST-AES-192-CBC", "provider=fake-ciphers", kCommon<&kAes192>, nullptr},
    {"TEST-AES-256-CBC", "provider=fake-ciphers", kCommon<&kAes256>, nullptr},
    {"TEST-AES-128-CTR", "provider=fake-ciphers", kCommon<&kAesCtr128>, nullptr},
    {"T-FULL", "provider=fake-ciphers", kFull, nullptr},
    {"T-NOFINAL", "provider=fake-ciphers", kNoFinal, nullptr},
    {"T-TWO", "provider=fake-ciphers", kTwo, nullptr},
    {"T-TWO-TWICE", "provider=fake-ciphers", kTwoTwice, nullptr},
    {"T-PIPE2", "provider=fake-ciphers", kPipe2, nullptr},
    {"T-ONESHOT", "provider=fake-ciphers", kOneshotOnly, nullptr},
    {"T-NOGETPARAMS", "provider=fake-ciphers", kNoGetParams, nullptr},
    {"T-NOFREE", "provider=fake-ciphers", kNoFree, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
const KVRL_ALGORITHM kVolatile[] = {
    {"FAKE-VOLATILE-CBC", "provider=fake-ciphers-nostore", kCommon<&kCbc>, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

kvrl_test::TestProvider g_provider{"fake-ciphers", {{KVRL_OP_CIPHER, kCiphers}}, true, &g_seen};
// Kept apart from the main provider with its own name and property, but it reports into the same
// g_seen.
kvrl_test::TestProvider g_nostore{"fake-ciphers-nostore", {{KVRL_OP_CIPHER, kVolatile}}, false, &g_seen};

}  // namespace

// Hands out the live object, so a test can reset fields as well as read them.
Seen &seen() { return g_seen; }

// The main list only; the cipher of the second provider is not in it.
const KVRL_ALGORITHM *algorithms() { return kCiphers; }

// The provider object is a template argument, so each entry point is a plain function tied to its
// own provider.
int provider_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx) {
    return kvrl_test::init<g_provider>(handle, in, out, provctx);
}

int nostore_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx) {
    return kvrl_test::init<g_nostore>(handle, in, out, provctx);
}

}  // namespace kvrl_fake_cipher
