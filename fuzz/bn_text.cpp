// Big numbers from text and MPI: what the readers accept round-trips
// through the writers.
#include "fuzz/fuzz.h"

#include <kovrel/bn.h>
#include <kovrel/crypto.h>

#include <string>

// The input is tried as hex, then as decimal, then as MPI, and a refusal just skips that step's
// check. Values are compared instead of strings, so "00ff" may come back spelled differently and
// still pass.
void fuzz(std::span<const uint8_t> data) {
    std::string text(reinterpret_cast<const char *>(data.data()), data.size());
    // Without a NUL, find gives npos and the whole text stays.
    text = text.substr(0, text.find('\0'));
    if (text.size() > 4096) {
        text.resize(4096);
    }
    BIGNUM *a = nullptr, *b = nullptr;
    if (BN_hex2bn(&a, text.c_str()) > 0) {
        char *hex = BN_bn2hex(a);
        FUZZ_CHECK(hex != nullptr);
        FUZZ_CHECK(BN_hex2bn(&b, hex) > 0 && BN_cmp(a, b) == 0);
        KOVREL_free(hex);
    }
    BN_free(a);
    BN_free(b);
    // A non-null pointer would make BN_dec2bn reuse that number, and both were just freed.
    a = b = nullptr;
    if (BN_dec2bn(&a, text.c_str()) > 0) {
        char *dec = BN_bn2dec(a);
        FUZZ_CHECK(dec != nullptr);
        FUZZ_CHECK(BN_dec2bn(&b, dec) > 0 && BN_cmp(a, b) == 0);
        KOVREL_free(dec);
    }
    BN_free(a);
    BN_free(b);
    // MPI is binary, so it reads the raw input, NULs included, instead of the cut text.
    if (BIGNUM *m = BN_mpi2bn(data.data(), static_cast<int>(data.size() > 4096 ? 4096 : data.size()), nullptr)) {
        int n = BN_bn2mpi(m, nullptr);
        FUZZ_CHECK(n >= 4);
        std::string out(static_cast<size_t>(n), '\0');
        FUZZ_CHECK(BN_bn2mpi(m, reinterpret_cast<unsigned char *>(out.data())) == n);
        BIGNUM *m2 = BN_mpi2bn(reinterpret_cast<const unsigned char *>(out.data()), n, nullptr);
        FUZZ_CHECK(m2 != nullptr && BN_cmp(m, m2) == 0);
        BN_free(m2);
        BN_free(m);
    }
}
