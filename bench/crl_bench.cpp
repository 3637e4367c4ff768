// A revocation list of 10,000 entries: parsed and one serial looked up,
// ours (d2i_X509_CRL, X509_CRL_get0_by_serial) beside GnuTLS's
// (gnutls_x509_crl_import, then its serial iterator until the serial is
// met).  GnuTLS makes the list, signed with certtool's RSA CA key of the
// test vectors, so both read the same independent bytes.
#include "bench/support.h"

#include <kovrel/asn1.h>
#include <kovrel/x509.h>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Entry i carries i in the last two bytes of its serial, which has room for counts up to 65,536.
constexpr int kEntries = 10000;
// Must stay below kEntries, or both benchmarks stop with "the serial was not found".
constexpr int kSought = 7777;  // an entry near the end of the received order

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened yields an empty vector rather than an error; make_list then notices
// it when the import of the empty data fails.
Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The serial of entry i: 9 bytes, the first below 0x80, varied so that the
// received order is not sorted.
Bytes serial_of(int i) {
    // Unsigned arithmetic wraps modulo 2^32, and the multiplier is odd, so different i give
    // different v and no serial occurs twice.
    const unsigned v = static_cast<unsigned>(i) * 2654435761u;
    // Entry 1 has v = 0x9E3779B1 and serial 12 34 56 9E 37 79 B1 00 01; entry 2 has v = 0x3C6EF362
    // and so sorts before it.
    return {0x12,
            0x34,
            0x56,
            static_cast<unsigned char>(v >> 24),
            static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v),
            static_cast<unsigned char>(i >> 8),
            static_cast<unsigned char>(i)};
}

// The list's DER, made and signed by GnuTLS; empty when it cannot be made.
Bytes make_list() {
    const std::string dir = KOVREL_BENCH_VECTORS;
    const Bytes ca_der = read_file(dir + "/x509_crl_req/rsa_ca.der");
    const Bytes key_der = read_file(dir + "/spki_pkcs8/certtool_rsa_pkcs8.der");
    gnutls_x509_crt_t ca = nullptr;
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crl_t crl = nullptr;
    Bytes out;
    const gnutls_datum_t ca_d{const_cast<unsigned char *>(ca_der.data()), static_cast<unsigned>(ca_der.size())};
    const gnutls_datum_t key_d{const_cast<unsigned char *>(key_der.data()), static_cast<unsigned>(key_der.size())};
    // The chain stops at the first failure. The handles start as null, so the deinit calls at the
    // end can run on every path, whichever step was reached.
    if (gnutls_x509_crt_init(&ca) == 0 && gnutls_x509_crt_import(ca, &ca_d, GNUTLS_X509_FMT_DER) == 0 &&
        gnutls_x509_privkey_init(&key) == 0 &&
        gnutls_x509_privkey_import_pkcs8(key, &key_d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN) == 0 &&
        gnutls_x509_crl_init(&crl) == 0) {
        // Read once, so that all dates in the list are relative to the same moment. The list's
        // bytes therefore differ from one run of the program to the next.
        const time_t now = std::time(nullptr);
        bool ok = gnutls_x509_crl_set_version(crl, 2) == 0 && gnutls_x509_crl_set_this_update(crl, now) == 0 &&
                  gnutls_x509_crl_set_next_update(crl, now + 86400 * 30) == 0;
        // The first failed entry clears ok and ends the loop. Revocation times step back one
        // second per entry, so entry 9999 is dated 2 h 46 min 39 s before now.
        for (int i = 0; ok && i < kEntries; ++i) {
            const Bytes s = serial_of(i);
            ok = gnutls_x509_crl_set_crt_serial(crl, s.data(), s.size(), now - i) == 0;
        }
        gnutls_datum_t der{};
        // Signing comes after all entries and dates are set, because the signature covers them,
        // and before the export that writes it out.
        if (ok && gnutls_x509_crl_sign2(crl, ca, key, GNUTLS_DIG_SHA256, 0) == 0 &&
            gnutls_x509_crl_export2(crl, GNUTLS_X509_FMT_DER, &der) == 0) {
            // The exported buffer belongs to the caller: its bytes are copied into out, then it is
            // released with GnuTLS's own gnutls_free.
            out.assign(der.data, der.data + der.size);
            gnutls_free(der.data);
        }
    }
    gnutls_x509_crl_deinit(crl);
    gnutls_x509_privkey_deinit(key);
    gnutls_x509_crt_deinit(ca);
    return out;
}

// The static is built on the first call, which each benchmark makes before its timed loop, so
// signing is never timed. Both rows then read the same bytes. A failed build is kept as an empty
// vector and not tried again.
const Bytes &list() {
    static const Bytes der = make_list();
    return der;
}

void BM_CrlParseAndLookup_Kovrel(benchmark::State &state) {
    const Bytes &der = list();
    if (der.empty()) {
        state.SkipWithError("GnuTLS could not make the list");
        return;
    }
    const Bytes s = serial_of(kSought);
    ASN1_INTEGER *serial = ASN1_INTEGER_new();
    // The first byte is 0x12, so the number is positive without a leading zero byte, and the nine
    // bytes serve directly as the integer's contents.
    ASN1_STRING_set1_data(serial, s.data(), static_cast<int>(s.size()));
    for (auto _ : state) {
        // d2i moves the pointer past what it read, so each iteration starts from a fresh copy.
        const unsigned char *p = der.data();
        X509_CRL *crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
        X509_REVOKED *rev = nullptr;
        // A list that fails to parse gives -1, so the one test below catches both a failed parse
        // and a missing serial.
        const int found = crl != nullptr ? X509_CRL_get0_by_serial(crl, &rev, serial) : -1;
        if (found != 1) {
            state.SkipWithError("the serial was not found");
            // The break skips the free at the end of the loop body, so this path needs its own.
            X509_CRL_free(crl);
            break;
        }
        // rev points into crl, so it is used before the list is freed.
        benchmark::DoNotOptimize(rev);
        X509_CRL_free(crl);
    }
    ASN1_INTEGER_free(serial);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(der.size()));
}

void BM_CrlParseAndLookup_GnuTLS(benchmark::State &state) {
    const Bytes &der = list();
    if (der.empty()) {
        state.SkipWithError("GnuTLS could not make the list");
        return;
    }
    const Bytes s = serial_of(kSought);
    const gnutls_datum_t d{const_cast<unsigned char *>(der.data()), static_cast<unsigned>(der.size())};
    for (auto _ : state) {
        gnutls_x509_crl_t crl = nullptr;
        // A null iterator makes the first call start at the first entry; later calls move it on.
        // It belongs to this crl, so each iteration begins with a new one.
        gnutls_x509_crl_iter_t iter = nullptr;
        bool found = false;
        if (gnutls_x509_crl_init(&crl) == 0 && gnutls_x509_crl_import(crl, &d, GNUTLS_X509_FMT_DER) == 0) {
            unsigned char buf[32];
            for (;;) {
                // n is the buffer's capacity going in and the serial's length coming out, so it is
                // set again before every call.
                size_t n = sizeof buf;
                time_t t;
                // The end of the list and a read error both leave the loop here, with found still
                // false.
                if (gnutls_x509_crl_iter_crt_serial(crl, &iter, buf, &n, &t) != 0) {
                    break;
                }
                if (n == s.size() && std::memcmp(buf, s.data(), n) == 0) {
                    found = true;
                    break;
                }
            }
        }
        gnutls_x509_crl_iter_deinit(iter);
        gnutls_x509_crl_deinit(crl);
        if (!found) {
            state.SkipWithError("the serial was not found");
            break;
        }
    }
    // The rate counts the whole DER list once per iteration, although the time also includes the
    // search.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(der.size()));
}

void register_all() {
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark("CrlParseAndLookup/Kovrel", BM_CrlParseAndLookup_Kovrel))
        ->Unit(benchmark::kMillisecond);
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark("CrlParseAndLookup/GnuTLS", BM_CrlParseAndLookup_GnuTLS))
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
