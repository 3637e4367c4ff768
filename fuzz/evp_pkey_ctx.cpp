// The parameter paths of a key context over the toy key type's providers:
// parameter arrays with the names the operation declares settable and
// gettable (and some it does not), in types and sizes the input chooses,
// set and read on a context of each operation:
// - nothing is written past a buffer of a read, and an octet string read
//   reports no more than its buffer holds;
// - a duplicate of the context answers the same reads as the context;
// - the context can be released whatever the arrays did to it.
//
// Input: byte 0 picks the operation (key generation, signing, verifying,
// derivation, encapsulation, decapsulation, encryption, decryption, the
// toy operation), then entries of the array to set and, after a 0xFF
// byte, of the array to read, each: a byte that picks the name, a byte
// for the type (low three bits) and the size, and for a set the bytes of
// the value.
#include "fuzz/fuzz.h"
#include "test/support/toy_keys.h"

#include <kovrel/err.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

namespace toy = kvrl_test::toy;
using Bytes = std::vector<uint8_t>;

struct Reader {
    std::span<const uint8_t> rest;
    bool byte(uint8_t &b) {
        if (rest.empty()) {
            return false;
        }
        b = rest[0];
        rest = rest.subspan(1);
        return true;
    }
};

// Names no operation declares, beside those that some do.
constexpr const char *kOtherNames[] = {"toy-seed",  "group",     "digest",       "signature", "algorithm-id-params",
                                       "toy-label", "operation", "no-such-name", ""};
constexpr unsigned kTypes[] = {KVRL_PARAM_SIGNED_INTEGER, KVRL_PARAM_UNSIGNED_INTEGER, KVRL_PARAM_UTF8_TEXT,
                               KVRL_PARAM_OCTETS,         KVRL_PARAM_UTF8_TEXT_PTR,    KVRL_PARAM_OCTETS_PTR};

// One array and what its entries point at.
struct Array {
    std::deque<Bytes> buffers;
    std::vector<KVRL_PARAM> entries;
};

std::vector<const char *> names_of(const KVRL_PARAM *a, const KVRL_PARAM *b) {
    std::vector<const char *> names(std::begin(kOtherNames), std::end(kOtherNames));
    for (const KVRL_PARAM *list : {a, b}) {
        for (const KVRL_PARAM *p = list; p != nullptr && p->key != nullptr; ++p) {
            names.push_back(p->key);
        }
    }
    return names;
}

// Entries until the input ends or a 0xFF byte; a set takes its value from
// the input, a read gets a zeroed buffer of the size.
void build(Reader &in, const std::vector<const char *> &names, bool set, Array &out) {
    uint8_t pick = 0, shape = 0;
    for (int n = 0; n < 16 && in.byte(pick) && pick != 0xFF && in.byte(shape); ++n) {
        const unsigned type = kTypes[(shape & 7) % (sizeof kTypes / sizeof kTypes[0])];
        size_t size = shape >> 3;  // 0 to 31 bytes
        Bytes &buf = out.buffers.emplace_back(size);
        if (set) {
            size = std::min(size, in.rest.size());
            std::copy_n(in.rest.begin(), size, buf.begin());
            in.rest = in.rest.subspan(size);
            if (type == KVRL_PARAM_UTF8_TEXT && size > 0) {
                buf[size - 1] = 0;  // a text ends in its terminator
                size = std::strlen(reinterpret_cast<const char *>(buf.data()));
            }
        }
        void *data = buf.empty() ? nullptr : buf.data();
        if (type == KVRL_PARAM_UTF8_TEXT_PTR || type == KVRL_PARAM_OCTETS_PTR) {
            // A pointer entry points at a pointer; a read fills it in.
            Bytes &slot = out.buffers.emplace_back(sizeof(void *));
            std::memcpy(slot.data(), &data, sizeof data);
            data = slot.data();
        }
        out.entries.push_back(
            KVRL_PARAM{names[pick % names.size()], type, data, static_cast<uint32_t>(size), KVRL_PARAM_UNSET});
    }
    out.entries.push_back(KVRL_PARAM{nullptr, 0, nullptr, 0, 0});
}

// What a read reported, entry by entry.
std::vector<uint32_t> reported(const Array &a) {
    std::vector<uint32_t> r;
    for (const KVRL_PARAM &p : a.entries) {
        r.push_back(p.return_size);
    }
    return r;
}

EVP_PKEY *generate(KVRL_LIB_CTX *libctx) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_for_name(libctx, "TOY", "provider=toy-keys");
    uint32_t seed = 7;
    KVRL_PARAM params[] = {KVRL_PARAM_make_uint32("toy-seed", &seed),
                           KVRL_PARAM_make_utf8_string("group", const_cast<char *>("toy-a"), 0), KVRL_PARAM_make_end()};
    EVP_PKEY *pk = nullptr;
    if (c == nullptr || EVP_PKEY_init_keygen(c) != 1 || EVP_PKEY_CTX_apply_params(c, params) != 1 ||
        EVP_PKEY_generate(c, &pk) != 1) {
        pk = nullptr;
    }
    EVP_PKEY_CTX_release(c);
    return pk;
}

// A context in the operation the byte picks; null when it cannot start.
EVP_PKEY_CTX *context_for(KVRL_LIB_CTX *libctx, EVP_PKEY *pk, uint8_t which) {
    if (which % 9 == 0) {
        EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_for_name(libctx, "TOY", "provider=toy-keys");
        if (c != nullptr && EVP_PKEY_init_keygen(c) == 1) {
            return c;
        }
        EVP_PKEY_CTX_release(c);
        return nullptr;
    }
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_for_key(libctx, pk, nullptr);
    if (c == nullptr) {
        return nullptr;
    }
    int r = 0;
    switch (which % 9) {
    case 1:
        r = EVP_PKEY_init_sign(c);
        break;
    case 2:
        r = EVP_PKEY_init_verify(c);
        break;
    case 3:
        r = EVP_PKEY_derive_init_noparams(c);
        break;
    case 4:
        r = EVP_PKEY_init_encapsulate(c, nullptr);
        break;
    case 5:
        r = EVP_PKEY_init_decapsulate(c, nullptr);
        break;
    case 6:
        r = EVP_PKEY_init_encrypt(c);
        break;
    case 7:
        r = EVP_PKEY_init_decrypt(c);
        break;
    default:
        r = 1;  // no operation: the calls refuse
        break;
    }
    if (r != 1) {
        EVP_PKEY_CTX_release(c);
        return nullptr;
    }
    return c;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    FUZZ_CHECK(libctx != nullptr && toy::add_providers(libctx));
    KVRL_PROVIDER *prov = KVRL_PROVIDER_activate_by_name(libctx, toy::kProvider);
    FUZZ_CHECK(prov != nullptr);
    EVP_PKEY *pk = generate(libctx);
    FUZZ_CHECK(pk != nullptr);
    EVP_PKEY_CTX *ctx = context_for(libctx, pk, data[0]);
    FUZZ_CHECK(ctx != nullptr);

    Reader in{data.subspan(1)};
    const std::vector<const char *> names =
        names_of(EVP_PKEY_CTX_list_settable_params(ctx), EVP_PKEY_CTX_list_gettable_params(ctx));
    Array set, get;
    build(in, names, true, set);
    (void)EVP_PKEY_CTX_apply_params(ctx, set.entries.data());
    build(in, names, false, get);
    Array again = get;
    for (size_t i = 0; i + 1 < again.entries.size(); ++i) {
        // The copy's entries point into its own buffers.
        KVRL_PARAM &e = again.entries[i];
        if (e.data != nullptr) {
            auto it = std::find_if(get.buffers.begin(), get.buffers.end(),
                                   [&](const Bytes &b) { return !b.empty() && b.data() == e.data; });
            e.data = again.buffers[static_cast<size_t>(it - get.buffers.begin())].data();
        }
    }
    const int r = EVP_PKEY_CTX_get_params(ctx, get.entries.data());
    for (const KVRL_PARAM &p : get.entries) {
        if (r > 0 && p.key != nullptr && p.data_type == KVRL_PARAM_OCTETS && p.data != nullptr &&
            p.return_size != KVRL_PARAM_UNSET) {
            FUZZ_CHECK(p.return_size <= p.data_size);
        }
    }
    EVP_PKEY_CTX *dup = EVP_PKEY_CTX_duplicate(ctx);
    if (dup != nullptr) {
        const int rd = EVP_PKEY_CTX_get_params(dup, again.entries.data());
        FUZZ_CHECK(rd == r);
        if (r > 0) {
            FUZZ_CHECK(reported(again) == reported(get));
        }
    }
    EVP_PKEY_CTX_release(dup);
    EVP_PKEY_CTX_release(ctx);
    EVP_PKEY_release(pk);
    KVRL_PROVIDER_release(prov);
    KVRL_LIB_CTX_free(libctx);
    ERR_clear_all();
}
