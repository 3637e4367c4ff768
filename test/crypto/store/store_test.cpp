// The object store over the built-in "file" loader: PEM bundles of keys of
// several types, parameters and encrypted PKCS#8 (certtool's and Botan's
// files of test/vectors/decoder, made by its gen.sh) copied into a
// temporary directory and read as plain paths, "file:" URIs (RFC 8089),
// directories, "Vossik:" and attached BIOs; one prompt per encrypted
// object; expect, find and searches; end of data; a missing file and an
// unreadable entry; a damaged bundle whose good objects are all found;
// raw symmetric keys and their limit; the loader fetch, the infos' and
// searches' rules, and the join of a directory and its entries.
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/scripted_ui.h"
#include "test/support/test_provider.h"

#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/buffer.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/pkcs12.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>
#include <kovrel/stack.h>
#include <kovrel/store.h>
#include <kovrel/x509.h>

#include "internal/bio_core.h"
#include "internal/mem.h"
#include "store_tables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using kvrl_test::Raised;

// The answer scripted for the encrypted vector files, which therefore have to be encrypted under
// this very word. Pkcs12Results also protects its own file with it, so there both ends come from
// this constant.
constexpr const char *kPass = "kovrel";

// Binary mode keeps DER bytes as they are. A path that cannot be opened gives an empty string and
// no failure here, so a wrong vector name shows later, as an object that is not found or bytes
// that do not compare.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Paths are relative to the decoder vectors; the X.509, PKCS#12 and msblob files are read by
// helpers of their own further down.
std::string fixture(const char *name) { return read_file(kvrl_test::vector_path(std::string("decoder/") + name)); }

// The result of the close is dropped here. A test that wants to check it takes the pointer out
// with release() and calls KVRL_STORE_close itself, as LoaderSchemesAndReferences does.
struct CtxClose {
    void operator()(KVRL_STORE_CTX *c) const { KVRL_STORE_close(c); }
};
using StoreCtx = std::unique_ptr<KVRL_STORE_CTX, CtxClose>;
// An info owns the object inside it, so a pointer from a get0 call ends with the Info that holds
// it. References from get1 calls outlive it, and the tests release those themselves.
struct InfoFree {
    void operator()(KVRL_STORE_INFO *i) const { KVRL_STORE_INFO_free(i); }
};
using Info = std::unique_ptr<KVRL_STORE_INFO, InfoFree>;

// What one load gave: the info type (0 for none) and, for keys, the type.
struct Loaded {
    // Zero can stand for a failed load because it is no info type: KVRL_STORE_INFO_new refuses it.
    int type;
    // Empty for certificates, CRLs and symmetric keys. Two different certificates therefore
    // compare equal, and a test that cares which one it got has to compare the DER or the subject
    // as well.
    std::string what;  // key type name, or the name of a name info
    // Vectors of Loaded compare element by element, so one EXPECT_EQ on a list checks the number
    // of objects, their order and their types together.
    bool operator==(const Loaded &) const = default;
};

// GoogleTest finds this operator through the namespace of Loaded and prints readable lists when a
// comparison fails, for example {0, failed}.
std::ostream &operator<<(std::ostream &os, const Loaded &l) { return os << "{" << l.type << ", " << l.what << "}"; }

// Copies what it needs into the result, so the caller may free the info straight afterwards, as
// load_all does at the end of each turn.
Loaded describe(const KVRL_STORE_INFO *info) {
    const int type = KVRL_STORE_INFO_get_type(info);
    switch (type) {
    case KVRL_STORE_INFO_NAME:
        return {type, KVRL_STORE_INFO_get0_NAME(info)};
    // Parameters, public keys and private keys are all held as an EVP_PKEY, which is what makes
    // the one cast from the untyped data pointer right for the three cases. Another type added to
    // this group has to hold the same.
    case KVRL_STORE_INFO_PARAMS:
    case KVRL_STORE_INFO_PUBKEY:
    case KVRL_STORE_INFO_PKEY: {
        const char *name = EVP_PKEY_get0_key_type_name(static_cast<EVP_PKEY *>(KVRL_STORE_INFO_get0_data(type, info)));
        // A std::string must not be built from a null pointer, so a key without a type name
        // becomes "?", which no expected list contains and which therefore shows as a mismatch.
        return {type, name != nullptr ? name : "?"};
    }
    // These infos have no name to tell, so the type alone describes them.
    default:
        return {type, ""};
    }
}

// Every object of the context until its end; a failed load shows as {0,
// "failed"} and the reading goes on.
std::vector<Loaded> load_all(KVRL_STORE_CTX *ctx) {
    std::vector<Loaded> out;
    // The limit of 100 turns ends the loop for a context that never reports its end; a test then
    // fails on its list instead of hanging. The end is asked before each load, so a context
    // already at its end gives an empty list.
    for (int guard = 0; guard < 100 && !KVRL_STORE_eof(ctx); ++guard) {
        Info info(KVRL_STORE_load(ctx));
        // Three outcomes are told apart: an object, a load that failed, and null without an error.
        // The last adds nothing to the list, and the loop simply asks for the end again.
        if (info != nullptr) {
            out.push_back(describe(info.get()));
        } else if (KVRL_STORE_error(ctx)) {
            out.push_back({0, "failed"});
            // With the variable set, the errors of a failed load are printed before they are
            // dropped. The take call removes the oldest entry each time, so the loop ends at code
            // 0 with the queue empty.
            if (std::getenv("KOVREL_STORE_TEST_DEBUG") != nullptr) {
                const char *file = nullptr, *func = nullptr, *data = nullptr;
                int line = 0, flags = 0;
                uint32_t code;
                while ((code = ERR_take_oldest_full(&file, &line, &func, &data, &flags)) != 0) {
                    std::fprintf(stderr, "  %s:%d %s lib %d reason %d %s\n", file, line, func, ERR_CODE_LIB(code),
                                 ERR_CODE_REASON(code), data != nullptr ? data : "");
                }
            }
            // Reached after a failed load alone. Tests that look at the queue after load_all thus
            // see errors left behind by loads that did not report failure; a test that wants the
            // reason of a failed load calls KVRL_STORE_load directly.
            ERR_clear_all();
        }
    }
    return out;
}

// Gives each test a directory of its own, so fixed names such as one.pem or bundle.pem can be used
// again from test to test without one seeing the files of another.
class Store : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the six X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/kovrel-store-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The error queue belongs to the thread and outlives the test object. Emptying it here
        // keeps the errors one test provoked from being the oldest error of the next.
        ERR_clear_all();
        // Recursive because tests also make a subdirectory and a symbolic link; rm removes the
        // link itself and does not follow it. The path holds no quote character, since it is the
        // template with letters and digits filled in.
        const std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // Returns the absolute path to open. The name may contain a subdirectory, which has to exist
    // already, and a file of the same name is replaced, which the loop over key sizes relies on.
    std::string write(const std::string &name, const std::string &content) {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller can open the path.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Keys of four types, parameters and two encrypted keys, with the text
    // certtool writes around its blocks.
    std::string bundle() {
        // The order here and the order in bundle_objects are one contract: the object at each
        // position of that list comes from the file at the same position here. The two encrypted
        // keys stand fourth and sixth, with plain objects before, between and after them, so a
        // prompt in the wrong place or a lost successor shows.
        return fixture("certtool_rsa_p8.pem") + fixture("certtool_p256_spki.pem") + fixture("certtool_dh_params.pem") +
               fixture("botan_p256_p8enc.pem") + fixture("certtool_x25519_p8.pem") +
               fixture("botan_ed25519_p8enc.pem") + fixture("certtool_ed448_spki.pem");
    }
    // What a load without an expected type yields for bundle(), position by position. The
    // encrypted entries count as plain PKEY infos, which holds when the passphrase was answered
    // correctly.
    static std::vector<Loaded> bundle_objects() {
        return {{KVRL_STORE_INFO_PKEY, "RSA"},    {KVRL_STORE_INFO_PUBKEY, "EC"},   {KVRL_STORE_INFO_PARAMS, "DH"},
                {KVRL_STORE_INFO_PKEY, "EC"},     {KVRL_STORE_INFO_PKEY, "X25519"}, {KVRL_STORE_INFO_PKEY, "ED25519"},
                {KVRL_STORE_INFO_PUBKEY, "ED448"}};
    }
    std::string dir_;
};

// One bundle through every way of naming it: each object once, in order,
// one prompt per encrypted object, then a clean end.
TEST_F(Store, BundleThroughPathsAndFileUris) {
    const std::string path = write("bundle.pem", bundle());
    for (const std::string &uri :
         {path, "file:" + path, "file://" + path, "file://localhost" + path, "FILE://LOCALHOST" + path}) {
        SCOPED_TRACE(uri);
        // Made anew for each URI, so that ui.reads counts the prompts of that URI alone. Two
        // answers are scripted for the two encrypted keys.
        kvrl_test::ScriptedUi ui({{kPass}, {kPass}});
        StoreCtx ctx(KVRL_STORE_open(uri.c_str(), ui.method, nullptr, nullptr, nullptr));
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(load_all(ctx.get()), bundle_objects());
        EXPECT_EQ(ui.reads, 2);
        EXPECT_EQ(KVRL_STORE_eof(ctx.get()), 1);
        // A load past the end gives null, and the two checks below tell this apart from a failure:
        // neither the context nor the error queue reports anything.
        EXPECT_EQ(KVRL_STORE_load(ctx.get()), nullptr);
        EXPECT_EQ(KVRL_STORE_error(ctx.get()), 0);
        EXPECT_EQ(ERR_peek_newest_code(), 0u);
    }
}

// Without an expected type, a PrivateKeyInfo loads as the type its
// algorithm names: every type comes back as itself, an EC key on the SM2
// curve (whose algorithm is id-ecPublicKey) as SM2.
TEST_F(Store, PrivateKeyInfosOfEveryTypeLoadAsTheirType) {
    std::string keys;
    for (const char *f :
         {"certtool_rsa_p8.pem", "certtool_rsapss_p8.pem", "certtool_dsa_p8.pem", "botan_dhx_p8.pem",
          "certtool_p256_p8.pem", "certtool_p384_p8.pem", "certtool_p521_p8.pem", "certtool_x25519_p8.pem",
          "certtool_x448_p8.pem", "certtool_ed25519_p8.pem", "certtool_ed448_p8.pem"}) {
        keys += fixture(f);
    }
    // The SM2 key is generated instead of read from a vector. The pointer is declared outside the
    // block so that it survives the generating context, which is released when the block ends.
    EVP_PKEY *sm2 = nullptr;
    {
        kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release> gen(EVP_PKEY_CTX_new_for_name(nullptr, "SM2", nullptr));
        ASSERT_NE(gen, nullptr);
        ASSERT_EQ(EVP_PKEY_init_keygen(gen.get()), 1);
        ASSERT_EQ(EVP_PKEY_generate(gen.get(), &sm2), 1);
    }
    kvrl::Owned<EVP_PKEY, EVP_PKEY_release> sm2_key(sm2);
    kvrl::Owned<BIO, BIO_free> mem(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and the open below can do without a UI
    // method.
    ASSERT_EQ(PEM_write_bio_PrivateKey(mem.get(), sm2_key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    // The buffer still belongs to the memory BIO. Its bytes are copied with their explicit length
    // while the BIO lives, since the text need not end in a zero byte.
    BUF_MEM *pem = nullptr;
    ASSERT_GT(BIO_ctrl(mem.get(), BIO_C_GET_BUF_MEM, 0, &pem), 0);
    keys += std::string(pem->data, pem->length);
    StoreCtx ctx(KVRL_STORE_open(write("keys.pem", keys).c_str(), nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(ctx, nullptr);
    // In the order of the files, with the generated key last. The three EC entries are the P-256,
    // P-384 and P-521 keys: a Loaded tells the key type and not the curve, while RSA-PSS, DHX and
    // SM2 count as types apart from RSA, DH and EC.
    const std::vector<Loaded> want = {
        {KVRL_STORE_INFO_PKEY, "RSA"},     {KVRL_STORE_INFO_PKEY, "RSA-PSS"}, {KVRL_STORE_INFO_PKEY, "DSA"},
        {KVRL_STORE_INFO_PKEY, "DHX"},     {KVRL_STORE_INFO_PKEY, "EC"},      {KVRL_STORE_INFO_PKEY, "EC"},
        {KVRL_STORE_INFO_PKEY, "EC"},      {KVRL_STORE_INFO_PKEY, "X25519"},  {KVRL_STORE_INFO_PKEY, "X448"},
        {KVRL_STORE_INFO_PKEY, "ED25519"}, {KVRL_STORE_INFO_PKEY, "ED448"},   {KVRL_STORE_INFO_PKEY, "SM2"}};
    EXPECT_EQ(load_all(ctx.get()), want);
    EXPECT_EQ(KVRL_STORE_error(ctx.get()), 0);
    EXPECT_EQ(ERR_peek_newest_code(), 0u);
}

// The relative form "file:name" opens a path relative to the current directory.
TEST_F(Store, RelativeFileUri) {
    write("one.pem", fixture("certtool_rsa_spki.pem"));
    char old[4096];
    // The current directory belongs to the whole process, so it is remembered here and put back
    // before any check on the store context can leave the test. Otherwise later tests would run
    // inside a directory that TearDown has removed.
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    StoreCtx ctx(KVRL_STORE_open("file:one.pem", nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(chdir(old), 0);
    ASSERT_NE(ctx, nullptr);
    // The load runs after the change back to the old directory, where one.pem does not resolve, so
    // the open itself has to have got hold of the file.
    EXPECT_EQ(load_all(ctx.get()), (std::vector<Loaded>{{KVRL_STORE_INFO_PUBKEY, "RSA"}}));
}

TEST_F(Store, WrongPassphraseFailsThatObjectOnly) {
    // The encrypted key comes first on purpose: the public key after it proves that the failed
    // load used up its own block and no more.
    const std::string path = write("two.pem", fixture("botan_p256_p8enc.pem") + fixture("certtool_rsa_spki.pem"));
    kvrl_test::ScriptedUi ui({{"wrong"}});
    StoreCtx ctx(KVRL_STORE_open(path.c_str(), ui.method, nullptr, nullptr, nullptr));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(load_all(ctx.get()), (std::vector<Loaded>{{0, "failed"}, {KVRL_STORE_INFO_PUBKEY, "RSA"}}));
    // A wrong answer is not asked for again; the object is given up after the one prompt.
    EXPECT_EQ(ui.reads, 1);
}

// Expected types pass their own objects (and names) only.  Expecting a
// public key, the PEM reader hands an encrypted private key to the
// SubjectPublicKeyInfo step only, and no passphrase is asked; expecting
// parameters, it reaches the key decoders, which ask for its passphrase
// (one prompt: the load that reads both encrypted keys keeps it) and find
// no parameters in it.
TEST_F(Store, ExpectFiltersAndIsRefusedOnceLoadingStarted) {
    // The bundle holds two public keys, one set of parameters and four private keys, so each
    // expected type below has to drop objects before and after its own.
    const std::string path = write("bundle.pem", bundle());
    struct Case {
        int expect;
        std::vector<Loaded> objects;
        // Prompts counted over the whole bundle. For private keys it is 2, one for each encrypted
        // key, in contrast to the 0 and 1 of the other two kinds.
        int prompts;
    };
    const Case cases[] = {
        {KVRL_STORE_INFO_PUBKEY, {{KVRL_STORE_INFO_PUBKEY, "EC"}, {KVRL_STORE_INFO_PUBKEY, "ED448"}}, 0},
        {KVRL_STORE_INFO_PARAMS, {{KVRL_STORE_INFO_PARAMS, "DH"}}, 1},
        {KVRL_STORE_INFO_PKEY,
         {{KVRL_STORE_INFO_PKEY, "RSA"},
          {KVRL_STORE_INFO_PKEY, "EC"},
          {KVRL_STORE_INFO_PKEY, "X25519"},
          {KVRL_STORE_INFO_PKEY, "ED25519"}},
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expect);
        // Two answers are offered in each case, even where none should be read, so the count
        // compared below comes from the store and not from a script that ran out.
        kvrl_test::ScriptedUi ui({{kPass}, {kPass}});
        StoreCtx ctx(KVRL_STORE_open(path.c_str(), ui.method, nullptr, nullptr, nullptr));
        ASSERT_NE(ctx, nullptr);
        // Has to come before the first load. Objects of other types then vanish without a trace:
        // load_all would record a failure as {0, "failed"}, and the expected lists hold none.
        ASSERT_EQ(KVRL_STORE_expect(ctx.get(), c.expect), 1);
        EXPECT_EQ(load_all(ctx.get()), c.objects);
        EXPECT_EQ(ui.reads, c.prompts);
        // Once loading has started even 0, which asks for no filter at all, is refused.
        EXPECT_EQ(KVRL_STORE_expect(ctx.get(), 0), 0);
        EXPECT_EQ(kvrl_test::oldest_error().reason, STORE_R_LOADING_STARTED);
        ERR_clear_all();
    }
    // A context that has loaded nothing, so the refusal of 8 is about the value and not about the
    // time of the call. There is no info type 8: KVRL_STORE_INFO_type_string gives null for it.
    StoreCtx ctx(KVRL_STORE_open(path.c_str(), nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(KVRL_STORE_expect(ctx.get(), 8), 0);
    EXPECT_EQ(KVRL_STORE_expect(nullptr, 1), 0);
}

// A library context keeps the decoder chain of each kind of file it
// opened and copies it for the next file: the objects, their order and the
// prompts stay those of a chain built afresh (a property query builds
// one), also after the chains were dropped because a provider came or the
// default properties changed, and in a second library context.
TEST_F(Store, KeptChainsReadAsFreshOnes) {
    const std::string path = write("bundle.pem", bundle());
    // A new library context has its own providers and its own kept chains, so the default provider
    // has to be activated in it before the last two steps can decode anything.
    KVRL_LIB_CTX *other = KVRL_LIB_CTX_new();
    ASSERT_NE(other, nullptr);
    KVRL_PROVIDER *other_default = KVRL_PROVIDER_activate_by_name(other, "default");
    ASSERT_NE(other_default, nullptr);
    // The steps hold plain function pointers, and a lambda converts to one when it captures
    // nothing. A static variable can be used without a capture. It is reset on the next line
    // because it keeps its value if the test is repeated in one process.
    static KVRL_PROVIDER *null_provider;
    null_provider = nullptr;
    struct Case {
        int expect;
        std::vector<Loaded> objects;
        int prompts;
    };
    const Case cases[] = {
        {0, bundle_objects(), 2},
        {KVRL_STORE_INFO_PUBKEY, {{KVRL_STORE_INFO_PUBKEY, "EC"}, {KVRL_STORE_INFO_PUBKEY, "ED448"}}, 0},
        {KVRL_STORE_INFO_PKEY,
         {{KVRL_STORE_INFO_PKEY, "RSA"},
          {KVRL_STORE_INFO_PKEY, "EC"},
          {KVRL_STORE_INFO_PKEY, "X25519"},
          {KVRL_STORE_INFO_PKEY, "ED25519"}},
         2},
    };
    struct Step {
        const char *name;
        KVRL_LIB_CTX *libctx;
        const char *propq;
        // Run once before the step opens anything, to change the state the kept chains depend on;
        // null when the step leaves that state alone.
        bool (*before)();
    };
    // The order is part of the test: "kept" follows a step that has already opened the same kinds
    // of file, and each change of providers or properties is followed by a step that needs new
    // chains. Moving a row changes what it proves, though it may still pass.
    const Step steps[] = {
        {"first", nullptr, nullptr, nullptr},
        {"kept", nullptr, nullptr, nullptr},
        {"with a query", nullptr, "provider=default", nullptr},
        {"after a provider came", nullptr, nullptr,
         [] { return (null_provider = KVRL_PROVIDER_activate_by_name(nullptr, "null")) != nullptr; }},
        {"after the default properties changed", nullptr, nullptr,
         [] { return EVP_default_properties_set(nullptr, "") == 1; }},
        {"kept again", nullptr, nullptr, nullptr},
        {"another library context", other, nullptr, nullptr},
        {"kept there", other, nullptr, nullptr},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        if (step.before != nullptr) {
            ASSERT_TRUE(step.before());
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(c.expect);
            kvrl_test::ScriptedUi ui({{kPass}, {kPass}});
            StoreCtx ctx(KVRL_STORE_open_ex(path.c_str(), step.libctx, step.propq, ui.method, nullptr, nullptr, nullptr,
                                            nullptr));
            ASSERT_NE(ctx, nullptr);
            // A context without a filter is left untouched here instead of being given an expected
            // type of 0, so the default is what gets compared.
            if (c.expect != 0) {
                ASSERT_EQ(KVRL_STORE_expect(ctx.get(), c.expect), 1);
            }
            EXPECT_EQ(load_all(ctx.get()), c.objects);
            EXPECT_EQ(ui.reads, c.prompts);
            // A kept chain must not leave errors of the decoders that did not fit, any more than a
            // new one does.
            EXPECT_EQ(ERR_peek_newest_code(), 0u);
        }
    }
    // Released after the last step, since the null provider has to stay active through the steps
    // after the one that brought it. The second context's own provider goes before that context is
    // freed.
    EXPECT_EQ(KVRL_PROVIDER_release(null_provider), 1);
    EXPECT_EQ(KVRL_PROVIDER_release(other_default), 1);
    KVRL_LIB_CTX_free(other);
}

// A directory of one-object files, each file opened from the name the
// directory gave (every file after the first copies the kept chain): the
// objects of the files in the directory's order, each as a fresh chain
// (a property query) reads it.
TEST_F(Store, DirectoryFilesReadAsWithFreshChains) {
    // One object in each file, so six names have to lead to six objects. Private keys, public keys
    // and parameters are mixed so that neighbouring files need different decoders.
    const char *files[] = {"certtool_rsa_p8.pem",    "certtool_p256_spki.pem",  "certtool_dh_params.pem",
                           "certtool_x25519_p8.pem", "certtool_ed448_spki.pem", "certtool_rsa_spki.pem"};
    const std::string sub = dir_ + "/keys";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    for (const char *f : files) {
        write(std::string("keys/") + f, fixture(f));
    }
    // Lists the directory, then opens each name as a URI of its own under the same property query.
    // It returns the names along with the objects, so a comparison of two runs also covers the
    // order in which the directory gave them.
    auto load_dir = [&](const char *propq) {
        std::vector<std::string> names;
        std::vector<Loaded> objects;
        StoreCtx d(KVRL_STORE_open_ex(sub.c_str(), nullptr, propq, nullptr, nullptr, nullptr, nullptr, nullptr));
        // An EXPECT and not an ASSERT, because ASSERT returns without a value and this lambda
        // returns a pair. The null checks that follow let the run go on to a mismatch instead of a
        // crash.
        EXPECT_NE(d, nullptr);
        for (const Loaded &name : d != nullptr ? load_all(d.get()) : std::vector<Loaded>{}) {
            names.push_back(name.what);
            StoreCtx f(
                KVRL_STORE_open_ex(name.what.c_str(), nullptr, propq, nullptr, nullptr, nullptr, nullptr, nullptr));
            EXPECT_NE(f, nullptr) << name.what;
            if (f != nullptr) {
                for (const Loaded &o : load_all(f.get())) {
                    objects.push_back(o);
                }
            }
        }
        return std::make_pair(names, objects);
    };
    // The reference for the comparison below: with a property query each file gets a newly built
    // chain.
    const auto fresh = load_dir("provider=default");
    // Without these two checks, two runs that both found nothing would compare equal and the test
    // would pass.
    ASSERT_EQ(fresh.first.size(), std::size(files));
    ASSERT_EQ(fresh.second.size(), std::size(files));
    // The first round may still have to build a chain; by the second the kept ones have been used
    // for each of the six files.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(load_dir(nullptr), fresh);
    }
    EXPECT_EQ(ERR_peek_newest_code(), 0u);
}

// A bundle with a damaged block, a block nobody reads and garbage: every
// good object is still found, each bad one fails its load only.
TEST_F(Store, DamagedBundleKeepsItsGoodObjects) {
    // A private key block whose lines stay whole in number and length; what changes is a stretch
    // of its base64 text.
    std::string broken = fixture("certtool_p256_p8.pem");
    // Eight characters, starting 20 before the end line, are overwritten with '!' and '*', which
    // are not in the base64 alphabet. The length stays the same and the begin and end lines are
    // untouched, so the block is still found and fails when its content is decoded.
    broken.replace(broken.find("-----END") - 20, 8, "!!!!****");
    const std::string text = "leading text\n" + fixture("certtool_rsa_spki.pem") + broken +
                             "-----BEGIN NOTHING WE KNOW-----\nAAAA\n-----END NOTHING WE KNOW-----\n" +
                             fixture("certtool_x448_spki.pem") + "-----BEGIN PUBLIC KEY-----\nMIIB\n" +
                             fixture("certtool_ed25519_spki.pem") + "trailing text\n";
    const std::string path = write("damaged.pem", text);
    StoreCtx ctx(KVRL_STORE_open(path.c_str(), nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(ctx, nullptr);
    // The three failures are, in order, the key with the overwritten base64, the block of an
    // unknown name, and the PUBLIC KEY block that has no end line. The text before the first block
    // and after the last one produces no entry. The Ed25519 key directly follows the unfinished
    // block and must not be swallowed by it.
    EXPECT_EQ(load_all(ctx.get()), (std::vector<Loaded>{{KVRL_STORE_INFO_PUBKEY, "RSA"},
                                                        {0, "failed"},
                                                        {0, "failed"},
                                                        {KVRL_STORE_INFO_PUBKEY, "X448"},
                                                        {0, "failed"},
                                                        {KVRL_STORE_INFO_PUBKEY, "ED25519"}}));
    // The error state is that of the latest load and does not stick: three loads failed above, and
    // a later good one has reset it.
    EXPECT_EQ(KVRL_STORE_error(ctx.get()), 0);
}

// Stray bytes that frame a DER object over the next block and into the
// one after it: the object is no key, and both blocks still load.
TEST_F(Store, StrayDerFrameOverBlocksKeepsThem) {
    // The frame built below starts with a tag byte 0, then 0x82, which in DER says that two length
    // bytes follow, then the length, high byte first. With a first file of 200 bytes and the
    // second's begin line at offset 150, the length would be 1 + 200 + 150 + 3 = 354 = 0x0162, and
    // the frame would end inside the second block's begin line.
    const std::string first = fixture("certtool_ed25519_spki.pem"), second = fixture("certtool_x448_spki.pem");
    // The newline, the first file, the second up to three bytes into its begin line.
    const size_t len = 1 + first.size() + second.find("-----BEGIN") + 3;
    // The form 0x82 has room for two length bytes, so the length has to stay below 65536 or the
    // shift and mask below would cut it.
    ASSERT_LT(len, 0x10000u);
    // Built from a list of characters because the text starts with a zero byte, at which a string
    // built from a literal would already end. The newline is the first byte the frame counts as
    // its content.
    const std::string text{'\0', '\x82', static_cast<char>(len >> 8), static_cast<char>(len & 0xff), '\n'};
    const std::string path = write("stray.pem", text + first + second);
    StoreCtx ctx(KVRL_STORE_open(path.c_str(), nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(ctx, nullptr);
    // Reading has to resume right after the stray header and not after the length it claims;
    // otherwise the first key would be gone and the second would start in the middle of its begin
    // line.
    EXPECT_EQ(
        load_all(ctx.get()),
        (std::vector<Loaded>{{0, "failed"}, {KVRL_STORE_INFO_PUBKEY, "ED25519"}, {KVRL_STORE_INFO_PUBKEY, "X448"}}));
}

TEST_F(Store, DerFileAndAttachedBio) {
    // Binary DER without any PEM lines, under the same open call as the PEM files: the loader has
    // to tell the two apart by the content.
    const std::string der = fixture("certtool_p384_spki.der");
    const std::string path = write("key.der", der);
    StoreCtx ctx(KVRL_STORE_open(path.c_str(), nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(load_all(ctx.get()), (std::vector<Loaded>{{KVRL_STORE_INFO_PUBKEY, "EC"}}));

    const std::string pem = bundle();
    // The text is a named variable that lives until the end of the test, so the memory the BIO was
    // given stays valid for as long as the BIO and the store context are used.
    BIO *mem = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    ASSERT_NE(mem, nullptr);
    kvrl_test::ScriptedUi ui({{kPass}, {kPass}});
    // The same bundle and the same expectations as for a path, reached through a BIO the caller
    // made; no URI or file is involved.
    StoreCtx attached(KVRL_STORE_attach(mem, nullptr, nullptr, nullptr, ui.method, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(load_all(attached.get()), bundle_objects());
    // The context is closed before the BIO it reads from, and the test frees the BIO itself:
    // attaching does not take over the caller's reference.
    attached.reset();
    BIO_free(mem);
}

// A directory gives its entries' names (hidden ones skipped), each a URI
// that opens in turn; a dangling entry is listed and fails when opened.
TEST_F(Store, DirectoryNamesOpenInTurn) {
    write("a.pem", fixture("certtool_rsa_spki.pem"));
    write("b.pem", fixture("certtool_dh_params.pem"));
    write(".hidden", "x");
    // A symbolic link to a name that does not exist. Listing has to report it without following
    // it, while opening it has to follow it and fail.
    ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()), 0);
    // Three ways to name one directory. The results differ in their prefix, since each entry's
    // name is built from the URI as it was given.
    for (const std::string &uri : {dir_, dir_ + "/", "file:" + dir_}) {
        SCOPED_TRACE(uri);
        StoreCtx ctx(KVRL_STORE_open(uri.c_str(), nullptr, nullptr, nullptr, nullptr));
        ASSERT_NE(ctx, nullptr);
        std::vector<Loaded> names = load_all(ctx.get());
        // The order in which a directory gives its entries is not defined, so the list is sorted
        // by name; a.pem, b.pem and dangling then stand at positions 0, 1 and 2, which the opens
        // below use.
        std::sort(names.begin(), names.end(), [](const Loaded &a, const Loaded &b) { return a.what < b.what; });
        // The joined name has one slash in either case: both "/tmp/d" and "/tmp/d/" lead to
        // "/tmp/d/a.pem".
        const std::string base = uri.back() == '/' ? uri : uri + "/";
        ASSERT_EQ(names, (std::vector<Loaded>{{KVRL_STORE_INFO_NAME, base + "a.pem"},
                                              {KVRL_STORE_INFO_NAME, base + "b.pem"},
                                              {KVRL_STORE_INFO_NAME, base + "dangling"}}));
        StoreCtx a(KVRL_STORE_open(names[0].what.c_str(), nullptr, nullptr, nullptr, nullptr));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(load_all(a.get()), (std::vector<Loaded>{{KVRL_STORE_INFO_PUBKEY, "RSA"}}));
        EXPECT_EQ(KVRL_STORE_open(names[2].what.c_str(), nullptr, nullptr, nullptr, nullptr), nullptr);
        const Raised r = kvrl_test::oldest_error();
        EXPECT_EQ(r.lib, ERR_LIB_SYS);
        // The oldest error is the failed stat of the link's missing target, with the call named in
        // its data.
        EXPECT_NE(r.data.find("calling stat("), std::string::npos) << r.data;
        ERR_clear_all();
    }
    // Names pass whatever is expected.
    StoreCtx ctx(KVRL_STORE_open(dir_.c_str(), nullptr, nullptr, nullptr, nullptr));
    // The entries are not opened while listing, so their kinds are unknown and the filter cannot
    // apply: all three names come back although a.pem and b.pem hold no private key.
    ASSERT_EQ(KVRL_STORE_expect(ctx.get(), KVRL_STORE_INFO_PKEY), 1);
    EXPECT_EQ(load_all(ctx.get()).size(), 3u);
}

// "Vossik:" is the root of the system's paths: its entries are
// "Vossik:entry", never "Vossik:/entry" (the parent of the root).
TEST_F(Store, VossikDirectoryJoinsWithoutSlash) {
    write("key.pem", fixture("certtool_x25519_spki.pem"));
    // The pointer from getenv may no longer be valid after setenv, so the value is copied into a
    // string first. Whether the variable was set at all is remembered by the pointer being null or
    // not.
    const char *old = std::getenv("KOVREL_HOST_ROOT");
    const std::string saved = old != nullptr ? old : "";
    // Maps the system's root onto the test's directory, so "Vossik:" lists the one file written
    // above.
    setenv("KOVREL_HOST_ROOT", dir_.c_str(), 1);
    std::vector<Loaded> names, keys;
    {
        StoreCtx ctx(KVRL_STORE_open("Vossik:", nullptr, nullptr, nullptr, nullptr));
        // Checks that do not leave the test, because an early return here would skip the restoring
        // of the variable and every later test in the process would see the changed root.
        EXPECT_NE(ctx, nullptr);
        if (ctx != nullptr) {
            names = load_all(ctx.get());
        }
        // Opens by a fixed name and not by the one just listed, so a wrong join fails the
        // comparison of names alone and the open is tested for itself.
        StoreCtx key(KVRL_STORE_open("Vossik:key.pem", nullptr, nullptr, nullptr, nullptr));
        EXPECT_NE(key, nullptr);
        if (key != nullptr) {
            keys = load_all(key.get());
        }
    }
    // A variable that was not set is removed again rather than set to an empty string, which a
    // reader could tell apart.
    if (old != nullptr) {
        setenv("KOVREL_HOST_ROOT", saved.c_str(), 1);
    } else {
        unsetenv("KOVREL_HOST_ROOT");
    }
    EXPECT_EQ(names, (std::vector<Loaded>{{KVRL_STORE_INFO_NAME, "Vossik:key.pem"}}));
    EXPECT_EQ(keys, (std::vector<Loaded>{{KVRL_STORE_INFO_PUBKEY, "X25519"}}));
}

TEST(StoreEntryUri, JoinsAsTheSystemJoinsPaths) {
    kvrl_test::Opener opener;
    struct Case {
        const char *dir, *entry, *uri;
    };
    const Case cases[] = {
        {"Vossik:", "x.pem", "Vossik:x.pem"},
        {"Vossik:certs", "x.pem", "Vossik:certs/x.pem"},
        {"file:/certs", "a1b2c3d4.0", "file:/certs/a1b2c3d4.0"},
        {"file:/certs/", "a1b2c3d4.0", "file:/certs/a1b2c3d4.0"},
        {"file:///certs", "x", "file:///certs/x"},
        {"/tmp/d", "x", "/tmp/d/x"},
        // A host entry that looks like a device must not replace the directory.
        {"/tmp/d", "evil:x", "/tmp/d/evil:x"},
        {"Vossik:", "evil:x", "Vossik:evil:x"},
    };
    for (const Case &c : cases) {
        // The result is a new string that the caller has to release with KOVREL_free.
        char *uri = kvrl_file_store_entry_uri(c.dir, c.entry);
        ASSERT_NE(uri, nullptr);
        EXPECT_STREQ(uri, c.uri);
        KOVREL_free(uri);
    }
}

// The entries of a hashed certificate directory that a subject hash selects.
TEST(StoreEntryMatch, HashedDirectoryEntries) {
    // One name for each rule: a certificate, the same hash in upper case with another number, a
    // CRL, a number with something after it, a name that is no hash, a dot with no number, and a
    // hash with no dot.
    const char *entries[] = {"a1b2c3d4.0", "A1B2C3D4.1", "a1b2c3d4.r0", "a1b2c3d4.0x",
                             "readme",     "a1b2c3d4.",  "a1b2c3d4"};
    struct Case {
        const char *search;
        int expect;
        // Runs parallel to entries by position, so a name added there needs a value in each row
        // here.
        std::vector<bool> pass;
    };
    // The hash compares without regard to case and must be followed by a dot and a number, with an
    // r before the number for a CRL. "a1b2c3d4.0x" fails since the name has to end after the
    // digits. Expecting a private key selects nothing, as these names stand for certificates and
    // CRLs. Without a search each entry passes, whatever is expected.
    const Case cases[] = {
        {"a1b2c3d4", 0, {true, true, true, false, false, false, false}},
        {"a1b2c3d4", KVRL_STORE_INFO_CRL, {false, false, true, false, false, false, false}},
        {"a1b2c3d4", KVRL_STORE_INFO_CERT, {true, true, false, false, false, false, false}},
        {"a1b2c3d4", KVRL_STORE_INFO_PKEY, {false, false, false, false, false, false, false}},
        {"", KVRL_STORE_INFO_PKEY, {true, true, true, true, true, true, true}},
    };
    for (const Case &c : cases) {
        for (size_t i = 0; i < std::size(entries); ++i) {
            EXPECT_EQ(kvrl_file_store_entry_matches(c.search, c.expect, entries[i]), c.pass[i])
                << c.search << " " << c.expect << " " << entries[i];
        }
    }
}

TEST_F(Store, MissingFilesAndForeignAuthorities) {
    const std::string missing = dir_ + "/missing.pem";
    struct Case {
        std::string uri;
        int lib;
        int reason;  // 0: any
        std::string data;
    };
    // The first two rows show that the scheme is taken off before the file is looked up: the error
    // names the bare path both times. A host other than localhost is refused before any lookup,
    // with the host alone as data, also when no path follows it.
    const Case cases[] = {
        {missing, ERR_LIB_SYS, 0, "calling stat(" + missing + ")"},
        {"file:" + missing, ERR_LIB_SYS, 0, "calling stat(" + missing + ")"},
        {"file://host.example" + missing, ERR_LIB_STORE, STORE_R_URI_AUTHORITY_UNSUPPORTED, "host.example"},
        {"file://other", ERR_LIB_STORE, STORE_R_URI_AUTHORITY_UNSUPPORTED, "other"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(KVRL_STORE_open(c.uri.c_str(), nullptr, nullptr, nullptr, nullptr), nullptr);
        // The framework tried "file" only, so its reason is the newest.
        const char *data = nullptr;
        int flags = 0;
        // Peeking leaves the entry in the queue, and data points into that entry, so the queue is
        // cleared after the last use of data and not before.
        const uint32_t code = ERR_peek_newest_full(nullptr, nullptr, nullptr, &data, &flags);
        EXPECT_EQ(ERR_CODE_LIB(code), c.lib);
        if (c.reason != 0) {
            // Compares the low twelve bits of the reason code.
            EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, c.reason);
        } else {
            // For errors of the system library the reason is the errno value; ENOENT is 2.
            EXPECT_EQ(ERR_CODE_REASON(code), 2);  // no such file
        }
        EXPECT_STREQ(data != nullptr ? data : "", c.data.c_str());
        ERR_clear_all();
    }
    // A null URI is refused with an error of its own, and no loader is tried.
    EXPECT_EQ(KVRL_STORE_open(nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));
}

// A URI of another scheme is tried with "file" first, then with its own
// loader; with "//" its own loader only.
TEST_F(Store, OtherSchemesAreFetched) {
    // The queue then holds errors of both attempts: a system error from looking for a file named
    // "nope:thing" and a store error from the search for a loader called "nope".
    EXPECT_EQ(KVRL_STORE_open("nope:thing", nullptr, nullptr, nullptr, nullptr), nullptr);
    std::string all;
    const char *data = nullptr;
    int flags = 0;
    uint32_t code;
    bool saw_sys = false, saw_store = false;
    // Drains the queue from the oldest entry on. Each store error overwrites the text, so at the
    // end it is the data of the newest one, which has to be the failed loader search.
    while ((code = ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        saw_sys = saw_sys || ERR_CODE_LIB(code) == ERR_LIB_SYS;
        if (ERR_CODE_LIB(code) == ERR_LIB_STORE) {
            saw_store = true;
            all = data != nullptr ? data : "";
        }
    }
    EXPECT_TRUE(saw_sys);
    EXPECT_TRUE(saw_store);
    EXPECT_NE(all.find("No store loader found."), std::string::npos) << all;
    EXPECT_NE(all.find("Scheme (nope : 0)"), std::string::npos) << all;

    EXPECT_EQ(KVRL_STORE_open("nope://thing", nullptr, nullptr, nullptr, nullptr), nullptr);
    // That the oldest error already is one of the store shows that no file was looked up first,
    // unlike for "nope:thing" above.
    EXPECT_EQ(kvrl_test::oldest_error().lib, ERR_LIB_STORE);
    ERR_clear_all();
    // A long URI: the scheme test reads 255 characters, the loader the whole URI.
    const std::string longname = dir_ + "/" + std::string(300, 'k');
    EXPECT_EQ(KVRL_STORE_open(longname.c_str(), nullptr, nullptr, nullptr, nullptr), nullptr);
    // The 300 letters have to appear unbroken in the error's data, so the path was not cut to the
    // 255 characters the scheme test reads.
    EXPECT_NE(kvrl_test::oldest_error().data.find(std::string(300, 'k')), std::string::npos);
}

TEST_F(Store, RawSymmetricKeysAndTheirLimit) {
    // The length is that of a common symmetric key; the bytes form neither PEM nor DER that would
    // name a key type.
    const std::string key(32, '\x5a');
    const std::string small = write("small.key", key);
    StoreCtx ctx(KVRL_STORE_open(small.c_str(), nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(ctx, nullptr);
    // Raw bytes carry no mark of what they are, so the caller says through the expected type that
    // they are to be taken as a key.
    ASSERT_EQ(KVRL_STORE_expect(ctx.get(), KVRL_STORE_INFO_SKEY), 1);
    Info info(KVRL_STORE_load(ctx.get()));
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(KVRL_STORE_INFO_get_type(info.get()), KVRL_STORE_INFO_SKEY);
    const unsigned char *raw = nullptr;
    size_t len = 0;
    ASSERT_EQ(EVP_SKEY_get0_raw_key(KVRL_STORE_INFO_get0_SKEY(info.get()), &raw, &len), 1);
    // Built with the explicit length, since a raw key may contain zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw), len), key);
    // The get1 call gives the same object with a reference more, not a copy; that reference has to
    // be released apart from the info's own.
    EVP_SKEY *ref = KVRL_STORE_INFO_get1_SKEY(info.get());
    EXPECT_EQ(ref, KVRL_STORE_INFO_get0_SKEY(info.get()));
    EVP_SKEY_release(ref);

    // Only the first bytes up to the limit become the key; the rest is
    // not read.
    for (size_t size : {kvrl_file_store_raw_limit, kvrl_file_store_raw_limit + 1, size_t{3000}}) {
        SCOPED_TRACE(size);
        // The last byte within the limit differs from the rest. With the limit of 2048 that is
        // index 2047: a key cut one byte short would lose the 0x44, and one cut a byte late would
        // have 0x33 after it, which plain filler could show by the length alone.
        std::string bytes(size, '\x33');
        bytes[kvrl_file_store_raw_limit - 1] = '\x44';
        const std::string path = write("big.key", bytes);
        StoreCtx big(KVRL_STORE_open(path.c_str(), nullptr, nullptr, nullptr, nullptr));
        ASSERT_NE(big, nullptr);
        ASSERT_EQ(KVRL_STORE_expect(big.get(), KVRL_STORE_INFO_SKEY), 1);
        Info got(KVRL_STORE_load(big.get()));
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(KVRL_STORE_INFO_get_type(got.get()), KVRL_STORE_INFO_SKEY);
        const unsigned char *k = nullptr;
        size_t klen = 0;
        ASSERT_EQ(EVP_SKEY_get0_raw_key(KVRL_STORE_INFO_get0_SKEY(got.get()), &k, &klen), 1);
        // For a file of exactly the limit this is the whole content; for 2049 or 3000 bytes it is
        // the first 2048.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(k), klen), bytes.substr(0, kvrl_file_store_raw_limit));
        // Each size starts with an empty queue, whatever the load of the size before left in it.
        ERR_clear_all();
    }
}

// The loader's four object decoders, called on their own: what each passes
// on (the object reference's entries in order, the data by its length), or
// "nothing" for input not of its kind, which leaves no error.
TEST_F(Store, ObjectDecodersPassTheirKindOn) {
    // The decoders are taken from their table and called without the store around them, but they
    // still need a real provider context to create their own, so the default provider is activated
    // for it.
    KVRL_PROVIDER *prov = KVRL_PROVIDER_activate_with_params(nullptr, "default", nullptr);
    ASSERT_NE(prov, nullptr);
    void *provctx = KVRL_PROVIDER_get0_provider_ctx(prov);
    auto vec = [](const char *name) { return read_file(kvrl_test::vector_path(std::string("msblob/") + name)); };
    const std::string der = fixture("certtool_p384_spki.der");
    // A real private key BLOB in which just the announced bit length is changed, so it is refused
    // for its size and not for a wrong header.
    std::string big_blob = vec("rsa2048_private.blob");
    // The length field is little-endian: 00 40 06 reads as 0x064000 = 6 * 65536 + 16384 = 409600.
    big_blob[12] = 0x00;  // 409,600 bits: a body above 102,400 bytes
    big_blob[13] = 0x40;
    big_blob[14] = 0x06;
    // A DSA PVK header that announces no salt and no key: whole as it is.
    std::string empty_pvk = vec("dsa1024.pvk").substr(0, 24);
    // Zeroes bytes 20 to 23, the last word of the 24-byte header, which holds the key length. The
    // rest of the header stays as in the file, so the input ends exactly where the header says it
    // does.
    empty_pvk.replace(20, 4, std::string(4, '\0'));
    // The values index kvrl_file_store_any2obj_algorithms, so their order has to stay that of the
    // table.
    enum Row { kDer, kBlob, kPvk, kRaw };
    // The structure is null when the setting is not given at all, and "" when it is given but
    // empty; the last row shows that both lead to the same result. The passed text is what the
    // callback below builds from the parameters, so their order counts too.
    const struct {
        const char *what;
        Row row;
        std::string in;
        const char *structure;
        std::string passed;
    } cases[] = {
        {"a DER object", kDer, der + "tail", nullptr, "input-type=DER type=0 data=" + std::to_string(der.size())},
        {"garbage as DER", kDer, "garbage bytes", nullptr, "nothing"},
        {"an RSA private BLOB", kBlob, vec("rsa2048_private.blob"), nullptr,
         "data-type=RSA input-type=msblob type=2 data=" + std::to_string(vec("rsa2048_private.blob").size())},
        {"a BLOB body above the limit", kBlob, big_blob, nullptr, "nothing"},
        {"a PVK file as a BLOB", kBlob, vec("dsa1024.pvk"), nullptr, "nothing"},
        {"a DSA PVK file", kPvk, vec("dsa1024.pvk"), nullptr,
         "data-type=DSA input-type=pvk type=2 data=" + std::to_string(vec("dsa1024.pvk").size())},
        {"a PVK header without body", kPvk, empty_pvk, nullptr, "data-type=DSA input-type=pvk type=2 data=24"},
        {"a BLOB as PVK", kPvk, vec("rsa2048_private.blob"), nullptr, "nothing"},
        {"raw bytes", kRaw, std::string(40, 'k'), nullptr, "data-type=SKEY input-type=raw type=5 data=40"},
        {"raw bytes past the limit", kRaw, std::string(3000, 'k'), nullptr,
         "data-type=SKEY input-type=raw type=5 data=2048"},
        {"a structure named", kDer, der, "PrivateKeyInfo",
         "input-type=DER data-structure=PrivateKeyInfo type=0 data=" + std::to_string(der.size())},
        {"an empty structure", kDer, der, "", "input-type=DER type=0 data=" + std::to_string(der.size())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const KVRL_DISPATCH *fns = kvrl_file_store_any2obj_algorithms[c.row].implementation;
        // Walks the table up to the entry with id 0 and gives null when the function is not there.
        // The entries are stored as void(*)(), so each use has to cast to the exact signature of
        // that function before calling it.
        auto fn = [fns](int id) {
            for (const KVRL_DISPATCH *d = fns; d->function_id != 0; ++d) {
                if (d->function_id == id) {
                    return d->function;
                }
            }
            return static_cast<void (*)()>(nullptr);
        };
        void *ctx = reinterpret_cast<void *(*)(void *)>(fn(KVRL_FUNC_DECODER_NEWCTX))(provctx);
        ASSERT_NE(ctx, nullptr);
        // The setting has to be made on the context before decoding; rows without a structure skip
        // it to test the default.
        if (c.structure != nullptr) {
            const KVRL_PARAM set[] = {
                KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_STRUCTURE, const_cast<char *>(c.structure), 0),
                KVRL_PARAM_make_end()};
            ASSERT_EQ(
                reinterpret_cast<int (*)(void *, const KVRL_PARAM *)>(fn(KVRL_FUNC_DECODER_SET_CTX_PARAMS))(ctx, set),
                1);
        }
        BIO *mem = BIO_new_mem_buf(c.in.data(), static_cast<int>(c.in.size()));
        KVRL_CORE_BIO *handle = kvrl_core_bio_new_from_bio(mem);
        // Stays as it is when the decoder never calls back, which is how an input that is not of
        // its kind is recognised.
        std::string passed = "nothing";
        using Decode = int(void *, KVRL_CORE_BIO *, int, KVRL_CALLBACK, void *, KVRL_PASSPHRASE_CALLBACK, void *);
        // Drops anything the setup may have raised, so the check of the queue after the decode
        // speaks of the decoder alone.
        ERR_clear_all();
        const int ok = reinterpret_cast<Decode *>(fn(KVRL_FUNC_DECODER_DECODE))(
            ctx, handle, 0,
            [](const KVRL_PARAM *params, void *arg) {
                // Writes each parameter as key=value, separated by spaces: integers as numbers,
                // octet strings as their length, and others as text. A DER object of 120 bytes
                // would read "input-type=DER type=0 data=120". Octets are shown by length because
                // a pointer or the bytes would not make a stable text.
                std::string out;
                for (const KVRL_PARAM *p = params; p->key != nullptr; ++p) {
                    out += std::string(out.empty() ? "" : " ") + p->key + "=";
                    if (p->data_type == KVRL_PARAM_SIGNED_INTEGER) {
                        out += std::to_string(*static_cast<const int *>(p->data));
                    } else if (p->data_type == KVRL_PARAM_OCTETS) {
                        out += std::to_string(p->data_size);
                    } else {
                        out += static_cast<const char *>(p->data);
                    }
                }
                *static_cast<std::string *>(arg) = out;
                // Tells the decoder that the object was taken.
                return 1;
            },
            &passed, nullptr, nullptr);
        // Success in the "nothing" rows as well: input of another kind is not an error for a
        // decoder, since further decoders may still want to look at it.
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(passed, c.passed);
        // The queue must be empty after each row, including the ones that refuse their input.
        EXPECT_EQ(ERR_peek_oldest_full(nullptr, nullptr, nullptr, nullptr, nullptr), 0U);
        // The handle wraps the BIO, so it goes first; both are freed before the next row makes its
        // own.
        kvrl_core_bio_free(handle);
        BIO_free(mem);
        reinterpret_cast<void (*)(void *)>(fn(KVRL_FUNC_DECODER_FREECTX))(ctx);
    }
    // The structure setting: given twice, or too long for its 32 bytes.
    const KVRL_DISPATCH *fns = kvrl_file_store_any2obj_algorithms[kDer].implementation;
    void *(*newctx)(void *) = nullptr;
    int (*set)(void *, const KVRL_PARAM *) = nullptr;
    void (*freectx)(void *) = nullptr;
    // The same walk as in the loop above, done once for the three functions the settings need.
    // Decoding plays no part here, so the DER row is enough.
    for (const KVRL_DISPATCH *d = fns; d->function_id != 0; ++d) {
        if (d->function_id == KVRL_FUNC_DECODER_NEWCTX) {
            newctx = reinterpret_cast<void *(*)(void *)>(d->function);
        } else if (d->function_id == KVRL_FUNC_DECODER_SET_CTX_PARAMS) {
            set = reinterpret_cast<int (*)(void *, const KVRL_PARAM *)>(d->function);
        } else if (d->function_id == KVRL_FUNC_DECODER_FREECTX) {
            freectx = reinterpret_cast<void (*)(void *)>(d->function);
        }
    }
    ASSERT_TRUE(newctx != nullptr && set != nullptr && freectx != nullptr);
    void *ctx = newctx(provctx);
    char name[] = "PrivateKeyInfo";
    // One character on either side of the limit: 31 characters and the terminating zero fill the
    // 32 bytes, while 32 characters would need 33.
    std::string longest(31, 's'), over(32, 's');
    const KVRL_PARAM twice[] = {KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_STRUCTURE, name, 0),
                                KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_STRUCTURE, name, 0),
                                KVRL_PARAM_make_end()};
    ERR_clear_all();
    // Both entries carry the same value, so the call is refused because the key is repeated and
    // not because the values contradict each other.
    EXPECT_EQ(set(ctx, twice), 0);
    EXPECT_FALSE(kvrl_test::repeat_refused_by().empty());
    const KVRL_PARAM fits[] = {KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_STRUCTURE, longest.data(), 0),
                               KVRL_PARAM_make_end()};
    const KVRL_PARAM too_long[] = {KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_STRUCTURE, over.data(), 0),
                                   KVRL_PARAM_make_end()};
    // The longest accepted name is set after the refused call on the same context, which shows
    // that the refusal left the context usable.
    EXPECT_EQ(set(ctx, fits), 1);
    EXPECT_EQ(set(ctx, too_long), 0);
    ERR_clear_all();
    freectx(ctx);
    KVRL_PROVIDER_release(prov);
}

// A setting given twice is refused by the decoder of the loader's own
// parameter list, and the error names that decoder; the store framework
// hands settings on one by one, so the loader is called directly here.
TEST_F(Store, ARepeatedSettingNamesTheLoadersDecoder) {
    KVRL_PROVIDER *prov = KVRL_PROVIDER_activate_with_params(nullptr, "default", nullptr);
    ASSERT_NE(prov, nullptr);
    void *provctx = KVRL_PROVIDER_get0_provider_ctx(prov);
    // Finds a function of the loader by its id, or gives null; the three that are needed are
    // checked together before the first call.
    auto fn = [](int id) {
        for (const KVRL_DISPATCH *d = kvrl_file_store_functions; d->function_id != 0; ++d) {
            if (d->function_id == id) {
                return d->function;
            }
        }
        return static_cast<void (*)()>(nullptr);
    };
    auto open = reinterpret_cast<void *(*)(void *, const char *)>(fn(KVRL_FUNC_STORE_OPEN));
    auto set = reinterpret_cast<int (*)(void *, const KVRL_PARAM *)>(fn(KVRL_FUNC_STORE_SET_CTX_PARAMS));
    auto close = reinterpret_cast<int (*)(void *)>(fn(KVRL_FUNC_STORE_CLOSE));
    ASSERT_TRUE(open != nullptr && set != nullptr && close != nullptr);
    // A plain file and a directory are opened in turn, because a loader context stands for either
    // one, and both have to go through the same parameter decoder.
    for (const std::string &uri : {write("one.pem", fixture("certtool_rsa_spki.pem")), dir_}) {
        SCOPED_TRACE(uri);
        void *loader = open(provctx, uri.c_str());
        ASSERT_NE(loader, nullptr);
        // The parameters hold the address of this variable and not its value, so it has to live
        // until the set call is over.
        int expect = KVRL_STORE_INFO_CERT;
        const KVRL_PARAM twice[] = {KVRL_PARAM_make_int(KVRL_STORE_PARAM_EXPECT, &expect),
                                    KVRL_PARAM_make_int(KVRL_STORE_PARAM_EXPECT, &expect), KVRL_PARAM_make_end()};
        // The name of the refusing decoder is taken from the error queue, so nothing older may be
        // in it.
        ERR_clear_all();
        EXPECT_EQ(set(loader, twice), 0);
        EXPECT_EQ(kvrl_test::repeat_refused_by(), "file_set_ctx_params_decoder");
        // The loader can still be closed normally after it refused the setting.
        EXPECT_EQ(close(loader), 1);
    }
    KVRL_PROVIDER_release(prov);
}

// The loader's parameters: a subject on a file, find and search support.
TEST_F(Store, SearchesAndFind) {
    const std::string path = write("one.pem", fixture("certtool_rsa_spki.pem"));
    StoreCtx ctx(KVRL_STORE_open(path.c_str(), nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(ctx, nullptr);
    // The answer tells which parameters the loader knows, not what this context can do: searching
    // by name is reported for a plain file too, and is refused when the subject is really set.
    EXPECT_EQ(KVRL_STORE_supports_search(ctx.get(), KVRL_STORE_SEARCH_BY_NAME), 1);
    EXPECT_EQ(KVRL_STORE_supports_search(ctx.get(), KVRL_STORE_SEARCH_BY_ALIAS), 0);
    EXPECT_EQ(KVRL_STORE_supports_search(ctx.get(), KVRL_STORE_SEARCH_BY_KEY_FINGERPRINT), 0);
    // 9 is no search type; the answer is no support, not a failure of the test's context.
    EXPECT_EQ(KVRL_STORE_supports_search(ctx.get(), 9), 0);

    // A subject search on a file is refused.
    unsigned char name_der[] = {0x30, 0x00};
    KVRL_PARAM subject[2] = {KVRL_PARAM_make_octet_string(KVRL_STORE_PARAM_SUBJECT, name_der, sizeof name_der),
                             KVRL_PARAM_make_end()};
    // Parameters given at the open are applied as part of it, so a refused one makes the whole
    // open fail and no context is left to close.
    StoreCtx with(KVRL_STORE_open_ex(path.c_str(), nullptr, nullptr, nullptr, nullptr, subject, nullptr, nullptr));
    EXPECT_EQ(with, nullptr);
    const Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(r.lib, ERR_LIB_PROV);
    EXPECT_EQ(r.reason, PROV_R_SEARCH_ONLY_SUPPORTED_FOR_DIRECTORIES);
    EXPECT_EQ(r.data, "uri=" + path + ":subject=");
    ERR_clear_all();

    // A parameter given twice is refused.
    int one = 1;
    // Both parameters point to the same variable, so equal values do not excuse the repetition.
    KVRL_PARAM twice[3] = {KVRL_PARAM_make_int(KVRL_STORE_PARAM_EXPECT, &one),
                           KVRL_PARAM_make_int(KVRL_STORE_PARAM_EXPECT, &one), KVRL_PARAM_make_end()};
    EXPECT_EQ(KVRL_STORE_open_ex(path.c_str(), nullptr, nullptr, nullptr, nullptr, twice, nullptr, nullptr), nullptr);
    EXPECT_EQ(kvrl_test::oldest_error().reason, PROV_R_REPEATED_PARAMETER);
    ERR_clear_all();

    // An alias is not a parameter the file loader knows: it takes no effect.
    KVRL_STORE_SEARCH *alias = KVRL_STORE_SEARCH_by_alias("mine");
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(KVRL_STORE_SEARCH_get_type(alias), KVRL_STORE_SEARCH_BY_ALIAS);
    EXPECT_STREQ(KVRL_STORE_SEARCH_get0_string(alias), "mine");
    size_t len = 0;
    // The bytes are the string's own storage, not a copy, and the length leaves out the
    // terminating zero: 4 for "mine".
    EXPECT_EQ(KVRL_STORE_SEARCH_get0_bytes(alias, &len),
              reinterpret_cast<const unsigned char *>(KVRL_STORE_SEARCH_get0_string(alias)));
    EXPECT_EQ(len, 4u);
    // The call succeeds although the loader ignores the alias; that it had no effect shows further
    // down, where the file's one object still loads.
    EXPECT_EQ(KVRL_STORE_find(ctx.get(), alias), 1);
    EXPECT_EQ(KVRL_STORE_find(ctx.get(), nullptr), 0);
    ERR_clear_all();
    EXPECT_EQ(load_all(ctx.get()).size(), 1u);
    // The search that was accepted before the first load is now refused, with the time of the call
    // as the reason.
    EXPECT_EQ(KVRL_STORE_find(ctx.get(), alias), 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, STORE_R_LOADING_STARTED);
    ERR_clear_all();
    // Once loading has begun that is the reason, whatever the search.
    EXPECT_EQ(KVRL_STORE_find(ctx.get(), nullptr), 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, STORE_R_LOADING_STARTED);
    KVRL_STORE_SEARCH_free(alias);
    ERR_clear_all();

    EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    ASSERT_NE(sha256, nullptr);
    const unsigned char fp[32] = {};
    // SHA2-256 gives 32 bytes, so a fingerprint of 20 is refused when the search is made, long
    // before a loader could see it.
    EXPECT_EQ(KVRL_STORE_SEARCH_by_key_fingerprint(sha256, fp, 20), nullptr);
    const Raised f = kvrl_test::oldest_error();
    EXPECT_EQ(f.reason, STORE_R_FINGERPRINT_SIZE_DOES_NOT_MATCH_DIGEST);
    EXPECT_EQ(f.data, "SHA2-256 size is 32, fingerprint size is 20");
    ERR_clear_all();
    KVRL_STORE_SEARCH *s = KVRL_STORE_SEARCH_by_key_fingerprint(sha256, fp, 32);
    ASSERT_NE(s, nullptr);
    // The search hands back the very digest it was made with, and it is freed before the test
    // gives up its own reference to that digest.
    EXPECT_EQ(KVRL_STORE_SEARCH_get0_digest(s), sha256);
    KVRL_STORE_SEARCH_free(s);
    EXPECT_EQ(KVRL_STORE_SEARCH_by_key_fingerprint(nullptr, fp, 32), nullptr);
    EVP_MD_free(sha256);
}

// A post-processing function takes over the info it is given: this one frees it and returns null,
// which tells the store to drop the object and go on. The argument is the counter passed to
// KVRL_STORE_open.
KVRL_STORE_INFO *drop_all(KVRL_STORE_INFO *info, void *count) {
    ++*static_cast<int *>(count);
    KVRL_STORE_INFO_free(info);
    return nullptr;
}

TEST_F(Store, PostProcessDroppingEverythingEndsCleanly) {
    const std::string path = write("bundle.pem", fixture("certtool_rsa_spki.pem") + fixture("certtool_x448_spki.pem"));
    int dropped = 0;
    StoreCtx ctx(KVRL_STORE_open(path.c_str(), nullptr, nullptr, drop_all, &dropped));
    ASSERT_NE(ctx, nullptr);
    // One call has to run through both objects, since each is dropped and the next is tried, until
    // the input ends. A null result caused by dropping is no failure, as the error check below
    // shows.
    EXPECT_EQ(KVRL_STORE_load(ctx.get()), nullptr);
    EXPECT_EQ(dropped, 2);
    EXPECT_EQ(KVRL_STORE_eof(ctx.get()), 1);
    EXPECT_EQ(KVRL_STORE_error(ctx.get()), 0);
}

TEST_F(Store, InfosAndTheirTypes) {
    // 0 and 8 lie just outside the range of info types.
    EXPECT_EQ(KVRL_STORE_INFO_type_string(0), nullptr);
    EXPECT_EQ(KVRL_STORE_INFO_type_string(8), nullptr);
    EXPECT_STREQ(KVRL_STORE_INFO_type_string(KVRL_STORE_INFO_PKEY), "Pkey");
    EXPECT_STREQ(KVRL_STORE_INFO_type_string(KVRL_STORE_INFO_SKEY), "Symmetric key");

    // The info takes over the string, so it has to come from the library's own allocator; a
    // literal could not be freed with the info.
    Info name(KVRL_STORE_INFO_new_NAME(KOVREL_str_clone("file:/x", __FILE__, __LINE__)));
    ASSERT_NE(name, nullptr);
    // A name without a description gives an empty string and not null. The get1 form returns a
    // copy the caller frees, whereas the get0 form below points into the info.
    char *desc = KVRL_STORE_INFO_get1_NAME_description(name.get());
    EXPECT_STREQ(desc, "");
    KOVREL_free(desc);
    EXPECT_EQ(KVRL_STORE_INFO_set0_NAME_description(name.get(), KOVREL_str_clone("a file", __FILE__, __LINE__)), 1);
    EXPECT_STREQ(KVRL_STORE_INFO_get0_NAME_description(name.get()), "a file");
    char *copy = KVRL_STORE_INFO_get1_NAME(name.get());
    EXPECT_STREQ(copy, "file:/x");
    KOVREL_free(copy);
    // Asking an info for another kind of object differs between the two forms: get0 quietly
    // returns null, while get1 also raises an error that names the kind that was wanted.
    EXPECT_EQ(KVRL_STORE_INFO_get0_PKEY(name.get()), nullptr);
    EXPECT_EQ(ERR_peek_newest_code(), 0u);
    EXPECT_EQ(KVRL_STORE_INFO_get1_PKEY(name.get()), nullptr);
    EXPECT_EQ(kvrl_test::oldest_error().reason, STORE_R_NOT_A_PRIVATE_KEY);
    ERR_clear_all();
    EXPECT_EQ(KVRL_STORE_INFO_get1_SKEY(name.get()), nullptr);
    EXPECT_EQ(kvrl_test::oldest_error().reason, STORE_R_NOT_A_SYMMETRIC_KEY);
    ERR_clear_all();
    EXPECT_EQ(KVRL_STORE_INFO_new_PKEY(nullptr), nullptr);
    EXPECT_EQ(KVRL_STORE_INFO_new(0, name.get()), nullptr);
    EXPECT_EQ(KVRL_STORE_INFO_new(8, name.get()), nullptr);
    ERR_clear_all();

    const std::string path = write("k.pem", fixture("certtool_ed25519_p8.pem"));
    StoreCtx ctx(KVRL_STORE_open(path.c_str(), nullptr, nullptr, nullptr, nullptr));
    Info key(KVRL_STORE_load(ctx.get()));
    ASSERT_NE(key, nullptr);
    // A private key info is not accepted as a public key, although the key holds the public part:
    // the info's type decides, not its content.
    EXPECT_EQ(KVRL_STORE_INFO_get1_PUBKEY(key.get()), nullptr);
    EXPECT_EQ(kvrl_test::oldest_error().reason, STORE_R_NOT_A_PUBLIC_KEY);
    EXPECT_EQ(KVRL_STORE_INFO_get1_NAME(key.get()), nullptr);
    EXPECT_EQ(KVRL_STORE_INFO_get1_PARAMS(key.get()), nullptr);
    ERR_clear_all();
    EVP_PKEY *pk = KVRL_STORE_INFO_get1_PKEY(key.get());
    ASSERT_NE(pk, nullptr);
    // The info is freed before the key is used, which proves that the get1 call took a reference
    // of its own.
    key.reset();
    EXPECT_STREQ(EVP_PKEY_get0_key_type_name(pk), "ED25519");
    EVP_PKEY_release(pk);
}

TEST_F(Store, LoaderFetchAndReferences) {
    KVRL_STORE_LOADER *a = KVRL_STORE_LOADER_fetch(nullptr, "file", nullptr);
    ASSERT_NE(a, nullptr);
    KVRL_STORE_LOADER *b = KVRL_STORE_LOADER_fetch(nullptr, "file", nullptr);
    // The second fetch returns the loader already held by the library context. Each fetch still
    // counts as one reference, so there are two frees below.
    EXPECT_EQ(a, b);
    EXPECT_EQ(KVRL_STORE_LOADER_is_a(a, "file"), 1);
    EXPECT_EQ(KVRL_STORE_LOADER_is_a(a, "http"), 0);
    EXPECT_STREQ(KVRL_PROVIDER_get0_name(KVRL_STORE_LOADER_get0_provider(a)), "default");
    EXPECT_STREQ(KVRL_STORE_LOADER_get0_properties(a), "provider=default,fips=yes");
    EXPECT_NE(KVRL_STORE_LOADER_settable_ctx_params(a), nullptr);
    std::vector<std::string> names;
    // The callback has no captures, as it has to convert to a plain function pointer; the vector
    // travels through the untyped argument.
    EXPECT_EQ(KVRL_STORE_LOADER_names_do_all(
                  a, [](const char *n, void *v) { static_cast<std::vector<std::string> *>(v)->push_back(n); }, &names),
              1);
    EXPECT_EQ(names, std::vector<std::string>{"file"});
    KVRL_STORE_LOADER_free(a);
    KVRL_STORE_LOADER_free(b);
    KVRL_STORE_LOADER *c = KVRL_STORE_LOADER_fetch(nullptr, "file", nullptr);
    ASSERT_NE(c, nullptr);
    // Loader names compare without regard to case, in line with the upper-case FILE URIs above.
    EXPECT_EQ(KVRL_STORE_LOADER_is_a(c, "FILE"), 1);
    KVRL_STORE_LOADER_free(c);

    int count = 0;
    KVRL_STORE_LOADER_do_all_provided(
        nullptr, [](KVRL_STORE_LOADER *l, void *n) { *static_cast<int *>(n) += KVRL_STORE_LOADER_is_a(l, "file"); },
        &count);
    // At least one and not exactly one, because any further active provider may offer a "file"
    // loader as well.
    EXPECT_GE(count, 1);

    EXPECT_EQ(KVRL_STORE_LOADER_fetch(nullptr, "gopher", nullptr), nullptr);
    const Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(r.lib, ERR_LIB_STORE);
    EXPECT_EQ(r.reason, kvrl_test::common(ERR_R_UNSUPPORTED));
    // A search that may match at position 0 alone: the message has to start with this text.
    EXPECT_EQ(r.data.rfind("No store loader found. For standard store loaders", 0), 0u) << r.data;
    EXPECT_NE(r.data.find("Scheme (gopher : 0), Properties (<null>)"), std::string::npos) << r.data;
    ERR_clear_all();
    EXPECT_EQ(KVRL_STORE_LOADER_get0_provider(nullptr), nullptr);
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));
    // Null arguments are refused or ignored without a crash: the walk over names returns 0, the
    // free does nothing, and closing a null store context counts as success.
    EXPECT_EQ(KVRL_STORE_LOADER_names_do_all(nullptr, nullptr, nullptr), 0);
    KVRL_STORE_LOADER_free(nullptr);
    EXPECT_EQ(KVRL_STORE_close(nullptr), 1);
}

// ---- A loader of a provider of the test's own --------------------------------

// The toy loader's location yields a symmetric key given as raw bytes
// without a type, then a name with a description.
struct ToyCtx {
    // Counts the objects handed out; toy_eof reports the end from 2 on. The loaders that have a
    // single object set it to 2 at once.
    int step = 0;
};
// Not const, because the parameter constructor takes a pointer to data that may be written to.
unsigned char kToySecret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The URI is ignored, so whatever follows the scheme in the tests, such as "thing" or "k", has no
// meaning. toy_close deletes what is allocated here.
void *toy_open(void *, const char *) { return new ToyCtx; }
int toy_load(void *vctx, KVRL_CALLBACK cb, void *cbarg, KVRL_PASSPHRASE_CALLBACK, void *) {
    auto *ctx = static_cast<ToyCtx *>(vctx);
    // Type 5 is read back by the tests as a symmetric key and type 1 as a name.
    int type = ctx->step == 0 ? 5 : 1;
    // These arrays exist for the duration of the callback only. The tests read the name and its
    // description after the load, so the store has to have copied them by then.
    char name[] = "toy:next", desc[] = "the next one";
    // All places after the first start as end markers. The key fills one of them and the name two,
    // so the list is ended correctly either way.
    KVRL_PARAM p[4] = {KVRL_PARAM_make_int("type", &type), KVRL_PARAM_make_end(), KVRL_PARAM_make_end(),
                       KVRL_PARAM_make_end()};
    if (ctx->step == 0) {
        p[1] = KVRL_PARAM_make_octet_string("data", kToySecret, sizeof kToySecret);
    } else {
        p[1] = KVRL_PARAM_make_utf8_string("data", name, 0);
        p[2] = KVRL_PARAM_make_utf8_string("desc", desc, 0);
    }
    // Counted before the callback runs, so the loader moves on even when the store refuses the
    // object, and cannot offer the same one for ever.
    ++ctx->step;
    return cb(p, cbarg);
}
// Fails whenever it is called. In kToyLoader it stands as a second entry for the load function,
// where the tests pass only if the first entry is the one in use; kToyFindLoader has it as its
// sole load function, as nothing is loaded there.
int toy_load_second(void *, KVRL_CALLBACK, void *, KVRL_PASSPHRASE_CALLBACK, void *) { return 0; }
int toy_eof(void *vctx) { return static_cast<ToyCtx *>(vctx)->step >= 2; }
int toy_close(void *vctx) {
    delete static_cast<ToyCtx *>(vctx);
    return 1;
}
// Exists to be present in a table. The loader that names it is refused at the fetch, so the tests
// do not reach a call.
void *toy_open_ex(void *, const char *, const KVRL_PARAM *, KVRL_PASSPHRASE_CALLBACK, void *) { return nullptr; }

const auto kToyLoader =
    kvrl_test::fns(kvrl_test::fn(KVRL_FUNC_STORE_OPEN, &toy_open), kvrl_test::fn(KVRL_FUNC_STORE_LOAD, &toy_load),
                   kvrl_test::fn(KVRL_FUNC_STORE_LOAD, &toy_load_second), kvrl_test::fn(KVRL_FUNC_STORE_EOF, &toy_eof),
                   kvrl_test::fn(KVRL_FUNC_STORE_CLOSE, &toy_close));
// Has the extended open, load, end and close functions, but neither plain open nor attach; the
// missing pair is what LoaderOfAnotherProvider expects the fetch to complain about.
const auto kIncompleteLoader =
    kvrl_test::fns(kvrl_test::fn(KVRL_FUNC_STORE_OPEN_EX, &toy_open_ex), kvrl_test::fn(KVRL_FUNC_STORE_LOAD, &toy_load),
                   kvrl_test::fn(KVRL_FUNC_STORE_EOF, &toy_eof), kvrl_test::fn(KVRL_FUNC_STORE_CLOSE, &toy_close));
// A loader whose keys are its provider's objects, handed out by reference
// and exported on request: an Ed25519 public key (RFC 8032, test 1).
const unsigned char kEd25519Pub[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                       0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                       0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
// Hands out no key material: the four bytes are a reference that means something to toyref_export
// alone, and the data type tells the store which key management to look for. The step is set to 2,
// so this one object is all there is.
int toyref_load(void *vctx, KVRL_CALLBACK cb, void *cbarg, KVRL_PASSPHRASE_CALLBACK, void *) {
    auto *ctx = static_cast<ToyCtx *>(vctx);
    ctx->step = 2;
    int type = 2;
    char data_type[] = "ED25519";
    unsigned char ref[4] = {'k', 'e', 'y', '1'};
    KVRL_PARAM p[4] = {KVRL_PARAM_make_int("type", &type), KVRL_PARAM_make_utf8_string("data-type", data_type, 0),
                       KVRL_PARAM_make_octet_string("reference", ref, sizeof ref), KVRL_PARAM_make_end()};
    return cb(p, cbarg);
}
int toyref_export(void *, const void *ref, size_t ref_sz, KVRL_CALLBACK cb, void *cbarg) {
    // Length first, so that the comparison never reads beyond a shorter reference.
    if (ref_sz != 4 || std::memcmp(ref, "key1", 4) != 0) {
        return 0;
    }
    // The cast removes const for the constructor's sake. What is handed out is the public half
    // alone, matching the type announced by toyref_load.
    KVRL_PARAM p[2] = {KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PUB_KEY, const_cast<unsigned char *>(kEd25519Pub),
                                                    sizeof kEd25519Pub),
                       KVRL_PARAM_make_end()};
    return cb(p, cbarg);
}
const auto kToyRefLoader =
    kvrl_test::fns(kvrl_test::fn(KVRL_FUNC_STORE_OPEN, &toy_open), kvrl_test::fn(KVRL_FUNC_STORE_LOAD, &toyref_load),
                   kvrl_test::fn(KVRL_FUNC_STORE_EOF, &toy_eof), kvrl_test::fn(KVRL_FUNC_STORE_CLOSE, &toy_close),
                   kvrl_test::fn(KVRL_FUNC_STORE_EXPORT_OBJECT, &toyref_export));

// A loader that keeps the search parameters it is given.
struct Found {
    std::string subject, issuer;
    unsigned long serial = 0;
    // Tells apart one call carrying all parameters from one call for each search. The variable is
    // global because the loader's context is the plain ToyCtx, and a test has to reset it before
    // use.
    int calls = 0;
} g_found;
int toyfind_set_params(void *, const KVRL_PARAM params[]) {
    ++g_found.calls;
    // Stores an octet string if the list has the key, and leaves the earlier value alone if not. A
    // second search with other keys therefore adds to what the first one left, which
    // NameSearchParameters uses to check both at the end.
    auto octets = [&](const char *key, std::string *out) {
        const KVRL_PARAM *p = KVRL_PARAM_find_const(params, key);
        const void *v = nullptr;
        size_t n = 0;
        if (p != nullptr && KVRL_PARAM_get_octet_string_ptr(p, &v, &n)) {
            out->assign(static_cast<const char *>(v), n);
        }
    };
    octets(KVRL_STORE_PARAM_SUBJECT, &g_found.subject);
    octets(KVRL_STORE_PARAM_ISSUER, &g_found.issuer);
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, KVRL_STORE_PARAM_SERIAL); p != nullptr) {
        // Starts as null so that the number is allocated by the call; it is freed here whether or
        // not the call succeeded.
        BIGNUM *bn = nullptr;
        if (KVRL_PARAM_get_BN(p, &bn)) {
            g_found.serial = BN_get_word(bn);
        }
        BN_free(bn);
    }
    return 1;
}
// The list says which searches the loader supports: the subject for a search by name, issuer and
// serial for the other one. It is static because the caller keeps using it after the return.
const KVRL_PARAM *toyfind_settable(void *) {
    static const KVRL_PARAM kList[] = {KVRL_PARAM_make_octet_string(KVRL_STORE_PARAM_SUBJECT, nullptr, 0),
                                       KVRL_PARAM_make_octet_string(KVRL_STORE_PARAM_ISSUER, nullptr, 0),
                                       KVRL_PARAM_make_BN(KVRL_STORE_PARAM_SERIAL, nullptr, 0), KVRL_PARAM_make_end()};
    return kList;
}
const auto kToyFindLoader = kvrl_test::fns(
    kvrl_test::fn(KVRL_FUNC_STORE_OPEN, &toy_open), kvrl_test::fn(KVRL_FUNC_STORE_LOAD, &toy_load_second),
    kvrl_test::fn(KVRL_FUNC_STORE_EOF, &toy_eof), kvrl_test::fn(KVRL_FUNC_STORE_CLOSE, &toy_close),
    kvrl_test::fn(KVRL_FUNC_STORE_SET_CTX_PARAMS, &toyfind_set_params),
    kvrl_test::fn(KVRL_FUNC_STORE_SETTABLE_CTX_PARAMS, &toyfind_settable));

// A loader that names a certificate's bytes, with trailing bytes that are
// no trust data, by the type its URI gives ("toycert:TRUSTED CERTIFICATE").
std::string g_cert_bytes;
struct CertCtx {
    // Kept in the context so that the parameter in toycert_load can point at it while the callback
    // runs.
    std::string data_type;
    int step = 0;
};
// Everything after the first colon is the data type. A URI has to contain a colon, which holds for
// any that reached this loader by its scheme.
void *toycert_open(void *, const char *uri) { return new CertCtx{std::strchr(uri, ':') + 1}; }
int toycert_load(void *vctx, KVRL_CALLBACK cb, void *cbarg, KVRL_PASSPHRASE_CALLBACK, void *) {
    auto *ctx = static_cast<CertCtx *>(vctx);
    ctx->step = 2;
    // Type 3 is what the tests read back as a certificate when the bytes are accepted.
    int type = 3;
    KVRL_PARAM p[4] = {
        KVRL_PARAM_make_int("type", &type), KVRL_PARAM_make_utf8_string("data-type", ctx->data_type.data(), 0),
        KVRL_PARAM_make_octet_string("data", g_cert_bytes.data(), g_cert_bytes.size()), KVRL_PARAM_make_end()};
    return cb(p, cbarg);
}
int toycert_eof(void *vctx) { return static_cast<CertCtx *>(vctx)->step >= 2; }
int toycert_close(void *vctx) {
    delete static_cast<CertCtx *>(vctx);
    return 1;
}
const auto kToyCertLoader = kvrl_test::fns(
    kvrl_test::fn(KVRL_FUNC_STORE_OPEN, &toycert_open), kvrl_test::fn(KVRL_FUNC_STORE_LOAD, &toycert_load),
    kvrl_test::fn(KVRL_FUNC_STORE_EOF, &toycert_eof), kvrl_test::fn(KVRL_FUNC_STORE_CLOSE, &toycert_close));

// A loader whose symmetric key is an object of its provider, which has no
// symmetric key management for it.
int toyskey_load(void *vctx, KVRL_CALLBACK cb, void *cbarg, KVRL_PASSPHRASE_CALLBACK, void *) {
    // One object and then the end, as in toyref_load, with the difference that no export function
    // stands beside it in the table.
    auto *ctx = static_cast<ToyCtx *>(vctx);
    ctx->step = 2;
    int type = 5;
    // The key's bytes serve as a mere reference here; under "data" the store could have used them
    // directly, as it does for the toy scheme.
    KVRL_PARAM p[] = {KVRL_PARAM_make_int("type", &type),
                      KVRL_PARAM_make_octet_string("reference", kToySecret, sizeof kToySecret), KVRL_PARAM_make_end()};
    return cb(p, cbarg);
}
const auto kToySkeyLoader =
    kvrl_test::fns(kvrl_test::fn(KVRL_FUNC_STORE_OPEN, &toy_open), kvrl_test::fn(KVRL_FUNC_STORE_LOAD, &toyskey_load),
                   kvrl_test::fn(KVRL_FUNC_STORE_EOF, &toy_eof), kvrl_test::fn(KVRL_FUNC_STORE_CLOSE, &toy_close));

// The first field is the scheme. "toy:colon" shares its functions with "toy", so the two can be
// told apart by name alone. All of them carry the property provider=toy.
const auto kToyLoaders =
    kvrl_test::algorithms(KVRL_ALGORITHM{"toy", "provider=toy", kToyLoader.data(), nullptr},
                          KVRL_ALGORITHM{"incomplete", "provider=toy", kIncompleteLoader.data(), nullptr},
                          KVRL_ALGORITHM{"toyref", "provider=toy", kToyRefLoader.data(), nullptr},
                          KVRL_ALGORITHM{"toyfind", "provider=toy", kToyFindLoader.data(), nullptr},
                          KVRL_ALGORITHM{"toycert", "provider=toy", kToyCertLoader.data(), nullptr},
                          KVRL_ALGORITHM{"toy:colon", "provider=toy", kToyLoader.data(), nullptr},
                          KVRL_ALGORITHM{"toyskey", "provider=toy", kToySkeyLoader.data(), nullptr});
// At namespace scope because the tests pass it to add_builtin as a template argument, which needs
// an object with static storage.
kvrl_test::TestProvider kToyProvider{"toy", {{KVRL_OP_STORE, kToyLoaders.data()}}};

// A scheme is one name, colons and all; a symmetric key by reference needs
// a key management of the loader's provider; and a store context goes on with
// its lent loader when the loader's provider is released and its loaders
// leave the library context's store.
TEST_F(Store, LoaderSchemesAndReferences) {
    // A library context of the test's own keeps the toy provider and its loaders out of the
    // default context that the other tests use.
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    // Makes the provider known under its name; the activation by name that follows could not find
    // it otherwise.
    ASSERT_TRUE(kvrl_test::add_builtin<kToyProvider>(libctx));
    KVRL_PROVIDER *toy = KVRL_PROVIDER_activate_by_name(libctx, "toy");
    KVRL_PROVIDER *dflt = KVRL_PROVIDER_activate_by_name(libctx, "default");  // the symmetric key's
    ASSERT_NE(toy, nullptr);
    ASSERT_NE(dflt, nullptr);

    KVRL_STORE_LOADER *colon = KVRL_STORE_LOADER_fetch(libctx, "toy:colon", nullptr);
    ASSERT_NE(colon, nullptr);
    EXPECT_EQ(KVRL_STORE_LOADER_is_a(colon, "toy:colon"), 1);
    // If the name were split at the colon, "colon" would be a name of the loader by itself. The
    // failed fetch below checks the same from the other side.
    EXPECT_EQ(KVRL_STORE_LOADER_is_a(colon, "colon"), 0);
    KVRL_STORE_LOADER_free(colon);
    ERR_clear_all();
    EXPECT_EQ(KVRL_STORE_LOADER_fetch(libctx, "colon", nullptr), nullptr);
    EXPECT_EQ(kvrl_test::oldest_error().reason & 0xFFF, kvrl_test::common(ERR_R_UNSUPPORTED) & 0xFFF);
    ERR_clear_all();

    // A symmetric key by reference that no key management of the loader's
    // provider can take: the load fails, with no "unsupported" of the store.
    {
        StoreCtx skey(KVRL_STORE_open_ex("toyskey:k", libctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
        ASSERT_NE(skey, nullptr);
        // Opening tried "file" first; whatever that or the setup left is dropped, so the loop
        // below sees the errors of the load alone.
        ERR_clear_all();
        EXPECT_EQ(KVRL_STORE_load(skey.get()), nullptr);
        EXPECT_EQ(KVRL_STORE_error(skey.get()), 1);
        for (uint32_t c; (c = ERR_take_oldest_full(nullptr, nullptr, nullptr, nullptr, nullptr)) != 0;) {
            EXPECT_NE(ERR_CODE_LIB(c), ERR_LIB_STORE) << ERR_CODE_REASON(c);
        }
    }

    StoreCtx ctx(KVRL_STORE_open_ex("toy:thing", libctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(ctx, nullptr);
    // The provider is given up between the open and the first load. The context has to keep the
    // loader and its provider alive on its own for the load to work.
    KVRL_PROVIDER_release(toy);
    Info first(KVRL_STORE_load(ctx.get()));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(KVRL_STORE_INFO_get_type(first.get()), KVRL_STORE_INFO_SKEY);
    first.reset();
    // The pointer is taken out of the wrapper so that the result of the close can be checked. This
    // also closes the context before its library context is freed.
    EXPECT_EQ(KVRL_STORE_close(ctx.release()), 1);
    KVRL_PROVIDER_release(dflt);
    KVRL_LIB_CTX_free(libctx);
}

TEST_F(Store, LoaderOfAnotherProvider) {
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    ASSERT_TRUE(kvrl_test::add_builtin<kToyProvider>(libctx));
    KVRL_PROVIDER *toy = KVRL_PROVIDER_activate_by_name(libctx, "toy");
    KVRL_PROVIDER *dflt = KVRL_PROVIDER_activate_by_name(libctx, "default");
    ASSERT_NE(toy, nullptr);
    ASSERT_NE(dflt, nullptr);

    // Without open or attach the loader is refused.
    EXPECT_EQ(KVRL_STORE_LOADER_fetch(libctx, "incomplete", nullptr), nullptr);
    bool incomplete = false, failed = false;
    // The refusal leaves more than one error, the specific one and that of the failed fetch. The
    // loop looks for both without asking for an order.
    for (uint32_t c; (c = ERR_take_oldest_full(nullptr, nullptr, nullptr, nullptr, nullptr)) != 0;) {
        incomplete = incomplete || ERR_CODE_REASON(c) == STORE_R_LOADER_INCOMPLETE;
        failed = failed || (ERR_CODE_REASON(c) & 0xFFF) == kvrl_test::common(ERR_R_FETCH_FAILED);
    }
    EXPECT_TRUE(incomplete);
    EXPECT_TRUE(failed);

    // "toy:thing" is tried with "file" first, whose errors go when toy opens it.
    StoreCtx ctx(KVRL_STORE_open_ex("toy:thing", libctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ERR_peek_newest_code(), 0u);
    Info skey(KVRL_STORE_load(ctx.get()));
    ASSERT_NE(skey, nullptr);
    ASSERT_EQ(KVRL_STORE_INFO_get_type(skey.get()), KVRL_STORE_INFO_SKEY);
    // The loader gave bytes with no key type, and the store made a generic secret of them; the
    // default provider was activated for this.
    EXPECT_STREQ(EVP_SKEY_get0_method_name(KVRL_STORE_INFO_get0_SKEY(skey.get())), "GENERIC-SECRET");
    Info name(KVRL_STORE_load(ctx.get()));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(KVRL_STORE_INFO_get0_NAME(name.get()), "toy:next");
    EXPECT_STREQ(KVRL_STORE_INFO_get0_NAME_description(name.get()), "the next one");
    // The third call finds the loader at its end. This is null without an error, so the failing
    // second load entry of the table was not used here either.
    EXPECT_EQ(KVRL_STORE_load(ctx.get()), nullptr);
    EXPECT_EQ(KVRL_STORE_eof(ctx.get()), 1);
    EXPECT_EQ(KVRL_STORE_error(ctx.get()), 0);
    // The context and the key are let go before the library context they belong to is freed at the
    // end of the test.
    ctx.reset();
    skey.reset();

    // A key by reference whose key management is another provider's: the
    // loader exports it into that key management.
    StoreCtx byref(KVRL_STORE_open_ex("toyref:k", libctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(byref, nullptr);
    Info pub(KVRL_STORE_load(byref.get()));
    ASSERT_NE(pub, nullptr);
    ASSERT_EQ(KVRL_STORE_INFO_get_type(pub.get()), KVRL_STORE_INFO_PUBKEY);
    unsigned char raw[32];
    size_t raw_len = sizeof raw;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(KVRL_STORE_INFO_get0_PUBKEY(pub.get()), raw, &raw_len), 1);
    EXPECT_EQ(std::memcmp(raw, kEd25519Pub, sizeof raw), 0);
    pub.reset();
    byref.reset();
    KVRL_PROVIDER_release(toy);
    KVRL_PROVIDER_release(dflt);
    KVRL_LIB_CTX_free(libctx);
}

// ---- Certificates, CRLs and the X.509 searches ------------------------------

std::string x509_fixture(const char *name) {
    return read_file(kvrl_test::vector_path(std::string("pem_x509/") + name));
}

// With a null pointer the encoder allocates the buffer itself, which is why it is freed here. A
// failed encoding gives an empty string, which then differs from any expected file.
std::string der_text(const X509 *x) {
    unsigned char *out = nullptr;
    const int n = i2d_X509(x, &out);
    std::string s(reinterpret_cast<char *>(out), n > 0 ? static_cast<size_t>(n) : 0);
    KOVREL_free(out);
    return s;
}

// The same allocation and failure rules as in der_text, for a name.
std::string name_der(const X509_NAME *name) {
    unsigned char *out = nullptr;
    const int n = i2d_X509_NAME(name, &out);
    std::string s(reinterpret_cast<char *>(out), n > 0 ? static_cast<size_t>(n) : 0);
    KOVREL_free(out);
    return s;
}

// certtool's bundle of keys, certificates and a CRL: every object once,
// certificates and the CRL as what they are; an expected type keeps only
// its kind.
TEST_F(Store, CertificatesAndCrlsOfABundle) {
    const std::string path = write("bundle.pem", x509_fixture("bundle.pem"));
    constexpr int kCert = KVRL_STORE_INFO_CERT, kCrl = KVRL_STORE_INFO_CRL, kKey = KVRL_STORE_INFO_PKEY;
    struct Case {
        int expect;
        std::vector<Loaded> objects;
    };
    const Case cases[] = {
        {0, {{kKey, "RSA"}, {kCert, ""}, {kKey, "EC"}, {kCert, ""}, {kCrl, ""}, {kKey, "EC"}}},
        {kCert, {{kCert, ""}, {kCert, ""}}},
        {kCrl, {{kCrl, ""}}},
        {kKey, {{kKey, "RSA"}, {kKey, "EC"}, {kKey, "EC"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expect);
        // The prompts are not counted here; the one answer is there for whatever in the bundle
        // asks.
        kvrl_test::ScriptedUi ui({{kPass}});
        StoreCtx ctx(KVRL_STORE_open(path.c_str(), ui.method, nullptr, nullptr, nullptr));
        ASSERT_NE(ctx, nullptr);
        // Passes 0 in the first row as well, so an explicit "anything" is accepted before loading
        // and filters nothing.
        ASSERT_EQ(KVRL_STORE_expect(ctx.get(), c.expect), 1);
        EXPECT_EQ(load_all(ctx.get()), c.objects);
        EXPECT_EQ(KVRL_STORE_error(ctx.get()), 0);
        EXPECT_EQ(ERR_peek_newest_code(), 0u);
    }

    // The records are certtool's, whole.
    StoreCtx ctx(KVRL_STORE_open(path.c_str(), nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(KVRL_STORE_expect(ctx.get(), kCert), 1);
    Info ca(KVRL_STORE_load(ctx.get()));
    ASSERT_NE(ca, nullptr);
    // The first certificate of the PEM bundle has to encode to the very bytes of the separate DER
    // file, so nothing was lost or reordered on the way through the store.
    EXPECT_EQ(der_text(KVRL_STORE_INFO_get0_CERT(ca.get())), x509_fixture("ca.der"));
    X509 *ref = KVRL_STORE_INFO_get1_CERT(ca.get());
    ASSERT_NE(ref, nullptr);
    // The extra reference has to keep the certificate usable after its info is gone.
    ca.reset();
    EXPECT_EQ(der_text(ref), x509_fixture("ca.der"));
    X509_free(ref);
}

TEST_F(Store, DerFilesAndTrustedCertificates) {
    const std::string cert = write("ca.der", x509_fixture("ca.der"));
    const std::string crl = write("crl.der", x509_fixture("crl.der"));
    StoreCtx c(KVRL_STORE_open(cert.c_str(), nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(load_all(c.get()), (std::vector<Loaded>{{KVRL_STORE_INFO_CERT, ""}}));
    StoreCtx r(KVRL_STORE_open(crl.c_str(), nullptr, nullptr, nullptr, nullptr));
    Info info(KVRL_STORE_load(r.get()));
    ASSERT_NE(info, nullptr);
    X509_CRL *list = KVRL_STORE_INFO_get1_CRL(info.get());
    ASSERT_NE(list, nullptr);
    unsigned char *der = nullptr;
    const int n = i2d_X509_CRL(list, &der);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0), x509_fixture("crl.der"));
    KOVREL_free(der);
    X509_CRL_free(list);
    // The info holds a CRL. Asking for a certificate gives null and an error, and does not disturb
    // the info.
    EXPECT_EQ(KVRL_STORE_INFO_get1_CERT(info.get()), nullptr);
    EXPECT_EQ(kvrl_test::oldest_error().reason, STORE_R_NOT_A_CERTIFICATE);
    ERR_clear_all();

    // A trusted certificate keeps its trust data.
    const std::string ca_der = x509_fixture("ca.der");
    // The parser advances the pointer it is given past the bytes it read, so it gets a separate
    // variable.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(ca_der.data());
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(ca_der.size()));
    ASSERT_NE(x, nullptr);
    // The extended key usage for server authentication, given in dotted form.
    ASN1_OBJECT *server_auth = OBJ_txt2obj("1.3.6.1.5.5.7.3.1", 1);
    // The certificate keeps its own copy or reference, so the test frees the object right after.
    ASSERT_EQ(X509_add1_trust_object(x, server_auth), 1);
    ASN1_OBJECT_free(server_auth);
    BIO *out = BIO_new_file((dir_ + "/trusted.pem").c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(PEM_write_bio_X509_AUX(out, x), 1);
    // Freeing the BIO closes the file, which has to happen before the store opens it, or part of
    // the text could still be in a buffer.
    BIO_free(out);
    X509_free(x);
    StoreCtx t(KVRL_STORE_open((dir_ + "/trusted.pem").c_str(), nullptr, nullptr, nullptr, nullptr));
    Info trusted(KVRL_STORE_load(t.get()));
    ASSERT_NE(trusted, nullptr);
    X509 *tx = KVRL_STORE_INFO_get0_CERT(trusted.get());
    ASSERT_NE(tx, nullptr);
    // The one object added above came through the file. The plain encoding compared below leaves
    // trust data out, so it still equals ca.der.
    EXPECT_EQ(KOVREL_sk_count(X509_get0_trust_objects(tx)), 1);
    EXPECT_EQ(der_text(tx), ca_der);
}

TEST_F(Store, CertificateAndCrlInfos) {
    const std::string ca_der = x509_fixture("ca.der");
    const unsigned char *p = reinterpret_cast<const unsigned char *>(ca_der.data());
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(ca_der.size()));
    ASSERT_NE(x, nullptr);
    // The info takes over the certificate, so the test does not free it; the same holds for the
    // CRL further down. That the get0 calls return the same pointer shows that no copy was made.
    Info cert(KVRL_STORE_INFO_new(KVRL_STORE_INFO_CERT, x));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(KVRL_STORE_INFO_get0_CERT(cert.get()), x);
    EXPECT_EQ(KVRL_STORE_INFO_get0_data(KVRL_STORE_INFO_CERT, cert.get()), x);
    EXPECT_EQ(KVRL_STORE_INFO_get0_CRL(cert.get()), nullptr);
    EXPECT_EQ(ERR_peek_newest_code(), 0u);
    // Of the two ways to ask for the wrong kind, this one raises the error; the quiet one was
    // checked just above.
    EXPECT_EQ(KVRL_STORE_INFO_get1_CRL(cert.get()), nullptr);
    EXPECT_EQ(kvrl_test::oldest_error().reason, STORE_R_NOT_A_CRL);
    ERR_clear_all();
    EXPECT_EQ(KVRL_STORE_INFO_new_CERT(nullptr), nullptr);
    EXPECT_EQ(KVRL_STORE_INFO_new_CRL(nullptr), nullptr);
    ERR_clear_all();
    const std::string crl_der = x509_fixture("crl.der");
    p = reinterpret_cast<const unsigned char *>(crl_der.data());
    X509_CRL *crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(crl_der.size()));
    ASSERT_NE(crl, nullptr);
    Info list(KVRL_STORE_INFO_new_CRL(crl));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(KVRL_STORE_INFO_get_type(list.get()), KVRL_STORE_INFO_CRL);
    EXPECT_EQ(KVRL_STORE_INFO_get0_CRL(list.get()), crl);
    EXPECT_EQ(KVRL_STORE_INFO_get0_CERT(list.get()), nullptr);
}

// A hashed directory searched by subject: only the entries of the name's
// hash, certificates as ".<n>" and CRLs as ".r<n>".
TEST_F(Store, SubjectSearchOfAHashedDirectory) {
    const std::string ca_der = x509_fixture("ca.der");
    const unsigned char *p = reinterpret_cast<const unsigned char *>(ca_der.data());
    X509 *ca = d2i_X509(nullptr, &p, static_cast<long>(ca_der.size()));
    ASSERT_NE(ca, nullptr);
    int ok = 0;
    // Success is told through ok, since any number, 0 included, could be a valid hash.
    const unsigned long hash = X509_NAME_hash_ex(X509_get0_subject(ca), nullptr, nullptr, &ok);
    ASSERT_EQ(ok, 1);
    char h[16];
    // Entry names use eight lower-case hex digits with leading zeros: a hash of 0xabc would give
    // "00000abc".
    std::snprintf(h, sizeof h, "%08lx", hash);
    write(std::string(h) + ".0", x509_fixture("ca.pem"));
    write(std::string(h) + ".r0", x509_fixture("crl.pem"));
    // Two files the search has to pass over: one is named like a hashed entry but under another
    // hash, the other is an ordinary name.
    write("0badf00d.0", x509_fixture("leaf.pem"));
    write("leaf.pem", x509_fixture("leaf.pem"));

    KVRL_STORE_SEARCH *by_name = KVRL_STORE_SEARCH_by_name(X509_get0_subject(ca));
    ASSERT_NE(by_name, nullptr);
    EXPECT_EQ(KVRL_STORE_SEARCH_get_type(by_name), KVRL_STORE_SEARCH_BY_NAME);
    // The search refers to the caller's name and does not copy it, so the certificate has to
    // outlive the search; it is freed last.
    EXPECT_EQ(KVRL_STORE_SEARCH_get0_name(by_name), X509_get0_subject(ca));
    struct Case {
        int expect;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {0, {std::string(h) + ".0", std::string(h) + ".r0"}},
        {KVRL_STORE_INFO_CERT, {std::string(h) + ".0"}},
        {KVRL_STORE_INFO_CRL, {std::string(h) + ".r0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expect);
        StoreCtx ctx(KVRL_STORE_open(dir_.c_str(), nullptr, nullptr, nullptr, nullptr));
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(KVRL_STORE_expect(ctx.get(), c.expect), 1);
        // Both the expected type and the search are set before the first load and apply together:
        // the search picks the hash, the type picks ".0" or ".r0".
        ASSERT_EQ(KVRL_STORE_find(ctx.get(), by_name), 1);
        std::vector<std::string> got;
        for (const Loaded &l : load_all(ctx.get())) {
            // Cuts the directory off the listed name, leaving what follows the last slash.
            got.push_back(l.what.substr(l.what.rfind('/') + 1));
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.entries);
    }

    // A file cannot be searched; the error names the file and the subject.
    const std::string file = dir_ + "/leaf.pem";
    StoreCtx f(KVRL_STORE_open(file.c_str(), nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(f, nullptr);
    // The file opens without trouble, and the refusal comes when the subject is set.
    EXPECT_EQ(KVRL_STORE_find(f.get(), by_name), 0);
    const Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(r.reason, PROV_R_SEARCH_ONLY_SUPPORTED_FOR_DIRECTORIES);
    EXPECT_EQ(r.data, "uri=" + file + ":subject=/C=DE/O=Kovrel/CN=Kovrel PEM CA");
    ERR_clear_all();
    // An issuer and serial search is no parameter the file loader knows.
    EXPECT_EQ(KVRL_STORE_supports_search(f.get(), KVRL_STORE_SEARCH_BY_ISSUER_SERIAL), 0);
    KVRL_STORE_SEARCH_free(by_name);
    X509_free(ca);
}

// What a loader receives for the two name searches: the DER of the names
// and the serial as a number.
TEST_F(Store, NameSearchParameters) {
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    ASSERT_TRUE(kvrl_test::add_builtin<kToyProvider>(libctx));
    KVRL_PROVIDER *toy = KVRL_PROVIDER_activate_by_name(libctx, "toy");
    ASSERT_NE(toy, nullptr);
    const std::string leaf_der = x509_fixture("leaf.der");
    const unsigned char *p = reinterpret_cast<const unsigned char *>(leaf_der.data());
    X509 *leaf = d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size()));
    ASSERT_NE(leaf, nullptr);

    // The recorder is global and adds up its calls, so it has to start from zero for the count
    // below.
    g_found = {};
    StoreCtx ctx(KVRL_STORE_open_ex("toyfind:x", libctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(ctx, nullptr);
    // Both answers follow from toyfind_settable, which lists subject, issuer and serial.
    EXPECT_EQ(KVRL_STORE_supports_search(ctx.get(), KVRL_STORE_SEARCH_BY_NAME), 1);
    EXPECT_EQ(KVRL_STORE_supports_search(ctx.get(), KVRL_STORE_SEARCH_BY_ISSUER_SERIAL), 1);
    KVRL_STORE_SEARCH *by_name = KVRL_STORE_SEARCH_by_name(X509_get0_subject(leaf));
    KVRL_STORE_SEARCH *by_issuer =
        KVRL_STORE_SEARCH_by_issuer_serial(X509_get0_issuer(leaf), X509_get_serialNumber(leaf));
    ASSERT_NE(by_name, nullptr);
    ASSERT_NE(by_issuer, nullptr);
    EXPECT_EQ(KVRL_STORE_SEARCH_get0_serial(by_issuer), X509_get_serialNumber(leaf));
    // Two searches on one context before any load are both accepted. The second brings no subject,
    // and the recorder keeps the one from the first.
    ASSERT_EQ(KVRL_STORE_find(ctx.get(), by_name), 1);
    ASSERT_EQ(KVRL_STORE_find(ctx.get(), by_issuer), 1);
    EXPECT_EQ(g_found.calls, 2);
    EXPECT_EQ(g_found.subject, name_der(X509_get0_subject(leaf)));
    EXPECT_EQ(g_found.issuer, name_der(X509_get0_issuer(leaf)));
    // Makes sure the leaf is not self-issued, as a mix-up of the two names could not be seen
    // otherwise.
    EXPECT_NE(g_found.subject, g_found.issuer);
    EXPECT_EQ(g_found.serial, 0x1234u);

    EXPECT_EQ(KVRL_STORE_SEARCH_by_name(nullptr), nullptr);
    EXPECT_EQ(KVRL_STORE_SEARCH_by_issuer_serial(X509_get0_issuer(leaf), nullptr), nullptr);
    ERR_clear_all();
    KVRL_STORE_SEARCH_free(by_name);
    KVRL_STORE_SEARCH_free(by_issuer);
    X509_free(leaf);
    ctx.reset();
    KVRL_PROVIDER_release(toy);
    KVRL_LIB_CTX_free(libctx);
}

// Bytes said to be a trusted certificate are that or nothing; under any
// other type a certificate with bytes after it still reads as a plain one.
TEST_F(Store, TrustedCertificateTypeIsNotRetriedAsPlain) {
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    ASSERT_TRUE(kvrl_test::add_builtin<kToyProvider>(libctx));
    KVRL_PROVIDER *toy = KVRL_PROVIDER_activate_by_name(libctx, "toy");
    KVRL_PROVIDER *dflt = KVRL_PROVIDER_activate_by_name(libctx, "default");
    ASSERT_NE(toy, nullptr);
    // Behind the certificate comes a complete DER value, an octet string with one zero byte, which
    // is not the structure trust data has. The length 3 is given explicitly because the last byte
    // is zero.
    g_cert_bytes = x509_fixture("ca.der") + std::string("\x04\x01\x00", 3);
    struct Case {
        const char *uri;
        int type;  // of the info, 0 when the load fails
    };
    // The type name counts in either case of letters. The same bytes fail twice under the trusted
    // type and load under the plain one, so it is the announced type that decides.
    const Case cases[] = {{"toycert:TRUSTED CERTIFICATE", 0},
                          {"toycert:trusted certificate", 0},
                          {"toycert:CERTIFICATE", KVRL_STORE_INFO_CERT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        StoreCtx ctx(KVRL_STORE_open_ex(c.uri, libctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
        ASSERT_NE(ctx, nullptr);
        Info info(KVRL_STORE_load(ctx.get()));
        // Also called when the load failed, where the test expects the type of a null info to be
        // 0.
        EXPECT_EQ(KVRL_STORE_INFO_get_type(info.get()), c.type);
        if (info != nullptr) {
            EXPECT_EQ(der_text(KVRL_STORE_INFO_get0_CERT(info.get())), x509_fixture("ca.der"));
        }
        ERR_clear_all();
    }
    g_cert_bytes.clear();
    KVRL_PROVIDER_release(toy);
    KVRL_PROVIDER_release(dflt);
    KVRL_LIB_CTX_free(libctx);
}

// A PKCS#12 file is one input of several results: the key, its
// certificate and the CA certificates in file order, the first from the
// loader and the others from the cache.  A MAC that verifies with the
// empty password asks for nothing; another asks once, and a wrong answer
// fails the load with the MAC's reason.
TEST_F(Store, Pkcs12Results) {
    auto pem = [](const char *name) { return read_file(kvrl_test::vector_path(std::string("pkcs12/") + name)); };
    auto bio_of = [](const std::string &text) {
        BIO *b = BIO_new(BIO_s_mem());
        (void)BIO_write(b, text.data(), static_cast<int>(text.size()));
        return b;
    };
    BIO *kb = bio_of(pem("rsa.key")), *cb = bio_of(pem("rsa.pem")), *sb = bio_of(pem("sub.pem")),
        *rb = bio_of(pem("root.pem"));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    X509 *leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    X509 *sub = PEM_read_bio_X509(sb, nullptr, nullptr, nullptr);
    X509 *root = PEM_read_bio_X509(rb, nullptr, nullptr, nullptr);
    for (BIO *b : {kb, cb, sb, rb}) {
        BIO_free(b);
    }
    ASSERT_TRUE(key != nullptr && leaf != nullptr && sub != nullptr && root != nullptr);
    // The order matters: the intermediate goes in before the root, and the loads below have to
    // return them in that order.
    KOVREL_SK *ca = KOVREL_sk_create();
    KOVREL_sk_append(ca, sub);
    KOVREL_sk_append(ca, root);
    // Builds a PKCS#12 file from the same key and certificates under the given password and
    // returns its path. The bytes are copied to the file before the buffer is freed. It captures
    // the objects by reference, so they are released at the very end of the test.
    auto file_of = [&](const char *name, const char *pass) {
        PKCS12 *p12 = PKCS12_create(pass, "store", key, leaf, ca, 0, 0, 10, 10, 0);
        unsigned char *der = nullptr;
        const int n = i2d_PKCS12(p12, &der);
        PKCS12_free(p12);
        const std::string path = write(name, std::string(reinterpret_cast<char *>(der), n > 0 ? n : 0));
        KOVREL_free(der);
        return path;
    };
    // The three certificates look alike in this list. The second block tells them apart by their
    // subjects.
    const std::vector<Loaded> all = {{KVRL_STORE_INFO_PKEY, "RSA"},
                                     {KVRL_STORE_INFO_CERT, ""},
                                     {KVRL_STORE_INFO_CERT, ""},
                                     {KVRL_STORE_INFO_CERT, ""}};
    {
        // No answers are scripted, since the empty password has to be tried without asking.
        kvrl_test::ScriptedUi ui;
        StoreCtx ctx(KVRL_STORE_open(file_of("empty.p12", "").c_str(), ui.method, nullptr, nullptr, nullptr));
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(load_all(ctx.get()), all);
        EXPECT_EQ(0, ui.reads);
    }
    const std::string path = file_of("pass.p12", kPass);
    {
        kvrl_test::ScriptedUi ui({{kPass}});
        StoreCtx ctx(KVRL_STORE_open(path.c_str(), ui.method, nullptr, nullptr, nullptr));
        ASSERT_NE(ctx, nullptr);
        Info first(KVRL_STORE_load(ctx.get()));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(KVRL_STORE_INFO_PKEY, KVRL_STORE_INFO_get_type(first.get()));
        std::vector<std::string> certs;
        // The certificates are loaded one by one after the key to look at their subjects: first
        // the key's own, then the CA certificates in the order of the stack.
        for (int i = 0; i < 3; ++i) {
            Info next(KVRL_STORE_load(ctx.get()));
            ASSERT_NE(next, nullptr);
            ASSERT_EQ(KVRL_STORE_INFO_CERT, KVRL_STORE_INFO_get_type(next.get()));
            X509 *x = KVRL_STORE_INFO_get0_CERT(next.get());
            char buf[128];
            certs.emplace_back(X509_NAME_oneline(X509_get0_subject(x), buf, sizeof buf));
        }
        // One prompt for all four loads, so the later results need no second decryption with a new
        // passphrase.
        EXPECT_EQ(1, ui.reads);
        EXPECT_NE(std::string::npos, certs[0].find("PKCS12 rsa"));
        EXPECT_NE(std::string::npos, certs[1].find("PKCS12 Sub"));
        EXPECT_NE(std::string::npos, certs[2].find("PKCS12 Root"));
    }
    {
        kvrl_test::ScriptedUi ui({{"wrong"}});
        StoreCtx ctx(KVRL_STORE_open(path.c_str(), ui.method, nullptr, nullptr, nullptr));
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(nullptr, KVRL_STORE_load(ctx.get()));
        EXPECT_TRUE(KVRL_STORE_error(ctx.get()));
        bool mac_reason = false;
        const char *data = nullptr;
        int flags = 0;
        for (uint32_t e; (e = ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &flags)) != 0;) {
            // Library and reason have to match, and the data has to be the hint about the
            // password. The entry may stand anywhere in the queue, so the whole queue is read.
            if (ERR_CODE_LIB(e) == ERR_LIB_STORE && ERR_CODE_REASON(e) == STORE_R_ERROR_VERIFYING_PKCS12_MAC) {
                mac_reason = data != nullptr && std::string(data) == "maybe wrong password";
            }
        }
        EXPECT_TRUE(mac_reason);
    }
    // Releases the stack together with the two CA certificates in it, which is why sub and root
    // are not freed by name.
    KOVREL_sk_release_all(ca, [](void *x) { X509_free(static_cast<X509 *>(x)); });
    X509_free(leaf);
    EVP_PKEY_release(key);
}

}  // namespace
