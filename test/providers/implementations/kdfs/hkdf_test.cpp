// HKDF and the TLS 1.3 KDF through the envelope layer: RFC 5869's cases in
// the three modes, Wycheproof's files through the digest parameter and the
// fixed-digest names, ACVP's TLS 1.3 key schedules, and the parameter
// rules (info joining, modes, sizes, the fixed digest).
#include "test/providers/implementations/kdfs/kdf_support.h"

#include "test/crypto/evp/fake_evp_provider.h"
#include "test/support/opener.h"

#include <kovrel/provider.h>

#include <cstring>
#include <memory>

namespace {

using kvrl_test::Bytes;
using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::Kdf;
using kvrl_test::Params;
using kvrl_test::prov_reason;
using kvrl_test::to_hex;
using kvrl_test::vector_path;

class Hkdf : public kvrl_test::KdfTest {};

// All byte values are hex text. The prk serves twice: it is the answer expected from the extract
// step and the key given to the expand step.
struct Rfc5869 {
    const char *digest, *ikm, *salt, *info;
    size_t len;
    const char *prk, *okm;
};

// clang-format off
const Rfc5869 kRfc5869[] = {
    // A.1, A.3 (no salt, no info) and A.4 (SHA-1).
    {"SHA256", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
     "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"SHA256", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
     "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    {"SHA1", "0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
     "9b6c18c432a7bf8f0e71c8eb88f4b30baa2ba243",
     "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
};
// clang-format on

TEST_F(Hkdf, Rfc5869InEachMode) {
    // Each case runs on three contexts, one per mode, so a fault in one half of HKDF shows apart
    // from the other: extract must give the prk from ikm and salt, expand must give the okm from
    // the prk and info, and the combined mode must give the same okm directly.
    for (const Rfc5869 &k : kRfc5869) {
        Kdf both("HKDF"), extract("HKDF"), expand("HKDF");
        Params a, b, c;
        a.str("digest", k.digest).hex("key", k.ikm).hex("salt", k.salt).hex("info", k.info);
        b.str("digest", k.digest).str("mode", "EXTRACT_ONLY").hex("key", k.ikm).hex("salt", k.salt);
        // The mode goes in as a number here and as text for extract, so both forms are exercised.
        // 2 is expand-only, the value GettableValues reads back for "EXPAND_ONLY".
        c.str("digest", k.digest).num("mode", 2).hex("key", k.prk).hex("info", k.info);
        EXPECT_EQ(to_hex(both.derive(k.len, a)), k.okm) << k.digest;
        // Two hex digits make a byte, so half the prk's text length is the digest size: 64 digits
        // give 32 bytes for SHA-256, 40 give 20 for SHA-1.
        EXPECT_EQ(to_hex(extract.derive(std::strlen(k.prk) / 2, b)), k.prk) << k.digest;
        EXPECT_EQ(to_hex(expand.derive(k.len, c)), k.okm) << k.digest;
        // Extract gives exactly the digest's size.
        int ok = 1;
        // No parameters are passed, so the digest, mode, key and salt of the derive above still
        // apply. 16 bytes is less than either digest size (32 or 20), so the length alone causes
        // the refusal.
        EXPECT_TRUE(extract.derive(16, nullptr, &ok).empty());
        EXPECT_EQ(PROV_R_WRONG_OUTPUT_BUFFER_SIZE, prov_reason());
        ERR_clear_all();
    }
}

// Each vector runs through "HKDF" with a digest parameter and, where the file has one, through the
// name that fixes the digest. Both must give the same okm, or refuse the same invalid cases.
TEST_F(Hkdf, Wycheproof) {
    struct File {
        const char *path, *digest, *fixed;
    };
    // SHA-1 has no fixed-digest name in this table; its null entry is skipped in the name loop, so
    // those vectors run once instead of twice.
    const File files[] = {
        {"wycheproof/hkdf_sha1_test.json", "SHA1", nullptr},
        {"wycheproof/hkdf_sha256_test.json", "SHA256", "HKDF-SHA256"},
        {"wycheproof/hkdf_sha384_test.json", "SHA384", "HKDF-SHA384"},
        {"wycheproof/hkdf_sha512_test.json", "SHA512", "HKDF-SHA512"},
    };
    for (const File &f : files) {
        const Json doc = Json::parse_file(vector_path(f.path));
        for (const Json &g : doc["testGroups"].array()) {
            for (const Json &t : g["tests"].array()) {
                const size_t len = static_cast<size_t>(t["size"].integer());
                const bool valid = t["result"].str() == "valid";
                for (const char *name : {"HKDF", f.fixed}) {
                    if (name == nullptr) {
                        continue;
                    }
                    // The queue is emptied for each run because the invalid cases check that it is
                    // still empty afterwards; an entry left by an earlier vector would fail them.
                    ERR_clear_all();
                    Kdf kdf(name);
                    Params p;
                    // The digest parameter goes with the generic name alone. A fixed-digest
                    // context already has its digest, and passing one in the derive would no
                    // longer test the name by itself.
                    if (std::strcmp(name, "HKDF") == 0) {
                        p.str("digest", f.digest);
                    }
                    p.oct("key", t.hex("ikm")).oct("salt", t.hex("salt")).oct("info", t.hex("info"));
                    int ok = 0;
                    const Bytes out = kdf.derive(len, p, &ok);
                    EXPECT_EQ(valid ? 1 : 0, ok) << f.path << " tcId " << t["tcId"].integer() << " " << name;
                    if (valid) {
                        EXPECT_EQ(to_hex(out), to_hex(t.hex("okm"))) << f.path << " tcId " << t["tcId"].integer();
                    } else {
                        // More than 255 blocks: refused without an error.
                        EXPECT_EQ(0u, ERR_peek_oldest_code()) << f.path << " tcId " << t["tcId"].integer();
                    }
                }
            }
        }
    }
}

// Repeated "info" entries in one array are concatenated. The test also pins what a second set call
// does to info already held, and that a refused array leaves the context as it was.
TEST_F(Hkdf, InfoEntriesJoinInOrder) {
    Kdf joined("HKDF"), whole("HKDF");
    Params a, b;
    // The empty entry in the middle adds no bytes and does not end the list: aabb, nothing and
    // ccdd must equal the single value aabbccdd.
    a.str("digest", "SHA256").hex("key", "0102").hex("info", "aabb").hex("info", "").hex("info", "ccdd");
    b.str("digest", "SHA256").hex("key", "0102").hex("info", "aabbccdd");
    const Bytes x = joined.derive(32, a);
    ASSERT_FALSE(x.empty());
    EXPECT_EQ(to_hex(x), to_hex(whole.derive(32, b)));

    // Five are accepted; a sixth refuses the array and applies nothing.
    Params five, six;
    for (int i = 0; i < 5; ++i) {
        five.hex("info", "aa");
    }
    // The key comes before the info entries, so a set call that applied entries as it went would
    // already have replaced 0102 by the time it met the sixth info. The last derive of this test
    // would then differ.
    six.hex("key", "99");
    for (int i = 0; i < 6; ++i) {
        six.hex("info", "aa");
    }
    // The context still holds info aabbccdd from its first derive. The new entries replace it and
    // are not appended: the comparison below expects five bytes of aa and nothing before them.
    EXPECT_EQ(1, joined.set(five));
    Kdf check("HKDF");
    Params c;
    c.str("digest", "SHA256").hex("key", "0102").hex("info", "aaaaaaaaaa");
    const Bytes y = check.derive(32, c);
    // Derives with what the context holds: digest and key from the first derive, info from the set
    // call just made.
    EXPECT_EQ(to_hex(joined.derive(32)), to_hex(y));
    EXPECT_EQ(0, joined.set(six));
    EXPECT_EQ(PROV_R_TOO_MANY_RECORDS, prov_reason());
    // The same answer as before the refused call shows that neither the key 99 nor a sixth info
    // byte took effect.
    EXPECT_EQ(to_hex(joined.derive(32)), to_hex(y));
}

// Mode names match whatever their case, but must be complete: "extract_only" is taken and
// "EXTRACT" is not. The reported size depends on the mode. Extraction has one possible length, the
// digest's, while the modes that expand report SIZE_MAX because the caller picks the length.
TEST_F(Hkdf, ModesAndSizes) {
    struct Case {
        // Chooses which of the next two fields is passed as "mode"; the other one is ignored.
        bool as_text;
        const char *text;
        int number;
        bool ok;
        size_t size;  // "size" afterwards with SHA-256
    };
    const Case cases[] = {
        {true, "extract_only", 0, true, 32},
        {true, "Expand_Only", 0, true, SIZE_MAX},
        {true, "EXTRACT_AND_EXPAND", 0, true, SIZE_MAX},
        {false, nullptr, 1, true, 32},
        {false, nullptr, 3, false, SIZE_MAX},
        {true, "EXTRACT", 0, false, SIZE_MAX},
    };
    for (const Case &k : cases) {
        // Cleared for each case so that the reason read below comes from this set call.
        ERR_clear_all();
        Kdf kdf("HKDF");
        Params p;
        p.str("digest", "SHA256");
        if (k.as_text) {
            p.str("mode", k.text);
        } else {
            p.num("mode", k.number);
        }
        EXPECT_EQ(k.ok ? 1 : 0, kdf.set(p)) << (k.as_text ? k.text : "number");
        if (!k.ok) {
            EXPECT_EQ(PROV_R_INVALID_MODE, prov_reason());
        }
        // Checked for refused modes too. They leave the default mode in place, which expands, so
        // the size is SIZE_MAX although SHA-256 is set.
        EXPECT_EQ(k.size, kdf.size());
    }
    // Entries applied before a refused one stay: the digest survives a bad
    // mode in the same array.
    Kdf kdf("HKDF");
    Params p;
    p.str("digest", "SHA512").str("mode", "EXTRACT_ONLY");
    EXPECT_EQ(1, kdf.set(p));
    Params q;
    q.str("digest", "SHA384").num("mode", 7);
    EXPECT_EQ(0, kdf.set(q));
    // 48 is SHA-384's size, so the digest of the refused array replaced SHA-512 (64 bytes). That a
    // finite size comes back at all shows that extract-only, set by the first call, outlived the
    // bad mode 7.
    EXPECT_EQ(48u, kdf.size());
    // Extract-only without a digest cannot say its size.
    Kdf bare("HKDF");
    Params e;
    e.str("mode", "EXTRACT_ONLY");
    // The mode is accepted with no digest present; the lack of one is reported later, when the
    // size is asked for.
    EXPECT_EQ(1, bare.set(e));
    ERR_clear_all();
    int ok = 1;
    (void)bare.size(&ok);
    EXPECT_EQ(0, ok);
    EXPECT_EQ(PROV_R_MISSING_MESSAGE_DIGEST, prov_reason());
}

// Reads back what was set, in the provider's own terms: the digest under its canonical name and
// the info entries as one joined value.
TEST_F(Hkdf, GettableValues) {
    Kdf kdf("HKDF");
    Params p;
    p.str("digest", "SHA384").str("mode", "EXPAND_ONLY").hex("info", "a1a2").hex("info", "a3");
    ASSERT_EQ(1, kdf.set(p));
    char digest[32] = {}, mode[32] = {};
    int mode_number = -1;
    unsigned char salt[8] = {}, info[8] = {};
    KVRL_PARAM q[] = {
        KVRL_PARAM_make_utf8_string("digest", digest, sizeof digest),
        KVRL_PARAM_make_utf8_string("mode", mode, sizeof mode),
        KVRL_PARAM_make_octet_string("salt", salt, sizeof salt),
        KVRL_PARAM_make_octet_string("info", info, sizeof info),
        KVRL_PARAM_make_end(),
    };
    ASSERT_EQ(1, EVP_KDF_CTX_get_params(kdf.get(), q));
    EXPECT_STREQ("SHA2-384", digest);
    EXPECT_STREQ("EXPAND_ONLY", mode);
    // An unset salt is no failure: the request succeeds and reports a length of 0. A missing
    // digest, at the end of this test, fails the call instead.
    EXPECT_EQ(0u, q[2].return_size);  // no salt
    // Two entries of 2 bytes and 1 byte come back as 3 bytes, so the separate entries are not kept
    // apart for the reader.
    EXPECT_EQ("a1a2a3", to_hex(Bytes(info, info + q[3].return_size)));
    // The type of the requested parameter decides the form of the answer: "mode" gave text above
    // and gives its number to an integer parameter.
    KVRL_PARAM n[] = {KVRL_PARAM_make_int("mode", &mode_number), KVRL_PARAM_make_end()};
    ASSERT_EQ(1, EVP_KDF_CTX_get_params(kdf.get(), n));
    EXPECT_EQ(2, mode_number);
    // No digest, no name.
    Kdf bare("HKDF");
    KVRL_PARAM d[] = {KVRL_PARAM_make_utf8_string("digest", digest, sizeof digest), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, EVP_KDF_CTX_get_params(bare.get(), d));
}

TEST_F(Hkdf, RefusedDerives) {
    struct Case {
        const char *what;
        const char *digest;  // nullptr: none
        const char *key;
        size_t len;
        int reason;
    };
    const Case cases[] = {
        {"no digest", nullptr, "01", 16, PROV_R_MISSING_MESSAGE_DIGEST},
        {"no key", "SHA256", nullptr, 16, PROV_R_MISSING_KEY},
        {"no length", "SHA256", "01", 0, PROV_R_INVALID_KEY_LENGTH},
    };
    for (const Case &k : cases) {
        ERR_clear_all();
        Kdf kdf("HKDF");
        Params p;
        if (k.digest != nullptr) {
            p.str("digest", k.digest);
        }
        if (k.key != nullptr) {
            p.hex("key", k.key);
        }
        unsigned char out[16];
        // Called directly, so that the zero-length case passes a real buffer and the length is the
        // one thing wrong with it.
        EXPECT_EQ(0, EVP_KDF_derive(kdf.get(), out, k.len, p.get())) << k.what;
        EXPECT_EQ(k.reason, prov_reason()) << k.what;
    }
    // 255 blocks are the most an expansion gives.
    Kdf kdf("HKDF");
    Params p;
    p.str("digest", "SHA256").hex("key", "01");
    // HKDF numbers its blocks with a single byte starting at 1, which limits an expansion to 255
    // digests. With SHA-256 that is 255 * 32 = 8160 bytes; the request for 8161 below would need
    // block 256.
    EXPECT_EQ(255u * 32, kdf.derive(255 * 32, p).size());
    ERR_clear_all();
    int ok = 1;
    // Digest and key are still held from the derive above, so the extra byte is the sole reason
    // for the refusal. Unlike the cases in the table, this one raises no error, and callers have
    // just the return value to go by.
    EXPECT_TRUE(kdf.derive(255 * 32 + 1, nullptr, &ok).empty());
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// A set call refused for a wrongly typed key or salt leaves none: the old
// value goes before the new one is read.  Without the salt the derive
// gives the answer of no salt; without the key it fails for the key.
TEST_F(Hkdf, AWronglyTypedKeyOrSaltLeavesNone) {
    const Rfc5869 &k = kRfc5869[0];
    Kdf kdf("HKDF"), unsalted("HKDF");
    Params good, no_salt;
    good.str("digest", k.digest).hex("key", k.ikm).hex("salt", k.salt).hex("info", k.info);
    no_salt.str("digest", k.digest).hex("key", k.ikm).hex("info", k.info);
    ASSERT_EQ(1, kdf.set(good));
    Params bad_salt;
    // An integer where the KDF expects an octet string.
    bad_salt.num("salt", 7);
    EXPECT_EQ(0, kdf.set(bad_salt));
    // Key, info and digest must have survived the refused call for this to match; the salt alone
    // is gone.
    EXPECT_EQ(to_hex(kdf.derive(k.len)), to_hex(unsalted.derive(k.len, no_salt)));
    Params bad_key;
    bad_key.num("key", 7);
    EXPECT_EQ(0, kdf.set(bad_key));
    // Drops the error of the refused set call, so that the reason checked below is the one the
    // derive raises.
    ERR_clear_all();
    // Starts at 1 so that a derive which never reported its result could not pass for a failed
    // one.
    int ok = 1;
    EXPECT_TRUE(kdf.derive(k.len, nullptr, &ok).empty());
    EXPECT_EQ(0, ok);
    EXPECT_EQ(PROV_R_MISSING_KEY, prov_reason());
}

// A fixed-digest KDF can be fetched by its plain name, by an alias or by a dotted object
// identifier. Each row uses one of these forms and compares the context with "HKDF" given the same
// digest.
TEST_F(Hkdf, FixedDigestNames) {
    struct Case {
        const char *name;
        const char *digest;
        size_t size;
    };
    const Case cases[] = {{"HKDF-SHA256", "SHA256", 32},
                          {"id-alg-hkdf-with-sha384", "SHA384", 48},
                          {"1.2.840.113549.1.9.16.3.30", "SHA512", 64}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ERR_clear_all();
        Kdf fixed(k.name), open("HKDF");
        Params p, q;
        p.hex("key", "0a0b").hex("salt", "01").hex("info", "02").str("mode", "EXTRACT_ONLY");
        q.str("digest", k.digest).hex("key", "0a0b").hex("salt", "01").hex("info", "02").str("mode", "EXTRACT_ONLY");
        const Bytes want = open.derive(k.size, q);
        EXPECT_EQ(to_hex(fixed.derive(k.size, p)), to_hex(want));
        // No digest was ever passed to this context, so the size has to come from the one its name
        // fixes.
        EXPECT_EQ(k.size, fixed.size());

        // "digest" is refused in a set call, and the digest stays the
        // fixed one.
        Params other;
        other.str("digest", "SHA1");
        EXPECT_EQ(0, fixed.set(other));
        EXPECT_EQ(ERR_R_UNSUPPORTED & 0xFFF, kvrl_test::common(prov_reason()));
        ERR_clear_all();
        // Key, salt and mode are still those of the first derive, so the same output proves that
        // the refused SHA-1 changed nothing.
        EXPECT_EQ(to_hex(fixed.derive(k.size)), to_hex(want));

        // Reset keeps the digest: a key is all a derive needs after it.
        EVP_KDF_CTX_reset(fixed.get());
        Params again;
        again.hex("key", "0a0b");
        // 40 bytes is the size of none of the three digests (32, 48, 64), so this also shows that
        // the reset dropped extract-only: that mode would have refused the length.
        EXPECT_FALSE(fixed.derive(40, again).empty());

        // A derive's parameters go through the rules of "HKDF": a "digest"
        // there is taken.
        Kdf sha1("HKDF");
        Params s;
        s.str("digest", "SHA1").hex("key", "0a0b").hex("salt", "01").str("mode", "EXTRACT_ONLY");
        Params in_derive;
        in_derive.str("digest", "SHA1").hex("salt", "01").str("mode", "EXTRACT_ONLY");
        // The key 0a0b is not in the derive's array; it remains from the derive after the reset.
        // 20 bytes is SHA-1's size, which extract-only would refuse under the fixed digest.
        EXPECT_EQ(to_hex(fixed.derive(20, in_derive)), to_hex(sha1.derive(20, s)));
    }
}

// ACVP's TLS 1.3 key schedules: the early, handshake and master secrets by
// extract-only steps (each after the "derived" step) and the traffic and
// exporter secrets by expand-only steps over transcript hashes.
TEST_F(Hkdf, AcvpTls13KeySchedule) {
    const Json doc = Json::parse_file(vector_path("acvp/kdf_tls13.json"));
    for (const Json &g : doc["testGroups"].array()) {
        const std::string md = kvrl_test::acvp_digest(g["hmacAlg"].str());
        const std::string mode = g["runningMode"].str();
        const EVP_MD *evp = md == "SHA2-256" ? EVP_sha256() : EVP_sha384();
        // Every secret and transcript hash in the schedule has the digest's length, 32 or 48
        // bytes, so n serves for all of them.
        const size_t n = static_cast<size_t>(EVP_MD_get_size(evp));
        for (const Json &t : g["tests"].array()) {
            // Joins the named fields in the order given and hashes them once, which stands for the
            // transcript hash at that point of the handshake.
            auto hash = [&](std::initializer_list<const char *> fields) {
                Bytes m;
                for (const char *f : fields) {
                    const Bytes b = t.hex(f);
                    m.insert(m.end(), b.begin(), b.end());
                }
                Bytes d(n);
                unsigned int len = 0;
                EXPECT_EQ(1, EVP_Digest(m.data(), m.size(), d.data(), &len, evp, nullptr));
                return d;
            };
            // A null salt or key leaves the entry out, and the KDF then works with zeros in its
            // place. The secret of the previous stage is passed as the salt, and the "derived"
            // step is applied to it inside the KDF, so callers must not do that themselves.
            auto extract = [&](const Bytes *salt, const Bytes *key) {
                Kdf kdf("TLS13-KDF");
                Params p;
                p.str("digest", md).str("mode", "EXTRACT_ONLY").text("prefix", "tls13 ").text("label", "derived");
                if (salt != nullptr) {
                    p.oct("salt", *salt);
                }
                if (key != nullptr) {
                    p.oct("key", *key);
                }
                return kdf.derive(n, p);
            };
            // The transcript hash goes in as "data"; prefix and label are separate entries, which
            // the KDF joins into the TLS 1.3 label.
            auto expand = [&](const Bytes &secret, const char *label, const Bytes &data) {
                Kdf kdf("TLS13-KDF");
                Params p;
                p.str("digest", md).str("mode", "EXPAND_ONLY").text("prefix", "tls13 ").text("label", label);
                p.oct("key", secret).oct("data", data);
                return kdf.derive(n, p);
            };
            const Bytes psk = mode == "DHE" ? Bytes{} : t.hex("psk");
            const Bytes dhe = mode == "PSK" ? Bytes{} : t.hex("dhe");
            // The null test is on the running mode and not on the length of psk: without a PSK the
            // entry must be absent, as opposed to present and empty.
            const Bytes early = extract(nullptr, mode == "DHE" ? nullptr : &psk);
            const Bytes hello = hash({"helloClientRandom", "helloServerRandom"});
            // ACVP's transcripts: the hellos' randoms, then the server's and the
            // client's finished randoms.
            const Bytes server_finished = hash({"helloClientRandom", "helloServerRandom", "finishedServerRandom"});
            const Bytes client_finished =
                hash({"helloClientRandom", "helloServerRandom", "finishedServerRandom", "finishedClientRandom"});
            const std::string where = md + " " + mode + " tcId " + std::to_string(t["tcId"].integer());
            EXPECT_EQ(to_hex(expand(early, "c e traffic", hash({"helloClientRandom"}))),
                      to_hex(t.hex("clientEarlyTrafficSecret")))
                << where;
            EXPECT_EQ(to_hex(expand(early, "e exp master", hash({"helloClientRandom"}))),
                      to_hex(t.hex("earlyExporterMasterSecret")))
                << where;
            // Each stage is salted with the secret before it, so the order early, handshake,
            // master is fixed. A wrong early secret makes every later comparison fail too, and the
            // first mismatch is the one to look at.
            const Bytes handshake = extract(&early, mode == "PSK" ? nullptr : &dhe);
            EXPECT_EQ(to_hex(expand(handshake, "c hs traffic", hello)), to_hex(t.hex("clientHandshakeTrafficSecret")))
                << where;
            EXPECT_EQ(to_hex(expand(handshake, "s hs traffic", hello)), to_hex(t.hex("serverHandshakeTrafficSecret")))
                << where;
            // The master secret takes no new key material, in any running mode.
            const Bytes master = extract(&handshake, nullptr);
            EXPECT_EQ(to_hex(expand(master, "c ap traffic", server_finished)),
                      to_hex(t.hex("clientApplicationTrafficSecret")))
                << where;
            EXPECT_EQ(to_hex(expand(master, "s ap traffic", server_finished)),
                      to_hex(t.hex("serverApplicationTrafficSecret")))
                << where;
            EXPECT_EQ(to_hex(expand(master, "exp master", server_finished)), to_hex(t.hex("exporterMasterSecret")))
                << where;
            // The resumption secret alone covers the client's finished random as well; the other
            // secrets from the master stop at the server's.
            EXPECT_EQ(to_hex(expand(master, "res master", client_finished)), to_hex(t.hex("resumptionMasterSecret")))
                << where;
        }
    }
}

// One TLS 1.3 KDF context used for several expansions keeps the HMAC it
// keyed while the key and digest stay: each step on the reused context
// (only the entries it names are set) must give what a fresh context with
// every entry gives, also after the key, the digest or the context (a
// copy, a reset) changes underneath.
TEST_F(Hkdf, Tls13ExpansionsOnOneContextMatchFreshOnes) {
    // 64 and 48 bytes. Both fit in one HMAC block of SHA-256 (64 bytes) and of SHA-384 (128), so
    // neither is hashed down before use.
    const std::string k1(64, 'a'), k2 = "0123456789abcdef0123456789abcdef0123456789abcdef";
    // The first four fields are what the reused context is given; want_digest and want_key spell
    // out the state it should have by then, for the fresh context. Keep them in step when adding a
    // row: a null digest or key means the value of the row before.
    struct Step {
        const char *digest;  // null: as before
        const std::string *key;
        const char *label;
        const char *data;  // null: none given
        const char *want_digest;
        const std::string *want_key;
        // Applied before the step's parameters are set. A row with kReset must name both digest
        // and key again, since nothing is left to carry over.
        enum { kSame, kDup, kReset } context;
    };
    // clang-format off
    const Step steps[] = {
        {"SHA256", &k1, "key", nullptr, "SHA256", &k1, Step::kSame},
        {nullptr, nullptr, "iv", nullptr, "SHA256", &k1, Step::kSame},
        {nullptr, nullptr, "c hs traffic", "0102030405", "SHA256", &k1, Step::kSame},
        {nullptr, nullptr, "iv", "", "SHA256", &k1, Step::kSame},
        {nullptr, &k2, "iv", nullptr, "SHA256", &k2, Step::kSame},
        {"SHA384", nullptr, "iv", nullptr, "SHA384", &k2, Step::kSame},
        {nullptr, nullptr, "key", nullptr, "SHA384", &k2, Step::kDup},
        {nullptr, &k1, "key", nullptr, "SHA384", &k1, Step::kDup},
        {"SHA256", &k2, "finished", nullptr, "SHA256", &k2, Step::kReset},
        {nullptr, nullptr, "key", nullptr, "SHA256", &k2, Step::kSame},
    };
    // clang-format on
    auto set = [](Params &p, const char *digest, const std::string *key, const char *label, const char *data) {
        // The mode travels with the digest, so rows without a digest also rely on the context
        // having kept expand-only.
        if (digest != nullptr) {
            p.str("digest", digest).str("mode", "EXPAND_ONLY");
        }
        if (key != nullptr) {
            p.oct("key", Bytes(key->begin(), key->end()));
        }
        p.text("prefix", "tls13 ").text("label", label);
        // Null adds no entry, while "" adds one of zero bytes. The fourth row uses "" right after
        // a row with five bytes of data and must match a fresh context given empty data.
        if (data != nullptr) {
            p.oct("data", from_hex(data));
        }
    };
    auto kdf = std::make_unique<Kdf>("TLS13-KDF");
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step &st = steps[i];
        SCOPED_TRACE(i);
        if (st.context == Step::kDup) {
            EVP_KDF_CTX *copy = EVP_KDF_CTX_dup(kdf->get());
            ASSERT_NE(nullptr, copy);
            // The assignment destroys the previous holder, so the step runs on the copy after its
            // source is gone. A copy that shared the keyed HMAC without a claim of its own would
            // show here.
            kdf = std::make_unique<Kdf>(copy);
        } else if (st.context == Step::kReset) {
            EVP_KDF_CTX_reset(kdf->get());
        }
        Params p;
        set(p, st.digest, st.key, st.label, st.data);
        // More than one SHA-256 block (32 bytes), so the keyed HMAC has to be restarted within a
        // single expansion; with SHA-384 it is exactly one block.
        const size_t n = 48;
        const Bytes got = kdf->derive(n, p);
        Kdf fresh("TLS13-KDF");
        Params q;
        set(q, st.want_digest, st.want_key, st.label, st.data);
        const Bytes want = fresh.derive(n, q);
        // Without this check two failed derives would both be empty and compare as equal.
        ASSERT_EQ(n, want.size());
        EXPECT_EQ(to_hex(want), to_hex(got));
    }
}

// Unlike "HKDF", which falls back to extract-and-expand, this KDF has no default mode: a set call
// that leaves it without one is refused.
TEST_F(Hkdf, Tls13NeedsAModeAndGivesTheEarlySecret) {
    Kdf kdf("TLS13-KDF");
    Params p;
    p.str("digest", "SHA256");
    EXPECT_EQ(0, kdf.set(p));
    EXPECT_EQ(PROV_R_INVALID_MODE, prov_reason());
    // Without salt and key: HKDF-Extract(zeros, zeros), TLS 1.3's early
    // secret without a PSK (RFC 8448's first trace).
    Params q;
    q.str("digest", "SHA256").str("mode", "EXTRACT_ONLY");
    EXPECT_EQ(to_hex(kdf.derive(32, q)), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
}

// The HMAC under HKDF is fetched without a property query and the digest
// named to it: a digest of a provider that offers no HMAC, asked for by
// that provider's name, runs under another provider's HMAC.
TEST_F(Hkdf, TheHmacIsFetchedWithoutAQuery) {
    // A library context of its own keeps the fake provider out of the default one, which the other
    // tests use.
    KVRL_LIB_CTX *lib = KVRL_LIB_CTX_new();
    ASSERT_NE(lib, nullptr);
    ASSERT_TRUE(KVRL_PROVIDER_add_builtin(lib, "fake-evp", kvrl_fake_evp::fake_evp_init));
    KVRL_PROVIDER *fake = KVRL_PROVIDER_activate_by_name(lib, "fake-evp");
    KVRL_PROVIDER *dflt = KVRL_PROVIDER_activate_by_name(lib, "default");
    ASSERT_NE(fake, nullptr);
    ASSERT_NE(dflt, nullptr);
    {
        Kdf kdf("HKDF", nullptr, lib);
        Params p;
        // The property query matches the fake provider alone. Were it also applied to the HMAC,
        // the fetch would find nothing and the derive would fail.
        p.str("digest", "FAKE-FNV").str("properties", "provider=fake-evp").hex("key", "0102").hex("salt", "03");
        // The length alone is checked: success is the point here, and there is no published answer
        // for this digest.
        EXPECT_EQ(16u, kdf.derive(16, p).size());
        ERR_clear_all();
        // The default provider's digest, asked for by name, derives.
        Params q;
        // Key and salt stay from the first derive; the digest and the query are replaced together,
        // because the old query would not find SHA-256 in the default provider.
        q.str("digest", "SHA256").str("properties", "provider=default");
        EXPECT_EQ(16u, kdf.derive(16, q).size());
    }
    // The inner block has ended by now, so the KDF context is gone before the providers and the
    // library context it was fetched from are released.
    KVRL_PROVIDER_release(fake);
    KVRL_PROVIDER_release(dflt);
    KVRL_LIB_CTX_free(lib);
    ERR_clear_all();
}

}  // namespace
