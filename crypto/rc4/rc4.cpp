// RC4: key scheduling and keystream, both unrolled.
#include "internal/rc4.h"

#include <cstdint>

extern "C" {

void kvrl_rc4_set_key(RC4_KEY *key, int len, const unsigned char *data) {
    // The key bytes are taken modulo the length: a length of 0 (which no
    // caller passes) has no key to take them from, and the state is left
    // as it was.
    if (len <= 0) {
        return;
    }
    unsigned char *s = key->data;
    for (int i = 0; i < 256; ++i) {
        s[i] = static_cast<unsigned char>(i);
    }
    key->x = 0;
    key->y = 0;
    unsigned char j = 0;
    int k = 0;
    auto step = [&](int i) {
        const unsigned char t = s[i];
        j = static_cast<unsigned char>(j + t + data[k]);
        s[i] = s[j];
        s[j] = t;
        if (++k == len) {
            k = 0;
        }
    };
    for (int i = 0; i < 256; i += 4) {
        step(i);
        step(i + 1);
        step(i + 2);
        step(i + 3);
    }
}

void kvrl_rc4(RC4_KEY *key, size_t len, const unsigned char *in, unsigned char *out) {
    unsigned char *s = key->data;
    unsigned char x = key->x, y = key->y;
    auto next = [&]() -> unsigned char {
        x = static_cast<unsigned char>(x + 1);
        const unsigned char tx = s[x];
        y = static_cast<unsigned char>(y + tx);
        const unsigned char ty = s[y];
        s[x] = ty;
        s[y] = tx;
        return s[static_cast<unsigned char>(tx + ty)];
    };
    while (len >= 8) {
        for (int i = 0; i < 8; ++i) {
            out[i] = static_cast<unsigned char>(in[i] ^ next());
        }
        in += 8;
        out += 8;
        len -= 8;
    }
    while (len > 0) {
        *out++ = static_cast<unsigned char>(*in++ ^ next());
        --len;
    }
    key->x = x;
    key->y = y;
}

const char *kvrl_rc4_options(void) { return "rc4(char)"; }

}  // extern "C"
