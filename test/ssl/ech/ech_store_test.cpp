// The ECH key store: ECHConfigList decoding and encoding, the PEM form
// with keys, the checks every configuration passes, new configurations
// whose keys open what the RFC 9180 suites seal, and selection and pruning.
#include <gtest/gtest.h>

#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/bio.h>
#include <kovrel/ssl_ech.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvrl_test::common;
using kvrl_test::Json;
using kvrl_test::oldest_error;

// With the deleters here and below, a failed ASSERT that leaves a test early still frees its
// stores and BIOs.
struct StoreFree {
    void operator()(KVRL_ECHSTORE *es) const { KVRL_ECHSTORE_destroy(es); }
};
using Store = std::unique_ptr<KVRL_ECHSTORE, StoreFree>;
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Appends the low 16 bits in network order, so 0xfe0d becomes fe 0d. Higher bits are dropped, so a
// length above 65535 would wrap.
void put16(Bytes &b, unsigned v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// One ECHConfig, built field by field so that each can be made wrong.
struct Config {
    // The defaults form a configuration that decodes, with a 32-byte public key as X25519 needs. A
    // test changes one or two fields and can put the outcome down to them.
    uint16_t version = 0xfe0d;
    uint8_t id = 7;
    uint16_t kem = 0x0020;
    Bytes pub = Bytes(32, 0x42);
    Bytes suites = {0, 1, 0, 1};  // HKDF-SHA256, AES-128-GCM
    uint8_t max_name = 0;
    std::string name = "example.com";
    Bytes exts;
    Bytes trailer;  // bytes of the contents after the extensions

    // The contents are built first because their length goes in front of them. With the defaults
    // they take 1+2+2+32+2+4+1+1+11+2 = 58 bytes, and the version and length make 62. No field is
    // checked here, which lets the tests encode bad ones; the name length is a single byte, so a
    // name must stay within 255.
    Bytes encode() const {
        Bytes c;
        c.push_back(id);
        put16(c, kem);
        put16(c, unsigned(pub.size()));
        c.insert(c.end(), pub.begin(), pub.end());
        put16(c, unsigned(suites.size()));
        c.insert(c.end(), suites.begin(), suites.end());
        c.push_back(max_name);
        c.push_back(uint8_t(name.size()));
        c.insert(c.end(), name.begin(), name.end());
        put16(c, unsigned(exts.size()));
        c.insert(c.end(), exts.begin(), exts.end());
        c.insert(c.end(), trailer.begin(), trailer.end());
        Bytes out;
        put16(out, version);
        put16(out, unsigned(c.size()));
        out.insert(out.end(), c.begin(), c.end());
        return out;
    }
};

// Puts the total length of the encoded configurations in front of them. Two default ones give 124,
// so the list starts 00 7c and is 126 bytes long. An empty vector gives just 00 00.
Bytes list_of(const std::vector<Config> &cfgs) {
    Bytes body;
    for (const Config &c : cfgs) {
        const Bytes e = c.encode();
        body.insert(body.end(), e.begin(), e.end());
    }
    Bytes out;
    put16(out, unsigned(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Builds one extension: type, data length and filler. ext(0x1234, 5) is nine bytes, so len counts
// the data and not the four-byte header.
Bytes ext(uint16_t type, size_t len) {
    Bytes e;
    put16(e, type);
    put16(e, unsigned(len));
    e.insert(e.end(), len, 0x33);
    return e;
}

class EchStore : public kvrl_test::OpenerTest {
  protected:
    Store store() { return Store(KVRL_ECHSTORE_create(nullptr, nullptr)); }

    // Reads the bytes as an ECHConfigList into es: the call's result.
    static int read(KVRL_ECHSTORE *es, const Bytes &in) {
        // The BIO is released when this call returns, before the caller's bytes can go away, so it
        // does not matter if it merely points at them.
        Bio b(BIO_new_mem_buf(in.data(), int(in.size())));
        return KVRL_ECHSTORE_read_echconfiglist(es, b.get());
    }
    static int read(KVRL_ECHSTORE *es, const std::string &in) { return read(es, Bytes(in.begin(), in.end())); }
    static int entries(const KVRL_ECHSTORE *es) {
        // Starting at -1 keeps a call that wrote nothing from looking like an empty store; the key
        // count below does the same.
        int n = -1;
        EXPECT_EQ(1, KVRL_ECHSTORE_num_entries(es, &n));
        return n;
    }
    static int keys(KVRL_ECHSTORE *es) {
        int n = -1;
        EXPECT_EQ(1, KVRL_ECHSTORE_num_keys(es, &n));
        return n;
    }
    static std::string pem(KVRL_ECHSTORE *es, int index) {
        Bio out(BIO_new(BIO_s_mem()));
        EXPECT_EQ(1, KVRL_ECHSTORE_write_pem(es, index, out.get()));
        char buf[8192];
        // A single read fetches the text, so what a test writes has to fit in 8192 bytes. A failed
        // or empty read gives an empty string.
        const int n = BIO_read(out.get(), buf, sizeof(buf));
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    // The content of the PEM block labelled "ECHCONFIG" in the text.
    static Bytes echconfig_block(const std::string &text) {
        Bio in(BIO_new_mem_buf(text.data(), int(text.size())));
        for (;;) {
            char *name = nullptr;
            char *header = nullptr;
            unsigned char *data = nullptr;
            long len = 0;
            // This is the way out when the text has no matching block: the read fails at the end
            // of the input and the result is empty. Text written for a keyed entry also holds a
            // private key block, which the loop passes over.
            if (PEM_read_bio(in.get(), &name, &header, &data, &len) <= 0) {
                return {};
            }
            const bool found = std::strcmp(name, "ECHCONFIG") == 0;
            // The bytes are copied and the three buffers freed in each round, whether or not the
            // label matches, so skipped blocks do not leak.
            Bytes out(data, data + len);
            KOVREL_free(name);
            KOVREL_free(header);
            KOVREL_free(data);
            if (found) {
                return out;
            }
        }
    }
    static std::string text_of(KVRL_ECHSTORE *es, int index) {
        int64_t age = -1;
        char *name = nullptr;
        char *text = nullptr;
        int has_key = -1;
        int retry = -1;
        // The name and the text come back as separate allocations that belong to the caller, so
        // both are freed here, although the text alone is wanted.
        EXPECT_EQ(1, KVRL_ECHSTORE_get1_info(es, index, &age, &name, &text, &has_key, &retry));
        std::string out = text != nullptr ? text : "";
        KOVREL_free(name);
        KOVREL_free(text);
        return out;
    }
};

TEST_F(EchStore, ListRoundTripsByteForByte) {
    Config a;
    Config b;
    // The second configuration departs from the defaults in its id, name, suites, extensions and
    // name length, so a field that was dropped or taken from the wrong entry would show in the
    // byte comparison.
    b.id = 9;
    b.name = "public.example.org";
    b.suites = {0, 1, 0, 1, 0, 3, 0, 3};  // two suites sharing the KEM
    b.exts = ext(0x1234, 5);
    b.max_name = 42;
    const Bytes list = list_of({a, b});
    Store es = store();
    ASSERT_EQ(1, read(es.get(), list));
    ASSERT_EQ(2, entries(es.get()));
    // A configuration list carries public keys alone, so entries read from one have no private
    // key.
    EXPECT_EQ(0, keys(es.get()));
    EXPECT_EQ(list, echconfig_block(pem(es.get(), KVRL_ECHSTORE_ALL)));
    // One entry is written as a list of its own.
    EXPECT_EQ(list_of({b}), echconfig_block(pem(es.get(), KVRL_ECHSTORE_LAST)));
    std::string pub_hex;
    for (int i = 0; i < 32; ++i) {
        pub_hex += "42";
    }
    // Numbers are printed in hex: id 9 as 09 and the maximum name length 42 as 2a. The KEM is
    // stored once in the configuration but repeated in front of each KDF and AEAD pair, giving six
    // values for two suites.
    EXPECT_EQ("[fe0d,09,public.example.org,[0020,0001,0001,0020,0003,0003]," + pub_hex + ",2a,01]",
              text_of(es.get(), 1));

    // The base64 form gives the same store; a trailing newline is refused.
    Bio mem(BIO_new(BIO_s_mem()));
    BIO *b64 = BIO_new(BIO_f_base64());
    BIO_set_flags(b64, BIO_FLAG_BASE64_NO_NL);
    BIO_push(b64, mem.get());
    ASSERT_EQ(int(list.size()), BIO_write(b64, list.data(), int(list.size())));
    // The encoder holds back an incomplete group of three bytes until it is flushed. This list has
    // 2+62+82 = 146 bytes, which leaves two over after 48 groups, so without the flush the end of
    // the text would be missing.
    ASSERT_EQ(1, BIO_ctrl(b64, BIO_C_FLUSH, 0, nullptr));
    // The filter is unlinked before it is freed because mem still owns the memory BIO, which is
    // read next.
    BIO_pop(b64);
    BIO_free(b64);
    char text[4096];
    const int tn = BIO_read(mem.get(), text, sizeof(text));
    ASSERT_GT(tn, 0);
    std::string base64(text, size_t(tn));
    while (!base64.empty() && base64.back() == '\n') {
        base64.pop_back();
    }
    Store es2 = store();
    ASSERT_EQ(1, read(es2.get(), base64));
    EXPECT_EQ(list, echconfig_block(pem(es2.get(), KVRL_ECHSTORE_ALL)));
    Store es3 = store();
    EXPECT_EQ(0, read(es3.get(), base64 + "\n"));
    EXPECT_EQ(common(ERR_R_PASSED_INVALID_ARGUMENT), oldest_error().reason);
    ERR_clear_all();
    // The refused input must leave nothing behind in the store.
    EXPECT_EQ(0, entries(es3.get()));
}

TEST_F(EchStore, DecodingRules) {
    // Each case: the list, whether it decodes, the entries it gives, the
    // first reason raised when it fails.
    Config tiny;
    // The smallest list accepted here: contents of 1+2+2+7+2+4+1+1+4+2 = 26 bytes, 4 for version
    // and length and 2 for the list length make 32. Taking one byte from the public key gives the
    // refused 31, and a key of 1475 bytes gives exactly 1500. The size assertions keep these cases
    // on their bounds if encode changes.
    tiny.pub = Bytes(7, 1);
    tiny.name = "a.bc";
    ASSERT_EQ(32u, list_of({tiny}).size());
    Config tinier = tiny;
    tinier.pub = Bytes(6, 1);
    Config big = tiny;
    big.pub = Bytes(1475, 1);
    ASSERT_EQ(1500u, list_of({big}).size());
    Config other_version;
    // The body keeps the usual layout, but the reader has to pass over it by its length field. The
    // entry between two good ones must vanish without an error, leaving two of three.
    other_version.version = 0xfe0e;
    Config three;
    three.name = "a.b";
    Config trailing_dot;
    trailing_dot.name = "example.com.";
    Config numeric;
    // The last label, 123 here and 0x1f below, is a number, which makes the name read like an IPv4
    // address. The single label localhost shows that it is the number that is refused and not a
    // short or dotless name.
    numeric.name = "10.0.0.123";
    Config hex;
    hex.name = "host.0x1f";
    Config six;
    // A suite is four bytes, two for the KDF and two for the AEAD, so six bytes end in the middle
    // of the second one.
    six.suites = {0, 1, 0, 1, 0, 3};
    Config long_ext;
    // The limit applies to the data of one extension: 512 bytes are refused and 511 pass, although
    // the four-byte header brings the whole extension to 515.
    long_ext.exts = ext(0x0001, 512);
    Config max_ext;
    max_ext.exts = ext(0x0001, 511);
    Config mandatory;
    // The high bit of the type marks an extension as mandatory: a reader that does not know it
    // must refuse the configuration. The types without that bit, such as 0x0001 above, may be
    // ignored.
    mandatory.exts = ext(0x8001, 2);
    Config unusable;
    unusable.suites = {0, 1, 0xff, 0xff};  // export-only AEAD
    Config later_fields;
    // The extra bytes are counted in the configuration's length, so the framing stays right and
    // the next entry would still be found.
    later_fields.trailer = {1, 2, 3};
    Config one_label;
    one_label.name = "localhost";

    struct Case {
        const char *what;
        Bytes list;
        int ok;
        int count;
        int reason;  // first reason on failure: a common reason or an SSL one
    };
    const Case cases[] = {
        {"31 bytes", list_of({tinier}), 0, 0, common(ERR_R_PASSED_NULL_PARAMETER)},
        {"32 bytes", list_of({tiny}), 1, 1, 0},
        {"1500 bytes", list_of({big}), 0, 0, common(ERR_R_INTERNAL_ERROR)},
        {"other version skipped", list_of({Config{}, other_version, Config{}}), 1, 2, 0},
        {"3-byte name", list_of({three}), 0, 0, SSL_R_ECH_DECODE_ERROR},
        {"trailing dot", list_of({trailing_dot}), 0, 0, common(ERR_R_INTERNAL_ERROR)},
        {"numeric last label", list_of({numeric}), 0, 0, common(ERR_R_INTERNAL_ERROR)},
        {"hex last label", list_of({hex}), 0, 0, common(ERR_R_INTERNAL_ERROR)},
        {"suites of 6 bytes", list_of({six}), 0, 0, SSL_R_ECH_DECODE_ERROR},
        {"512-byte extension", list_of({long_ext}), 0, 0, SSL_R_BAD_ECHCONFIG_EXTENSION},
        {"511-byte extension", list_of({max_ext}), 1, 1, 0},
        {"mandatory extension", list_of({mandatory}), 0, 0, common(ERR_R_PASSED_INVALID_ARGUMENT)},
        {"no usable suite", list_of({unusable}), 0, 0, common(ERR_R_PASSED_INVALID_ARGUMENT)},
        {"contents after the extensions", list_of({later_fields}), 1, 1, 0},
        {"one label", list_of({one_label}), 1, 1, 0},
        // The call fails, but a good configuration ahead of a bad one has
        // joined the store already and stays.
        {"good then bad", list_of({Config{}, six}), 0, 1, SSL_R_ECH_DECODE_ERROR},
        {"good then bad name", list_of({Config{}, numeric}), 0, 1, common(ERR_R_INTERNAL_ERROR)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // oldest_error reports the first reason raised, so anything left in the queue by an
        // earlier case would be taken for this one's.
        ERR_clear_all();
        Store es = store();
        EXPECT_EQ(c.ok, read(es.get(), c.list));
        EXPECT_EQ(c.count, entries(es.get()));
        if (c.ok == 0) {
            const kvrl_test::Raised r = oldest_error();
            // The library is SSL in every failing case, also where the reason is one of the common
            // ones.
            EXPECT_EQ(ERR_LIB_SSL, r.lib);
            EXPECT_EQ(c.reason, r.reason);
        }
    }
    ERR_clear_all();

    // Truncations of a good list are refused without a crash; the list
    // length may not overrun the input.
    const Bytes good = list_of({Config{}, Config{}});
    // The 126-byte list is cut at each length from 0 to 125. At 64 bytes the first configuration
    // is complete, yet nothing may join the store, because the list length still promises 124
    // bytes where 62 follow. That differs from the cases above, where the framing is right and a
    // good first entry stays.
    for (size_t n = 0; n < good.size(); ++n) {
        Store es = store();
        Bytes cut(good.begin(), good.begin() + long(n));
        EXPECT_EQ(0, read(es.get(), cut)) << n;
        EXPECT_EQ(0, entries(es.get()));
    }
    ERR_clear_all();
}

TEST_F(EchStore, NewConfigsOpenWhatEveryVectorSuiteSeals) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("hpke/rfc9180-appendix-a.json"));
    std::set<std::tuple<int, int, int>> seen;
    int tried = 0;
    for (const Json &v : doc.array()) {
        // Only base-mode vectors with messages to seal are of use here, since both contexts below
        // are created in base mode.
        if (v["mode"].integer() != KVRL_HPKE_MODE_BASE || !v.has("encryptions")) {
            continue;
        }
        const KVRL_HPKE_SUITE_IDS suite{uint16_t(v["kem_id"].integer()), uint16_t(v["kdf_id"].integer()),
                                        uint16_t(v["aead_id"].integer())};
        // The vector file may hold several entries for a suite; the first one is used and the rest
        // are skipped.
        if (!seen.insert({suite.kem_id, suite.kdf_id, suite.aead_id}).second) {
            continue;
        }
        SCOPED_TRACE(v["_suite"].str());
        ++tried;
        Store es = store();
        ASSERT_EQ(1, KVRL_ECHSTORE_new_config(es.get(), 0xfe0d, 32, "public.example", suite));
        ASSERT_EQ(1, keys(es.get()));
        // The PEM form carries the key; read back, it opens.
        const std::string text = pem(es.get(), 0);
        Store back = store();
        Bio in(BIO_new_mem_buf(text.data(), int(text.size())));
        // This checks that the key survives being written: the second store starts empty, so its
        // one key must have come from the text.
        ASSERT_EQ(1, KVRL_ECHSTORE_read_pem(back.get(), in.get(), KVRL_ECH_FOR_RETRY));
        ASSERT_EQ(1, keys(back.get()));
        EXPECT_EQ(echconfig_block(text), echconfig_block(pem(back.get(), KVRL_ECHSTORE_ALL)));
        // The text needs a fresh BIO because reading the store consumed the first one. The key is
        // then taken from the text itself, since the HPKE calls below need it as an EVP_PKEY.
        Bio kin(BIO_new_mem_buf(text.data(), int(text.size())));
        EVP_PKEY *priv = PEM_read_bio_PrivateKey(kin.get(), nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, priv);
        // The configuration's public key is the key's.
        const Bytes block = echconfig_block(text);
        ASSERT_GT(block.size(), 11u);
        // The offset follows from the layout: list length 2, version 2, configuration length 2, id
        // 1 and KEM 2 put the key length at bytes 9 and 10. For X25519 they are 00 20, so the key
        // is the 32 bytes from 11 to 42.
        const size_t publen = size_t(block[9]) << 8 | block[10];
        const Bytes pub(block.begin() + 11, block.begin() + 11 + long(publen));

        // The vector supplies the info, the additional data and the plaintext, but its ciphertext
        // is not compared: the configuration has a newly made key, so the sealed bytes differ from
        // the published ones.
        const Json &e = v["encryptions"].array()[0];
        const Bytes info = v.hex("info");
        const Bytes pt = e.hex("pt");
        const Bytes aad = e.hex("aad");
        KVRL_HPKE_CTX *sender = KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, suite, KVRL_HPKE_ROLE_SENDER, nullptr, nullptr);
        KVRL_HPKE_CTX *receiver =
            KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, suite, KVRL_HPKE_ROLE_RECEIVER, nullptr, nullptr);
        ASSERT_NE(nullptr, sender);
        ASSERT_NE(nullptr, receiver);
        Bytes enc(KVRL_HPKE_get_encap_size(suite));
        size_t enclen = enc.size();
        // Encapsulation has to come before sealing, and decapsulation before opening, because each
        // sets up the keys of its context. The info must be the same on both sides or the opening
        // fails.
        ASSERT_EQ(1, KVRL_HPKE_encap(sender, enc.data(), &enclen, pub.data(), pub.size(), info.data(), info.size()));
        Bytes ct(KVRL_HPKE_get_sealed_size(suite, pt.size()));
        size_t ctlen = ct.size();
        ASSERT_EQ(1, KVRL_HPKE_seal(sender, ct.data(), &ctlen, aad.data(), aad.size(), pt.data(), pt.size()));
        // The sender used the public key from the configuration and the receiver uses the private
        // key from the PEM text, so a successful opening proves that the two belong together.
        ASSERT_EQ(1, KVRL_HPKE_decap(receiver, enc.data(), enclen, priv, info.data(), info.size()));
        // The ciphertext length is more than enough room for the plaintext, since the
        // authentication tag is part of it. The buffer is cut to the length actually written
        // before the comparison.
        Bytes out(ctlen);
        size_t outlen = out.size();
        ASSERT_EQ(1, KVRL_HPKE_open(receiver, out.data(), &outlen, aad.data(), aad.size(), ct.data(), ctlen));
        out.resize(outlen);
        EXPECT_EQ(pt, out);
        KVRL_HPKE_CTX_release(sender);
        KVRL_HPKE_CTX_release(receiver);
        EVP_PKEY_release(priv);
    }
    // Without this lower bound the test would pass with nothing tried if the filters above skipped
    // every vector.
    EXPECT_GE(tried, 4);
}

TEST_F(EchStore, NewConfigChecksItsArguments) {
    const KVRL_HPKE_SUITE_IDS suite{0x0020, 1, 1};
    Store es = store();
    EXPECT_EQ(0, KVRL_ECHSTORE_new_config(nullptr, 0xfe0d, 0, "a.example", suite));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
    ERR_clear_all();
    // Each of these three calls has one bad argument: an unknown version, an empty name and a name
    // of 256 characters, one more than its length byte can express. The queue is not cleared
    // between them, so the reason checked afterwards is the first one raised.
    EXPECT_EQ(0, KVRL_ECHSTORE_new_config(es.get(), 0xfe0e, 0, "a.example", suite));
    EXPECT_EQ(0, KVRL_ECHSTORE_new_config(es.get(), 0xfe0d, 0, "", suite));
    EXPECT_EQ(0, KVRL_ECHSTORE_new_config(es.get(), 0xfe0d, 0, std::string(256, 'a').c_str(), suite));
    EXPECT_EQ(common(ERR_R_PASSED_INVALID_ARGUMENT), oldest_error().reason);
    ERR_clear_all();
    // A name that is an address fails the final checks.
    EXPECT_EQ(0, KVRL_ECHSTORE_new_config(es.get(), 0xfe0d, 0, "192.168.0.1", suite));
    ERR_clear_all();
    // A refused call must not leave a half-made entry behind.
    EXPECT_EQ(0, entries(es.get()));
}

TEST_F(EchStore, PemWithKeysSelectionAndFlushing) {
    const KVRL_HPKE_SUITE_IDS suite{0x0020, 1, 1};
    Store es = store();
    // The order matters to the rest of the test: indexes 0 and 1 are the keyed one.example and
    // two.example, and index 2 is example.com without a key.
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(es.get(), 0xfe0d, 0, "one.example", suite));
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(es.get(), 0xfe0d, 0, "two.example", suite));
    ASSERT_EQ(1, read(es.get(), list_of({Config{}})));  // no key
    ASSERT_EQ(3, entries(es.get()));
    ASSERT_EQ(2, keys(es.get()));

    // All entries: one list, no keys.
    const std::string all = pem(es.get(), KVRL_ECHSTORE_ALL);
    EXPECT_EQ(std::string::npos, all.find("PRIVATE KEY"));
    Store back = store();
    Bio in(BIO_new_mem_buf(all.data(), int(all.size())));
    ASSERT_EQ(1, KVRL_ECHSTORE_read_pem(back.get(), in.get(), KVRL_ECH_NO_RETRY));
    EXPECT_EQ(3, entries(back.get()));
    EXPECT_EQ(0, keys(back.get()));
    EXPECT_EQ(echconfig_block(all), echconfig_block(pem(back.get(), KVRL_ECHSTORE_ALL)));

    // One entry with its key, read back with the retry flag.
    const std::string second = pem(es.get(), 1);
    EXPECT_NE(std::string::npos, second.find("PRIVATE KEY"));
    Bio in2(BIO_new_mem_buf(second.data(), int(second.size())));
    ASSERT_EQ(1, KVRL_ECHSTORE_read_pem(back.get(), in2.get(), KVRL_ECH_FOR_RETRY));
    // The configuration read is the same as the one already at index 1, but it is appended as a
    // fourth entry and not merged, so its details are found at index 3.
    EXPECT_EQ(4, entries(back.get()));
    EXPECT_EQ(1, keys(back.get()));
    int64_t age = -1;
    char *name = nullptr;
    char *text = nullptr;
    int has_key = 0;
    int retry = 0;
    ASSERT_EQ(1, KVRL_ECHSTORE_get1_info(back.get(), 3, &age, &name, &text, &has_key, &retry));
    EXPECT_STREQ("two.example", name);
    EXPECT_EQ(1, has_key);
    EXPECT_EQ(1, retry);
    EXPECT_GE(age, 0);
    KOVREL_free(name);
    KOVREL_free(text);
    // With four entries the last index is 3, so 4 is the first one out of range.
    EXPECT_EQ(0, KVRL_ECHSTORE_get1_info(back.get(), 4, &age, &name, &text, &has_key, &retry));
    EXPECT_EQ(common(ERR_R_PASSED_INVALID_ARGUMENT), oldest_error().reason);
    ERR_clear_all();

    // A key that belongs to none of the configurations fails the call; the
    // configurations read stay in the store, without a key.
    Bio kin(BIO_new_mem_buf(second.data(), int(second.size())));
    // This is the private key of two.example, which does not match the filler public key of the
    // default configuration read next.
    EVP_PKEY *priv = PEM_read_bio_PrivateKey(kin.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, priv);
    Store other = store();
    Store keyless = store();
    ASSERT_EQ(1, read(keyless.get(), list_of({Config{}})));
    const std::string first_only = pem(keyless.get(), KVRL_ECHSTORE_ALL);
    Bio in3(BIO_new_mem_buf(first_only.data(), int(first_only.size())));
    EXPECT_EQ(0, KVRL_ECHSTORE_set1_key_and_read_pem(other.get(), priv, in3.get(), 1));
    ERR_clear_all();
    EXPECT_EQ(1, entries(other.get()));
    EXPECT_EQ(0, keys(other.get()));
    // A block with another label is refused.
    Bio in4(BIO_new_mem_buf(second.data(), int(second.size())));
    EXPECT_EQ(0, KVRL_ECHSTORE_set1_key_and_read_pem(other.get(), priv, in4.get(), 1));
    EXPECT_EQ(common(ERR_R_INTERNAL_ERROR), oldest_error().reason);
    ERR_clear_all();
    // The key may belong to an entry the store held before: the list read
    // with it then joins without a key.
    Bio in6(BIO_new_mem_buf(first_only.data(), int(first_only.size())));
    EXPECT_EQ(1, KVRL_ECHSTORE_set1_key_and_read_pem(back.get(), priv, in6.get(), 1));
    // The call succeeds because the keyed two.example is already in this store. The new list
    // raises the entries from four to five, while the number of keys stays at one.
    EXPECT_EQ(5, entries(back.get()));
    EXPECT_EQ(1, keys(back.get()));
    EVP_PKEY_release(priv);

    // Bad indexes.
    Bio sink(BIO_new(BIO_s_mem()));
    // This store holds indexes 0 to 2, so 3 is one past the end.
    EXPECT_EQ(0, KVRL_ECHSTORE_write_pem(es.get(), 3, sink.get()));
    EXPECT_EQ(0, KVRL_ECHSTORE_write_pem(es.get(), -3, sink.get()));
    EXPECT_EQ(0, KVRL_ECHSTORE_downselect(es.get(), 3));
    EXPECT_EQ(common(ERR_R_PASSED_INVALID_ARGUMENT), oldest_error().reason);
    ERR_clear_all();

    // Flushing by age 0 removes the keyed entries and keeps the other.
    Store copy = store();
    // The copy is filled from the text written earlier, so it holds all three entries without keys
    // and is not touched by the flushing of es. The down-selection further on works on it.
    Bio in5(BIO_new_mem_buf(all.data(), int(all.size())));
    ASSERT_EQ(1, KVRL_ECHSTORE_read_pem(copy.get(), in5.get(), 0));
    // The keyed entries were made moments ago, so a limit of 3600 seconds removes none of them.
    // With 0 both go, and example.com moves from index 2 to index 0.
    EXPECT_EQ(1, KVRL_ECHSTORE_flush_keys(es.get(), 3600));
    EXPECT_EQ(3, entries(es.get()));
    EXPECT_EQ(1, KVRL_ECHSTORE_flush_keys(es.get(), 0));
    EXPECT_EQ(1, entries(es.get()));
    EXPECT_EQ(0, keys(es.get()));
    // The lambda lets the name be copied and both strings freed before the comparison, so a
    // mismatch leaks nothing.
    EXPECT_EQ("example.com", [&] {
        int64_t a = 0;
        char *n = nullptr;
        char *t = nullptr;
        int h = 0;
        int r = 0;
        EXPECT_EQ(1, KVRL_ECHSTORE_get1_info(es.get(), 0, &a, &n, &t, &h, &r));
        std::string out = n != nullptr ? n : "";
        KOVREL_free(n);
        KOVREL_free(t);
        return out;
    }());

    // Down-selection keeps the one named.
    EXPECT_EQ(1, KVRL_ECHSTORE_downselect(copy.get(), 1));
    EXPECT_EQ(1, entries(copy.get()));
    // The entry chosen by index 1 is now the only one and is therefore found at index 0.
    EXPECT_NE(std::string::npos, text_of(copy.get(), 0).find("two.example"));

    // Empty stores and missing arguments.
    Store empty = store();
    // On an empty store these calls report failure instead of succeeding with nothing done.
    EXPECT_EQ(0, KVRL_ECHSTORE_flush_keys(empty.get(), 0));
    EXPECT_EQ(0, KVRL_ECHSTORE_downselect(empty.get(), -1));
    EXPECT_EQ(0, KVRL_ECHSTORE_write_pem(empty.get(), KVRL_ECHSTORE_ALL, sink.get()));
    EXPECT_EQ(common(ERR_R_PASSED_INVALID_ARGUMENT), oldest_error().reason);
    ERR_clear_all();
    int n = 0;
    EXPECT_EQ(0, KVRL_ECHSTORE_num_entries(nullptr, &n));
    EXPECT_EQ(0, KVRL_ECHSTORE_num_keys(empty.get(), nullptr));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
    ERR_clear_all();
    // Destroying a null store has to be harmless, as with free; the test passes if this call
    // returns.
    KVRL_ECHSTORE_destroy(nullptr);
}

}  // namespace
