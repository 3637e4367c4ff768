// The provider digest frame and the SHA-1 and SHA-2 digests: the common
// get-parameters operation, and the fixed-output family whose provider
// context is the algorithm's own state record.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/prov_digests.h"
#include "internal/providers.h"
#include "internal/sha.h"

#include "digestcommon.h"

#include <cstring>

namespace {

// The entries of a get-parameters call under each key; the values are
// written in a fixed order whatever the array's order.
struct Wanted {
    // Each pointer stays null unless the caller's array holds an entry under that key, and null
    // later means the value was not asked for, so nothing is written for it.
    KVRL_PARAM *blocksize = nullptr;
    KVRL_PARAM *size = nullptr;
    KVRL_PARAM *xof = nullptr;
    KVRL_PARAM *algid_absent = nullptr;
};

// This one table drives both the decoding of a request and the list of gettable parameters, so a
// key added here is advertised at once and also needs its own write in
// kvrl_digest_default_get_params.
constexpr kvrl::params::Field<Wanted> kGetFields[] = {
    kvrl::params::locate<&Wanted::blocksize>("blocksize", KVRL_PARAM_UNSIGNED_INTEGER, 4),
    kvrl::params::locate<&Wanted::size>("size", KVRL_PARAM_UNSIGNED_INTEGER, 4),
    kvrl::params::locate<&Wanted::xof>("xof", KVRL_PARAM_SIGNED_INTEGER, 4),
    kvrl::params::locate<&Wanted::algid_absent>("algid-absent", KVRL_PARAM_SIGNED_INTEGER, 4),
};

constexpr auto kGettable = kvrl::params::describe(kGetFields);

using kvrl::digests::Fixed;
// The flag word shared by the SHA-1 and SHA-2 families below: without the XOF bit they answer
// "xof" with 0 and "algid-absent" with 1.
constexpr unsigned long kAbsent = KVRL_PROV_DIGEST_FLAG_ALGID_ABSENT;

// SHA-1 takes the SSLv3 master secret as a context parameter.
struct Sha1Ms {
    // Borrowed from the caller for the length of one decode call; this record does not own it.
    SHA_CTX *ctx;
    // What kvrl_sha1_ctrl returned, or the starting value when the key was not in the array.
    int result;
};

constexpr kvrl::params::Field<Sha1Ms> kSha1Fields[] = {
    {.key = "ssl3-ms",
     .apply =
         [](const KVRL_PARAM &p, Sha1Ms &t) {
             // The control's outcome goes into the record and the lambda itself reports success,
             // so a refused secret shows up in the final test of result and not as a decoding
             // failure.
             t.result = kvrl_sha1_ctrl(t.ctx, KVRL_DIGEST_CTRL_SSL3_MS, static_cast<int>(p.data_size), p.data);
             return true;
         },
     .type = KVRL_PARAM_OCTETS},
};

constexpr auto kSha1Settable = kvrl::params::describe(kSha1Fields);

int sha1_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    if (vctx == nullptr) {
        return 0;
    }
    // The result starts at 1 so that a call without "ssl3-ms" succeeds; only the field's apply
    // function can change it.
    Sha1Ms t{static_cast<SHA_CTX *>(vctx), 1};
    if (!kvrl::params::decode(params, kSha1Fields, t, "sha1_set_ctx_params_decoder")) {
        return 0;
    }
    // Zero and negative control results both count as failure, and the caller sees plain 0 or 1.
    return t.result > 0 ? 1 : 0;
}

const KVRL_PARAM *sha1_settable_ctx_params(void *, void *) { return kSha1Settable.data(); }

using Sha1 = Fixed<SHA_CTX, kvrl_sha1_init, kvrl_sha1_update, kvrl_sha1_final, 64, 20, kAbsent>;

// The hash state is set up before the parameters are applied, because the master secret control
// works on the same SHA_CTX; in the other order the init would run over what the control had done.
// A failed init skips the parameters.
int sha1_init(void *vctx, const KVRL_PARAM params[]) {
    return Sha1::init(vctx, params) && sha1_set_ctx_params(vctx, params);
}

using Sha224 = Fixed<SHA256_CTX, kvrl_sha224_init, kvrl_sha256_update, kvrl_sha224_final, 64, 28, kAbsent>;
using Sha256 = Fixed<SHA256_CTX, kvrl_sha256_init, kvrl_sha256_update, kvrl_sha256_final, 64, 32, kAbsent>;
using Sha256_192 = Fixed<SHA256_CTX, kvrl_sha256_192_init, kvrl_sha256_update, kvrl_sha256_final, 64, 24, kAbsent>;
using Sha384 = Fixed<SHA512_CTX, kvrl_sha384_init, kvrl_sha512_update, kvrl_sha384_final, 128, 48, kAbsent>;
using Sha512 = Fixed<SHA512_CTX, kvrl_sha512_init, kvrl_sha512_update, kvrl_sha512_final, 128, 64, kAbsent>;
using Sha512_224 = Fixed<SHA512_CTX, kvrl_sha512_224_init, kvrl_sha512_update, kvrl_sha512_final, 128, 28, kAbsent>;
using Sha512_256 = Fixed<SHA512_CTX, kvrl_sha512_256_init, kvrl_sha512_update, kvrl_sha512_final, 128, 32, kAbsent>;

}  // namespace

// The Keccak rows and ML-DSA-MU answer through this function too, each passing its own constants,
// so a change here reaches more than the SHA family.
int kvrl_digest_default_get_params(KVRL_PARAM params[], size_t blksz, size_t paramsz, unsigned long flags) {
    Wanted w;
    if (!kvrl::params::decode(params, kGetFields, w, "digest_default_get_params_decoder")) {
        return 0;
    }
    // The writes run in the order blocksize, size, xof, algid-absent and stop at the first that
    // fails; entries written before it keep their new values. The flags become 0 or 1: a
    // KECCAK-KMAC row, which sets only the XOF flag, answers xof 1 and algid-absent 0, while a
    // SHAKE row answers 1 to both.
    const bool ok = (w.blocksize == nullptr || KVRL_PARAM_set_size_t(w.blocksize, blksz) != 0) &&
                    (w.size == nullptr || KVRL_PARAM_set_size_t(w.size, paramsz) != 0) &&
                    (w.xof == nullptr || KVRL_PARAM_set_int(w.xof, (flags & KVRL_PROV_DIGEST_FLAG_XOF) != 0) != 0) &&
                    (w.algid_absent == nullptr ||
                     KVRL_PARAM_set_int(w.algid_absent, (flags & KVRL_PROV_DIGEST_FLAG_ALGID_ABSENT) != 0) != 0);
    if (!ok) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_SET_PARAMETER);
        return 0;
    }
    return 1;
}

const KVRL_PARAM *kvrl_digest_default_gettable_params(void *) { return kGettable.data(); }

// SHA-1 offers its init with parameters and the SSLv3 master secret; the
// SHA-2 members the common operations.
KVRL_DISPATCH_TABLE(kvrl_sha1_functions, KVRL_DIGEST_FIXED_ROWS_INIT(Sha1, sha1_init),
                    (KVRL_FUNC_DIGEST_SET_CTX_PARAMS, &sha1_set_ctx_params),
                    (KVRL_FUNC_DIGEST_SETTABLE_CTX_PARAMS, &sha1_settable_ctx_params));

// The SHA-2 members add their serialised state.
#define KVRL_SHA2_TABLE(name, M, format)                                                  \
    KVRL_DISPATCH_TABLE(name, KVRL_DIGEST_FIXED_ROWS(M),                                  \
                        (KVRL_FUNC_DIGEST_SERIALIZE, &kvrl::digests::format##_serialize), \
                        (KVRL_FUNC_DIGEST_DESERIALIZE, &kvrl::digests::format##_deserialize))

// The three tables built on SHA256_CTX share one pair of serialising functions, which must match
// the context type named in the digest's Fixed alias.
KVRL_SHA2_TABLE(kvrl_sha224_functions, Sha224, sha256);
KVRL_SHA2_TABLE(kvrl_sha256_functions, Sha256, sha256);
KVRL_SHA2_TABLE(kvrl_sha256_192_functions, Sha256_192, sha256);
// These four keep their state in SHA512_CTX, so they take the sha512 pair.
KVRL_SHA2_TABLE(kvrl_sha384_functions, Sha384, sha512);
KVRL_SHA2_TABLE(kvrl_sha512_functions, Sha512, sha512);
KVRL_SHA2_TABLE(kvrl_sha512_224_functions, Sha512_224, sha512);
KVRL_SHA2_TABLE(kvrl_sha512_256_functions, Sha512_256, sha512);
