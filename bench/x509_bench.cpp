// Parsing a certificate: the DER of an RSA-2048 and a P-256 leaf (made by
// GnuTLS's certtool with the usual extensions: basic constraints, key
// usage, extended key usage, subject alternative names, policies,
// authority information access, key identifiers, CRL distribution points;
// test/vectors/x509_cert/leaf_rsa.der and leaf_p256.der) read into a
// record with its extension cache filled (d2i_X509 and
// X509_check_purpose with id -1: every extension the checks read decoded,
// the SHA-1 fingerprint taken), then freed; beside GnuTLS's
// gnutls_x509_crt_init, gnutls_x509_crt_import of the same bytes and
// gnutls_x509_crt_deinit (rival `gnutls`).  One certificate per iteration:
// `X509_parse/<implementation>/<leaf>`; `SPKI_decode/kovrel/<leaf>` is the
// certificate's public-key record alone (its key object decoded), the part
// of the parse the key takes.
#include "bench/support.h"

#include <kovrel/err.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#if defined(KOVREL_BENCH_GNUTLS)
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#endif

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "3082" becomes the bytes 0x30 and 0x82. The loop stops at the
// terminator, and a last digit without a partner is dropped; p[1] is read only once p[0] is known
// not to be the terminator. std::stoul throws if a pair does not start with a number, so the input
// has to be plain hex without spaces or separators.
Bytes from_hex(const char *hex) {
    Bytes out;
    for (const char *p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
        const std::string byte(p, 2);
        out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return out;
}

// The compiler joins the adjacent literals into one string, so the line breaks carry no meaning
// and a pair of digits could even span two of them. The bytes must stay exactly as they are: DER
// stores lengths, so adding or dropping a digit shifts all that follows and the parse fails.
constexpr const char *k_leaf_rsa =
    "3082053030820418a00302010202087f00a1b2c3d4e5f6300d06092a8648"
    "86f70d01010b0500303b310b3009060355040613024e4c310f300d060355"
    "040a13064b6f7672656c311b3019060355040313124b6f7672656c205465"
    "7374204341207273613020170d3236303230313132303030305a180f3230"
    "3530303230313132303030305a3068310b3009060355040613024e4c310b"
    "30090603550408130255543110300e060355040713075574726563687431"
    "0f300d060355040a13064b6f7672656c310e300c060355040b1305546573"
    "747331193017060355040313106c6561662e7273612e6578616d706c6530"
    "820122300d06092a864886f70d01010105000382010f003082010a028201"
    "0100cec53ba31a9e413244efdec1f4f1f016bdf627e4a3f312ce565b6e5b"
    "098ce0b8fff67989eb780c810c728c2328fd57e74ca5e6591800e8e78c2d"
    "72980585451245627882f171303eb691d69255a4d89512ba89343259495f"
    "609de8a476921815855361d52a87553f7bea1e524083ecc482806aa3c57b"
    "eba09a8ab475b2e9c78098000518eba78a14c41d4a28f8852c118158b94e"
    "88e8a22fd99646df968387c0e6fe7217758462bd51528143e3b32eeaa91b"
    "73e4439bce0036ab9029e987e40fcdc7c4213aa580f0ceb8c4b0974ce5d1"
    "e83f9233fc03e2dfa0e9c61668700977e30d1e28ce4d2853d45ea736616c"
    "b85082aec67065ef40c49f3fd9573e5525410203010001a3820207308202"
    "03301106082b06010505070118040530030201053014060b2b06010401aa"
    "6c010a630204050403010203300c0603551d130101ff0402300030270603"
    "551d250420301e06082b0601050507030206082b0601050507030106082b"
    "0601050507030930600603551d110459305782106c6561662e7273612e65"
    "78616d706c6582112a2e616c742e7273612e6578616d706c658618687474"
    "70733a2f2f7273612e6578616d706c652f6c6561668704c0000207871020"
    "010db800000000000000000000000730620603551d20045b30593057060c"
    "2b06010401aa6c010a6301003047302006082b0601050507020230140c12"
    "4b6f7672656c207465737420706f6c696379302306082b06010505070201"
    "161768747470733a2f2f7273612e6578616d706c652f637073305b06082b"
    "06010505070101044f304d302406082b060105050730018618687474703a"
    "2f2f6f6373702e7273612e6578616d706c652f302506082b060105050730"
    "028619687474703a2f2f7273612e6578616d706c652f63612e646572300e"
    "0603551d0f0101ff0404030205a0301d0603551d0e04160414392df9295f"
    "57b2e687412625c9fd74d09577d6c8301f0603551d23041830168014fef0"
    "6abffdac7721bcd02c0cfca94f51863724c3302e0603551d1f0427302530"
    "23a021a01f861d687474703a2f2f63726c2e7273612e6578616d706c652f"
    "63612e63726c300d06092a864886f70d01010b0500038201010011630561"
    "3ecc9664b1e03205c5856aeb257325ebab6a21e909bd9c5a559d3efc1e23"
    "eff63904f6b55c8266edec14a34ea60e18033b4eb29092a07555a60fcd41"
    "632ffd923a0c31a63d783cabfd47e7f217d278323fd62ad3f703c7ff4f0b"
    "ff1b2922f0da61842f60a5251cad37aa3435d9643ce0c5dcb1b933c902d5"
    "77986eff154ebf42b44415d760cd050f02e5d2a2e6305d0959fa6e306129"
    "90ab2f64d07307729fdef830a0fa2a3dc217975566eebe4088e92299704a"
    "392268f7cfc384cb79789605d5012c45b6a553c345beb2a7dae0d62b3e5c"
    "d9d5b1232d5f9094878a71b4116649f99355a253559590f77a061018a6b5"
    "022f4456683b5978c2d4500e";

// Held in the same form as the RSA leaf and decoded by the same from_hex call in leaf().
constexpr const char *k_leaf_p256 =
    "308203ac30820353a00302010202087f00a1b2c3d4e5f6300a06082a8648"
    "ce3d040302303c310b3009060355040613024e4c310f300d060355040a13"
    "064b6f7672656c311c301a060355040313134b6f7672656c205465737420"
    "434120703235363020170d3236303230313132303030305a180f32303530"
    "303230313132303030305a3069310b3009060355040613024e4c310b3009"
    "0603550408130255543110300e0603550407130755747265636874310f30"
    "0d060355040a13064b6f7672656c310e300c060355040b13055465737473"
    "311a3018060355040313116c6561662e703235362e6578616d706c653059"
    "301306072a8648ce3d020106082a8648ce3d03010703420004553e64a29a"
    "a24b6ef35d3cc74c139fc43b459fd1b8beaadfa4219b8097097c3a61468e"
    "33da100dac053d66b0efeeead5510fd014d8627db4b7edfcb82c0c5cc2a3"
    "82020e3082020a301106082b06010505070118040530030201053014060b"
    "2b06010401aa6c010a630204050403010203300c0603551d130101ff0402"
    "300030270603551d250420301e06082b0601050507030206082b06010505"
    "07030106082b0601050507030930630603551d11045c305a82116c656166"
    "2e703235362e6578616d706c6582122a2e616c742e703235362e6578616d"
    "706c65861968747470733a2f2f703235362e6578616d706c652f6c656166"
    "8704c0000207871020010db800000000000000000000000730630603551d"
    "20045c305a3058060c2b06010401aa6c010a6301003048302006082b0601"
    "050507020230140c124b6f7672656c207465737420706f6c696379302406"
    "082b06010505070201161868747470733a2f2f703235362e6578616d706c"
    "652f637073305d06082b060105050701010451304f302506082b06010505"
    "0730018619687474703a2f2f6f6373702e703235362e6578616d706c652f"
    "302606082b06010505073002861a687474703a2f2f703235362e6578616d"
    "706c652f63612e646572300e0603551d0f0101ff040403020780301d0603"
    "551d0e04160414eb8331b340547e6b164e46202d7816b88639fcd4301f06"
    "03551d23041830168014fe3edd0f7b24eef2689df78273a329d06e24e3e1"
    "302f0603551d1f042830263024a022a020861e687474703a2f2f63726c2e"
    "703235362e6578616d706c652f63612e63726c300a06082a8648ce3d0403"
    "02034700304402207ba68a47e2a8782e2d53800b5ac892310daddc3a7fdd"
    "f1afc85effb6c303d64d02207693689cb1c5f243fbce5552fa80ad4f28b7"
    "d2598c490dd7749daea841e99890";

// Both certificates are decoded on the first call, whichever is asked for, and kept until the
// program ends, so the returned reference stays valid. Callers fetch it before their timing loop,
// which keeps the hex decoding out of the figures. Index 0 is the RSA leaf and any other value the
// P-256 one, the order that names[] in register_all follows.
const Bytes &leaf(int which) {
    static const Bytes rsa = from_hex(k_leaf_rsa);
    static const Bytes p256 = from_hex(k_leaf_p256);
    return which == 0 ? rsa : p256;
}

// Each iteration builds a new record from the bytes, so the extension cache starts out empty and
// the cost of filling it is counted every time. Freeing the record is part of the measured work
// too.
void parse_kovrel(benchmark::State &state, int which) {
    const Bytes &der = leaf(which);
    for (auto _ : state) {
        // d2i_X509 advances this pointer past what it has read, so it is set back to the start of
        // the DER in each iteration; declared outside the loop, it would point at the end by the
        // second pass.
        const unsigned char *p = der.data();
        X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        // The purpose check runs only on a record that was parsed, since the null test comes
        // first. A failure ends the run with an error, because a rejected certificate would give a
        // misleadingly short time.
        if (x == nullptr || X509_check_purpose(x, -1, 0) != 1) {
            state.SkipWithError("the certificate does not parse");
            X509_free(x);
            break;
        }
        // Makes the compiler treat the pointer as used, so the parse cannot be dropped as dead
        // work.
        benchmark::DoNotOptimize(x);
        X509_free(x);
    }
    // One certificate per iteration, so the reported rate is certificates per second.
    state.SetItemsProcessed(state.iterations());
}

// The certificate's SubjectPublicKeyInfo alone, decoded into its record
// with the key object: the share of the parse the key takes.
void spki_kovrel(benchmark::State &state, int which) {
    const Bytes &der = leaf(which);
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    unsigned char *spki = nullptr;
    // Encodes the key record into a buffer the encoder allocates, as spki is null on entry. A
    // certificate that did not parse gives -1 here and so ends in the same "no key" exit as a
    // failed encoding.
    const int n = x != nullptr ? i2d_X509_PUBKEY(X509_get0_key(x), &spki) : -1;
    // The encoded key is a separate buffer, so the certificate can go before the loop starts; only
    // spki has to last until the loop is done.
    X509_free(x);
    if (n <= 0) {
        state.SkipWithError("no key");
        return;
    }
    for (auto _ : state) {
        // A fresh cursor for each pass: the decoder moves q, while spki keeps the start of the
        // buffer for the next pass and for KOVREL_free.
        const unsigned char *q = spki;
        X509_PUBKEY *pub = d2i_X509_PUBKEY(nullptr, &q, n);
        benchmark::DoNotOptimize(pub);
        X509_PUBKEY_free(pub);
    }
    KOVREL_free(spki);
    state.SetItemsProcessed(state.iterations());
}

#if defined(KOVREL_BENCH_GNUTLS)
// Mirrors parse_kovrel step for step, with creation, import and release all inside the loop, so
// that the two rows can be set side by side.
void parse_gnutls(benchmark::State &state, int which) {
    const Bytes &der = leaf(which);
    // gnutls_datum_t has a non-const data pointer, hence the cast; the import only reads the
    // bytes. The datum refers to the shared vector without copying it, and since the import does
    // not move the pointer, one datum serves all iterations.
    gnutls_datum_t datum{const_cast<unsigned char *>(der.data()), static_cast<unsigned int>(der.size())};
    for (auto _ : state) {
        gnutls_x509_crt_t crt;
        // The import needs an initialised handle, and the short-circuit makes sure it runs only
        // after init has returned 0.
        if (gnutls_x509_crt_init(&crt) != 0 || gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) != 0) {
            state.SkipWithError("GnuTLS does not parse the certificate");
            break;
        }
        benchmark::DoNotOptimize(crt);
        gnutls_x509_crt_deinit(crt);
    }
    state.SetItemsProcessed(state.iterations());
}
#endif

void register_all() {
    // The position is the index given to leaf(), so the order matters: swapping the names would
    // put the RSA timings under p256.
    const char *const names[] = {"rsa2048", "p256"};
    for (int which = 0; which < 2; ++which) {
        // The lambdas capture which by value because the benchmarks run after register_all has
        // returned, when the loop variable no longer exists. For which = 1 this registers
        // X509_parse/kovrel/p256, then SPKI_decode/kovrel/p256, and the gnutls row if that library
        // is built in.
        kvrl_bench::fixed_iterations(
            benchmark::RegisterBenchmark((std::string("X509_parse/kovrel/") + names[which]).c_str(),
                                         [which](benchmark::State &s) { parse_kovrel(s, which); }));
        kvrl_bench::fixed_iterations(
            benchmark::RegisterBenchmark((std::string("SPKI_decode/kovrel/") + names[which]).c_str(),
                                         [which](benchmark::State &s) { spki_kovrel(s, which); }));
#if defined(KOVREL_BENCH_GNUTLS)
        kvrl_bench::fixed_iterations(
            benchmark::RegisterBenchmark((std::string("X509_parse/gnutls/") + names[which]).c_str(),
                                         [which](benchmark::State &s) { parse_gnutls(s, which); }));
#endif
    }
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
