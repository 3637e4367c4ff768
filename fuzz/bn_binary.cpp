// Big numbers from bytes: big-endian, little-endian and native order,
// unsigned and two's complement, and MPI.  Every reader takes any input;
// what it gives comes back through the matching writer, into buffers of
// exactly the size the writer asks for.
#include "fuzz/fuzz.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>

#include <algorithm>
#include <bit>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Reader = BIGNUM *(*)(const unsigned char *, int, BIGNUM *);
using Writer = int (*)(const BIGNUM *, unsigned char *, int);

struct Form {
    Reader read;
    Writer write;
    bool little;  // least significant byte first
    bool twos;    // two's complement
};

constexpr bool kNativeLittle = std::endian::native == std::endian::little;

const Form kForms[] = {
    {BN_bin2bn, BN_bn2binpad, false, false},
    {BN_lebin2bn, BN_bn2lebinpad, true, false},
    {BN_native2bn, BN_bn2nativepad, kNativeLittle, false},
    {BN_signed_bin2bn, BN_signed_bn2bin, false, true},
    {BN_signed_lebin2bn, BN_signed_bn2lebin, true, true},
    {BN_signed_native2bn, BN_signed_bn2native, kNativeLittle, true},
};

// The value of the bytes (big-endian when not little) as BN_bin2bn reads
// them, made negative by subtracting 2^(8n) for a two's complement form
// with the top bit set: the reference the readers are compared with.
BIGNUM *reference(const Bytes &in, const Form &f) {
    Bytes be = in;
    if (f.little) {
        std::reverse(be.begin(), be.end());
    }
    BIGNUM *v = BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr);
    FUZZ_CHECK(v != nullptr);
    if (f.twos && !be.empty() && (be[0] & 0x80) != 0) {
        BIGNUM *p = BN_new();
        FUZZ_CHECK(p != nullptr && BN_set_bit(p, static_cast<int>(8 * be.size())) == 1 && BN_sub(v, v, p) == 1);
        BN_free(p);
    }
    return v;
}

void check_form(const Bytes &in, const Form &f, BIGNUM *reuse) {
    const int n = static_cast<int>(in.size());
    BIGNUM *a = f.read(in.data(), n, nullptr);
    FUZZ_CHECK(a != nullptr);
    BIGNUM *ref = reference(in, f);
    FUZZ_CHECK(BN_cmp(a, ref) == 0);
    FUZZ_CHECK(!BN_is_zero(a) || !BN_is_negative(a));
    // Read into a number that held something else: the same value.
    FUZZ_CHECK(f.read(in.data(), n, reuse) == reuse && BN_cmp(reuse, a) == 0);
    // The shortest form: the magnitude's bytes, and for two's complement
    // perhaps one sign byte more.  One byte less is refused.
    const int bytes = BN_num_bytes(a);
    int shortest = bytes;
    Bytes out(static_cast<size_t>(bytes));
    if (f.write(a, out.data(), bytes) != bytes) {
        FUZZ_CHECK(f.twos);
        shortest = bytes + 1;
        out.resize(static_cast<size_t>(shortest));
        FUZZ_CHECK(f.write(a, out.data(), shortest) == shortest);
    }
    if (shortest > 0) {
        Bytes less(static_cast<size_t>(shortest - 1));
        FUZZ_CHECK(f.write(a, less.data(), shortest - 1) == -1);
    }
    BIGNUM *back = f.read(out.data(), shortest, nullptr);
    FUZZ_CHECK(back != nullptr && BN_cmp(back, a) == 0);
    BN_free(back);
    if (f.read == BN_bin2bn) {
        Bytes plain(static_cast<size_t>(bytes));
        FUZZ_CHECK(BN_bn2bin(a, plain.data()) == bytes && plain == out);
    }
    // At the input's own length the bytes come back as they were.
    Bytes same(in.size());
    FUZZ_CHECK(f.write(a, same.data(), n) == n);
    FUZZ_CHECK(same == in);
    // Widened by two bytes, the value extends with zeros or sign bytes.
    Bytes wide(in.size() + 2);
    FUZZ_CHECK(f.write(a, wide.data(), n + 2) == n + 2);
    back = f.read(wide.data(), n + 2, nullptr);
    FUZZ_CHECK(back != nullptr && BN_cmp(back, a) == 0);
    BN_free(back);
    BN_free(ref);
    BN_free(a);
}

// MPI: a 4-byte big-endian length, then the magnitude with the sign in its
// top bit.  Accepted only when the length matches; then it round-trips.
void check_mpi(const Bytes &in) {
    const int n = static_cast<int>(in.size());
    BIGNUM *m = BN_mpi2bn(in.data(), n, nullptr);
    const bool length_matches =
        n >= 4 && (in[0] & 0x80) == 0 &&
        ((uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3]) == uint32_t(n - 4);
    FUZZ_CHECK((m != nullptr) == length_matches);
    if (m == nullptr) {
        ERR_clear_all();
        return;
    }
    FUZZ_CHECK(!BN_is_zero(m) || !BN_is_negative(m));
    const int len = BN_bn2mpi(m, nullptr);
    FUZZ_CHECK(len >= 4 && len <= n);
    Bytes out(static_cast<size_t>(len));
    FUZZ_CHECK(BN_bn2mpi(m, out.data()) == len);
    BIGNUM *back = BN_mpi2bn(out.data(), len, nullptr);
    FUZZ_CHECK(back != nullptr && BN_cmp(back, m) == 0);
    BN_free(back);
    BN_free(m);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const Bytes in(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(data.size(), 2048)));
    BIGNUM *reuse = BN_new();
    FUZZ_CHECK(reuse != nullptr && BN_set_word(reuse, 0xA5A5A5A5) == 1);
    BN_set_negative(reuse, 1);
    for (const Form &f : kForms) {
        check_form(in, f, reuse);
    }
    BN_free(reuse);
    check_mpi(in);
}
