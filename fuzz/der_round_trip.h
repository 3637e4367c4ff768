// The round trip of a DER reader: whatever decodes encodes, the encoding
// decodes again to the same encoding, and the reader never reads outside
// its input.
#pragma once

#include "fuzz/fuzz.h"

#include <kovrel/crypto.h>

#include <span>
#include <vector>

namespace fuzz_der {

template <class T>
using Decode = T *(*)(T **, const unsigned char **, long);
template <class T>
using Encode = int (*)(const T *, unsigned char **);

template <class T>
std::vector<unsigned char> encode(Encode<T> enc, const T *v) {
    unsigned char *out = nullptr;
    const int n = enc(v, &out);
    FUZZ_CHECK(n > 0 && out != nullptr);
    std::vector<unsigned char> e(out, out + n);
    KOVREL_clear_free(out, static_cast<size_t>(n));
    return e;
}

// Decodes the input; when it decodes, checks the round trip and hands the
// value to inspect before it is freed.
template <class T, class Inspect>
void round_trip(std::span<const uint8_t> in, Decode<T> dec, Encode<T> enc, void (*release)(T *), Inspect &&inspect) {
    const unsigned char *p = in.data();
    T *v = dec(nullptr, &p, static_cast<long>(in.size()));
    if (v == nullptr) {
        return;
    }
    FUZZ_CHECK(p > in.data() && p <= in.data() + in.size());
    inspect(v);
    const std::vector<unsigned char> once = encode(enc, v);
    release(v);
    const unsigned char *q = once.data();
    T *again = dec(nullptr, &q, static_cast<long>(once.size()));
    FUZZ_CHECK(again != nullptr && q == once.data() + once.size());
    FUZZ_CHECK(encode(enc, again) == once);
    release(again);
}

}  // namespace fuzz_der
