// RSA, finite-field Diffie-Hellman, DSA and the NIST prime curves: the
// RSA-2048, 3072 and 4096 private operation (CRT with blinding and the
// check of its result, on a raw block) and public operation (e = 65537),
// RSA-2048 decryption (OAEP through the envelope and on the algorithm's
// own functions, PKCS#1 v1.5 through the envelope against Nettle's),
// the ffdhe2048 shared secret, DSA 2048/256 signing (random nonces) and
// verification of a SHA2-256 digest, both on the DSA routines and through
// the envelope by name (the default provider's "DSA" with the digest set),
// ECDSA P-256 and P-384 signing and verification, P-256 and P-384 key
// generation and the P-256 ECDH shared secret, one operation per
// iteration, RSA-2048 key generation (one key a run, the median of many
// runs the figure), beside Nettle's public-key half over GMP: its
// side-channel silent private operation (rsa_compute_root_tr: blinding,
// CRT over mpn_sec_powm, the check), the public operation (mpz_powm, as
// its verification does) and, for Diffie-Hellman, which Nettle does not
// have, GMP's constant-time mpz_powm_sec with the same private value
// (without our checks of the peer value and of the result), its dsa_sign
// and dsa_verify on the same key; for the curves ecdsa_sign (a random
// nonce), ecdsa_verify, ecc_point_mul and ecdsa_generate_keypair; for RSA
// keys rsa_generate_keypair.  Ours are the EC key's calls (crypto/ec):
// ECDSA_do_sign_nosetup (a nonce hashed from the key, the digest and fresh
// random bytes), ECDSA_do_verify, ECDH_compute_key (the peer point checked,
// the x-coordinate copied out) and EC_KEY_generate_key, and
// RSA_make_two_prime_key.  One key pair per curve is generated here and
// handed to both libraries; the digest is as long as the order.  Names:
// <operation>/<implementation>/<bits>.  The RSA keys (PKCS#1 DER, both
// read by both libraries) were made by GnuTLS's certtool; the DSA domain
// parameters are those of Wycheproof's dsa_2048_256_sha256 test group.
//
// Through the envelope: RSA-2048/3072/4096 PKCS#1 v1.5 and PSS signing and
// verification of a SHA2-256 digest, ECDSA P-256 and P-384 signing and
// verification, the P-256 ECDH secret, each by name on a key object of the
// default provider and a context set up once (`<op>/envelope/<bits>`),
// beside the routines the provider runs for it called directly on the same
// numbers (`<op>/raw/<bits>`).
#include "bench/support.h"

#include <kovrel/bn.h>
#include <kovrel/dh.h>
#include <kovrel/evp.h>
#include <kovrel/ec.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>

#include "internal/bn.h"
#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/ecdsa.h"
#include "internal/mem.h"
#include "internal/rsa.h"

#if defined(KOVREL_BENCH_HOGWEED)
#include <gmp.h>
#include <nettle/dsa.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>
#include <nettle/knuth-lfib.h>
#include <nettle/rsa.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// PKCS#1 DER written as hex digits, which hex() turns into bytes. The row functions size their
// buffers from the bit count passed beside the key in register_all, not from the key, so the two
// must agree: 2048 here means 256-byte blocks.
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

constexpr const char *kKey4096 =
    "308209280201000282020100d945976799080a8a76ed03a683ed1651826d8cc8505b5fc97fba7b49fb8f1bee6dd2023d16addc2205bf20028a"
    "4328f03d0f86fa53111a1f72b2ce91f23d68b0596259caf255fd0bdf332c969262b5f23632da2a9f23c056d74d04286c25c3b6841bc79d861a"
    "093070eaf3a657fd572d285b7d6b6bc6ad08cd8509500b93e6a8065c0cf14aa969cc68129acda211d1e5adc0b65c1f99b8b6bcd22ae1808cc3"
    "1cd79bc0987a4afd49c85c967bf22f42e88c33a2e2ca1f3e9aa81c2fbc26168259ad84ed1ac9c3e455b55d78c75160f1698397ceda84672e69"
    "6407d2e3b6913ce0a0d140062bedcf219bfb40b41d46147330b78f52df16bf1f086cdfa280a37209d08e4979af01fa426e520ef03be8731397"
    "bf5ac465aa2904f36df8df0018a70b7f93d389498b44c3cc4945d972a7c58841932d346a5018e8696be47bd9e16cdb5992065bde46357a2d48"
    "4ae51efbca7b1a9516f2b9e8ee87bca4f86a27cb9f58132dc9d309b0b56bb343ad3a0bc7ab5b620e0aff9dacacdec412ccaed1dcf4d5dba868"
    "6789658f66838933980d5c871a839424ce7595a8cb6866d59b642dcbbcd31423102f05d6afc57f2e61d9fcca9d44399ab7ac141b886c3568ed"
    "bc01aa26d05ec6299770724282903b8235a8ba4d54f67eede4f3795968eda441fbda56f9f74a6d30f28fd42307acdc51a0324f63f9e1cc780b"
    "cadd992a1d0b338f415e270203010001028202000e0a44356a9b2d6b33322fb933ef3f30f737b31042b914e085837c72147274009d5223d8e4"
    "bd496b5d69b35cd6a86e5dcfe44ff99f228cc89975da896dd8f009ed4cc0b6afa044e0de84850e19d98d1e60c83a76e49fbfcf1ccc9a472e6d"
    "e64ec60cb1828966e74f1d0ce1bfcf11ccef5b1b466889a766091a96cd3a41f545c377ddbcec5ec1c1d776a63520b2a76a23e86d7a9b4b6378"
    "9f3e666a64f614a28b1b97b203686bae2075751e3856371da0bf669ad102f4afebf88f11ba9bcf7a8ee6fa9f03cb24007e5560fbec0d633156"
    "7b2d752d83bed32df64bd721e5eb4ebec9459c5889c02d5163ae01c961d6e47d691983867c6a10e1a57ebb98d9ad363233a1aa72e97ec6dbb4"
    "1b915661f078fc61456bb1946bbc6665e579ba35872637b5f8dd2e7a3f547280ccbd5af3681d42390488b8c98ea309b07c5268f15c6d2952b0"
    "89b55ae01dd2fc0f6742d4648bfb64d25506209182afb8d75a17dfe3caefacbca090ca08db67016949aeb2078aebb15de1e3d0ed8553834b87"
    "f6dcab9b71f3e5c913632748bc7ac55143ac0aa8731ffacef6fd5961c9b19e3584f05692a222921ef94737a1d552f663746c2afc95ad701da5"
    "fe25a2ecded5c2492e46826d46f5bb43d756f5b404bace84d5e167eb00af4b15f905f9be16e02be7cc0defccad0f9d23fe1a617c4a47cd1e09"
    "684d0b1e2eccbb585c1aa9ebd0261753d77c910282010100de094f9bef48b7b6db5492a9ca5b30a8ceaec182d1a9043f11a84758048667c04c"
    "b8045e1c0ae8d96267ce59599389fa2fd261039ed12809e8fd9c5730986096d8cf8c9394db9aa36d1370c2cc64b9e588bbf406812b5eb0cfbd"
    "d39f06183dadd348aa95c4d62860c9cd7829c5e01080190f709f0d366f65abcc05ac537bab24fcc1e74b38b51df2724e62b5f58a2c79ade658"
    "fcd478460a6f109790fdc851cc471e230beb048cec663bfaa30b3ad811712ac9f4dedd70d2dcad242e9af0c9ce56fa68b0ab5abcf96b880771"
    "cab386e7a7da4582bfb43317c2a736ee42ef130a5ccb5914ec37faab5db6753704ccf5dffeffef68eb083c8e421d526497afcb0f0282010100"
    "fa81b4faf2f1464394f7f52ceae18784d2bfa8f90868d2eadbcba3e28c05993ff1998c5a2e4c8337a6eb4f80891620741ec3a78a0f890f6fba"
    "667d80dbfabc3fad13b1d321dac156aac8c02087b3a263d51569bda3f014df7a2abab142b9ccb0faa9be41296e713e9b58289cb6721883dbe9"
    "115bbd4b5ddf18369f35f5221caeea66c728fedc93cd70b0bfc6df6735961bfc149c79dc74a45b736e450b357b58fd58dc72e00744fd893b32"
    "9bb5b506c19f538a54eb18fb701ea2fac2d7d2260e47c36075cd82835b32c9dda4ea7d675bb9e850121919a10bdf908ce214d1290f497a4a7a"
    "01f7e1c4cf7edf2a2bc98bd80ce6a4e4bf78a37582427687287b9b690282010056308716a0ec396461ff926f167e0f8577b59ea8897a728b88"
    "ef29c2a0ff0b873a40b47153b16871fa211198dd8cc822b62d943b338b3d5f9b71d71e815ea51fe949a7e822009d269350d894c582d426a5cd"
    "500cb6577f8a6319ecebee11badf9f04b6332d1574d71d7f05063229a83e117c4cdb70e5909886f7cbbbf92c2863533a71ee6134ed4b0fd41d"
    "bd44733e907d50cd7a577fd8b0742c9ca94bda56e65534fda5c2b5217f22b065baa4c152de726f89b5e44d515e890b2ce06a84cdd1ab31c931"
    "cb528dc8c455298ea280cdfd5ecafbf0a539ee1b6b143dde7f5d0ea7171e5896269c1452312e8291b8eb57067c961cf93d43153ea3ab7e304e"
    "318f41028201010081ee14b8b49980203d7bfea6b58d148547ea30f239f264b37c1d3b7b9db4a9b008d7e37c42d75c97d8f3e3e07f3a02cb37"
    "c9b374606a6e9f3cc73c014217e2dc04215af26f74cf22eca20344dc1dc7f48fe8f35771586cfb1c9a5d0ae3d90ada20a93a0d02384e74728e"
    "5f42293f3487efe00b28d21ded2a719ca3279165880b11790d83aded2a9c3bfef0f96d9652acf106e689e28afdd4e1ba154faa68aaf9952e29"
    "e94b5979e726ee95693dee0efb0e707e275d692fc10fa2e8fd7683814996df3780e27ef732ae3d15c11bfebf454c3fba88288caa834609eb88"
    "b7d364c09113e4dd33782699b625d00a477bda14cd5c33da919538f31204f70553720941028201002ed7ce1bee5c3d05e8537d32e472de69b6"
    "22a45db548e855d8bb4ab5456d5219d45c60b1852bce54ea05aae8391edf45add8b9805765a75c8a9acbdd86a9f71a387653ca3011e7bc0e81"
    "744127645cce72fa08ca55cbddca0626a408a0e5620161279fedc0cae461f65002d428c46bcb6e816da876f0581704a452329b10bead6a8abf"
    "9da8176836dbadc48ba36192b6eb89085136fbb4119dd725d9737859387809433abd26ca8fe268e2eccd5e00885d6df868342f188d0d26142d"
    "8169322d57b86de2d35ade75cdde1fc0539df847beb06afc3094302e9f5715a8b994dd8f53c8f865271841f16ed23ccf322ff93a23aac875f2"
    "f94da3be2417d94c4c3d19";

// 225 bits: the private-value length of ffdhe2048 (RFC 7919, section 5.2).
constexpr const char *kDhX = "1C4F6A1B2D3E4F5061728394A5B6C7D8E9FA0B1C2D3E4F5061728394A";
// The peer's private value. ours_dh and gmp_dh both derive the peer's public value from it, so the
// two libraries raise the same base to the same power.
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

// Reads the digits two at a time: "0a1f" gives the bytes 0x0a and 0x1f. An odd last digit is
// dropped without a word, and a pair that does not start with a number makes std::stoi throw.
Bytes hex(const char *h) {
    Bytes out;
    // h[0] is tested before h[1], so on an even-length string the loop stops at the terminator and
    // does not read past it.
    for (; h[0] != 0 && h[1] != 0; h += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(h, 2), nullptr, 16)));
    }
    return out;
}

// A block below n: 00 01 02 ...
Bytes block(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        // The cast wraps after 255, so byte 256 is 00 again and a 384-byte block runs 00..ff,
        // 00..7f. The leading 00 is what keeps a modulus-sized block below a modulus whose top
        // byte is not zero; a raw RSA operation needs its input below n.
        b[i] = static_cast<uint8_t>(i);
    }
    return b;
}

using kvrl_bench::each;

// Registers one row under name/bits, for example RSA_private/kovrel/2048. The function is run
// after registration has ended, so closures passed here must own what they use; that is why the
// row builders hold keys and contexts in shared pointers and capture them by value.
void add(const std::string &name, int bits, std::function<void(benchmark::State &)> fn,
         benchmark::TimeUnit unit = benchmark::kMillisecond) {
    benchmark::RegisterBenchmark((name + "/" + std::to_string(bits)).c_str(), fn)->Unit(unit);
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
    // The static initialiser runs once, on the first call, and its result is kept even if it is
    // null: after a failure both DSA row builders get null and register nothing.
    static std::shared_ptr<Dsa> key = [] {
        auto k = std::make_shared<Dsa>(kvrl_dsa_new_for_libctx(nullptr));
        BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
        BN_hex2bn(&p, kDsaP);
        BN_hex2bn(&q, kDsaQ);
        BN_hex2bn(&g, kDsaG);
        // *k tests the owned DSA, as k itself is the shared pointer and is not null; the test
        // comes first because the calls after it use the object. The set0 call hands p, q and g
        // over to the DSA, which is why nothing frees them here.
        if (*k == nullptr || DSA_set0_domain_params(k->get(), p, q, g) != 1 || DSA_make_key_pair(k->get()) != 1) {
            return std::shared_ptr<Dsa>();
        }
        return k;
    }();
    return key;
}

// Adds the raw private and public rows for one key. A key that does not parse returns before
// add(), so the rows are missing from the output instead of being shown as errors; ours_dh does
// the same.
void ours_rsa(const char *der_hex, int bits) {
    const Bytes der = hex(der_hex);
    // d2i moves the pointer it is given past what it has read, so it gets a copy and der keeps its
    // start.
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
            // With no padding the block goes in and comes out at full modulus length, 256 bytes
            // for 2048 bits, so a result of any other length counts as a failure.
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

// RSA key generation with e = 65537, one key per run: each run is timed
// alone (a key takes from tens to hundreds of milliseconds, as the primes
// fall), so the median of many runs is the figure, not the mean.
int keygen_runs() {
    // A missing, zero, negative or non-numeric value falls back to 51: "7" gives 7, "abc" and "-3"
    // give 51. An odd count makes the median one measured run, the 26th of 51 in order.
    const char *v = std::getenv("KVRL_BENCH_KEYGEN_RUNS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 51;
}

// Each repetition is one iteration and so one key; the library would otherwise choose an iteration
// count and average over several keys. The minimum and maximum are added to its own statistics to
// show the spread that the search for primes causes.
void add_keygen(const std::string &name, int bits, std::function<void(benchmark::State &)> fn) {
    benchmark::RegisterBenchmark((name + "/" + std::to_string(bits)).c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(keygen_runs())
        ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });
}

void ours_rsa_keygen(int bits) {
    add_keygen("RSA_keygen/kovrel", bits, [bits](benchmark::State &state) {
        // The exponent is made once outside the measured closure, and a failure returns at once,
        // before each() could use it.
        Bn e(BN_new());
        if (e == nullptr || BN_set_word(e.get(), 65537) != 1) {
            state.SkipWithError("no exponent");
            return;
        }
        each(state, [&] {
            // A fresh object for each key, so no run starts from an earlier key's numbers. Its
            // creation and its release at the end of the closure are part of the measured time.
            Rsa rsa(kvrl_rsa_new_for_libctx(nullptr));
            if (rsa == nullptr || RSA_make_two_prime_key(rsa.get(), bits, e.get(), nullptr) != 1) {
                state.SkipWithError("key generation failed");
            }
        });
    });
}

// RSA decryption of a 48-byte message (a TLS premaster secret's size):
// OAEP with SHA2-256 through the envelope (the default provider's "RSA"
// asymmetric cipher on a set-up context) and on the algorithm's own
// functions as the provider calls them (the raw private operation, then
// the OAEP check), and PKCS#1 v1.5 with implicit rejection through the
// envelope.  Nettle's rival is its PKCS#1 v1.5 decryption (rsa_decrypt_tr):
// Nettle has no OAEP before 3.10.
void ours_rsa_decrypt(const char *der_hex, int bits) {
    const Bytes der = hex(der_hex);
    const unsigned char *p = der.data();
    auto rsa = std::make_shared<Rsa>(d2i_RSA_private_key(nullptr, &p, static_cast<long>(der.size())));
    kvrl::Owned<KVRL_PARAM_BLD, KVRL_PARAM_BLD_release> bld(KVRL_PARAM_BLD_create());
    // The rows need the key in two forms. The parsed RSA object serves the direct row, and its
    // numbers go through the builder into params, from which the provider's key object for the
    // envelope rows is made.
    if (*rsa == nullptr || bld == nullptr || rsa_key_todata_decoder(rsa->get(), bld.get(), nullptr, 1) != 1) {
        return;
    }
    KVRL_PARAM *params = KVRL_PARAM_BLD_to_param(bld.get());
    PkeyCtx from(EVP_PKEY_CTX_new_for_name(nullptr, "RSA", nullptr));
    EVP_PKEY *raw = nullptr;
    // The tests run left to right and stop at the first failure, so raw is set only if the import
    // was reached. The params have to last through the import and are released after it on both
    // outcomes.
    const bool made = params != nullptr && from != nullptr && EVP_PKEY_init_fromdata(from.get()) == 1 &&
                      EVP_PKEY_fromdata(from.get(), &raw, KVRL_KEYMGMT_SELECT_KEYPAIR, params) == 1;
    KVRL_PARAM_release(params);
    auto key = std::make_shared<Pkey>(made ? raw : nullptr);
    if (*key == nullptr) {
        return;
    }
    const size_t num = static_cast<size_t>(bits / 8);
    const Bytes msg = block(48);
    static char oaep[] = "oaep", sha256[] = "SHA2-256";
    const KVRL_PARAM oaep_params[] = {KVRL_PARAM_make_utf8_string("pad-mode", oaep, 0),
                                      KVRL_PARAM_make_utf8_string("digest", sha256, 0), KVRL_PARAM_make_end()};
    // A decryption context set up with the settings, and a ciphertext of
    // the message made with them.
    struct Prepared {
        // Shared, because Prepared is copied into the closure of a row that runs after this
        // function has returned. A null ctx marks settings that could not be prepared.
        std::shared_ptr<PkeyCtx> ctx;
        Bytes ct;
    };
    // Encrypts msg and readies a second context for decryption, both from the same settings, so
    // that the ciphertext fits the context that will open it. Null settings leave the provider's
    // default padding, used for the PKCS#1 v1.5 row.
    auto prepare = [&](const KVRL_PARAM *settings) -> Prepared {
        PkeyCtx e(EVP_PKEY_CTX_new_for_key(nullptr, key->get(), nullptr));
        Bytes ct(num);
        // len goes in as the room in ct. ct is not cut to the returned length, since an RSA
        // ciphertext is as long as the modulus, 256 bytes for 2048 bits.
        size_t len = num;
        if (e == nullptr || EVP_PKEY_init_encrypt_params(e.get(), settings) != 1 ||
            EVP_PKEY_encrypt(e.get(), ct.data(), &len, msg.data(), msg.size()) != 1) {
            return {};
        }
        auto d = std::make_shared<PkeyCtx>(EVP_PKEY_CTX_new_for_key(nullptr, key->get(), nullptr));
        if (*d == nullptr || EVP_PKEY_init_decrypt_params(d->get(), settings) != 1) {
            return {};
        }
        return {d, ct};
    };
    // Registers nothing for an empty Prepared, so one padding can drop out and leave the other's
    // row in place.
    auto envelope_row = [num](const char *name, int b, Prepared pr) {
        if (pr.ctx == nullptr) {
            return;
        }
        add(name, b, [pr, num](benchmark::State &state) {
            Bytes out(num);
            each(state, [&] {
                // len is both the room on entry and the message length on return, so it is set
                // back to num before each call; left alone, it would offer just 48 bytes the
                // second time.
                size_t len = num;
                // The length is checked too, because under implicit rejection a PKCS#1 v1.5
                // ciphertext that does not fit the key still returns success, with a made-up
                // message.
                if (EVP_PKEY_decrypt(pr.ctx->get(), out.data(), &len, pr.ct.data(), pr.ct.size()) != 1 || len != 48) {
                    state.SkipWithError("decryption failed");
                }
            });
        });
    };
    const Prepared oaep_run = prepare(oaep_params);
    envelope_row("RSA_decrypt_oaep/envelope", bits, oaep_run);
    envelope_row("RSA_decrypt_pkcs1/envelope", bits, prepare(nullptr));
    // The direct row below opens the ciphertext the envelope made, so it cannot exist without it.
    // In return both OAEP rows work on the same bytes.
    if (oaep_run.ctx == nullptr) {
        return;
    }
    auto md = std::make_shared<kvrl::Owned<EVP_MD, EVP_MD_free>>(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
    add("RSA_decrypt_oaep/kovrel", bits, [rsa, md, ct = oaep_run.ct, num](benchmark::State &state) {
        Bytes em(num), out(num);
        const int n = static_cast<int>(num);
        each(state, [&] {
            // Two steps: the private operation yields the whole encoded block in em, then the OAEP
            // check takes off the mask and the padding and returns the message length. The order
            // around || matters, as the check reads what the first call wrote.
            if (RSA_decrypt_with_private(n, ct.data(), em.data(), rsa->get(), KVRL_RSA_PAD_NONE) != n ||
                RSA_padding_check_PKCS1_OAEP_mgf1(out.data(), n, em.data(), n, n, nullptr, 0, md->get(), nullptr) !=
                    48) {
                state.SkipWithError("decryption failed");
            }
        });
    });
}

// Two parties on one group: dh keeps only a private value, and peer exists just long enough to
// yield the public value y. Both private values are constants, so the work is the same in each
// process.
void ours_dh() {
    auto dh = std::make_shared<Dh>(kvrl_dh_new_by_nid_ex(nullptr, NID_ffdhe2048));
    Dh peer(kvrl_dh_new_by_nid_ex(nullptr, NID_ffdhe2048));
    BIGNUM *px = nullptr, *hx = nullptr;
    BN_hex2bn(&px, kDhPeerX);
    BN_hex2bn(&hx, kDhX);
    if (*dh == nullptr || peer == nullptr || px == nullptr || hx == nullptr) {
        return;
    }
    // Marks the private exponent before the key takes it, so that exponentiation with it goes the
    // constant-time way, which is what the GMP row with mpz_powm_sec is compared with.
    BN_set_flags(hx, BN_FLG_CONSTTIME);
    // px is put in place before DH_make_key_pair, which then has the public value left to compute.
    // dh gets no public value, since deriving the secret uses its private one and the peer's
    // public one.
    if (DH_set0_key_pair(peer.get(), nullptr, px) != 1 || DH_make_key_pair(peer.get()) != 1 ||
        DH_set0_key_pair(dh->get(), nullptr, hx) != 1) {
        return;
    }
    // A copy, because the getter lends a number owned by peer, and peer is released when this
    // function returns.
    auto y = std::make_shared<Bn>(BN_dup(DH_get0_public_bn(peer.get())));
    add("DH_ffdhe_shared/kovrel", 2048, [dh, y](benchmark::State &state) {
        // 256 bytes is 2048 / 8, the length of the prime and so the most a shared secret can take.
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
    // Room for the longest DER signature: two integers of up to 33 bytes (32 and a leading 00)
    // with 2 bytes of header each, and 2 for the sequence, make 72. It is cut to the real length
    // after signing, because DER integers vary in length and the verifiers take the size from the
    // vector.
    auto sig = std::make_shared<Bytes>(80);
    unsigned int siglen = 0;
    const Bytes dg = dsa_digest();
    // This one signature is made at registration and serves both verify rows, so the envelope
    // verifies what the direct routine signed.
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
    // The params now hold the private value, so their owner is the one that wipes on release.
    kvrl::Owned<KVRL_PARAM, KVRL_PARAM_wipe_release> params(KVRL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx from(EVP_PKEY_CTX_new_for_name(nullptr, "DSA", nullptr));
    EVP_PKEY *k = nullptr;
    if (!params || !from || EVP_PKEY_init_fromdata(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &k, KVRL_KEYMGMT_SELECT_ALL, params.get()) != 1) {
        return;
    }
    auto key = std::make_shared<Pkey>(k);
    auto make_ctx = [key](bool sign) {
        // One context for each operation, as an init call sets a context up for signing or for
        // verifying. The closure takes key by value; md and set are locals, so the init must take
        // over their contents before it returns.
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
            // n is the room in out on entry and the signature's length afterwards, so it is set
            // again for each call; a short signature would otherwise shrink the room for the next.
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

// ---------------------------------------------------------------------------
// The curves

using EcKey = kvrl::Owned<EC_KEY, EC_KEY_release>;
using EcSig = kvrl::Owned<ECDSA_SIG_VALUE, ECDSA_SIG_VALUE_release>;
using EcPoint = kvrl::Owned<EC_POINT, EC_POINT_release>;

// nid names the curve to our library and bits names it to Nettle through nettle_curve(), so the
// two must describe the same curve. bits also gives the digest and secret lengths: 256 / 8 = 32,
// 384 / 8 = 48.
struct Curve {
    int nid;
    int bits;
    bool exchange;  // ECDH rows too
};
constexpr Curve kCurves[] = {{NID_prime256v1, 256, true}, {NID_secp384r1, 384, false}};

// BN_bn2hex allocates the text; it is copied into the string and then freed with the library's own
// KOVREL_free. A failed conversion gives an empty string.
std::string hex_of(const BIGNUM *a) {
    char *h = BN_bn2hex(a);
    std::string out = h != nullptr ? h : "";
    KOVREL_free(h);
    return out;
}

// A key pair of the curve as hexadecimal numbers (d, x, y), for both
// libraries.
struct EcPair {
    // Hexadecimal text is the form both sides can read, BN_hex2bn here and mpz_set_str in
    // NettleEc, without sharing a number type.
    std::string d, x, y;
};

EcPair pair_of(const EC_KEY *key) {
    Bn x(BN_new()), y(BN_new());
    if (EC_POINT_get_affine_coordinates(EC_KEY_get0_curve_group(key), EC_KEY_get0_public_point(key), x.get(), y.get(),
                                        nullptr) != 1) {
        return {};
    }
    return {hex_of(EC_KEY_get0_private_bn(key)), hex_of(x.get()), hex_of(y.get())};
}

// The key pairs of a run: the signer's (also the ECDH private key) and the
// ECDH peer's, per curve.
struct EcKeys {
    EcPair own, peer;
};

// Called once a curve; the result goes to ours_ec, envelope_ec and nettle_ec, so the libraries are
// timed on the same keys. A failure on either pair gives up both.
EcKeys make_keys(const Curve &c) {
    EcKey a(EC_KEY_for_curve_nid(c.nid)), b(EC_KEY_for_curve_nid(c.nid));
    if (a == nullptr || b == nullptr || EC_KEY_generate_key(a.get()) != 1 || EC_KEY_generate_key(b.get()) != 1) {
        return {};
    }
    return {pair_of(a.get()), pair_of(b.get())};
}

// Rebuilds a key object from the hex numbers. Without with_private it holds just the point, which
// is how the peer's key is made.
EcKey key_of(int nid, const EcPair &p, bool with_private) {
    EcKey key(EC_KEY_for_curve_nid(nid));
    BIGNUM *d = nullptr, *x = nullptr, *y = nullptr;
    BN_hex2bn(&d, p.d.c_str());
    BN_hex2bn(&x, p.x.c_str());
    BN_hex2bn(&y, p.y.c_str());
    // The owners free the numbers on every way out, so the two setters have to copy what they are
    // given.
    Bn bd(d), bx(x), by(y);
    if (key == nullptr || bx == nullptr || by == nullptr ||
        EC_KEY_set_public_key_affine_coordinates(key.get(), bx.get(), by.get()) != 1 ||
        (with_private && (bd == nullptr || EC_KEY_store_private_bn(key.get(), bd.get()) != 1))) {
        return nullptr;
    }
    return key;
}

void ours_ec(const Curve &c, const EcKeys &k) {
    auto key = std::make_shared<EcKey>(key_of(c.nid, k.own, true));
    if (*key == nullptr) {
        return;
    }
    // The digest is exactly as long as the order, so no bits of it are cut off before signing.
    const Bytes dg = block(static_cast<size_t>(c.bits / 8));
    add(
        "ECDSA_sign/kovrel", c.bits,
        [key, dg](benchmark::State &state) {
            // ECDSA_do_sign_nosetup returns a new signature object, so its allocation and release
            // belong to this row's time.
            each(state, [&] {
                EcSig sig(ECDSA_do_sign_nosetup(dg.data(), static_cast<int>(dg.size()), key->get()));
                if (sig == nullptr) {
                    state.SkipWithError("signing failed");
                }
            });
        },
        benchmark::kMicrosecond);
    auto sig = std::make_shared<EcSig>(ECDSA_do_sign_nosetup(dg.data(), static_cast<int>(dg.size()), key->get()));
    add(
        "ECDSA_verify/kovrel", c.bits,
        [key, dg, sig](benchmark::State &state) {
            each(state, [&] {
                if (ECDSA_do_verify(dg.data(), static_cast<int>(dg.size()), sig->get(), key->get()) != 1) {
                    state.SkipWithError("does not verify");
                }
            });
        },
        benchmark::kMicrosecond);
    add(
        "EC_keygen/kovrel", c.bits,
        [c](benchmark::State &state) {
            // One object is used for the whole run and its key overwritten by each generation, so
            // creating the object is not measured. The null test sits in the closure, where it is
            // reported like a failed generation.
            EcKey fresh(EC_KEY_for_curve_nid(c.nid));
            each(state, [&] {
                if (fresh == nullptr || EC_KEY_generate_key(fresh.get()) != 1) {
                    state.SkipWithError("key generation failed");
                }
            });
        },
        benchmark::kMicrosecond);
    if (!c.exchange) {
        return;
    }
    EcKey peer = key_of(c.nid, k.peer, false);
    if (peer == nullptr) {
        return;
    }
    // The point is duplicated because the getter lends it from peer, a local that goes away with
    // this function, while the row runs later.
    auto point = std::make_shared<EcPoint>(
        EC_POINT_duplicate(EC_KEY_get0_public_point(peer.get()), EC_KEY_get0_curve_group(peer.get())));
    add(
        "ECDH_shared/kovrel", c.bits,
        [key, point, c](benchmark::State &state) {
            Bytes z(static_cast<size_t>(c.bits / 8));
            each(state, [&] {
                // No derivation function is passed (the nullptr), so the x-coordinate itself is
                // written and the expected return is the field length, 32 bytes for P-256.
                if (ECDH_compute_key(z.data(), z.size(), point->get(), key->get(), nullptr) !=
                    static_cast<int>(z.size())) {
                    state.SkipWithError("shared secret failed");
                }
            });
        },
        benchmark::kMicrosecond);
}

// ---------------------------------------------------------------------------
// Through the envelope: each operation by name on a key object of the
// default provider, on a context set up once (`<op>/envelope/<bits>`),
// beside the routine the provider runs for it called directly on the same
// numbers (`<op>/raw/<bits>`); the two rows of an operation differ by what
// the envelope and the provider add to one call.

using ParamArray = kvrl::Owned<KVRL_PARAM, KVRL_PARAM_wipe_release>;
using ParamBld = kvrl::Owned<KVRL_PARAM_BLD, KVRL_PARAM_BLD_release>;
using Md = kvrl::Owned<EVP_MD, EVP_MD_free>;

// A key object of the type imported from the builder's entries, or null.
std::shared_ptr<Pkey> pkey_from(const char *type, KVRL_PARAM_BLD *bld) {
    // The import goes from the builder to params, then through a context named by type to the key
    // object. A failure comes back as a null shared pointer, so callers test the pointer itself,
    // not what it owns as with make_shared<Rsa>.
    ParamArray params(KVRL_PARAM_BLD_to_param(bld));
    PkeyCtx from(EVP_PKEY_CTX_new_for_name(nullptr, type, nullptr));
    EVP_PKEY *k = nullptr;
    if (!params || !from || EVP_PKEY_init_fromdata(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &k, KVRL_KEYMGMT_SELECT_ALL, params.get()) != 1) {
        return nullptr;
    }
    return std::make_shared<Pkey>(k);
}

enum class Op { sign, verify };

// A context of the key set up once for signing or verification with the
// settings.
std::shared_ptr<PkeyCtx> op_ctx(const std::shared_ptr<Pkey> &key, Op op, const KVRL_PARAM *set) {
    // set may be null, as for ECDSA, which leaves the algorithm's defaults. Callers build the
    // settings in local arrays and the context outlives them, so the init must copy what it keeps.
    auto c = std::make_shared<PkeyCtx>(EVP_PKEY_CTX_new_for_key(nullptr, key->get(), nullptr));
    if (*c == nullptr ||
        (op == Op::sign ? EVP_PKEY_init_sign_params(c->get(), set) : EVP_PKEY_init_verify_params(c->get(), set)) != 1) {
        return nullptr;
    }
    return c;
}

// The rows of one signing operation: raw (sign(out) -> length, 0 on
// failure) and envelope (EVP_PKEY_sign on ctx), both over the digest.
void sign_rows(const std::string &op, int bits, std::function<size_t(unsigned char *)> raw,
               std::shared_ptr<PkeyCtx> ctx, const Bytes &dg, benchmark::TimeUnit unit) {
    add(
        op + "/raw", bits,
        [raw](benchmark::State &state) {
            // 1024 bytes holds the longest signature here, 4096 / 8 = 512 bytes from the largest
            // RSA key; raw is given no size and relies on it.
            Bytes out(1024);
            each(state, [&] {
                if (raw(out.data()) == 0) {
                    state.SkipWithError("signing failed");
                }
            });
        },
        unit);
    add(
        op + "/envelope", bits,
        [ctx, dg](benchmark::State &state) {
            Bytes out(1024);
            each(state, [&] {
                size_t n = out.size();
                if (EVP_PKEY_sign(ctx->get(), out.data(), &n, dg.data(), dg.size()) != 1) {
                    state.SkipWithError("signing failed");
                }
            });
        },
        unit);
}

void verify_rows(const std::string &op, int bits, std::function<bool()> raw, std::shared_ptr<PkeyCtx> ctx,
                 const Bytes &dg, std::shared_ptr<Bytes> sig, benchmark::TimeUnit unit) {
    // Both rows check the same stored signature over the same digest; the raw closure already
    // holds them, which is why it takes no arguments.
    add(
        op + "/raw", bits,
        [raw](benchmark::State &state) {
            each(state, [&] {
                if (!raw()) {
                    state.SkipWithError("does not verify");
                }
            });
        },
        unit);
    add(
        op + "/envelope", bits,
        [ctx, dg, sig](benchmark::State &state) {
            each(state, [&] {
                if (EVP_PKEY_verify(ctx->get(), sig->data(), sig->size(), dg.data(), dg.size()) != 1) {
                    state.SkipWithError("does not verify");
                }
            });
        },
        unit);
}

// RSA with SHA2-256: PKCS#1 v1.5 (RSA_sign, RSA_verify_digest) and PSS
// with a salt as long as the digest (the PSS encoding, then the raw private
// operation; the raw public operation, then the PSS check), as the RSA
// signature provider runs them.
void envelope_rsa(const char *der_hex, int bits) {
    // Builds four pairs of rows on one key: signing and verification, with PKCS#1 v1.5 and with
    // PSS. All of them are prepared before the first row is registered, so a failure in one
    // padding drops all eight rows.
    const Bytes der = hex(der_hex);
    const unsigned char *p = der.data();
    auto rsa = std::make_shared<Rsa>(d2i_RSA_private_key(nullptr, &p, static_cast<long>(der.size())));
    auto sha256 = std::make_shared<Md>(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
    ParamBld bld(KVRL_PARAM_BLD_create());
    if (*rsa == nullptr || *sha256 == nullptr || !bld) {
        return;
    }
    const RSA *r = rsa->get();
    // The eight numbers under the provider's parameter names. Besides n, e and d these are the CRT
    // parts: the primes, d mod (p - 1), d mod (q - 1) and the inverse of q mod p, so the imported
    // key can take the same short path as the raw one instead of a full exponentiation with d.
    const std::pair<const char *, const BIGNUM *> numbers[] = {
        {"n", r->n},
        {"e", r->e},
        {"d", r->d},
        {"rsa-factor1", r->p},
        {"rsa-factor2", r->q},
        {"rsa-exponent1", r->dmp1},
        {"rsa-exponent2", r->dmq1},
        {"rsa-coefficient1", r->iqmp},
    };
    for (const auto &[name, value] : numbers) {
        if (KVRL_PARAM_BLD_push_BN(bld.get(), name, value) != 1) {
            return;
        }
    }
    auto key = pkey_from("RSA", bld.get());
    if (key == nullptr) {
        return;
    }
    const Bytes dg = block(32);
    const int num = bits / 8;
    char md[] = "SHA2-256", pss[] = "pss", digest_len[] = "digest";
    const KVRL_PARAM pkcs1_set[] = {KVRL_PARAM_make_utf8_string("digest", md, 0), KVRL_PARAM_make_end()};
    // The settings must match the raw PSS closures: "digest" as salt length is the counterpart of
    // KVRL_RSA_PSS_SALTLEN_DIGEST, 32 bytes for SHA2-256.
    const KVRL_PARAM pss_set[] = {KVRL_PARAM_make_utf8_string("digest", md, 0),
                                  KVRL_PARAM_make_utf8_string("pad-mode", pss, 0),
                                  KVRL_PARAM_make_utf8_string("saltlen", digest_len, 0), KVRL_PARAM_make_end()};
    auto pkcs1_sign = op_ctx(key, Op::sign, pkcs1_set), pkcs1_verify = op_ctx(key, Op::verify, pkcs1_set);
    auto pss_sign = op_ctx(key, Op::sign, pss_set), pss_verify = op_ctx(key, Op::verify, pss_set);
    // Sized to the modulus, which is the length of an RSA signature, so these need no cut after
    // signing as the DER signatures of DSA and ECDSA do.
    auto pkcs1_sig = std::make_shared<Bytes>(static_cast<size_t>(num)),
         pss_sig = std::make_shared<Bytes>(static_cast<size_t>(num));
    size_t n1 = pkcs1_sig->size(), n2 = pss_sig->size();
    // The contexts are tested before they are used to sign. Both signatures come from the
    // envelope, so the raw verify rows also show that the two ways agree.
    if (pkcs1_sign == nullptr || pkcs1_verify == nullptr || pss_sign == nullptr || pss_verify == nullptr ||
        EVP_PKEY_sign(pkcs1_sign->get(), pkcs1_sig->data(), &n1, dg.data(), dg.size()) != 1 ||
        EVP_PKEY_sign(pss_sign->get(), pss_sig->data(), &n2, dg.data(), dg.size()) != 1) {
        return;
    }
    const auto ms = benchmark::kMillisecond;
    sign_rows(
        "RSA_sign_pkcs1", bits,
        [rsa, dg](unsigned char *out) {
            // RSA_sign reports its length through len, and a failure is turned into 0, the value
            // that sign_rows takes as an error.
            unsigned int len = 0;
            return RSA_sign(NID_SHA256, dg.data(), 32, out, &len, rsa->get()) == 1 ? size_t{len} : 0;
        },
        pkcs1_sign, dg, ms);
    verify_rows(
        "RSA_verify_pkcs1", bits,
        [rsa, dg, pkcs1_sig] {
            return RSA_verify_digest(NID_SHA256, dg.data(), 32, pkcs1_sig->data(),
                                     static_cast<unsigned int>(pkcs1_sig->size()), rsa->get()) == 1;
        },
        pkcs1_verify, dg, pkcs1_sig, benchmark::kMicrosecond);
    sign_rows(
        "RSA_sign_pss", bits,
        [rsa, dg, sha256, num](unsigned char *out) {
            // The encoding buffer is made inside the closure, so its allocation counts towards the
            // raw row. slen goes by address and is set anew for each call in case the routine
            // writes the resolved length back.
            Bytes em(static_cast<size_t>(num));
            int slen = KVRL_RSA_PSS_SALTLEN_DIGEST;
            // The encoding draws a salt and fills em, and the && lets the private operation run
            // only on a finished encoding. The PSS encoding is one bit shorter than the modulus,
            // so em is below n and can go through without padding.
            return kvrl_rsa_padding_add_PKCS1_PSS_mgf1(rsa->get(), em.data(), dg.data(), sha256->get(), sha256->get(),
                                                       &slen) == 1 &&
                           RSA_encrypt_with_private(num, em.data(), out, rsa->get(), KVRL_RSA_PAD_NONE) == num
                       ? static_cast<size_t>(num)
                       : 0;
        },
        pss_sign, dg, ms);
    verify_rows(
        "RSA_verify_pss", bits,
        [rsa, dg, sha256, pss_sig, num] {
            Bytes em(static_cast<size_t>(num));
            int slen = KVRL_RSA_PSS_SALTLEN_DIGEST;
            // Signing in reverse: the public operation recovers the encoded block into em, and the
            // PSS check then compares it with the digest.
            return RSA_recover_with_public(num, pss_sig->data(), em.data(), rsa->get(), KVRL_RSA_PAD_NONE) == num &&
                   kvrl_rsa_verify_PKCS1_PSS_mgf1(rsa->get(), dg.data(), sha256->get(), sha256->get(), em.data(),
                                                  &slen) == 1;
        },
        pss_verify, dg, pss_sig, benchmark::kMicrosecond);
}

// ECDSA (a DER signature, ECDSA_sign_ex and ECDSA_verify as the ECDSA
// provider calls them) and, on P-256, ECDH (ECDH_compute_key into the
// field's length) on the curve's key pairs.
void envelope_ec(const Curve &c, const EcKeys &k) {
    auto key = std::make_shared<EcKey>(key_of(c.nid, k.own, true));
    EcKey peer = key_of(c.nid, k.peer, false);
    if (*key == nullptr || peer == nullptr) {
        return;
    }
    // Goes from hex numbers to a provider key by way of an EC_KEY, which supplies the encoded
    // point and the private number. c is captured by reference, which holds because the lambda is
    // called only within this function.
    auto ec_pkey = [&c](const EcPair &pair, bool with_private) -> std::shared_ptr<Pkey> {
        EcKey src = key_of(c.nid, pair, with_private);
        // An uncompressed point is one byte and two coordinates: 65 bytes for P-256 and 97 for
        // P-384, so 200 leaves room.
        unsigned char pub[200];
        const size_t publen =
            src != nullptr ? EC_POINT_point2oct(EC_KEY_get0_curve_group(src.get()), EC_KEY_get0_public_point(src.get()),
                                                EC_POINT_FORM_UNCOMPRESSED, pub, sizeof pub, nullptr)
                           : 0;
        ParamBld bld(KVRL_PARAM_BLD_create());
        // publen is 0 when src could not be built, so this first test also keeps src.get() from
        // being used further on. The private number is added just for a pair that is to have one.
        if (publen == 0 || !bld || KVRL_PARAM_BLD_push_utf8_string(bld.get(), "group", OBJ_nid2sn(c.nid), 0) != 1 ||
            KVRL_PARAM_BLD_push_octet_string(bld.get(), "pub", pub, publen) != 1 ||
            (with_private && KVRL_PARAM_BLD_push_BN(bld.get(), "priv", EC_KEY_get0_private_bn(src.get())) != 1)) {
            return nullptr;
        }
        return pkey_from("EC", bld.get());
    };
    auto own = ec_pkey(k.own, true), their = ec_pkey(k.peer, false);
    if (own == nullptr || their == nullptr) {
        return;
    }
    const Bytes dg = block(static_cast<size_t>(c.bits / 8));
    auto sctx = op_ctx(own, Op::sign, nullptr), vctx = op_ctx(own, Op::verify, nullptr);
    // A P-384 signature in DER takes at most 2 + 2 * (2 + 49) = 104 bytes; the vector is cut to
    // the length written, since the raw verifier gets its size from it.
    auto sig = std::make_shared<Bytes>(200);
    size_t siglen = sig->size();
    if (sctx == nullptr || vctx == nullptr ||
        EVP_PKEY_sign(sctx->get(), sig->data(), &siglen, dg.data(), dg.size()) != 1) {
        return;
    }
    sig->resize(siglen);
    const auto us = benchmark::kMicrosecond;
    sign_rows(
        "ECDSA_sign", c.bits,
        [key, dg](unsigned char *out) {
            unsigned int len = 0;
            return ECDSA_sign_ex(0, dg.data(), static_cast<int>(dg.size()), out, &len, nullptr, nullptr, key->get()) ==
                           1
                       ? size_t{len}
                       : 0;
        },
        sctx, dg, us);
    verify_rows(
        "ECDSA_verify", c.bits,
        [key, dg, sig] {
            return ECDSA_verify(0, dg.data(), static_cast<int>(dg.size()), sig->data(), static_cast<int>(sig->size()),
                                key->get()) == 1;
        },
        vctx, dg, sig, us);
    if (!c.exchange) {
        return;
    }
    auto point = std::make_shared<EcPoint>(
        EC_POINT_duplicate(EC_KEY_get0_public_point(peer.get()), EC_KEY_get0_curve_group(peer.get())));
    auto dctx = std::make_shared<PkeyCtx>(EVP_PKEY_CTX_new_for_key(nullptr, own->get(), nullptr));
    // The derive context is set up in this order: created, initialised, then given the peer. It is
    // reused for the whole row, so the timed library call is EVP_PKEY_derive alone.
    if (*point == nullptr || *dctx == nullptr || EVP_PKEY_derive_init_noparams(dctx->get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(dctx->get(), their->get(), 0) != 1) {
        return;
    }
    const size_t zlen = static_cast<size_t>((c.bits + 7) / 8);
    add(
        "ECDH_shared/raw", c.bits,
        [key, point, zlen](benchmark::State &state) {
            Bytes z(zlen);
            each(state, [&] {
                if (ECDH_compute_key(z.data(), z.size(), point->get(), key->get(), nullptr) !=
                    static_cast<int>(z.size())) {
                    state.SkipWithError("shared secret failed");
                }
            });
        },
        us);
    // their is captured but not read: it keeps the peer's key alive for as long as dctx, which was
    // given it, is in use.
    add(
        "ECDH_shared/envelope", c.bits,
        [dctx, their, zlen](benchmark::State &state) {
            Bytes z(zlen);
            each(state, [&] {
                size_t n = z.size();
                if (EVP_PKEY_derive(dctx->get(), z.data(), &n) != 1 || n != zlen) {
                    state.SkipWithError("shared secret failed");
                }
            });
        },
        us);
}

#if defined(KOVREL_BENCH_HOGWEED)
// Both key halves in Nettle's types, with the generator its randomised calls draw from. ok stays
// false if a step of loading fails, and the row builders test it before use.
struct NettleRsa {
    rsa_public_key pub;
    rsa_private_key priv;
    knuth_lfib_ctx lfib;
    bool ok = false;
    explicit NettleRsa(const Bytes &der) {
        rsa_public_key_init(&pub);
        rsa_private_key_init(&priv);
        // A fixed seed makes the generator give the same sequence in each process. Drawing from it
        // costs little, so the rows measure the arithmetic and not a system random source.
        knuth_lfib_init(&lfib, 4711);
        // The prepare calls come after parsing, since they work out the key's size from its
        // numbers and check it. The init calls above ran whatever happens here, so the destructor
        // can clear both halves even after a failed parse.
        ok = rsa_keypair_from_der(&pub, &priv, 0, der.size(), der.data()) == 1 && rsa_public_key_prepare(&pub) == 1 &&
             rsa_private_key_prepare(&priv) == 1;
    }
    ~NettleRsa() {
        rsa_public_key_clear(&pub);
        rsa_private_key_clear(&priv);
    }
};

// Reads b as one unsigned number, most significant byte first: 01 00 gives 256. out must have been
// initialised.
void import(mpz_t out, const Bytes &b) { mpz_import(out, b.size(), 1, 1, 0, 0, b.data()); }

// Runs the same input block(num) as ours_rsa, but on mpz numbers set up in the row, so converting
// to and from bytes is not in the measured time.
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
            // The result goes to m and the input c is left as it is, so each iteration computes
            // the same root. Random values for the blinding come from the generator in the shared
            // key; the cast is needed because knuth_lfib_random takes its own context type and not
            // a void pointer.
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

// PKCS#1 v1.5 decryption of a 48-byte message with Nettle's side-channel
// silent rsa_decrypt_tr.
void nettle_rsa_keygen(int bits) {
    add_keygen("RSA_keygen/nettle", bits, [bits](benchmark::State &state) {
        // Created inside the row, so each repetition starts the generator from the same seed and
        // walks the same candidates.
        knuth_lfib_ctx lfib;
        knuth_lfib_init(&lfib, 4711);
        each(state, [&] {
            rsa_public_key pub;
            rsa_private_key priv;
            rsa_public_key_init(&pub);
            rsa_private_key_init(&priv);
            // e is set before the call because the last argument, the size of a random e, is 0:
            // then Nettle keeps the exponent it finds in pub.
            mpz_set_ui(pub.e, 65537);
            if (rsa_generate_keypair(&pub, &priv, &lfib, reinterpret_cast<nettle_random_func *>(knuth_lfib_random),
                                     nullptr, nullptr, static_cast<unsigned>(bits), 0) != 1) {
                state.SkipWithError("key generation failed");
            }
            rsa_public_key_clear(&pub);
            rsa_private_key_clear(&priv);
        });
    });
}

void nettle_rsa_decrypt(const char *der_hex, int bits) {
    auto key = std::make_shared<NettleRsa>(hex(der_hex));
    if (!key->ok) {
        return;
    }
    add("RSA_decrypt_pkcs1/nettle", bits, [key](benchmark::State &state) {
        const Bytes msg = block(48);
        mpz_t c;
        mpz_init(c);
        // The ciphertext is made once inside the row, before each() starts. It is a number and not
        // bytes, so the timed decryption has no conversion of its input, unlike the envelope's.
        if (rsa_encrypt(&key->pub, &key->lfib, reinterpret_cast<nettle_random_func *>(knuth_lfib_random), msg.size(),
                        msg.data(), c) != 1) {
            state.SkipWithError("encryption failed");
        }
        Bytes out(48);
        each(state, [&] {
            size_t len = out.size();
            if (rsa_decrypt_tr(&key->pub, &key->priv, &key->lfib,
                               reinterpret_cast<nettle_random_func *>(knuth_lfib_random), &len, out.data(), c) != 1 ||
                len != 48) {
                state.SkipWithError("decryption failed");
            }
        });
        mpz_clear(c);
    });
}

// The shortest big-endian form, without leading zeros, in the byte order that import() reads: 256
// gives 01 00.
Bytes number_bytes(const BIGNUM *a) {
    Bytes b(static_cast<size_t>(BN_num_bytes(a)));
    BN_bn2bin(a, b.data());
    return b;
}

// peer is needed only while registering: it supplies the group's prime and the public value of
// kDhPeerX, the same as in ours_dh.
void gmp_dh() {
    Dh peer(kvrl_dh_new_by_nid_ex(nullptr, NID_ffdhe2048));
    BIGNUM *px = nullptr;
    BN_hex2bn(&px, kDhPeerX);
    if (peer == nullptr || px == nullptr || DH_set0_key_pair(peer.get(), nullptr, px) != 1 ||
        DH_make_key_pair(peer.get()) != 1) {
        return;
    }
    const Bytes p = number_bytes(DH_get0_prime(peer.get())), y = number_bytes(DH_get0_public_bn(peer.get()));
    // The closure carries bytes, not mpz numbers: an mpz_t is an array type owning memory, and
    // copying it with the closure would share the limbs.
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
    // Copying is ruled out because a member-wise copy would share the mpz limbs and both
    // destructors would clear them.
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
    // The same key as in ours_dsa is carried over number by number; key is complete before either
    // row is registered and is shared by both.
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
            // The signature numbers are overwritten on each pass, so one sig serves the loop; the
            // nonce is drawn from the generator in key, which moves on from call to call.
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

// Anything but 256 means P-384 here, so a new entry in kCurves needs a case of its own.
const ecc_curve *nettle_curve(int bits) { return bits == 256 ? nettle_get_secp_256r1() : nettle_get_secp_384r1(); }

// A key pair on Nettle's side: the point and, when given, the scalar.
struct NettleEc {
    ecc_point pub;
    ecc_scalar priv;
    knuth_lfib_ctx lfib;
    bool ok = false;
    NettleEc(int bits, const EcPair &p) {
        const ecc_curve *curve = nettle_curve(bits);
        ecc_point_init(&pub, curve);
        ecc_scalar_init(&priv, curve);
        knuth_lfib_init(&lfib, 4711);
        mpz_t x, y, d;
        mpz_inits(x, y, d, nullptr);
        // Parses and loads in order, stopping at the first failure. ecc_point_set refuses a point
        // off the curve and ecc_scalar_set a scalar outside 1 to the order less 1, so ok also says
        // that the numbers are in range. The scalar is required, even where just the point is of
        // interest.
        ok = mpz_set_str(x, p.x.c_str(), 16) == 0 && mpz_set_str(y, p.y.c_str(), 16) == 0 &&
             ecc_point_set(&pub, x, y) == 1 && mpz_set_str(d, p.d.c_str(), 16) == 0 && ecc_scalar_set(&priv, d) == 1;
        mpz_clears(x, y, d, nullptr);
    }
    ~NettleEc() {
        ecc_point_clear(&pub);
        ecc_scalar_clear(&priv);
    }
    nettle_random_func *random() { return reinterpret_cast<nettle_random_func *>(knuth_lfib_random); }
};

void nettle_ec(const Curve &c, const EcKeys &k) {
    auto own = std::make_shared<NettleEc>(c.bits, k.own);
    if (!own->ok) {
        return;
    }
    const Bytes dg = block(static_cast<size_t>(c.bits / 8));
    add(
        "ECDSA_sign/nettle", c.bits,
        [own, dg](benchmark::State &state) {
            dsa_signature sig;
            dsa_signature_init(&sig);
            each(state, [&] { ecdsa_sign(&own->priv, &own->lfib, own->random(), dg.size(), dg.data(), &sig); });
            dsa_signature_clear(&sig);
        },
        benchmark::kMicrosecond);
    add(
        "ECDSA_verify/nettle", c.bits,
        [own, dg](benchmark::State &state) {
            dsa_signature sig;
            dsa_signature_init(&sig);
            ecdsa_sign(&own->priv, &own->lfib, own->random(), dg.size(), dg.data(), &sig);
            each(state, [&] {
                if (ecdsa_verify(&own->pub, dg.size(), dg.data(), &sig) != 1) {
                    state.SkipWithError("does not verify");
                }
            });
            dsa_signature_clear(&sig);
        },
        benchmark::kMicrosecond);
    // A second object, because key generation overwrites the point and the scalar; doing that to
    // own would change the key under the sign and verify rows.
    auto fresh = std::make_shared<NettleEc>(c.bits, k.own);
    add(
        "EC_keygen/nettle", c.bits,
        [fresh](benchmark::State &state) {
            each(state, [&] { ecdsa_generate_keypair(&fresh->pub, &fresh->priv, &fresh->lfib, fresh->random()); });
        },
        benchmark::kMicrosecond);
    if (!c.exchange) {
        return;
    }
    // This is not a key pair: our scalar is put beside the peer's point, the two inputs of one
    // exchange, so a single object holds all that ecc_point_mul needs.
    auto peer = std::make_shared<NettleEc>(c.bits, EcPair{k.own.d, k.peer.x, k.peer.y});
    if (!peer->ok) {
        return;
    }
    add(
        "ECDH_shared/nettle", c.bits,
        [peer, c](benchmark::State &state) {
            ecc_point r;
            ecc_point_init(&r, nettle_curve(c.bits));
            mpz_t x;
            mpz_init(x);
            each(state, [&] {
                // The shared point from the peer's, then its x-coordinate.
                ecc_point_mul(&r, &peer->priv, &peer->pub);
                ecc_point_get(&r, x, nullptr);
            });
            mpz_clear(x);
            ecc_point_clear(&r);
        },
        benchmark::kMicrosecond);
}
#endif

// Keys are parsed or made and the stored signatures computed here, before a row is run, so this
// work is done even when a filter selects a few rows. The order of the calls is the order in which
// rows are registered.
void register_all() {
    ours_rsa(kKey2048, 2048);
    ours_rsa(kKey3072, 3072);
    ours_rsa(kKey4096, 4096);
    envelope_rsa(kKey2048, 2048);
    envelope_rsa(kKey3072, 3072);
    envelope_rsa(kKey4096, 4096);
    ours_rsa_decrypt(kKey2048, 2048);
    ours_rsa_keygen(2048);
    ours_dh();
    ours_dsa();
    // A new pair of keys for each curve is handed to the rows of both libraries. keys is local to
    // the loop body, so the row builders copy from it what their closures need.
    for (const Curve &c : kCurves) {
        const EcKeys keys = make_keys(c);
        ours_ec(c, keys);
        envelope_ec(c, keys);
#if defined(KOVREL_BENCH_HOGWEED)
        nettle_ec(c, keys);
#endif
    }
#if defined(KOVREL_BENCH_HOGWEED)
    nettle_rsa(kKey2048, 2048);
    nettle_rsa(kKey3072, 3072);
    nettle_rsa(kKey4096, 4096);
    nettle_rsa_decrypt(kKey2048, 2048);
    nettle_rsa_keygen(2048);
    gmp_dh();
    nettle_dsa();
#endif
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
