// The PBE table: which cipher, digest and key generator an algorithm
// identifier of password-based encryption stands for (outer PBE
// algorithms, the PRFs of PBKDF2 and the KDFs of PBES2), the rows added at
// run time and the cipher set-up from a password.
#include "internal/evp_pbe.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs12.h>
#include <kovrel/stack.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// One row: the type (outer, PRF, KDF) and identifier it answers, the
// cipher and digest to fetch (-1 for none) and the key generators; rows
// added at run time have no keygen_ex.
struct EVP_PBE_CTL {
    int pbe_type;
    int pbe_nid;
    int cipher_nid;
    int md_nid;
    // Null in the built-in PRF rows, which do no more than map an identifier to a digest.
    EVP_PBE_KEYGEN *keygen;
    // Preferred over keygen when set, since it also takes the library context and property query.
    EVP_PBE_KEYGEN_EX *keygen_ex;
};

// The built-in rows stand in the order outer, PRF, KDF, so these three values have to ascend in
// that order for the sort check below to hold.
constexpr int kOuter = EVP_PBE_TYPE_OUTER;
constexpr int kPrf = EVP_PBE_TYPE_PRF;
constexpr int kKdf = EVP_PBE_TYPE_KDF;

// The PKCS#5 v1, PBES2, PBKDF2, PKCS#12 and scrypt generators of the rows.
constexpr EVP_PBE_KEYGEN *kV1 = PKCS5_PBE_keyivgen;
constexpr EVP_PBE_KEYGEN_EX *kV1Ex = PKCS5_PBE_keyivgen_ex;
constexpr EVP_PBE_KEYGEN *kPbes2 = PKCS5_v2_PBE_keyivgen;
constexpr EVP_PBE_KEYGEN_EX *kPbes2Ex = PKCS5_v2_PBE_keyivgen_ex;
constexpr EVP_PBE_KEYGEN *kPbkdf2 = PKCS5_v2_PBKDF2_keyivgen;
constexpr EVP_PBE_KEYGEN_EX *kPbkdf2Ex = PKCS5_v2_PBKDF2_keyivgen_ex;
constexpr EVP_PBE_KEYGEN *kP12 = PKCS12_PBE_keyivgen;
constexpr EVP_PBE_KEYGEN_EX *kP12Ex = PKCS12_PBE_keyivgen_ex;
constexpr EVP_PBE_KEYGEN *kScrypt = PKCS5_v2_scrypt_keyivgen;
constexpr EVP_PBE_KEYGEN_EX *kScryptEx = PKCS5_v2_scrypt_keyivgen_ex;

// clang-format off
constexpr EVP_PBE_CTL kBuiltin[] = {
    {kOuter, NID_PBE_MD2_DES,         NID_DES_CBC,      NID_MD2,  kV1,     kV1Ex},
    {kOuter, NID_PBE_MD5_DES,         NID_DES_CBC,      NID_MD5,  kV1,     kV1Ex},
    {kOuter, NID_PBE_SHA1_RC2_64,     NID_RC2_64_CBC,   NID_SHA1, kV1,     kV1Ex},
    {kOuter, NID_PBKDF2,              -1,               -1,       kPbkdf2, kPbkdf2Ex},
    {kOuter, NID_PBE_SHA1_RC4_128,    NID_RC4,          NID_SHA1, kP12,    kP12Ex},
    {kOuter, NID_PBE_SHA1_RC4_40,     NID_RC4_40,       NID_SHA1, kP12,    kP12Ex},
    {kOuter, NID_PBE_SHA1_3DES,       NID_DES_EDE3_CBC, NID_SHA1, kP12,    kP12Ex},
    {kOuter, NID_PBE_SHA1_2DES,       NID_DES_EDE_CBC,  NID_SHA1, kP12,    kP12Ex},
    {kOuter, NID_PBE_SHA1_RC2_128,    NID_RC2_CBC,      NID_SHA1, kP12,    kP12Ex},
    {kOuter, NID_PBE_SHA1_RC2_40,     NID_RC2_40_CBC,   NID_SHA1, kP12,    kP12Ex},
    {kOuter, NID_PBES2,               -1,               -1,       kPbes2,  kPbes2Ex},
    {kOuter, NID_PBE_MD2_RC2_64,      NID_RC2_64_CBC,   NID_MD2,  kV1,     kV1Ex},
    {kOuter, NID_PBE_MD5_RC2_64,      NID_RC2_64_CBC,   NID_MD5,  kV1,     kV1Ex},
    {kOuter, NID_PBE_SHA1_DES,        NID_DES_CBC,      NID_SHA1, kV1,     kV1Ex},
    {kPrf,   NID_hmacWithSHA1,        -1, NID_SHA1,          nullptr, nullptr},
    {kPrf,   NID_HMAC_MD5,            -1, NID_MD5,           nullptr, nullptr},
    {kPrf,   NID_HMAC_SHA1,           -1, NID_SHA1,          nullptr, nullptr},
    {kPrf,   NID_hmacWithMD5,         -1, NID_MD5,           nullptr, nullptr},
    {kPrf,   NID_hmacWithSHA224,      -1, NID_SHA224,        nullptr, nullptr},
    {kPrf,   NID_hmacWithSHA256,      -1, NID_SHA256,        nullptr, nullptr},
    {kPrf,   NID_hmacWithSHA384,      -1, NID_SHA384,        nullptr, nullptr},
    {kPrf,   NID_hmacWithSHA512,      -1, NID_SHA512,        nullptr, nullptr},
    {kPrf,   NID_id_HMACGostR3411_94, -1, NID_md_gost94,     nullptr, nullptr},
    {kPrf,   NID_id_tc26_hmac_gost_3411_2012_256, -1, NID_md_gost12_256, nullptr, nullptr},
    {kPrf,   NID_id_tc26_hmac_gost_3411_2012_512, -1, NID_md_gost12_512, nullptr, nullptr},
    {kPrf,   NID_id_hmacWithSHA3_224, -1, NID_SHA3_224,      nullptr, nullptr},
    {kPrf,   NID_id_hmacWithSHA3_256, -1, NID_SHA3_256,      nullptr, nullptr},
    {kPrf,   NID_id_hmacWithSHA3_384, -1, NID_SHA3_384,      nullptr, nullptr},
    {kPrf,   NID_id_hmacWithSHA3_512, -1, NID_SHA3_512,      nullptr, nullptr},
    {kPrf,   NID_hmacWithSHA512_224,  -1, NID_SHA512_224,    nullptr, nullptr},
    {kPrf,   NID_hmacWithSHA512_256,  -1, NID_SHA512_256,    nullptr, nullptr},
    {kPrf,   NID_hmacWithSM3,         -1, NID_SM3,           nullptr, nullptr},
    {kKdf,   NID_PBKDF2,              -1, -1,                kPbkdf2, kPbkdf2Ex},
    {kKdf,   NID_id_scrypt,           -1, -1,                kScrypt, kScryptEx},
};
// clang-format on

constexpr bool row_less(const EVP_PBE_CTL &a, const EVP_PBE_CTL &b) {
    // The type decides first and the identifier breaks ties. NID_PBKDF2 can therefore stand in the
    // table twice, once as an outer algorithm and once as a KDF, and each lookup gets the row of
    // its own type.
    return a.pbe_type != b.pbe_type ? a.pbe_type < b.pbe_type : a.pbe_nid < b.pbe_nid;
}
constexpr bool sorted_by_key() {
    for (size_t i = 1; i < std::size(kBuiltin); ++i) {
        // The comparison is strict, so two neighbouring rows with the same key fail the check just
        // as rows out of order do.
        if (!row_less(kBuiltin[i - 1], kBuiltin[i])) {
            return false;
        }
    }
    return true;
}
static_assert(sorted_by_key(), "the built-in rows are searched by binary search on (type, identifier)");
// Adding or removing a row stops the build here until the number is changed too. The bound in
// EVP_PBE_get follows the array size by itself.
static_assert(std::size(kBuiltin) == 34, "EVP_PBE_get numbers the 34 built-in rows");

// The opener's added rows (EVP_PBE_CTL *, in the order they were added
// until a lookup sorts them; null until the first addition).  No lock:
// rows are added while the library is set up.
struct PbeState {
    // Owns the rows it points to: each is allocated by EVP_PBE_alg_add_type and freed by
    // EVP_PBE_cleanup.
    KOVREL_SK *added;
};
KVRL_OPENER_DATA kvrl::OpenerVar<PbeState> g_pbe;

// The added rows' order: by type, then identifier.
int pbe_cmp(const void *a, const void *b) {
    // The stack passes pointers to its elements, which are themselves row pointers, hence the
    // double indirection.
    const auto *x = *static_cast<const EVP_PBE_CTL *const *>(a);
    const auto *y = *static_cast<const EVP_PBE_CTL *const *>(b);
    // Two added rows with the same type and identifier compare equal, whatever their cipher,
    // digest or generator.
    return row_less(*x, *y) ? -1 : row_less(*y, *x) ? 1 : 0;
}

// The row of (type, nid): an added one first, then the built-in one.
const EVP_PBE_CTL *find_row(int type, int nid) {
    // An object identifier the library does not know maps to NID_UNDEF, and that must not match a
    // row someone added under this number.
    if (nid == NID_UNDEF) {
        return nullptr;
    }
    // Just the first two fields take part in the comparison; the rest are fillers.
    const EVP_PBE_CTL key{type, nid, 0, 0, nullptr, nullptr};
    if (KOVREL_SK *sk = g_pbe->added) {
        // The search needs sorted rows, and additions append without sorting, so the first lookup
        // after an addition pays for the sort.
        if (KOVREL_sk_is_ordered(sk) == 0) {
            KOVREL_sk_order(sk);
        }
        const int i = KOVREL_sk_search(sk, &key);
        // A hit here hides a built-in row with the same key, so an application can replace a
        // built-in algorithm by adding its own row. A miss falls through to the built-in table.
        if (i >= 0) {
            return static_cast<const EVP_PBE_CTL *>(KOVREL_sk_get(sk, i));
        }
    }
    const auto *end = std::end(kBuiltin);
    const auto *row = std::lower_bound(std::begin(kBuiltin), end, key, row_less);
    // lower_bound gives the first row not less than the key, which need not be a match. An outer
    // identifier greater than those of all outer rows lands on the first PRF row, for example; the
    // key is less than that row, so the result is null.
    return row != end && !row_less(key, *row) ? row : nullptr;
}

}  // namespace

extern "C" {

// Returns 1 and fills whichever outputs are not null, or returns 0 and leaves them all untouched.
// A cipher or digest of -1 means the row names none, and a generator may come back null: both are
// null for a built-in PRF row, and keygen_ex is null for a row added at run time.
int EVP_PBE_find_ex(int type, int pbe_nid, int *pcnid, int *pmnid, EVP_PBE_KEYGEN **pkeygen,
                    EVP_PBE_KEYGEN_EX **pkeygen_ex) {
    const EVP_PBE_CTL *row = find_row(type, pbe_nid);
    if (row == nullptr) {
        return 0;
    }
    if (pcnid != nullptr) {
        *pcnid = row->cipher_nid;
    }
    if (pmnid != nullptr) {
        *pmnid = row->md_nid;
    }
    if (pkeygen != nullptr) {
        *pkeygen = row->keygen;
    }
    if (pkeygen_ex != nullptr) {
        *pkeygen_ex = row->keygen_ex;
    }
    return 1;
}

int EVP_PBE_find(int type, int pbe_nid, int *pcnid, int *pmnid, EVP_PBE_KEYGEN **pkeygen) {
    return EVP_PBE_find_ex(type, pbe_nid, pcnid, pmnid, pkeygen, nullptr);
}

int EVP_PBE_alg_add_type(int pbe_type, int pbe_nid, int cipher_nid, int md_nid, EVP_PBE_KEYGEN *keygen) {
    if (g_pbe->added == nullptr) {
        // The comparison function is set at creation because find_row both sorts and searches the
        // stack with it.
        g_pbe->added = KOVREL_sk_create_with_cmp(pbe_cmp);
        if (g_pbe->added == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_CRYPTO_LIB);
            return 0;
        }
    }
    auto *row = static_cast<EVP_PBE_CTL *>(KVRL_ZALLOC(sizeof(EVP_PBE_CTL)));
    if (row == nullptr) {
        return 0;
    }
    *row = EVP_PBE_CTL{pbe_type, pbe_nid, cipher_nid, md_nid, keygen, nullptr};
    // The stack takes over the row when the append succeeds; until then the row belongs to this
    // function and has to be freed on failure.
    if (KOVREL_sk_append(g_pbe->added, row) <= 0) {
        KVRL_FREE(row);
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_CRYPTO_LIB);
        return 0;
    }
    return 1;
}

int EVP_PBE_alg_add(int nid, const EVP_CIPHER *cipher, const EVP_MD *md, EVP_PBE_KEYGEN *keygen) {
    // A null cipher or digest is stored as -1, which makes EVP_PBE_CipherInit_ex skip the fetch
    // and pass null to the generator.
    const int cipher_nid = cipher != nullptr ? EVP_CIPHER_get_nid(cipher) : -1;
    const int md_nid = md != nullptr ? EVP_MD_get_type(md) : -1;
    return EVP_PBE_alg_add_type(EVP_PBE_TYPE_OUTER, nid, cipher_nid, md_nid, keygen);
}

// Walks the built-in rows by position, not the added ones. A caller counts up from 0 until the
// result is 0: index 14 gives the first PRF row, 33 the last row, and 34 ends the walk.
int EVP_PBE_get(int *ptype, int *ppbe_nid, size_t num) {
    if (num >= std::size(kBuiltin)) {
        return 0;
    }
    if (ptype != nullptr) {
        *ptype = kBuiltin[num].pbe_type;
    }
    if (ppbe_nid != nullptr) {
        *ppbe_nid = kBuiltin[num].pbe_nid;
    }
    return 1;
}

void EVP_PBE_cleanup(void) {
    KOVREL_SK *sk = g_pbe->added;
    // The pointer is cleared before anything is freed, so the state does not refer to freed rows
    // and a second call finds nothing to do.
    g_pbe->added = nullptr;
    if (sk == nullptr) {
        return;
    }
    for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
        KVRL_FREE(KOVREL_sk_get(sk, i));
    }
    KOVREL_sk_release(sk);
}

// Finds the outer row of the algorithm, settles the password length, fetches the cipher and digest
// the row names and hands everything to the row's generator, whose result is returned as it is.
// Each failure before that raises an error and returns 0.
int EVP_PBE_CipherInit_ex(ASN1_OBJECT *pbe_obj, const char *pass, int passlen, ASN1_TYPE *param, EVP_CIPHER_CTX *ctx,
                          int en_de, KVRL_LIB_CTX *libctx, const char *propq) {
    // A missing object takes the same error path as an unknown algorithm.
    const EVP_PBE_CTL *row = pbe_obj != nullptr ? find_row(EVP_PBE_TYPE_OUTER, OBJ_obj2nid(pbe_obj)) : nullptr;
    if (row == nullptr) {
        char name[80] = "NULL";
        if (pbe_obj != nullptr && OBJ_obj2txt(name, sizeof name, pbe_obj, 0) <= 0) {
            // The buffer starts as the text for a missing object; an object that cannot be printed
            // must not be reported as that.
            name[0] = '\0';
        }
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_UNKNOWN_PBE_ALGORITHM, "TYPE=%s", name);
        return 0;
    }
    // Without a password the given length is ignored. A length of -1 asks for the string to be
    // measured, so it needs a terminated string; any other length is used as given, which lets a
    // password contain zero bytes.
    if (pass == nullptr) {
        passlen = 0;
    } else if (passlen == -1) {
        passlen = static_cast<int>(std::strlen(pass));
    }
    // Both fetched methods are released on every return below, after the generator has run; the
    // generator gets plain pointers and no ownership.
    kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free> cipher;
    kvrl::Owned<EVP_MD, EVP_MD_free> md;
    // The PBES2 and PBKDF2 rows name no cipher or digest, so their generators receive null for
    // both.
    if (row->cipher_nid != -1) {
        const char *name = OBJ_nid2sn(row->cipher_nid);
        cipher.reset(EVP_CIPHER_fetch(libctx, name, propq));
        if (cipher == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_UNKNOWN_CIPHER, "%s", name != nullptr ? name : "");
            return 0;
        }
    }
    if (row->md_nid != -1) {
        md.reset(EVP_MD_fetch(libctx, OBJ_nid2sn(row->md_nid), propq));
        if (md == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNKNOWN_DIGEST);
            return 0;
        }
    }
    // The generators may be the application's own.
    if (row->keygen_ex != nullptr) {
        return kvrl::call_app(row->keygen_ex, ctx, pass, passlen, param, cipher.get(), md.get(), en_de, libctx, propq);
    }
    // Rows added at run time end up here, and their generators are not told the library context or
    // the property query.
    if (row->keygen != nullptr) {
        return kvrl::call_app(row->keygen, ctx, pass, passlen, param, cipher.get(), md.get(), en_de);
    }
    // A row added without a generator sets up nothing: refused, not called.
    KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNKNOWN_PBE_ALGORITHM);
    return 0;
}

int EVP_PBE_CipherInit(ASN1_OBJECT *pbe_obj, const char *pass, int passlen, ASN1_TYPE *param, EVP_CIPHER_CTX *ctx,
                       int en_de) {
    // Null for the library context and the property query, which are also what the fetches then
    // receive.
    return EVP_PBE_CipherInit_ex(pbe_obj, pass, passlen, param, ctx, en_de, nullptr, nullptr);
}

// Does nothing: the built-in rows are a constant table and need no registration.
void PKCS5_PBE_add(void) {}

}  // extern "C"
