// HPKE's constant algorithm tables, the suite text parser, the size
// queries, and RFC 9180's LabeledExtract and LabeledExpand over HKDF.
#include "internal/hpke.h"

#include <kovrel/err.h>
#include <kovrel/params.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/packet.h"
#include "internal/strings.h"
#include <kovrel/crypto.h>

#include <cstring>

namespace {

// Resolves HPKE algorithm identifiers, names and suite texts to rows of constant tables, answers
// size questions from those rows, and runs the labeled HKDF steps. The finders are the common
// base: the suite check and the size queries go through them, and they raise an error on a miss.
// The labeled functions assemble their input in a temporary buffer and hand it to one shared
// derive helper, using a context such as kvrl_kdf_ctx_create returns. Returned rows point into
// static storage, so callers must not free them.
constexpr KVRL_HPKE_KEM_INFO kKems[kvrl_hpke_kem_rows] = {
    {KVRL_HPKE_KEM_ID_P256, "EC", "P-256", "sha256", 32, 65, 65, 32, 0xFF},
    {KVRL_HPKE_KEM_ID_P384, "EC", "P-384", "sha384", 48, 97, 97, 48, 0xFF},
    {KVRL_HPKE_KEM_ID_P521, "EC", "P-521", "sha512", 64, 133, 133, 66, 0x01},
    {KVRL_HPKE_KEM_ID_X25519, "X25519", nullptr, "sha256", 32, 32, 32, 32, 0x00},
    {KVRL_HPKE_KEM_ID_X448, "X448", nullptr, "sha512", 64, 56, 56, 56, 0x00},
};

constexpr KVRL_HPKE_KDF_INFO kKdfs[kvrl_hpke_kdf_rows] = {
    {KVRL_HPKE_KDF_ID_HKDF_SHA256, "sha256", 32},
    {KVRL_HPKE_KDF_ID_HKDF_SHA384, "sha384", 48},
    {KVRL_HPKE_KDF_ID_HKDF_SHA512, "sha512", 64},
};

// The export-only row has no cipher name and zero lengths, so size sums over it add no tag.
constexpr KVRL_HPKE_AEAD_INFO kAeads[kvrl_hpke_aead_rows] = {
    {KVRL_HPKE_AEAD_ID_AES_GCM_128, "aes-128-gcm", 16, 16, 12},
    {KVRL_HPKE_AEAD_ID_AES_GCM_256, "aes-256-gcm", 16, 32, 12},
    {KVRL_HPKE_AEAD_ID_CHACHA_POLY1305, "chacha20-poly1305", 16, 32, 12},
    {KVRL_HPKE_AEAD_ID_EXPORTONLY, nullptr, 0, 0, 0},
};

// The names and numbers a suite text may use for each identifier.
struct hpke_suite_synonyms {
    uint16_t id;
    // All four slots must be filled, because the lookup compares each one without a null check.
    // Where the hex form has no shorter spelling, as with 0x10, it is repeated.
    const char *texts[4];
};

constexpr hpke_suite_synonyms kKemSynonyms[] = {
    {KVRL_HPKE_KEM_ID_P256, {"P-256", "0x10", "0x10", "16"}},
    {KVRL_HPKE_KEM_ID_P384, {"P-384", "0x11", "0x11", "17"}},
    {KVRL_HPKE_KEM_ID_P521, {"P-521", "0x12", "0x12", "18"}},
    {KVRL_HPKE_KEM_ID_X25519, {"X25519", "0x20", "0x20", "32"}},
    {KVRL_HPKE_KEM_ID_X448, {"X448", "0x21", "0x21", "33"}},
};
constexpr hpke_suite_synonyms kKdfSynonyms[] = {
    {KVRL_HPKE_KDF_ID_HKDF_SHA256, {"hkdf-sha256", "0x1", "0x01", "1"}},
    {KVRL_HPKE_KDF_ID_HKDF_SHA384, {"hkdf-sha384", "0x2", "0x02", "2"}},
    {KVRL_HPKE_KDF_ID_HKDF_SHA512, {"hkdf-sha512", "0x3", "0x03", "3"}},
};
constexpr hpke_suite_synonyms kAeadSynonyms[] = {
    {KVRL_HPKE_AEAD_ID_AES_GCM_128, {"aes-128-gcm", "0x1", "0x01", "1"}},
    {KVRL_HPKE_AEAD_ID_AES_GCM_256, {"aes-256-gcm", "0x2", "0x02", "2"}},
    {KVRL_HPKE_AEAD_ID_CHACHA_POLY1305, {"chacha20-poly1305", "0x3", "0x03", "3"}},
    {KVRL_HPKE_AEAD_ID_EXPORTONLY, {"exporter", "ff", "0xff", "255"}},
};

// Compares whole strings, ignoring case, and does no number parsing: "0x10" and "16" match P-256,
// but "0x0010" or a text with a leading space does not. *id is written only on a match.
template <size_t N>
bool synonym_lookup(const hpke_suite_synonyms (&table)[N], const char *text, uint16_t *id) {
    for (const hpke_suite_synonyms &row : table) {
        for (const char *t : row.texts) {
            if (KOVREL_str_compare_nocase(t, text) == 0) {
                *id = row.id;
                return true;
            }
        }
    }
    return false;
}

constexpr char kVersion[] = "HPKE-v1";
// Leaves out the terminating NUL: 8 - 1 = 7 bytes. Counting it would change each labeled input and
// so each derived value.
constexpr size_t kVersionLen = sizeof kVersion - 1;

int kdf_derive(EVP_KDF_CTX *kctx, unsigned char *out, size_t outlen, int mode, const unsigned char *salt,
               size_t saltlen, const unsigned char *key, size_t keylen, const unsigned char *info, size_t infolen) {
    // Room for mode, salt, key, info and the end marker. The mode entry is built from the address
    // of the by-value argument, which stays alive until the derive call returns.
    KVRL_PARAM params[5];
    KVRL_PARAM *p = params;
    *p++ = KVRL_PARAM_make_int("mode", &mode);
    // The pointer decides whether an input is sent, not its length: a non-null salt of length 0 is
    // still passed on.
    if (salt != nullptr) {
        *p++ = KVRL_PARAM_make_octet_string("salt", const_cast<unsigned char *>(salt), saltlen);
    }
    if (key != nullptr) {
        *p++ = KVRL_PARAM_make_octet_string("key", const_cast<unsigned char *>(key), keylen);
    }
    if (info != nullptr) {
        *p++ = KVRL_PARAM_make_octet_string("info", const_cast<unsigned char *>(info), infolen);
    }
    *p = KVRL_PARAM_make_end();
    if (EVP_KDF_derive(kctx, out, outlen, params) > 0) {
        return 1;
    }
    KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_DURING_DERIVATION);
    return 0;
}

// The row of a table with the identifier; 0 is no identifier of any table.
// A miss raises the table's PROV reason.
template <class Row, size_t N>
const Row *find_by_id(const Row (&table)[N], uint16_t Row::*field, uint16_t id, int reason, const char *func) {
    for (const Row &row : table) {
        if (id != 0 && row.*field == id) {
            return &row;
        }
    }
    // The caller's function name is passed in so that the error names the finder that was called,
    // not this shared template.
    kvrl_err_raise(ERR_LIB_PROV, reason, __FILE__, __LINE__, func, nullptr);
    return nullptr;
}

// HKDF's modes of the "mode" parameter.
constexpr int kExtractOnly = 1;
// The two halves of HKDF are run separately because HPKE puts its own labels into the input of
// each.
constexpr int kExpandOnly = 2;

}  // namespace

const KVRL_HPKE_KEM_INFO *kvrl_HPKE_KEM_INFO_find_id(uint16_t kemid) {
    return find_by_id(kKems, &KVRL_HPKE_KEM_INFO::kem_id, kemid, PROV_R_INVALID_CURVE, __func__);
}

// Matches without regard to case. The X25519 and X448 rows have no group name, so their key type
// stands in: "P-256" is found by group, "x448" by key type. A null curve is reported like an
// unknown one.
const KVRL_HPKE_KEM_INFO *kvrl_HPKE_KEM_INFO_find_curve(const char *curve) {
    if (curve != nullptr) {
        for (const KVRL_HPKE_KEM_INFO &row : kKems) {
            const char *name = row.groupname != nullptr ? row.groupname : row.keytype;
            if (KOVREL_str_compare_nocase(name, curve) == 0) {
                return &row;
            }
        }
    }
    KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_CURVE);
    return nullptr;
}

const KVRL_HPKE_KDF_INFO *kvrl_HPKE_KDF_INFO_find_id(uint16_t kdfid) {
    return find_by_id(kKdfs, &KVRL_HPKE_KDF_INFO::kdf_id, kdfid, PROV_R_INVALID_KDF, __func__);
}

const KVRL_HPKE_AEAD_INFO *kvrl_HPKE_AEAD_INFO_find_id(uint16_t aeadid) {
    return find_by_id(kAeads, &KVRL_HPKE_AEAD_INFO::aead_id, aeadid, PROV_R_INVALID_AEAD, __func__);
}

// These three return null past the end without raising an error, so a caller can count up from 0
// until null to walk a table.
const KVRL_HPKE_KEM_INFO *kvrl_HPKE_KEM_INFO_row(size_t i) { return i < kvrl_hpke_kem_rows ? &kKems[i] : nullptr; }
const KVRL_HPKE_KDF_INFO *kvrl_HPKE_KDF_INFO_row(size_t i) { return i < kvrl_hpke_kdf_rows ? &kKdfs[i] : nullptr; }
const KVRL_HPKE_AEAD_INFO *kvrl_HPKE_AEAD_INFO_row(size_t i) { return i < kvrl_hpke_aead_rows ? &kAeads[i] : nullptr; }

// Stops at the first unknown identifier, so only that one's error is raised.
int KVRL_HPKE_suite_is_supported(KVRL_HPKE_SUITE_IDS suite) {
    return kvrl_HPKE_KEM_INFO_find_id(suite.kem_id) != nullptr && kvrl_HPKE_KDF_INFO_find_id(suite.kdf_id) != nullptr &&
                   kvrl_HPKE_AEAD_INFO_find_id(suite.aead_id) != nullptr
               ? 1
               : 0;
}

// Parses "kem,kdf,aead", where each part may be a name or a number text, for example
// "P-256,hkdf-sha256,aes-128-gcm" or "16,1,1". *suite is left untouched unless all three parts are
// recognised.
int kvrl_hpke_str2suite(const char *suitestr, KVRL_HPKE_SUITE_IDS *suite) {
    if (suitestr == nullptr || suitestr[0] == '\0' || suite == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The scan is bounded, so an unterminated or huge text is not read past the limit. The longest
    // accepted text has KVRL_HPKE_MAX_SUITESTR - 1 characters.
    const size_t len = strnlen(suitestr, KVRL_HPKE_MAX_SUITESTR);
    if (len >= KVRL_HPKE_MAX_SUITESTR) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // Malformed texts are refused quietly: only the caller knows whether a
    // text that is not a suite is a fault.
    if (suitestr[len - 1] == ',') {
        return 0;
    }
    size_t commas = 0;
    for (size_t i = 0; i < len; i++) {
        commas += suitestr[i] == ',' ? 1 : 0;
    }
    // Exactly two commas guarantee that both strchr calls below find one; "16,1" and "16,1,1,1"
    // stop here.
    if (commas != 2) {
        return 0;
    }
    // The split overwrites the commas with NULs, which must not happen in the caller's const text.
    kvrl::OwnedBlock<char> copy(KVRL_STRDUP(suitestr));
    if (copy == nullptr) {
        return 0;
    }
    char *kem = copy.get();
    char *kdf = std::strchr(kem, ',');
    *kdf++ = '\0';
    char *aead = std::strchr(kdf, ',');
    *aead++ = '\0';
    KVRL_HPKE_SUITE_IDS found{};
    // For "x25519,0x01,3" the parts are "x25519", "0x01" and "3", giving X25519, HKDF-SHA256 and
    // ChaCha20-Poly1305. An empty part, as in ",1,1", matches no synonym.
    if (!synonym_lookup(kKemSynonyms, kem, &found.kem_id) || !synonym_lookup(kKdfSynonyms, kdf, &found.kdf_id) ||
        !synonym_lookup(kAeadSynonyms, aead, &found.aead_id)) {
        return 0;
    }
    *suite = found;
    return 1;
}

int KVRL_HPKE_parse_suite(const char *str, KVRL_HPKE_SUITE_IDS *suite) { return kvrl_hpke_str2suite(str, suite); }

namespace {

// Shared by the two size queries below. The KDF affects neither length but must still be known, so
// a suite is accepted only as a whole. The outputs are set only on success.
int hpke_expansion(KVRL_HPKE_SUITE_IDS suite, size_t *enclen, size_t clearlen, size_t *cipherlen) {
    const KVRL_HPKE_KEM_INFO *kem = nullptr;
    const KVRL_HPKE_AEAD_INFO *aead = nullptr;
    if (enclen == nullptr || cipherlen == nullptr || (kem = kvrl_HPKE_KEM_INFO_find_id(suite.kem_id)) == nullptr ||
        kvrl_HPKE_KDF_INFO_find_id(suite.kdf_id) == nullptr ||
        (aead = kvrl_HPKE_AEAD_INFO_find_id(suite.aead_id)) == nullptr) {
        // For an unknown identifier this comes on top of the error the finder has already raised.
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    *cipherlen = clearlen + aead->taglen;
    *enclen = kem->Nenc;
    return 1;
}

}  // namespace

size_t KVRL_HPKE_get_encap_size(KVRL_HPKE_SUITE_IDS suite) {
    size_t enclen = 0, cipherlen = 0;
    // The clear length of 16 is a placeholder: the encapsulated key size depends on the KEM alone,
    // for example 65 for P-256.
    return hpke_expansion(suite, &enclen, 16, &cipherlen) == 1 ? enclen : 0;
}

size_t KVRL_HPKE_get_sealed_size(KVRL_HPKE_SUITE_IDS suite, size_t clearlen) {
    size_t enclen = 0, cipherlen = 0;
    // 100 clear bytes under AES-128-GCM give 100 + 16 = 116. A result of 0 means failure, except
    // that an export-only suite with clearlen 0 also yields 0.
    return hpke_expansion(suite, &enclen, clearlen, &cipherlen) == 1 ? cipherlen : 0;
}

size_t KVRL_HPKE_get_ikm_length_hint(KVRL_HPKE_SUITE_IDS suite) {
    const KVRL_HPKE_KEM_INFO *kem = kvrl_HPKE_KEM_INFO_find_id(suite.kem_id);
    if (kem == nullptr || kvrl_HPKE_KDF_INFO_find_id(suite.kdf_id) == nullptr ||
        kvrl_HPKE_AEAD_INFO_find_id(suite.aead_id) == nullptr) {
        return 0;
    }
    // The hint is the KEM's private key length, for example 66 for P-521 and 32 for X25519.
    return kem->Nsk;
}

// Returns a context the caller must free, or null. The digest is set here once, since the derive
// calls in this code do not pass one. A null mdname leaves it unset.
EVP_KDF_CTX *kvrl_kdf_ctx_create(const char *kdfname, const char *mdname, KVRL_LIB_CTX *libctx, const char *propq) {
    kvrl::Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(libctx, kdfname, propq));
    if (kdf == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_FETCH_FAILED);
        return nullptr;
    }
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(EVP_KDF_CTX_new(kdf.get()));
    // If the context could not be made, this block is skipped and the null is returned below.
    if (kctx != nullptr && mdname != nullptr) {
        KVRL_PARAM params[3];
        KVRL_PARAM *p = params;
        *p++ = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(mdname), 0);
        if (propq != nullptr) {
            *p++ = KVRL_PARAM_make_utf8_string("properties", const_cast<char *>(propq), 0);
        }
        *p = KVRL_PARAM_make_end();
        if (EVP_KDF_CTX_set_params(kctx.get(), params) <= 0) {
            return nullptr;
        }
    }
    return kctx.release();
}

// HKDF-Extract over "HPKE-v1", protocol_label, suiteid, label and ikm, joined without separators
// or length fields, so both sides must use the same order and bytes. The labels must be non-null C
// strings. prklen is the number of bytes asked of the derivation.
int kvrl_hpke_labeled_extract(EVP_KDF_CTX *kctx, unsigned char *prk, size_t prklen, const unsigned char *salt,
                              size_t saltlen, const char *protocol_label, const unsigned char *suiteid,
                              size_t suiteidlen, const char *label, const unsigned char *ikm, size_t ikmlen) {
    const size_t protolen = std::strlen(protocol_label), labellen = std::strlen(label);
    // With a 3-byte protocol label, a 2-byte suite id, a 7-byte label and 32 bytes of ikm, this is
    // 7 + 3 + 2 + 7 + 32 = 51.
    const size_t total = kVersionLen + protolen + suiteidlen + labellen + ikmlen;
    // labeled_ikm holds the input keying material: wiped on every exit.
    struct Buffer {
        unsigned char *p;
        // Also the number of bytes wiped, so it must cover the whole labeled input.
        size_t n;
        ~Buffer() { KVRL_CLEAR_FREE(p, n); }
    } buf{static_cast<unsigned char *>(KVRL_MALLOC(total == 0 ? 1 : total)), total};
    if (buf.p == nullptr) {
        return 0;
    }
    KVRL_PKT_WRITER pkt;
    // The writer works in the fixed buffer and cannot grow it, so total must match the pieces
    // written here. Any failed step ends the chain.
    if (kvrl_pkt_writer_init_fixed(&pkt, buf.p, total, 0) == 0 ||
        kvrl_pkt_writer_put_data(&pkt, kVersion, kVersionLen) == 0 ||
        kvrl_pkt_writer_put_data(&pkt, protocol_label, protolen) == 0 ||
        kvrl_pkt_writer_put_data(&pkt, suiteid, suiteidlen) == 0 ||
        kvrl_pkt_writer_put_data(&pkt, label, labellen) == 0 || kvrl_pkt_writer_put_data(&pkt, ikm, ikmlen) == 0 ||
        kvrl_pkt_writer_finish(&pkt) == 0) {
        kvrl_pkt_writer_discard(&pkt);
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    // In extract mode the labeled input goes in as the HKDF key, and info is omitted.
    return kdf_derive(kctx, prk, prklen, kExtractOnly, salt, saltlen, buf.p, total, nullptr, 0);
}

// HKDF-Expand with prk as the key and a labeled info: the output length in two bytes, then
// "HPKE-v1", protocol_label, suiteid, label and info. Because the length is part of the input,
// asking for a different okmlen changes the whole output and not just where it ends.
int kvrl_hpke_labeled_expand(EVP_KDF_CTX *kctx, unsigned char *okm, size_t okmlen, const unsigned char *prk,
                             size_t prklen, const char *protocol_label, const unsigned char *suiteid, size_t suiteidlen,
                             const char *label, const unsigned char *info, size_t infolen) {
    const size_t protolen = std::strlen(protocol_label), labellen = std::strlen(label);
    // The leading 2 is the length field; for okmlen 32 it holds 0x0020.
    const size_t total = 2 + kVersionLen + protolen + suiteidlen + labellen + infolen;
    kvrl::OwnedBlock<> buf(static_cast<unsigned char *>(KVRL_MALLOC(total)));
    if (buf == nullptr) {
        return 0;
    }
    KVRL_PKT_WRITER pkt;
    size_t written = 0;
    if (kvrl_pkt_writer_init_fixed(&pkt, buf.get(), total, 0) == 0 || kvrl_pkt_writer_put_uint(&pkt, okmlen, 2) == 0 ||
        kvrl_pkt_writer_put_data(&pkt, kVersion, kVersionLen) == 0 ||
        kvrl_pkt_writer_put_data(&pkt, protocol_label, protolen) == 0 ||
        kvrl_pkt_writer_put_data(&pkt, suiteid, suiteidlen) == 0 ||
        kvrl_pkt_writer_put_data(&pkt, label, labellen) == 0 || kvrl_pkt_writer_put_data(&pkt, info, infolen) == 0 ||
        kvrl_pkt_writer_total(&pkt, &written) == 0 || kvrl_pkt_writer_finish(&pkt) == 0) {
        kvrl_pkt_writer_discard(&pkt);
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    // No salt is passed, as it belongs to the extract step only.
    return kdf_derive(kctx, okm, okmlen, kExpandOnly, nullptr, 0, prk, prklen, buf.get(), written);
}
