// BLAKE2BMAC and BLAKE2SMAC: keyed BLAKE2b and BLAKE2s (RFC 7693 section
// 2.5) with a selectable length, salt and personalisation.  One
// implementation, instantiated per family.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/blake2.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/providers.h"

#include "digestcommon.h"
#include "mac_tables.h"

#include <cstring>

namespace {

using kvrl::blake2::B;
using kvrl::blake2::S;

// The data pointers are null because the list only describes names and types. The entry with a
// null name ends it.
constexpr KVRL_PARAM kSettable[] = {
    {"size", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
    {"key", KVRL_PARAM_OCTETS, nullptr, 0, KVRL_PARAM_UNSET},
    {"custom", KVRL_PARAM_OCTETS, nullptr, 0, KVRL_PARAM_UNSET},
    {"salt", KVRL_PARAM_OCTETS, nullptr, 0, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};
constexpr KVRL_PARAM kGettable[] = {
    {"size", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
    {"block-size", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};

const KVRL_PARAM *settable(void *, void *) { return kSettable; }
const KVRL_PARAM *gettable(void *, void *) { return kGettable; }

// The entries found under each key, applied in a fixed order once the
// array has been checked for repeats.
struct Found {
    // Null means that the entry was absent, and the setting it stands for is then left unchanged.
    const KVRL_PARAM *size = nullptr;
    const KVRL_PARAM *key = nullptr;
    const KVRL_PARAM *custom = nullptr;
    const KVRL_PARAM *salt = nullptr;
};

// Decoding only notes where each entry is. Nothing reaches the context until the whole array has
// been accepted, so a failed decode changes no setting.
constexpr kvrl::params::Field<Found> kSetFields[] = {
    {"custom", kvrl::digests::note<Found, &Found::custom>},
    {"key", kvrl::digests::note<Found, &Found::key>},
    {"salt", kvrl::digests::note<Found, &Found::salt>},
    {"size", kvrl::digests::note<Found, &Found::size>},
};

template <class F>
struct MacCtx {
    // The state of the MAC being computed. It is built from params and key at each init, so
    // changes to those two do not reach a MAC already under way.
    typename F::Ctx core;
    // The settings for the next init: output length, key length, salt and personalisation. They
    // last from one MAC to the next.
    typename F::Param params;
    // Held at full width with zeros after the key; the real length is in params.key_length.
    uint8_t key[F::kKey];
    // Between an init and its final.  A wiped core (after a final, or
    // before the first init) gives no MAC: update and final refuse it
    // rather than hand out the hash of nothing as a MAC.
    bool running;
};

// The whole context is wiped when freed: the key, and the core state that a
// MAC abandoned before its final still holds.
template <class F>
struct Mac : kvrl::digests::Record<MacCtx<F>> {
    using Ctx = MacCtx<F>;
    using kvrl::digests::Record<Ctx>::cast;

    // A length without bytes (a "key" entry with no data) is no key.
    [[nodiscard]] static bool blake2_setkey(Ctx &c, const unsigned char *key, size_t len) {
        // The length must be from 1 to F::kKey. This is checked before anything is written, so a
        // refused key leaves the earlier one in place.
        if (key == nullptr || len < 1 || len > F::kKey) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
            return false;
        }
        std::memcpy(c.key, key, len);
        // Clearing the tail keeps an older, longer key from showing through: when a 16-byte key
        // replaces a 32-byte one, bytes 16 to 31 would otherwise still hold the old key.
        std::memset(c.key + len, 0, F::kKey - len);
        c.params.key_length = static_cast<uint8_t>(len);
        return true;
    }

    // Tested before an entry's data pointer is read as bytes, so an entry of another type is
    // refused.
    [[nodiscard]] static bool octets(const KVRL_PARAM &p) { return p.data_type == KVRL_PARAM_OCTETS; }

    static int blake2_mac_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
        if (vctx == nullptr) {
            return 0;
        }
        Ctx &c = *cast(vctx);
        Found f;
        if (!kvrl::params::decode(params, kSetFields, f, "blake2_mac_set_ctx_decoder")) {
            return 0;
        }
        // The entries are applied in the order size, key, custom, salt. A refusal does not undo
        // the earlier ones: a good size followed by a salt that is too long returns 0, but the new
        // size stays.
        if (f.size != nullptr) {
            size_t size = 0;
            if (KVRL_PARAM_get_size_t(f.size, &size) == 0 || size < 1 || size > F::kOut) {
                KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_XOF_OR_INVALID_LENGTH);
                return 0;
            }
            // The range check above makes the narrowing to one byte lossless. The new length
            // counts from the next init.
            c.params.digest_length = static_cast<uint8_t>(size);
        }
        if (f.key != nullptr &&
            (!octets(*f.key) || !blake2_setkey(c, static_cast<const unsigned char *>(f.key->data), f.key->data_size))) {
            return 0;
        }
        if (f.custom != nullptr) {
            if (!octets(*f.custom)) {
                return 0;
            }
            // Only the upper limit is checked, so a value shorter than the field is accepted and
            // passed on with its own length.
            if (f.custom->data_size > F::kPersonal) {
                KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_CUSTOM_LENGTH);
                return 0;
            }
            F::set_personal(&c.params, static_cast<const uint8_t *>(f.custom->data), f.custom->data_size);
        }
        if (f.salt != nullptr) {
            if (!octets(*f.salt)) {
                return 0;
            }
            if (f.salt->data_size > F::kSalt) {
                KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_SALT_LENGTH);
                return 0;
            }
            F::set_salt(&c.params, static_cast<const uint8_t *>(f.salt->data), f.salt->data_size);
        }
        return 1;
    }

    static constexpr kvrl::params::Field<Ctx> kGetFields[] = {
        {"size",
         [](const KVRL_PARAM &p, Ctx &c) {
             // Reports the length set for the next init, which can differ from what a running MAC
             // will write. The const_cast is needed because the field handlers take a const entry,
             // while get_ctx_params was given a writable array.
             return KVRL_PARAM_set_size_t(const_cast<KVRL_PARAM *>(&p), c.params.digest_length) != 0;
         }},
        {"block-size", [](const KVRL_PARAM &p,
                          Ctx &) { return KVRL_PARAM_set_size_t(const_cast<KVRL_PARAM *>(&p), F::kBlock) != 0; }},
    };

    static int get_ctx_params(void *vctx, KVRL_PARAM params[]) {
        return vctx != nullptr && kvrl::params::decode(params, kGetFields, *cast(vctx), "blake2_get_ctx_decoder") ? 1
                                                                                                                  : 0;
    }

    static void *newctx(void *) {
        if (!kvrl_prov_is_running()) {
            return nullptr;
        }
        // The context is made from zeroed memory without running a constructor, so its members
        // must stay valid in that form. It also makes running start as false.
        auto *c = static_cast<Ctx *>(KVRL_ZALLOC(sizeof(Ctx)));
        if (c != nullptr) {
            F::param_init(&c->params);
        }
        return c;
    }
    static int blake2_mac_init(void *vctx, const unsigned char *key, size_t keylen, const KVRL_PARAM params[]) {
        if (!kvrl_prov_is_running()) {
            return 0;
        }
        Ctx &c = *cast(vctx);
        // Cleared first, so that an init failing at any step below leaves a context that gives no
        // MAC, even if one was under way before.
        c.running = false;
        // The parameters come before the key argument, so when both a "key" entry and an argument
        // are given, the argument wins.
        if (!blake2_mac_set_ctx_params(vctx, params)) {
            return 0;
        }
        if (key != nullptr) {
            if (!blake2_setkey(c, key, keylen)) {
                return 0;
            }
        } else if (c.params.key_length == 0) {
            // Reached when no key was passed and none is stored. A stored key is enough: an init
            // with a null key starts a new MAC under the key set earlier.
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
            return 0;
        }
        // The length, salt and personalisation are taken into the core together with the key here,
        // so they must all be set by now.
        const int ok = F::init_key(&c.core, &c.params, c.key);
        c.running = ok == 1;
        return ok;
    }

    static int update(void *vctx, const unsigned char *data, size_t len) {
        // An empty update succeeds in any state and does not touch the context.
        if (len == 0) {
            return 1;
        }
        Ctx &c = *cast(vctx);
        return c.running ? F::update(&c.core, data, len) : 0;
    }

    // The core writes the length fixed at its init, which a "size" set
    // since (the next MAC's) does not change: that length is the one
    // reported, and the capacity must hold it.
    static int final(void *vctx, unsigned char *out, size_t *outl, size_t outsize) {
        if (!kvrl_prov_is_running()) {
            return 0;
        }
        Ctx &c = *cast(vctx);
        if (!c.running) {
            return 0;
        }
        // If the init fixed 32 bytes and "size" was set to 16 afterwards, n is still 32, and a
        // 16-byte buffer is refused.
        const size_t n = c.core.outlen;
        // The refusal comes before running is cleared and the core is used, so the caller can call
        // again with a larger buffer.
        if (outsize < n) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
            return 0;
        }
        *outl = n;
        // Cleared before the core is finished, so a second final is refused whatever the first
        // returns. A new init is needed for the next MAC.
        c.running = false;
        return F::final(out, &c.core);
    }
};

}  // namespace

// The two parameter lists are shared by both families, since the names and types are the same. The
// other entries come from the Mac instantiation M, whose family supplies the limits and the core
// functions.
#define KVRL_BLAKE2_MAC_TABLE(name, M)                                                                   \
    KVRL_DISPATCH_TABLE(name, (KVRL_FUNC_MAC_NEWCTX, &M::newctx), (KVRL_FUNC_MAC_DUPCTX, &M::dupctx),    \
                        (KVRL_FUNC_MAC_FREECTX, &M::freectx), (KVRL_FUNC_MAC_INIT, &M::blake2_mac_init), \
                        (KVRL_FUNC_MAC_UPDATE, &M::update), (KVRL_FUNC_MAC_FINAL, &M::final),            \
                        (KVRL_FUNC_MAC_GET_CTX_PARAMS, &M::get_ctx_params),                              \
                        (KVRL_FUNC_MAC_SET_CTX_PARAMS, &M::blake2_mac_set_ctx_params),                   \
                        (KVRL_FUNC_MAC_GETTABLE_CTX_PARAMS, &gettable),                                  \
                        (KVRL_FUNC_MAC_SETTABLE_CTX_PARAMS, &settable))

// Each table instantiates Mac for one family, so a context made through one table must not be
// passed to the functions of the other.
KVRL_BLAKE2_MAC_TABLE(kvrl_blake2bmac_functions, Mac<B>);
KVRL_BLAKE2_MAC_TABLE(kvrl_blake2smac_functions, Mac<S>);
