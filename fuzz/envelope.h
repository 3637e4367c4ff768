// What the fuzz targets over the envelope layer share: both built-in
// providers for a run, the sorted names of what they offer, and parameter
// arrays built from the input over the keys an operation declares
// settable: integers small (the costs of scrypt, Argon2 and PBKDF2 stay
// cheap), texts one of a list of names the providers know (and some they
// do not), octet strings up to 63 bytes of the input.
#pragma once

#include "fuzz/fuzz.h"
#include "test/support/builtin_providers.h"

#include <kovrel/params.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace fuzz_params {

using Bytes = std::vector<uint8_t>;

// The default and legacy providers for one run.
using BuiltinProviders = kvrl_test::BuiltinProviders;

// The sorted, distinct names of every method do_all lists, collected once
// per target (they are the program's own strings; the methods are fetched
// again for every input).
template <class M>
using DoAll = void (*)(KVRL_LIB_CTX *, void (*)(M *, void *), void *);
template <class M>
const std::vector<std::string> &names_of(DoAll<M> do_all, const char *(*name)(const M *)) {
    static std::vector<std::string> names;
    if (names.empty()) {
        struct Arg {
            std::vector<std::string> *names;
            const char *(*name)(const M *);
        } arg{&names, name};
        do_all(
            nullptr, [](M *m, void *a) { static_cast<Arg *>(a)->names->emplace_back(static_cast<Arg *>(a)->name(m)); },
            &arg);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    return names;
}

// Texts the operations take: digests, MACs, ciphers, modes, and some they
// do not.
inline constexpr const char *kTexts[] = {
    "SHA256",
    "SHA1",
    "SHA512",
    "SHA3-256",
    "SHAKE128",
    "MD5",
    "SM3",
    "HMAC",
    "KMAC128",
    "KMAC256",
    "CMAC",
    "GMAC",
    "AES-128-CBC",
    "AES-256-CBC",
    "AES-128-ECB",
    "DES-EDE3-CBC",
    "EXTRACT_ONLY",
    "EXPAND_ONLY",
    "EXTRACT_AND_EXPAND",
    "counter",
    "feedback",
    "",
    "no such name",
    "provider=default",
    "A",
    "B",
    "P-256",
    "SM2",
    "secp256k1",
    "compressed",
    "hybrid",
    "explicit",
    "named_curve",
    "named-nist",
    "prime-field",
};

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

// The values of one array, kept alive as long as the array.
struct Values {
    std::deque<Bytes> octets;
    std::deque<uint64_t> words;
    std::vector<KVRL_PARAM> entries;
};

// Where an integer goes, written in the width the key was declared with.
inline void *store(Values &v, uint32_t width, uint64_t value) {
    v.words.push_back(0);
    void *p = &v.words.back();
    if (width == 4) {
        const uint32_t w = static_cast<uint32_t>(value);
        std::memcpy(p, &w, 4);
    } else if (width == 8) {
        std::memcpy(p, &value, 8);
    } else if (width == 2) {
        const uint16_t w = static_cast<uint16_t>(value);
        std::memcpy(p, &w, 2);
    } else {
        const uint8_t w = static_cast<uint8_t>(value);
        std::memcpy(p, &w, 1);
    }
    return p;
}

// Entries from the input over the KDF's settable keys; ends on the first
// byte that names no entry or when the input runs out.
inline void build(const KVRL_PARAM *settable, Reader &in, Values &v) {
    size_t nkeys = 0;
    while (settable != nullptr && settable[nkeys].key != nullptr) {
        ++nkeys;
    }
    uint8_t pick = 0;
    for (int count = 0; nkeys > 0 && count < 16 && in.byte(pick); ++count) {
        const KVRL_PARAM &d = settable[pick % nkeys];
        uint8_t b = 0;
        if (!in.byte(b)) {
            break;
        }
        KVRL_PARAM e{d.key, d.data_type, nullptr, 0, KVRL_PARAM_UNSET};
        switch (d.data_type) {
        case KVRL_PARAM_SIGNED_INTEGER:
        case KVRL_PARAM_UNSIGNED_INTEGER: {
            uint32_t width = d.data_size == 0 ? 4 : d.data_size;
            width = width > 8 ? 8 : width;
            e.data = store(v, width, b & 0x0F);
            e.data_size = width;
            break;
        }
        case KVRL_PARAM_UTF8_TEXT: {
            const char *t = kTexts[b % (sizeof(kTexts) / sizeof(kTexts[0]))];
            e.data = const_cast<char *>(t);
            e.data_size = static_cast<uint32_t>(std::strlen(t));
            break;
        }
        case KVRL_PARAM_OCTETS: {
            const size_t n = std::min<size_t>(b & 0x3F, in.rest.size());
            v.octets.emplace_back(in.rest.begin(), in.rest.begin() + static_cast<std::ptrdiff_t>(n));
            in.rest = in.rest.subspan(n);
            e.data = v.octets.back().empty() ? nullptr : v.octets.back().data();
            e.data_size = static_cast<uint32_t>(n);
            break;
        }
        default:
            continue;
        }
        v.entries.push_back(e);
    }
    v.entries.push_back(KVRL_PARAM{nullptr, 0, nullptr, 0, 0});
}

// Small costs first, in a call of their own (the input's entries may set
// them again): scrypt's and Argon2's defaults take a gigabyte and seconds.
inline void make_cheap(const KVRL_PARAM *settable, Values &v) {
    struct Cost {
        const char *key;
        uint64_t value;
    };
    static constexpr Cost kCosts[] = {{"n", 4}, {"r", 1}, {"p", 1}, {"memcost", 8}, {"lanes", 1}};
    for (const KVRL_PARAM *d = settable; d != nullptr && d->key != nullptr; ++d) {
        for (const Cost &c : kCosts) {
            if (std::strcmp(d->key, c.key) == 0 &&
                (d->data_type == KVRL_PARAM_UNSIGNED_INTEGER || d->data_type == KVRL_PARAM_SIGNED_INTEGER)) {
                const uint32_t width = d->data_size == 0 || d->data_size > 8 ? 8 : d->data_size;
                v.entries.push_back(
                    KVRL_PARAM{d->key, d->data_type, store(v, width, c.value), width, KVRL_PARAM_UNSET});
            }
        }
    }
    v.entries.push_back(KVRL_PARAM{nullptr, 0, nullptr, 0, 0});
}

}  // namespace fuzz_params
