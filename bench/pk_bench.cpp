// RSA, finite-field Diffie-Hellman and DSA: the RSA-2048 and RSA-3072
// private operation (CRT with blinding and the check of its result, on a
// raw block) and public operation (e = 65537), the ffdhe2048 shared secret,
// and DSA 2048/256 signing (random nonces) and verification of a SHA2-256
// digest, both on the DSA routines and through the envelope by name (the
// default provider's "DSA" with the digest set), one operation per
// iteration, beside Nettle's public-key half over GMP: its
// side-channel silent private operation (rsa_compute_root_tr: blinding,
// CRT over mpn_sec_powm, the check), the public operation (mpz_powm, as
// its verification does) and, for Diffie-Hellman, which Nettle does not
// have, GMP's constant-time mpz_powm_sec with the same private value
// (without our checks of the peer value and of the result), and its
// dsa_sign and dsa_verify on the same key.  Names:
// <operation>/<implementation>/<bits>.  The keys (PKCS#1 DER, both read
// by both libraries) were made by GnuTLS's certtool; the DSA domain
// parameters are those of Wycheproof's dsa_2048_256_sha256 test group.
#include "bench/support.h"

#include <kovrel/bn.h>
#include <kovrel/dh.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>

#include "internal/bn.h"
#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/mem.h"
#include "internal/rsa.h"

#if defined(KOVREL_BENCH_HOGWEED)
#include <gmp.h>
#include <nettle/dsa.h>
#include <nettle/knuth-lfib.h>
#include <nettle/rsa.h>
#endif

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char *kKey2048 =
    "308204a40201000282010100c1c517b46f731145adb04f5e1ee50c8bdef6acdfd9d1eecd61e1832e6e5a079f30f349fb64c1f43e72d47396"
    "e5a353a656f16a5c498252d07fd412c5ae017fd6724889e67d12b4ec35977943598936de81c19a0b4668eac4f87c15ca16ebb6cdc88e367f"
    "7a916601c18093f00a91e5cfcd5fbc36ac08f733a92d464e7ad8cd178c313859671754a6f1ed3f4915924e24fdffa119d883f20286b97c24"
    "7b2ab2cbdaf2600b29a07744432bd0ffac69d02a3e9da43e671d7f1ca43cd8a0a7461b9cc856cf62792dd02dea3180dac5b61267ed22981b"
    "3e8f2be9e8d3fab0b165fe7fbc22fe6233d275ca8b20bfa2b7ac3f4f04c1758e219372e8c09c8de7f69546f502030100010282010048dc56"
    "9c8767ca2fdc2eb6b95a7ea0281c0fbf5370f14a8d39e7f54ec939db31d5d335976cfcad5daa0a0ee8c7b2916ab3b89558dc5f3fca9cb65e"
    "d4ac286e2c71ceaae3db55e4680982ca9b3398afe41d00726f18ebac93a227ee7d8dfed63f2cd1a4d66c7d2dd12d34aeec0cdd6d7fa4e701"
    "bbc116a1f57000d1360365704069fadcc4b2481cb1ac411cc8bf1686f83ba2647462a6a1e54d2f550484915cad11a500eadbfc0ae07f7688"
    "63586ac7dbd8fd703e4ececd7624b3ff91143da05b30ca3631dfd6e0515654f403d62444e57b08a2620ff59504859ec7d721d252b70e3ab7"
    "8d0b5dcfb863b8891afc673ee23539f2db20ed213c4e1e61f177d708c502818100e0b19ca01eaca6c5ad95a1d150eed44f932682a6af4804"
    "1e75eceb6a3004db4425b4554600c4c15599ac306057039cb63dc5abc284e2967c1102d8bf08c86a7eb97f9be2c7cd381d0a4c03d156a53c"
    "5494458bdcc6fc5d1c0ddad1eb498a51841bd8fc23ccb676af1a22accc0e2c0bd438e5f9bf512ba1b4be5f252dd69b3e0b02818100dcc47c"
    "530a4e8995d674e0f10daa72261645257c2d53b12e9c8eab62c1590081f5bb81b52eefbaff052ce56cf910f8dde204b8a1201a19794b88fd"
    "5dd5a551342707e98b1401c1d5d20bb6c45ed934cc9271e341376889b323eac6e9ef43f5700c846a113ed87b543587c5dda8983749989187"
    "33fd0aa477679781ae70b5aeff02818100c34c3d69c31fa7d91bd67a0ed83cae16f83cb9c4ad8777e50df4be6dce8cfa14527d5abcfcc007"
    "972279d2967a2b2e940c3efada98ebe586b2b679b419ab313d327863030b4d295fbc6a73cb09779767a0748e6b781d33c4c59a136961c332"
    "b5140b56a4bb334117532d1e6a424b3080e66fa5d30f7750172c7cc071061e6b1f0281804856516e5c3833b8d71661065b35f8452692ed9f"
    "6cb2b9a1ce46a93da8a0e31bb24b084b37dff163d26c4d98915bd04fd3d93c2dff78cdd402be165702c4328166309f83a4c096a4db385f60"
    "a4bb83236cf0c847fc41d2acd21e01a37174d11d2fdccb6c6f2d3bebf1c6553d361afa32b13d2e1208ddcdda1a2578a691e3d63d02818100"
    "8a64d724c5f76857ebd60cf727b72715a7abe623a382430b6206259ed41e0b4c3cb321888b203a8d71f2a095072cd3c535b1b34e04662ace"
    "8e5466d420610eecd003a41360e44649954b8fa1d9c59942700734563dc897dd2f5f45c58660d26f104575873562b224d37f5bea8a3d68e8"
    "eb91655fe5f7c7d4109456aadaeb6b31";

constexpr const char *kKey3072 =
    "308206e50201000282018100e280428a6813f24517330f27a84fbac4cebac5d6de976919b5938cf0ebf5ad51799ef2ee25653b3481e5eb5a"
    "2d918669bac0e9e8bce7663325d16be03a25ea9a6faa060d88d9993761db635e0b6072da29a9022cf918fd9973afc984a0c3fe126da0278d"
    "3ced39022ff29ae668fc0fbae253991050d94f7d8f07d0ddefaef7dcd7dbf0ee8804827bc200801337294333ec81fedb1256d83938084f7d"
    "69499857383f4ec3f5dcd41a6a6a13489650c7780503ae3902c3639512d45542c9825e4d420b4cd97d978ea7ea9f86a807b2182327d4a3e0"
    "82bff08c4c6840b5c8437861d41f067a6f6d4e9033cf357837c4279e91d3330ef0f67add039d2b1bba56f41bf056c360b51255fe1066d787"
    "53b6d4af10796a5e5fe7b42c5937cf3d9a65e514b878e318ba24bbe0974f8d83dc5e3217feacef95534d665a1a6c96d03e365604d457fbad"
    "5f8ba0d9ee59714d8f617ac0df19e51f30c3e895e135d99657f0785b5a427d8c28a1e380ce58fea889a0b18a643bca37258b0277986c9bdf"
    "948184050203010001028201803fe8e8dd9cd863f7d2bff97abb27240ffc34ff35cdc0f34ae9cd246ba668bfeac9626c317e23be3ce69a35"
    "7a50794b6ff1de1522328b286f2e30953bc3ac8731e46819252084259356ed4c7070cd5a1aecbe5f7ac91ea00ff870956ff2dcda87e09edc"
    "0a2232dd6f1c905bdcbfaabfd57f9f0f05678aa9bf47e870aaeec273f5c082b2ccdb5c4a65192c82f6e90d9f84bb2b42fa1586a3a4218756"
    "c6903acfdd6c659098027bb8ed6b315b1794325ed622b41328cafaced27569ac5517fecd147f833b50e626d8a2695592937626cde431fd02"
    "0a99a5d394915c060048708c494f27b5baf333844e1e80e51a4414a5eb235fab71932ac54accba9a8ae35de7c49ff27732eb95cddbaf9b03"
    "92d36f0538dafae806bceb659bd59137c465054549388b1990a82f7e5dd82787205c7023eb7c6667e73edb0367ae74e133007c3910a23443"
    "d162c30ee5c0ea103b49f0a598038b10823f81be527787577b10e0a88ef44bca9536447e7c721e1a90f1589ee4e199f3072308015e936985"
    "8b01172c810281c100fe30fe09cca94434f318b34f7d6f591d2ed9e6ed6623086bc21fdfe85403fa8298a5d57a0846fccad0e41add2f1db5"
    "bb0839798ce3fbe8066dc55c0ceff0daf23a2d44de7a568b4b17221412dc3b1030620d0421e501dfa1ab38d753b35e14da163fcdba7f58fb"
    "c05c3baa96db31db129faecee5e032a3bdfd9e1ca1f897b4a4dd55ad2ed10ea1defeeb0ab59173c3faa534ccc4a37339ded4af95f59d9d93"
    "f6e59ff6ecbb6bcb71797bc78012d4c764c94e38b29730c80b0c39a479efb74c9d0281c100e41cd46e197ba018e63ff2494d42db392419a3"
    "1845dc924322ffe695c4a43594defb8858d30abfd5a0bb1957f53a7da19f7d7fe6854df6619aceae9652aa9c08fd1c4573f59d7b45331931"
    "caddae42c0933cca54ff8c2483a88dfbfd37b07461de93dea920d2a317399e7204610559cb7fdc0325bf9a1792d6cdeda3cf75a195a2378c"
    "b69db5d7edecb86bf24769984f0af30c8a6563c2fabf4e677a4adb6d81caed4c4c766f73cdc2401b34ecb96a7c6d427336649c81c45caf8c"
    "2ee57e54890281c100a72dd3b6e03b2757e7d6840030d06dfcca9697d1e54dff38d8291c9b71be582152822720269781a566b3cf934f6cab"
    "dc81f143274dbe9d00b56b8b3a1b08ff07370a14f479e3b7a34068b269211d5b6d66df86ab4031f6421f19b84d1d783020ab677548467f60"
    "bc482d19ea33e9db5aa959504c52231c1c55d48aa2609c6e3bcc32903f6d51c156a7b4308bf04902493424c0d44767fe54b6ef70a264f281"
    "a16daec2b93a1f1063e6716969ab78f4572e2adb11626cbbf4c02a9d297166cde50281c100a1ebb4fed227e6e4c5cbee7809d7c3353462de"
    "5a847ca575f28a236b7c41f3a6d1014b2f81dec77d24b2aab2bce7dff5b1f8aba93e46b0f567a5fe57c62644cc3c9eacce3b32a625e0b7a9"
    "988ef2fb7f2704a7bade0ae480704d18ea0d75bba71d0f69a6341e509653d81ca6ef17953dd66c9def55aa53c16fa88d5f120c35beb97f24"
    "eb1bd7d0869ad9ee05f49b07fa539362fb7a2cee627f19706a66688bbaee08b3783339b9c1fc78f4d7049238fc49b239860ab4ed882d228f"
    "275acfe9c10281c100aef50b747749cf3371ea3822cfa360b03a0a7f071b00a5af9191e79b7aa5e30e2a0b57ba30dbf83c903a7cc940b6ff"
    "09cdf7d7c910192bd7e8afa3478f1fc7296b5a29d059cf9f5107d4693496c6725eae57d7c8b4535bbeffab76b2beebe3cee5ce4e5f36f739"
    "d89320380c9484dc1fdc6dfe1a2fd9c873bc0142eae112ba65f85d4097bedb09665c7909db4b29748adba88d0765a4870a714d1889e64dbb"
    "88300c28d423310353be4aa2e58cc48fcc4f9704df8f9582ee9b6e854269206722";

// 225 bits: the private-value length of ffdhe2048 (RFC 7919, section 5.2).
constexpr const char *kDhX = "1C4F6A1B2D3E4F5061728394A5B6C7D8E9FA0B1C2D3E4F5061728394A";
constexpr const char *kDhPeerX = "10F1E2D3C4B5A69788796A5B4C3D2E1F00112233445566778899AABBCC";

constexpr const char *kDsaP =
    "FAA45850A6F185CFF01790524F60C6867461578FCB013CF340FE495B43B46ACC759C0D2F61BFAEF901F510274298876F"
    "3048F41D13697CCB77FB540ED0B3FBC7A60A3C97297310FA929D90837EEB6ED0EE82A36C5F4C9DC4E2EA07D20F27675C"
    "48152ABDF6F6DBA66CFD8F58AED85D77AE8BB367B1348A5F46099D511507AD6575BBF8EC6BA48BAA620CDCF1BD2EC7AA"
    "AFEAE6D98D235921203AF64814163CDD11424968F5AB77FAD662306EEA7EE69792F2B5D39D658AB9D927F368E68363AC"
    "18178E30409633C4D488FB1FB92D22BCA9214A4DFB720F28F4511F9BE42E53E7F907D2D41F92BAC9CA5E87580082390B"
    "BD0C229B2DC7E899AED654F7DF062CF9";
constexpr const char *kDsaQ = "FEFBE4917B5EA7DBB3D5C62DC15BF430D8464813D2431819FE556832C3889D2F";
constexpr const char *kDsaG =
    "38971FBFAD52D9E8A84A2C17ED90CCFF311648100E962C3269BE255CAB1471507BA40F457F5FB7990F6591B72B146E65"
    "213C619275B9B58D7597F41B42C55535592301E35B3A469DD5B204D70CCDD3CD477F65BD0F52EAE53578FEE143A43AE6"
    "8B725C3C324FC91A84ECB7489DC67346AD11F3A0AFDEA009CE53201FA12207AEA5B4461AB0FFAA801BEAB94F648797AA"
    "1192BE18345B270435CCB4678CE663C7BF35F7A7A3C98FC4907BD12701230469A18E3AE6327ACAD29DAC259BC5F5E912"
    "E64FE7AD0364AF74ECACE858CBF7A36A1DAC9F9DDC7665FB7C639019971CC2691E2B586666691914B4F3785EF0D1A83F"
    "34A8130ED29724CE443493FCEEE25AA7";

Bytes hex(const char *h) {
    Bytes out;
    for (; h[0] != 0 && h[1] != 0; h += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(h, 2), nullptr, 16)));
    }
    return out;
}

// A block below n: 00 01 02 ...
Bytes block(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(i);
    }
    return b;
}

using kvrl_bench::each;

void add(const std::string &name, int bits, std::function<void(benchmark::State &)> fn) {
    benchmark::RegisterBenchmark((name + "/" + std::to_string(bits)).c_str(), fn)->Unit(benchmark::kMillisecond);
}

using Rsa = kvrl::Owned<RSA, RSA_release>;
using Dh = kvrl::Owned<DH, DH_release>;
using Bn = kvrl::Owned<BIGNUM, BN_free>;
using Dsa = kvrl::Owned<DSA, DSA_release>;
using Pkey = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using PkeyCtx = kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release>;

// The digest every DSA row signs: SHA2-256 of "abc" would do; any 32 bytes
// are a digest to DSA.
Bytes dsa_digest() { return block(32); }

// A DSA key pair on the fixed parameters, made once and shared by every
// DSA row (ours, the envelope's and Nettle's).
std::shared_ptr<Dsa> dsa_key() {
    static std::shared_ptr<Dsa> key = [] {
        auto k = std::make_shared<Dsa>(kvrl_dsa_new_for_libctx(nullptr));
        BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
        BN_hex2bn(&p, kDsaP);
        BN_hex2bn(&q, kDsaQ);
        BN_hex2bn(&g, kDsaG);
        if (*k == nullptr || DSA_set0_domain_params(k->get(), p, q, g) != 1 || DSA_make_key_pair(k->get()) != 1) {
            return std::shared_ptr<Dsa>();
        }
        return k;
    }();
    return key;
}

void ours_rsa(const char *der_hex, int bits) {
    const Bytes der = hex(der_hex);
    const unsigned char *p = der.data();
    auto rsa = std::make_shared<Rsa>(d2i_RSA_private_key(nullptr, &p, static_cast<long>(der.size())));
    if (*rsa == nullptr) {
        return;
    }
    const int num = bits / 8;
    add("RSA_private/kovrel", bits, [rsa, num](benchmark::State &state) {
        const Bytes c = block(static_cast<size_t>(num));
        Bytes m(static_cast<size_t>(num));
        each(state, [&] {
            if (RSA_decrypt_with_private(num, c.data(), m.data(), rsa->get(), KVRL_RSA_PAD_NONE) != num) {
                state.SkipWithError("private operation failed");
            }
        });
    });
    add("RSA_public/kovrel", bits, [rsa, num](benchmark::State &state) {
        const Bytes m = block(static_cast<size_t>(num));
        Bytes c(static_cast<size_t>(num));
        each(state, [&] {
            if (RSA_encrypt_with_public(num, m.data(), c.data(), rsa->get(), KVRL_RSA_PAD_NONE) != num) {
                state.SkipWithError("public operation failed");
            }
        });
    });
}

void ours_dh() {
    auto dh = std::make_shared<Dh>(kvrl_dh_new_by_nid_ex(nullptr, NID_ffdhe2048));
    Dh peer(kvrl_dh_new_by_nid_ex(nullptr, NID_ffdhe2048));
    BIGNUM *px = nullptr, *hx = nullptr;
    BN_hex2bn(&px, kDhPeerX);
    BN_hex2bn(&hx, kDhX);
    if (*dh == nullptr || peer == nullptr || px == nullptr || hx == nullptr) {
        return;
    }
    BN_set_flags(hx, BN_FLG_CONSTTIME);
    if (DH_set0_key_pair(peer.get(), nullptr, px) != 1 || DH_make_key_pair(peer.get()) != 1 ||
        DH_set0_key_pair(dh->get(), nullptr, hx) != 1) {
        return;
    }
    auto y = std::make_shared<Bn>(BN_dup(DH_get0_public_bn(peer.get())));
    add("DH_ffdhe_shared/kovrel", 2048, [dh, y](benchmark::State &state) {
        Bytes z(256);
        each(state, [&] {
            if (DH_derive_shared_secret(z.data(), y->get(), dh->get()) <= 0) {
                state.SkipWithError("shared secret failed");
            }
        });
    });
}

void ours_dsa() {
    auto dsa = dsa_key();
    if (dsa == nullptr) {
        return;
    }
    auto sig = std::make_shared<Bytes>(80);
    unsigned int siglen = 0;
    const Bytes dg = dsa_digest();
    if (kvrl_dsa_sign_digest(0, dg.data(), 32, sig->data(), &siglen, dsa->get(), KVRL_DSA_NONCE_RANDOM, "SHA2-256",
                             nullptr, nullptr) != 1) {
        return;
    }
    sig->resize(siglen);
    add("DSA_sign/kovrel", 2048, [dsa](benchmark::State &state) {
        const Bytes d = dsa_digest();
        unsigned char out[80];
        each(state, [&] {
            unsigned int n = 0;
            if (kvrl_dsa_sign_digest(0, d.data(), 32, out, &n, dsa->get(), KVRL_DSA_NONCE_RANDOM, "SHA2-256", nullptr,
                                     nullptr) != 1) {
                state.SkipWithError("signing failed");
            }
        });
    });
    add("DSA_verify/kovrel", 2048, [dsa, sig](benchmark::State &state) {
        const Bytes d = dsa_digest();
        each(state, [&] {
            if (DSA_verify_der(0, d.data(), 32, sig->data(), static_cast<int>(sig->size()), dsa->get()) != 1) {
                state.SkipWithError("verification failed");
            }
        });
    });

    // The same key through the envelope: a key object of the default
    // provider, its "DSA" signature with the digest set, one init reused.
    const BIGNUM *bp = nullptr, *bq = nullptr, *bg = nullptr, *pub = nullptr, *priv = nullptr;
    DSA_get0_domain_params(dsa->get(), &bp, &bq, &bg);
    DSA_get0_key_pair(dsa->get(), &pub, &priv);
    kvrl::Owned<KVRL_PARAM_BLD, KVRL_PARAM_BLD_release> bld(KVRL_PARAM_BLD_create());
    if (!bld || !KVRL_PARAM_BLD_push_BN(bld.get(), "p", bp) || !KVRL_PARAM_BLD_push_BN(bld.get(), "q", bq) ||
        !KVRL_PARAM_BLD_push_BN(bld.get(), "g", bg) || !KVRL_PARAM_BLD_push_BN(bld.get(), "pub", pub) ||
        !KVRL_PARAM_BLD_push_BN(bld.get(), "priv", priv)) {
        return;
    }
    kvrl::Owned<KVRL_PARAM, KVRL_PARAM_wipe_release> params(KVRL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx from(EVP_PKEY_CTX_new_for_name(nullptr, "DSA", nullptr));
    EVP_PKEY *k = nullptr;
    if (!params || !from || EVP_PKEY_init_fromdata(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &k, KVRL_KEYMGMT_SELECT_ALL, params.get()) != 1) {
        return;
    }
    auto key = std::make_shared<Pkey>(k);
    auto make_ctx = [key](bool sign) {
        auto c = std::make_shared<PkeyCtx>(EVP_PKEY_CTX_new_for_key(nullptr, key->get(), nullptr));
        char md[] = "SHA2-256";
        const KVRL_PARAM set[] = {KVRL_PARAM_make_utf8_string("digest", md, 0), KVRL_PARAM_make_end()};
        if (*c == nullptr ||
            (sign ? EVP_PKEY_init_sign_params(c->get(), set) : EVP_PKEY_init_verify_params(c->get(), set)) != 1) {
            return std::shared_ptr<PkeyCtx>();
        }
        return c;
    };
    auto sctx = make_ctx(true), vctx = make_ctx(false);
    if (sctx == nullptr || vctx == nullptr) {
        return;
    }
    add("DSA_sign/envelope", 2048, [sctx](benchmark::State &state) {
        const Bytes d = dsa_digest();
        unsigned char out[80];
        each(state, [&] {
            size_t n = sizeof out;
            if (EVP_PKEY_sign(sctx->get(), out, &n, d.data(), d.size()) != 1) {
                state.SkipWithError("signing failed");
            }
        });
    });
    add("DSA_verify/envelope", 2048, [vctx, sig](benchmark::State &state) {
        const Bytes d = dsa_digest();
        each(state, [&] {
            if (EVP_PKEY_verify(vctx->get(), sig->data(), sig->size(), d.data(), d.size()) != 1) {
                state.SkipWithError("verification failed");
            }
        });
    });
}

#if defined(KOVREL_BENCH_HOGWEED)
struct NettleRsa {
    rsa_public_key pub;
    rsa_private_key priv;
    knuth_lfib_ctx lfib;
    bool ok = false;
    explicit NettleRsa(const Bytes &der) {
        rsa_public_key_init(&pub);
        rsa_private_key_init(&priv);
        knuth_lfib_init(&lfib, 4711);
        ok = rsa_keypair_from_der(&pub, &priv, 0, der.size(), der.data()) == 1 && rsa_public_key_prepare(&pub) == 1 &&
             rsa_private_key_prepare(&priv) == 1;
    }
    ~NettleRsa() {
        rsa_public_key_clear(&pub);
        rsa_private_key_clear(&priv);
    }
};

void import(mpz_t out, const Bytes &b) { mpz_import(out, b.size(), 1, 1, 0, 0, b.data()); }

void nettle_rsa(const char *der_hex, int bits) {
    auto key = std::make_shared<NettleRsa>(hex(der_hex));
    if (!key->ok) {
        return;
    }
    const size_t num = static_cast<size_t>(bits / 8);
    add("RSA_private/nettle", bits, [key, num](benchmark::State &state) {
        mpz_t c, m;
        mpz_init(c);
        mpz_init(m);
        import(c, block(num));
        each(state, [&] {
            if (rsa_compute_root_tr(&key->pub, &key->priv, &key->lfib,
                                    reinterpret_cast<nettle_random_func *>(knuth_lfib_random), m, c) != 1) {
                state.SkipWithError("private operation failed");
            }
        });
        mpz_clear(c);
        mpz_clear(m);
    });
    add("RSA_public/nettle", bits, [key, num](benchmark::State &state) {
        mpz_t c, m;
        mpz_init(c);
        mpz_init(m);
        import(m, block(num));
        each(state, [&] { mpz_powm(c, m, key->pub.e, key->pub.n); });
        mpz_clear(c);
        mpz_clear(m);
    });
}

Bytes number_bytes(const BIGNUM *a) {
    Bytes b(static_cast<size_t>(BN_num_bytes(a)));
    BN_bn2bin(a, b.data());
    return b;
}

void gmp_dh() {
    Dh peer(kvrl_dh_new_by_nid_ex(nullptr, NID_ffdhe2048));
    BIGNUM *px = nullptr;
    BN_hex2bn(&px, kDhPeerX);
    if (peer == nullptr || px == nullptr || DH_set0_key_pair(peer.get(), nullptr, px) != 1 ||
        DH_make_key_pair(peer.get()) != 1) {
        return;
    }
    const Bytes p = number_bytes(DH_get0_prime(peer.get())), y = number_bytes(DH_get0_public_bn(peer.get()));
    add("DH_ffdhe_shared/gmp", 2048, [p, y](benchmark::State &state) {
        mpz_t mp, my, mx, z;
        mpz_inits(mp, my, mx, z, nullptr);
        import(mp, p);
        import(my, y);
        mpz_set_str(mx, kDhX, 16);
        each(state, [&] { mpz_powm_sec(z, my, mx, mp); });
        mpz_clears(mp, my, mx, z, nullptr);
    });
}

struct NettleDsa {
    dsa_params params;
    mpz_t x, y;
    knuth_lfib_ctx lfib;
    NettleDsa() {
        dsa_params_init(&params);
        mpz_inits(x, y, nullptr);
        knuth_lfib_init(&lfib, 4711);
    }
    ~NettleDsa() {
        dsa_params_clear(&params);
        mpz_clears(x, y, nullptr);
    }
    NettleDsa(const NettleDsa &) = delete;
    NettleDsa &operator=(const NettleDsa &) = delete;
};

void nettle_dsa() {
    auto dsa = dsa_key();
    if (dsa == nullptr) {
        return;
    }
    const BIGNUM *bp = nullptr, *bq = nullptr, *bg = nullptr, *pub = nullptr, *priv = nullptr;
    DSA_get0_domain_params(dsa->get(), &bp, &bq, &bg);
    DSA_get0_key_pair(dsa->get(), &pub, &priv);
    auto key = std::make_shared<NettleDsa>();
    import(key->params.p, number_bytes(bp));
    import(key->params.q, number_bytes(bq));
    import(key->params.g, number_bytes(bg));
    import(key->x, number_bytes(priv));
    import(key->y, number_bytes(pub));
    add("DSA_sign/nettle", 2048, [key](benchmark::State &state) {
        const Bytes d = dsa_digest();
        dsa_signature sig;
        dsa_signature_init(&sig);
        each(state, [&] {
            if (dsa_sign(&key->params, key->x, &key->lfib, reinterpret_cast<nettle_random_func *>(knuth_lfib_random),
                         d.size(), d.data(), &sig) != 1) {
                state.SkipWithError("signing failed");
            }
        });
        dsa_signature_clear(&sig);
    });
    add("DSA_verify/nettle", 2048, [key](benchmark::State &state) {
        const Bytes d = dsa_digest();
        dsa_signature sig;
        dsa_signature_init(&sig);
        if (dsa_sign(&key->params, key->x, &key->lfib, reinterpret_cast<nettle_random_func *>(knuth_lfib_random),
                     d.size(), d.data(), &sig) != 1) {
            state.SkipWithError("signing failed");
        }
        each(state, [&] {
            if (dsa_verify(&key->params, key->y, d.size(), d.data(), &sig) != 1) {
                state.SkipWithError("verification failed");
            }
        });
        dsa_signature_clear(&sig);
    });
}
#endif

void register_all() {
    ours_rsa(kKey2048, 2048);
    ours_rsa(kKey3072, 3072);
    ours_dh();
    ours_dsa();
#if defined(KOVREL_BENCH_HOGWEED)
    nettle_rsa(kKey2048, 2048);
    nettle_rsa(kKey3072, 3072);
    gmp_dh();
    nettle_dsa();
#endif
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
