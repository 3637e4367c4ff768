// Chain verification over certificates and revocation lists the input
// edits: a fixed valid chain (certtool's P-256 "Fuzz Root", "Fuzz Inter"
// with path length 0, "leaf.example") and each CA's CRL, one element of
// which the input replaces or whose bytes it flips, verified against a store
// that holds the root and the CRLs.  Whatever decodes is verified under
// flags the input picks; nothing may crash, and a chain is accepted only
// when each certificate's signature verifies under the key of the one above
// it and the top is the store's root (or the DANE trust anchor when a
// DANE-TA record stands in for the store).
//
// Input: byte 0 the flags (below), byte 1 the element (leaf, inter, root,
// inter's CRL, root's CRL), byte 2 the operation: even replaces the
// element's DER with the rest of the input, odd reads the rest as edits of
// four bytes (element, offset high, offset low, XOR value).
//
// The fixtures (GnuTLS 3.7.9; keys thrown away):
//   certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 (root, inter, leaf)
//   root:  --generate-self-signed, cn "Fuzz Root", serial 1, 2026-01-01 to 2036-01-01, ca,
//          cert_signing_key, crl_signing_key
//   inter: --generate-certificate by root, cn "Fuzz Inter", serial 2, ca, path_len 0, the same usages
//   leaf:  --generate-certificate by inter, cn and dns_name "leaf.example", serial 3,
//          2026-02-01 to 2030-02-01, signing_key, tls_www_server
//   crl_inter, crl_root: --generate-crl by each CA, crl_number 1, 2026-06-01 to 2031-01-01,
//          revoking a certificate of serial 119 issued by inter
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/dane.h"

#include <array>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char *k_root =
    "308201593081ffa003020102020101300a06082a8648ce3d040302301431"
    "1230100603550403130946757a7a20526f6f74301e170d32363031303130"
    "30303030305a170d3336303130313030303030305a301431123010060355"
    "0403130946757a7a20526f6f743059301306072a8648ce3d020106082a86"
    "48ce3d030107034200046934b27449e8c23be8a72ee99bc2bc8d43d04abd"
    "f4ba35bca3db40cf2ace88ea769e3a1611d33139b1a6e5367409be207ecf"
    "d5d4a0b909952c35cf74bde888aca3423040300f0603551d130101ff0405"
    "30030101ff300e0603551d0f0101ff040403020106301d0603551d0e0416"
    "0414a84fd3ffd3eff70bfccce3f49464f7e42f5f2bc6300a06082a8648ce"
    "3d0403020349003046022100b6202d9a69c3108151372327373a27a5358b"
    "9dc07476a99ac36393ab8320da3b022100e1f70808639711c1ead7a6fd44"
    "6eb3a7d5e5805438f24c1cd36d6af26bd75968";
constexpr const char *k_inter =
    "3082017e30820124a003020102020102300a06082a8648ce3d0403023014"
    "311230100603550403130946757a7a20526f6f74301e170d323630313031"
    "3030303030305a170d3336303130313030303030305a3015311330110603"
    "550403130a46757a7a20496e7465723059301306072a8648ce3d02010608"
    "2a8648ce3d03010703420004c4c758fd675d52a320dbbe3a6c5ab8eb98f3"
    "06954d0b9e0be5b364f2fb6ab9765210789cf3713e81a0863558a6e5757a"
    "2d32cdf0c3a760620450e41f5c96dccba366306430120603551d130101ff"
    "040830060101ff020100300e0603551d0f0101ff040403020106301d0603"
    "551d0e041604145463b2d835f416353ea425c370fab3cb385e8d70301f06"
    "03551d23041830168014a84fd3ffd3eff70bfccce3f49464f7e42f5f2bc6"
    "300a06082a8648ce3d0403020348003045022100b84e1f5835f3dc92399b"
    "3da7db2d3d6b8496fcd16586f16a83dd5b0302b79a8c022070448a91def2"
    "90304190b7172a4c791b337534cd219cc0fdacd1721ad1b124a6";
constexpr const char *k_leaf =
    "308201ab30820151a003020102020103300a06082a8648ce3d0403023015"
    "311330110603550403130a46757a7a20496e746572301e170d3236303230"
    "313030303030305a170d3330303230313030303030305a30173115301306"
    "03550403130c6c6561662e6578616d706c653059301306072a8648ce3d02"
    "0106082a8648ce3d0301070342000496e50484b552aca6a114d03d9b1f66"
    "f148de0d626c898a37dff8360eefa2b0e13c789587ddf296c0eb3dabe887"
    "1b630a08ed0274b09d7f51e835932458da4485a3818f30818c300c060355"
    "1d130101ff0402300030170603551d110410300e820c6c6561662e657861"
    "6d706c6530130603551d25040c300a06082b06010505070301300e060355"
    "1d0f0101ff040403020780301d0603551d0e041604147246345eb2a24de1"
    "0ab1f955848b414d7b9db756301f0603551d230418301680145463b2d835"
    "f416353ea425c370fab3cb385e8d70300a06082a8648ce3d040302034800"
    "30450221009ed39cfb4fdadb4ac0f1e0627a917a0bc845fadd61ce6c8e39"
    "218894c58b3af60220063c873c8b0f30562386ffcbf8ea3f38d043798897"
    "9d76564ebb56aaf4b88a91";
constexpr const char *k_crl_inter =
    "3081e430818b020101300a06082a8648ce3d040302301531133011060355"
    "0403130a46757a7a20496e746572170d3236313232383232323035375a17"
    "0d3237313232383232323035375a30143012020177170d32363132323832"
    "32323035375aa02f302d301f0603551d230418301680145463b2d835f416"
    "353ea425c370fab3cb385e8d70300a0603551d140403020101300a06082a"
    "8648ce3d040302034800304502210095e532217dbe60b0932633234f4b5f"
    "5714a7d89b67b469d3f1e175911132ef13022063cdbfdc086234935904b0"
    "e4487a3dae2e6bbabba60de91d35d1bfcb88f5e365";
constexpr const char *k_crl_root =
    "3081e330818a020101300a06082a8648ce3d040302301431123010060355"
    "0403130946757a7a20526f6f74170d3236313232383232323035375a170d"
    "3237313232383232323035375a30143012020177170d3236313232383232"
    "323035375aa02f302d301f0603551d23041830168014a84fd3ffd3eff70b"
    "fccce3f49464f7e42f5f2bc6300a0603551d140403020101300a06082a86"
    "48ce3d0403020348003045022100fad53dec355f77f4a5b0f8a51c923d2f"
    "69864b86c3327ac3d4dffa19f6af7d1902200364ea4fbf4313e446de22e3"
    "277b6c695df4cbc2b46acb9d4c42dc2596ac43b3";

Bytes from_hex(const char *hex) {
    Bytes out;
    for (const char *p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
    }
    return out;
}

enum Element { kLeaf, kInter, kRoot, kCrlInter, kCrlRoot, kElements };

// Flags byte: which verification the elements go through.
constexpr unsigned kCrlCheck = 0x01;       // X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL
constexpr unsigned kPartial = 0x02;        // X509_V_FLAG_PARTIAL_CHAIN
constexpr unsigned kCheckSs = 0x04;        // X509_V_FLAG_CHECK_SS_SIGNATURE
constexpr unsigned kTrustedFirst = 0x08;   // X509_V_FLAG_TRUSTED_FIRST
constexpr unsigned kStrict = 0x10;         // X509_V_FLAG_X509_STRICT
constexpr unsigned kHost = 0x20;           // expect the host "leaf.example"
constexpr unsigned kRootUntrusted = 0x40;  // the root also among the untrusted certificates
constexpr unsigned kDaneTa = 0x80;         // a DANE-TA record of the fixed root's DER instead of the store

constexpr int64_t kWhen = 1798761600;  // 2027-01-01, inside every validity period

X509 *cert_of(const Bytes &der) {
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x != nullptr && p != der.data() + der.size()) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

X509_CRL *crl_of(const Bytes &der) {
    const unsigned char *p = der.data();
    return d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
}

X509 *chain_at(KOVREL_SK *chain, int i) { return static_cast<X509 *>(KOVREL_sk_get(chain, i)); }

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 3) {
        return;
    }
    static const std::array<Bytes, kElements> fixed = {from_hex(k_leaf), from_hex(k_inter), from_hex(k_root),
                                                       from_hex(k_crl_inter), from_hex(k_crl_root)};
    std::array<Bytes, kElements> der = fixed;
    const unsigned flags = data[0];
    const std::span<const uint8_t> rest = data.subspan(3);
    if ((data[2] & 1) == 0) {
        der[data[1] % kElements].assign(rest.begin(), rest.end());
    } else {
        for (size_t i = 0; i + 4 <= rest.size(); i += 4) {
            Bytes &e = der[rest[i] % kElements];
            if (!e.empty()) {
                e[((size_t(rest[i + 1]) << 8) | rest[i + 2]) % e.size()] ^= rest[i + 3];
            }
        }
    }

    X509 *leaf = cert_of(der[kLeaf]);
    X509 *inter = cert_of(der[kInter]);
    X509 *root = cert_of(der[kRoot]);
    X509_CRL *crls[] = {crl_of(der[kCrlInter]), crl_of(der[kCrlRoot])};
    X509 *anchor = (flags & kDaneTa) != 0 ? cert_of(fixed[kRoot]) : nullptr;
    X509_STORE *store = X509_STORE_new();
    KOVREL_SK *untrusted = KOVREL_sk_create();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    FUZZ_CHECK(store != nullptr && untrusted != nullptr && ctx != nullptr);
    if (leaf == nullptr) {
        goto done;
    }
    if (root != nullptr && (flags & kDaneTa) == 0) {
        FUZZ_CHECK(X509_STORE_add_cert(store, root) == 1);
    }
    for (X509_CRL *crl : crls) {
        if (crl != nullptr) {
            (void)X509_STORE_add_crl(store, crl);
        }
    }
    if (inter != nullptr) {
        KOVREL_sk_append(untrusted, inter);
    }
    if (root != nullptr && (flags & kRootUntrusted) != 0) {
        KOVREL_sk_append(untrusted, root);
    }
    {
        // The DANE record as the TLS layer would fill it for one DANE-TA
        // record carrying the fixed root's certificate.
        const EVP_MD *mds[1] = {nullptr};
        const uint8_t ord[1] = {0};
        const kvrl::dane::MatchingTypes types{mds, ord, 0};
        const kvrl::dane::tlsa_record ta{kvrl::dane::kDaneTa, kvrl::dane::kSelectorCert, kvrl::dane::kMatchingFull,
                                         fixed[kRoot].data(), fixed[kRoot].size(),       nullptr};
        KOVREL_SK *trecs = KOVREL_sk_create();
        KOVREL_SK *certs = KOVREL_sk_create();
        FUZZ_CHECK(trecs != nullptr && certs != nullptr);
        SSL_DANE dane{&types, trecs, certs, nullptr, nullptr, 1u << kvrl::dane::kDaneTa, -1, -1, 0};
        if (anchor != nullptr) {
            KOVREL_sk_append(trecs, &ta);
            KOVREL_sk_append(certs, anchor);
        }

        FUZZ_CHECK(X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1);
        unsigned long vflags = X509_V_FLAG_USE_CHECK_TIME;
        const struct {
            unsigned bit;
            unsigned long flag;
        } map[] = {{kCrlCheck, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL},
                   {kPartial, X509_V_FLAG_PARTIAL_CHAIN},
                   {kCheckSs, X509_V_FLAG_CHECK_SS_SIGNATURE},
                   {kTrustedFirst, X509_V_FLAG_TRUSTED_FIRST},
                   {kStrict, X509_V_FLAG_X509_STRICT}};
        for (const auto &m : map) {
            if ((flags & m.bit) != 0) {
                vflags |= m.flag;
            }
        }
        X509_STORE_CTX_set_flags(ctx, vflags);
        X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx), kWhen);
        if ((flags & kHost) != 0) {
            FUZZ_CHECK(X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "leaf.example", 0) == 1);
        }
        if (anchor != nullptr) {
            X509_STORE_CTX_set0_dane(ctx, &dane);
        }
        const int ret = X509_verify_cert(ctx);
        const int error = X509_STORE_CTX_get_error(ctx);
        FUZZ_CHECK(ret == 1 || ret <= 0);
        FUZZ_CHECK(ret == 1 || error != X509_V_OK);
        if (ret == 1) {
            // The default callback lets no failure pass.
            FUZZ_CHECK(error == X509_V_OK);
            KOVREL_SK *chain = X509_STORE_CTX_get0_chain(ctx);
            const int n = KOVREL_sk_count(chain);
            FUZZ_CHECK(n >= 1 && X509_compare(chain_at(chain, 0), leaf) == 0);
            // Every link's signature, checked on its own.
            for (int i = 0; i + 1 < n; ++i) {
                EVP_PKEY *key = X509_get0_pkey(chain_at(chain, i + 1));
                FUZZ_CHECK(key != nullptr && X509_verify(chain_at(chain, i), key) == 1);
            }
            X509 *top = chain_at(chain, n - 1);
            if (anchor != nullptr) {
                FUZZ_CHECK(X509_compare(top, anchor) == 0 && dane.mdpth == n - 1);
            } else {
                FUZZ_CHECK(root != nullptr && X509_compare(top, root) == 0);
            }
        }
        X509_STORE_CTX_free(ctx);
        ctx = nullptr;
        kvrl::dane::reset(dane);
        KOVREL_sk_release(trecs);
        KOVREL_sk_release(certs);
    }
done:
    X509_STORE_CTX_free(ctx);
    KOVREL_sk_release(untrusted);
    X509_STORE_free(store);
    for (X509_CRL *crl : crls) {
        X509_CRL_free(crl);
    }
    X509_free(anchor);
    X509_free(root);
    X509_free(inter);
    X509_free(leaf);
    ERR_clear_all();
}
