// Chain verification: certtool's RSA-2048 and P-256 chains of three (root,
// intermediate, leaf "leaf.example"; test/vectors/x509_chains/), the root
// in the store and the intermediate offered as untrusted, one verification
// per iteration: a context made, prepared, verified and freed
// (X509_verify_cert), plain (`ChainVerify`), with each CA's CRL in the store
// and X509_V_FLAG_CRL_CHECK_ALL (`ChainVerifyCrl`), and with the expected
// host name (`ChainVerifyHost`); beside GnuTLS's trust list holding the
// same root (and CRLs), verifying the same chain with
// gnutls_x509_trust_list_verify_crt2 (with GNUTLS_DT_DNS_HOSTNAME for the
// host rows).  Both verify at the current time.  Rows
// `<family>/<implementation>/<chain>`.
//
// `StoreLookup/<implementation>/<roots>`: a certificate found by subject
// name in a store of 10, 100 or 1,000 roots (X509_STORE_CTX_get_by_subject;
// GnuTLS's gnutls_x509_trust_list_get_issuer_by_dn), cycling over ten
// names spread over the store: the cost should not grow with the store.
#include "bench/support.h"

#include <kovrel/err.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#if defined(KOVREL_BENCH_GNUTLS)
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#endif

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char *kHost = "leaf.example";

Bytes read_file(const std::string &name) {
    std::ifstream in(std::string(KOVREL_BENCH_VECTORS) + "/x509_chains/" + name + ".der", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The DER of one chain: root, intermediate, leaf, the root's and the
// intermediate's CRLs.
struct ChainDer {
    Bytes root, inter, leaf, root_crl, inter_crl;
    explicit ChainDer(const std::string &kind)
        : root(read_file(kind + "_root")),
          inter(read_file(kind + "_inter")),
          leaf(read_file(kind + "_leaf")),
          root_crl(read_file(kind + "_root_crl")),
          inter_crl(read_file(kind + "_inter_crl")) {}
    bool complete() const {
        return !root.empty() && !inter.empty() && !leaf.empty() && !root_crl.empty() && !inter_crl.empty();
    }
};

const ChainDer &chain_der(int which) {
    static const ChainDer rsa("rsa2048"), p256("p256");
    return which == 0 ? rsa : p256;
}

const char *const kChains[] = {"rsa2048", "p256"};

enum Mode { kPlain, kCrl, kHostCheck };
const char *const kFamilies[] = {"ChainVerify", "ChainVerifyCrl", "ChainVerifyHost"};

X509 *cert_of(const Bytes &der) {
    const unsigned char *p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

X509_CRL *crl_of(const Bytes &der) {
    const unsigned char *p = der.data();
    return d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
}

void verify_kovrel(benchmark::State &state, int which, Mode mode) {
    const ChainDer &der = chain_der(which);
    if (!der.complete()) {
        state.SkipWithError("the chain's files are missing");
        return;
    }
    X509 *root = cert_of(der.root), *inter = cert_of(der.inter), *leaf = cert_of(der.leaf);
    X509_CRL *crls[] = {crl_of(der.root_crl), crl_of(der.inter_crl)};
    X509_STORE *store = X509_STORE_new();
    KOVREL_SK *untrusted = KOVREL_sk_create();
    bool ok = root != nullptr && inter != nullptr && leaf != nullptr && store != nullptr && untrusted != nullptr &&
              X509_STORE_add_cert(store, root) == 1 && KOVREL_sk_append(untrusted, inter) > 0;
    for (X509_CRL *crl : crls) {
        ok = ok && crl != nullptr && (mode != kCrl || X509_STORE_add_crl(store, crl) == 1);
    }
    if (!ok) {
        state.SkipWithError("the chain could not be set up");
    }
    while (ok && state.KeepRunning()) {
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        if (ctx == nullptr || X509_STORE_CTX_init(ctx, store, leaf, untrusted) != 1) {
            X509_STORE_CTX_free(ctx);
            state.SkipWithError("no context");
            break;
        }
        if (mode == kCrl) {
            X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        } else if (mode == kHostCheck) {
            X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), kHost, 0);
        }
        const int ret = X509_verify_cert(ctx);
        const int error = X509_STORE_CTX_get_error(ctx);
        X509_STORE_CTX_free(ctx);
        if (ret != 1) {
            // A chain that fails is not a speed to report.
            state.SkipWithError((std::string("not verified: ") + X509_verify_cert_error_text(error)).c_str());
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    ERR_clear_all();
    KOVREL_sk_release(untrusted);
    X509_STORE_free(store);
    for (X509_CRL *crl : crls) {
        X509_CRL_free(crl);
    }
    X509_free(leaf);
    X509_free(inter);
    X509_free(root);
}

// The names of n distinct roots: the P-256 root with its subject replaced
// (the store keys entries by name; signatures play no part in a lookup).
std::vector<X509 *> make_roots(int n) {
    std::vector<X509 *> out;
    X509 *tmpl = cert_of(chain_der(1).root);
    for (int i = 0; tmpl != nullptr && i < n; ++i) {
        X509 *x = X509_dup(tmpl);
        X509_NAME *name = X509_NAME_new();
        char cn[48];
        std::snprintf(cn, sizeof cn, "Kovrel Bench Store Root %04d", i);
        if (x == nullptr || name == nullptr ||
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Kovrel"), -1,
                                       -1, 0) != 1 ||
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1,
                                       0) != 1 ||
            X509_set_subject_name(x, name) != 1) {
            X509_NAME_free(name);
            X509_free(x);
            break;
        }
        X509_NAME_free(name);
        // Read back from its encoding, as a loaded root would be.
        unsigned char *buf = nullptr;
        const int len = i2d_X509(x, &buf);
        X509_free(x);
        const unsigned char *p = buf;
        x = len > 0 ? d2i_X509(nullptr, &p, len) : nullptr;
        KOVREL_free(buf);
        if (x == nullptr) {
            break;
        }
        out.push_back(x);
    }
    X509_free(tmpl);
    return out;
}

constexpr int kSought = 10;  // names looked up in turn, spread over the store

void lookup_kovrel(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<X509 *> roots = make_roots(n);
    X509_STORE *store = X509_STORE_new();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    bool ok = static_cast<int>(roots.size()) == n && store != nullptr && ctx != nullptr;
    for (X509 *x : roots) {
        ok = ok && X509_STORE_add_cert(store, x) == 1;
    }
    ok = ok && X509_STORE_CTX_init(ctx, store, nullptr, nullptr) == 1;
    if (!ok) {
        state.SkipWithError("the store could not be filled");
    }
    int k = 0;
    while (ok && state.KeepRunning()) {
        const X509_NAME *name = X509_get0_subject(roots[static_cast<size_t>(k * n / kSought)]);
        k = (k + 1) % kSought;
        X509_OBJECT *obj = X509_OBJECT_new();
        if (obj == nullptr || X509_STORE_CTX_get_by_subject(ctx, X509_LU_X509, name, obj) != 1) {
            X509_OBJECT_free(obj);
            state.SkipWithError("a root was not found");
            break;
        }
        benchmark::DoNotOptimize(X509_OBJECT_get0_X509(obj));
        X509_OBJECT_free(obj);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    for (X509 *x : roots) {
        X509_free(x);
    }
}

#if defined(KOVREL_BENCH_GNUTLS)
gnutls_x509_crt_t gnutls_cert(const Bytes &der) {
    gnutls_x509_crt_t crt = nullptr;
    const gnutls_datum_t d{const_cast<unsigned char *>(der.data()), static_cast<unsigned>(der.size())};
    if (gnutls_x509_crt_init(&crt) != 0 || gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) != 0) {
        gnutls_x509_crt_deinit(crt);
        return nullptr;
    }
    return crt;
}

gnutls_x509_crl_t gnutls_crl(const Bytes &der) {
    gnutls_x509_crl_t crl = nullptr;
    const gnutls_datum_t d{const_cast<unsigned char *>(der.data()), static_cast<unsigned>(der.size())};
    if (gnutls_x509_crl_init(&crl) != 0 || gnutls_x509_crl_import(crl, &d, GNUTLS_X509_FMT_DER) != 0) {
        gnutls_x509_crl_deinit(crl);
        return nullptr;
    }
    return crl;
}

void verify_gnutls(benchmark::State &state, int which, Mode mode) {
    const ChainDer &der = chain_der(which);
    if (!der.complete()) {
        state.SkipWithError("the chain's files are missing");
        return;
    }
    gnutls_x509_trust_list_t list = nullptr;
    gnutls_x509_crt_t root = gnutls_cert(der.root);
    gnutls_x509_crt_t chain[2] = {gnutls_cert(der.leaf), gnutls_cert(der.inter)};
    bool ok = root != nullptr && chain[0] != nullptr && chain[1] != nullptr &&
              gnutls_x509_trust_list_init(&list, 0) == 0 && gnutls_x509_trust_list_add_cas(list, &root, 1, 0) == 1;
    if (ok) {
        root = nullptr;  // the list owns it now
    }
    if (ok && mode == kCrl) {
        // Added as they are, their signatures not checked, here or when
        // verifying.  With GNUTLS_TL_VERIFY_CRL GnuTLS checks a list once,
        // when it is added, against the CAs of the trust list only: it
        // keeps the root's list and refuses the intermediate's (whose
        // issuer is not in the trust list), and the leaf is then checked
        // against no list at all, so that is no row to compare with.
        gnutls_x509_crl_t crls[2] = {gnutls_crl(der.root_crl), gnutls_crl(der.inter_crl)};
        ok = crls[0] != nullptr && crls[1] != nullptr && gnutls_x509_trust_list_add_crls(list, crls, 2, 0, 0) == 2;
        if (!ok) {
            gnutls_x509_crl_deinit(crls[0]);
            gnutls_x509_crl_deinit(crls[1]);
        }
    }
    if (!ok) {
        state.SkipWithError("GnuTLS could not set the chain up");
    }
    gnutls_typed_vdata_st host{GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char *>(const_cast<char *>(kHost)), 0};
    while (ok && state.KeepRunning()) {
        unsigned int status = 0;
        if (gnutls_x509_trust_list_verify_crt2(list, chain, 2, mode == kHostCheck ? &host : nullptr,
                                               mode == kHostCheck ? 1 : 0, 0, &status, nullptr) != 0 ||
            status != 0) {
            state.SkipWithError("GnuTLS did not verify the chain");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    if (list != nullptr) {
        gnutls_x509_trust_list_deinit(list, 1);
    }
    gnutls_x509_crt_deinit(root);
    gnutls_x509_crt_deinit(chain[0]);
    gnutls_x509_crt_deinit(chain[1]);
}

void lookup_gnutls(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<X509 *> roots = make_roots(n);
    std::vector<Bytes> dns;
    gnutls_x509_trust_list_t list = nullptr;
    bool ok = static_cast<int>(roots.size()) == n && gnutls_x509_trust_list_init(&list, 0) == 0;
    for (X509 *x : roots) {
        unsigned char *buf = nullptr;
        const int len = i2d_X509(x, &buf);
        gnutls_x509_crt_t crt = ok && len > 0 ? gnutls_cert(Bytes(buf, buf + len)) : nullptr;
        KOVREL_free(buf);
        unsigned char *dn = nullptr;
        const int dnlen = i2d_X509_NAME(X509_get0_subject(x), &dn);
        if (dnlen > 0) {
            dns.emplace_back(dn, dn + dnlen);
        }
        KOVREL_free(dn);
        ok = ok && crt != nullptr && dnlen > 0 && gnutls_x509_trust_list_add_cas(list, &crt, 1, 0) == 1;
        if (!ok) {
            gnutls_x509_crt_deinit(crt);
        }
    }
    if (!ok) {
        state.SkipWithError("GnuTLS could not fill the list");
    }
    int k = 0;
    while (ok && state.KeepRunning()) {
        const Bytes &dn = dns[static_cast<size_t>(k * n / kSought)];
        k = (k + 1) % kSought;
        const gnutls_datum_t d{const_cast<unsigned char *>(dn.data()), static_cast<unsigned>(dn.size())};
        gnutls_x509_crt_t issuer = nullptr;
        if (gnutls_x509_trust_list_get_issuer_by_dn(list, &d, &issuer, 0) != 0) {
            state.SkipWithError("GnuTLS did not find a root");
            break;
        }
        benchmark::DoNotOptimize(issuer);
        gnutls_x509_crt_deinit(issuer);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    if (list != nullptr) {
        gnutls_x509_trust_list_deinit(list, 1);
    }
    for (X509 *x : roots) {
        X509_free(x);
    }
}
#endif

void register_all() {
    for (int mode = kPlain; mode <= kHostCheck; ++mode) {
        for (int which = 0; which < 2; ++which) {
            const std::string tail = std::string("/") + kChains[which];
            const Mode m = static_cast<Mode>(mode);
            kvrl_bench::fixed_iterations(
                benchmark::RegisterBenchmark((std::string(kFamilies[mode]) + "/kovrel" + tail).c_str(),
                                             [which, m](benchmark::State &s) { verify_kovrel(s, which, m); }));
#if defined(KOVREL_BENCH_GNUTLS)
            kvrl_bench::fixed_iterations(
                benchmark::RegisterBenchmark((std::string(kFamilies[mode]) + "/gnutls" + tail).c_str(),
                                             [which, m](benchmark::State &s) { verify_gnutls(s, which, m); }));
#endif
        }
    }
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark("StoreLookup/kovrel", lookup_kovrel))
        ->Arg(10)
        ->Arg(100)
        ->Arg(1000);
#if defined(KOVREL_BENCH_GNUTLS)
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark("StoreLookup/gnutls", lookup_gnutls))
        ->Arg(10)
        ->Arg(100)
        ->Arg(1000);
#endif
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
