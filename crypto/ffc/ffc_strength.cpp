// The security strength of a finite-field or RSA modulus.
//
// The definition is weak: the RSA key code may carry its own (RSA, DH and
// DSA ask the same question), and a strong definition there takes
// precedence at link time.
#include "internal/ffc.h"

#include <cmath>

// SP 800-56B appendix D for the listed sizes; otherwise the general number
// field sieve estimate of FIPS 140-2 IG 7.5,
//     (1.923 * cbrt(n ln 2 * (ln(n ln 2))^2) - 4.69) / ln 2,
// rounded to a multiple of 8 and capped by the next listed size.
[[gnu::weak]] uint16_t kvrl_modulus_security_bits(int n) {
    switch (n) {
    case 2048:
        return 112;
    case 3072:
        return 128;
    case 4096:
        return 152;
    case 6144:
        return 176;
    case 7680:
        return 192;
    case 8192:
        return 200;
    case 15360:
        return 256;
    default:
        break;
    }
    if (n > 687736) {
        return 1200;
    }
    if (n < 8) {
        return 0;
    }
    const double ln2 = std::log(2.0);
    const double x = n * ln2;
    const double lx = std::log(x);
    const double y = (1.923 * std::cbrt(x * lx * lx) - 4.69) / ln2;
    auto bits = static_cast<uint16_t>((static_cast<unsigned>(y) + 4) & ~7u);
    const uint16_t cap = n <= 7680 ? 192 : n <= 15360 ? 256 : 1200;
    return bits > cap ? cap : bits;
}
