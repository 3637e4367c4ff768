// The certificate store and its lookups: entries by name (duplicates,
// certificates and CRLs of one name, a store of many names), retrieval
// through a context, the file loaders over certtool's PEM bundle, hashed
// directories whose file names the test computes from the name hash
// (sequences, gaps, CRL numbers remembered per directory, collisions), the
// same answers from a bundle and a directory, and the default locations on
// the host's stand-in for "Vossik:".
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/task.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/interface.h>
#include <kovrel/pem.h>
#include <kovrel/stack.h>
#include <kovrel/store.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509_crl.h"
#include "internal/x509_vfy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Cert = kvrl::Owned<X509, X509_free>;
using Crl = kvrl::Owned<X509_CRL, X509_CRL_free>;
using Ctx = kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using Store = kvrl::Owned<X509_STORE, X509_STORE_free>;

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes vec(const std::string &rel) { return read_file(kvrl_test::vector_path(rel)); }

Cert cert_of(const Bytes &der) {
    const unsigned char *p = der.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Crl crl_of(const Bytes &der) {
    const unsigned char *p = der.data();
    return Crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
}

void write_file(const std::string &path, const Bytes &b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

void write_text(const std::string &path, const std::string &s) { write_file(path, Bytes(s.begin(), s.end())); }

std::string pem_of(const char *label, const Bytes &der) {
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio(b, label, "", der.data(), static_cast<long>(der.size()));
    std::string s;
    char buf[512];
    for (int n; (n = BIO_read(b, buf, sizeof buf)) > 0;) {
        s.append(buf, static_cast<size_t>(n));
    }
    BIO_free(b);
    return s;
}

std::string hash_name(const X509_NAME *name, const char *infix, int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08lx.%s%d", X509_NAME_hash_ex(name, nullptr, nullptr, nullptr), infix, n);
    return buf;
}

// A temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/kovrel-store-XXXXXX";
        path_ = mkdtemp(name) != nullptr ? name : "";
    }
    ~TempDir() {
        const std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) {
            ADD_FAILURE() << "cannot remove " << path_;
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &leaf) const { return path_ + "/" + leaf; }

  private:
    std::string path_;
};

int reason_of(uint32_t code) { return ERR_CODE_REASON(code) & 0xFFF; }

size_t count_and_free_certs(KOVREL_SK *sk) {
    const size_t n = static_cast<size_t>(KOVREL_sk_count(sk));
    KOVREL_sk_release_all(sk, [](void *x) { X509_free(static_cast<X509 *>(x)); });
    return n;
}

size_t count_and_free_crls(KOVREL_SK *sk) {
    const size_t n = static_cast<size_t>(KOVREL_sk_count(sk));
    KOVREL_sk_release_all(sk, [](void *x) { X509_CRL_free(static_cast<X509_CRL *>(x)); });
    return n;
}

// Whether the object store hands out certificates from a PEM file.
bool store_yields_certificates(const std::string &path) {
    KVRL_STORE_CTX *ctx =
        KVRL_STORE_open_ex(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    bool found = false;
    while (ctx != nullptr && !found && KVRL_STORE_eof(ctx) == 0) {
        KVRL_STORE_INFO *info = KVRL_STORE_load(ctx);
        if (info == nullptr) {
            if (KVRL_STORE_error(ctx) == 0) {
                break;
            }
            continue;
        }
        found = KVRL_STORE_INFO_get_type(info) == KVRL_STORE_INFO_CERT;
        KVRL_STORE_INFO_free(info);
    }
    KVRL_STORE_close(ctx);
    ERR_clear_all();
    return found;
}

class StoreTest : public kvrl_test::OpenerTest {
  protected:
    Bytes rsa_ca_ = vec("x509_crl_req/rsa_ca.der"), rsa_crl_ = vec("x509_crl_req/rsa_crl.der"),
          p256_ca_ = vec("x509_cert/ca_p256.der"), ed_ca_ = vec("x509_cert/ca_ed25519.der");
    Cert rsa_ = cert_of(rsa_ca_), p256_ = cert_of(p256_ca_), ed_ = cert_of(ed_ca_);
    Crl crl_ = crl_of(rsa_crl_);

    // Certificates and CRLs found for a name through a fresh context.
    static std::pair<size_t, size_t> found(X509_STORE *store, const X509_NAME *name) {
        Ctx ctx(X509_STORE_CTX_new());
        EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), store, nullptr, nullptr), 1);
        return {count_and_free_certs(X509_STORE_CTX_get1_certs(ctx.get(), name)),
                count_and_free_crls(X509_STORE_CTX_get1_crls(ctx.get(), name))};
    }
};

TEST_F(StoreTest, EntriesByName) {
    ASSERT_NE(rsa_, nullptr);
    ASSERT_NE(crl_, nullptr);
    Store store(X509_STORE_new());
    EXPECT_EQ(X509_STORE_add_cert(store.get(), rsa_.get()), 1);
    EXPECT_EQ(X509_STORE_add_cert(store.get(), rsa_.get()), 1);  // held already
    Cert copy = cert_of(rsa_ca_);
    EXPECT_EQ(X509_STORE_add_cert(store.get(), copy.get()), 1);  // an equal certificate
    EXPECT_EQ(X509_STORE_add_crl(store.get(), crl_.get()), 1);
    EXPECT_EQ(X509_STORE_add_crl(store.get(), crl_.get()), 1);
    EXPECT_EQ(count_and_free_certs(X509_STORE_get1_all_certs(store.get())), 1u);
    KOVREL_SK *objs = X509_STORE_get1_objects(store.get());
    EXPECT_EQ(KOVREL_sk_count(objs), 2);
    KOVREL_sk_release_all(objs, [](void *o) { X509_OBJECT_free(static_cast<X509_OBJECT *>(o)); });

    // One name, both kinds: each retrieval returns its own kind only.
    EXPECT_EQ(found(store.get(), X509_get0_subject(rsa_.get())), std::make_pair(size_t{1}, size_t{1}));
    EXPECT_EQ(found(store.get(), X509_get0_subject(p256_.get())), std::make_pair(size_t{0}, size_t{0}));

    // Without a store: empty lists, not none.
    Ctx ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(count_and_free_certs(X509_STORE_CTX_get1_certs(ctx.get(), X509_get0_subject(rsa_.get()))), 0u);

    ERR_clear_all();
    EXPECT_EQ(X509_STORE_add_cert(store.get(), nullptr), 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_X509_LIB));
    EXPECT_EQ(X509_STORE_get1_all_certs(nullptr), nullptr);

    // Reference counts: the second free releases.
    EXPECT_EQ(X509_STORE_up_ref(store.get()), 1);
    X509_STORE_free(store.get());
    EXPECT_EQ(count_and_free_certs(X509_STORE_get1_all_certs(store.get())), 1u);
}

// Two lists of one issuer whose fingerprints could not be computed are
// not the same list: both are kept.
TEST_F(StoreTest, CrlsWithoutFingerprintAreKept) {
    Crl a(X509_CRL_new()), b(X509_CRL_new());
    ASSERT_EQ(X509_CRL_set_issuer_name(a.get(), X509_get0_subject(rsa_.get())), 1);
    ASSERT_EQ(X509_CRL_set_issuer_name(b.get(), X509_get0_subject(rsa_.get())), 1);
    a->flags |= EXFLAG_NO_FINGERPRINT;
    b->flags |= EXFLAG_NO_FINGERPRINT;
    Store store(X509_STORE_new());
    EXPECT_EQ(X509_STORE_add_crl(store.get(), a.get()), 1);
    EXPECT_EQ(X509_STORE_add_crl(store.get(), b.get()), 1);
    EXPECT_EQ(found(store.get(), X509_get0_subject(rsa_.get())), std::make_pair(size_t{0}, size_t{2}));
}

// Each opener has its own built-in method records: a second opener gets
// other records with the same names and operations, and one opener's
// write stays its own.
TEST_F(StoreTest, BuiltInMethodsArePerOpener) {
    using Getter = X509_LOOKUP_METHOD *(*)(KovrelIFace *);
    const struct {
        Getter get;
        const char *name;
    } cases[] = {
        {[](KovrelIFace *i) { return i->X509_LOOKUP_method_dir(i); }, "Load certs from files in a directory"},
        {[](KovrelIFace *i) { return i->X509_LOOKUP_method_file(i); }, "Load file into cache"},
        {[](KovrelIFace *i) { return i->X509_LOOKUP_method_store(i); },
         "Load certificates and CRLs from KVRL_STORE URIs"},
    };
    KovrelIFace *iface = opener_.iface();
    kvrl_test::Opener other(false);
    KovrelIFace *other_iface = other.iface();
    for (const auto &c : cases) {
        X509_LOOKUP_METHOD *own = c.get(iface);
        X509_LOOKUP_METHOD *theirs = c.get(other_iface);
        ASSERT_NE(own, nullptr) << c.name;
        ASSERT_NE(theirs, nullptr) << c.name;
        EXPECT_NE(theirs, own) << c.name;
        EXPECT_STREQ(own->name, c.name);
        EXPECT_STREQ(theirs->name, c.name);
        EXPECT_EQ(theirs->ctrl, own->ctrl) << c.name;
        EXPECT_EQ(theirs->get_by_subject, own->get_by_subject) << c.name;
        X509_LOOKUP_init_fn saved = own->init;
        own->init = [](X509_LOOKUP *) { return 7; };
        EXPECT_EQ(theirs->init, saved) << c.name;
        own->init = saved;
    }
}

// A certificate whose subject is empty and never encoded is keyed by the
// empty name: it is added once and found under that name.
TEST_F(StoreTest, EmptyFreshSubjectIsKeyedByTheEmptyName) {
    Cert fresh(X509_new());
    ASSERT_NE(fresh, nullptr);
    Store store(X509_STORE_new());
    EXPECT_EQ(X509_STORE_add_cert(store.get(), fresh.get()), 1);
    EXPECT_EQ(X509_STORE_add_cert(store.get(), fresh.get()), 1);
    EXPECT_EQ(count_and_free_certs(X509_STORE_get1_all_certs(store.get())), 1u);
    EXPECT_EQ(found(store.get(), X509_get0_subject(fresh.get())), std::make_pair(size_t{1}, size_t{0}));
}

// Many names: the table grows past its first size.
TEST_F(StoreTest, ManyNames) {
    Store store(X509_STORE_new());
    std::vector<Cert> certs;
    for (int i = 0; i < 200; ++i) {
        Cert x = cert_of(p256_ca_);
        X509_NAME *n = X509_NAME_new();
        const std::string cn = "name " + std::to_string(i);
        ASSERT_EQ(X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()),
                                             -1, -1, 0),
                  1);
        ASSERT_EQ(X509_set_subject_name(x.get(), n), 1);
        X509_NAME_free(n);
        ASSERT_EQ(X509_STORE_add_cert(store.get(), x.get()), 1) << i;
        certs.push_back(std::move(x));
    }
    for (const Cert &x : certs) {
        EXPECT_EQ(found(store.get(), X509_get0_subject(x.get())).first, 1u);
    }
    EXPECT_EQ(count_and_free_certs(X509_STORE_get1_all_certs(store.get())), 200u);
}

TEST_F(StoreTest, FileLoaders) {
    TempDir dir;
    Store store(X509_STORE_new());
    X509_LOOKUP *lu = X509_STORE_add_lookup(store.get(), X509_LOOKUP_method_file());
    ASSERT_NE(lu, nullptr);
    EXPECT_EQ(X509_STORE_add_lookup(store.get(), X509_LOOKUP_method_file()), lu);
    const std::string bundle = kvrl_test::vector_path("x509_store/bundle.pem");

    ERR_clear_all();
    EXPECT_EQ(X509_load_cert_file(lu, bundle.c_str(), X509_FILETYPE_PEM), 3);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    EXPECT_EQ(X509_load_cert_crl_file(lu, bundle.c_str(), X509_FILETYPE_PEM), 4);
    // The end of a CRL file clears the whole queue, the caller's errors too.
    KVRL_RAISE(ERR_LIB_X509, X509_R_INVALID_TRUST);
    EXPECT_EQ(X509_load_crl_file(lu, kvrl_test::vector_path("x509_store/rsa_crl.pem").c_str(), X509_FILETYPE_PEM), 1);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    ERR_clear_all();

    write_text(dir / "empty.pem", "");
    ERR_clear_all();
    EXPECT_EQ(X509_load_cert_file(lu, (dir / "empty.pem").c_str(), X509_FILETYPE_PEM), 0);
    EXPECT_EQ(reason_of(ERR_peek_newest_code()), X509_R_NO_CERTIFICATE_FOUND);
    ERR_clear_all();
    EXPECT_EQ(X509_load_cert_crl_file(lu, (dir / "empty.pem").c_str(), X509_FILETYPE_PEM), 0);
    EXPECT_EQ(reason_of(ERR_peek_newest_code()), X509_R_NO_CERTIFICATE_OR_CRL_FOUND);

    // A damaged second block: 0, "PEM lib", and the first one stays added.
    Store s2(X509_STORE_new());
    X509_LOOKUP *lu2 = X509_STORE_add_lookup(s2.get(), X509_LOOKUP_method_file());
    std::string damaged = pem_of("CERTIFICATE", p256_ca_) + pem_of("CERTIFICATE", Bytes{0x30, 0x03, 0x02, 0x01});
    write_text(dir / "damaged.pem", damaged);
    ERR_clear_all();
    EXPECT_EQ(X509_load_cert_file(lu2, (dir / "damaged.pem").c_str(), X509_FILETYPE_PEM), 0);
    EXPECT_EQ(reason_of(ERR_peek_newest_code()), kvrl_test::common(ERR_R_PEM_LIB));
    EXPECT_EQ(count_and_free_certs(X509_STORE_get1_all_certs(s2.get())), 1u);

    // DER through the control: certificates only.
    write_file(dir / "crl.der", rsa_crl_);
    write_file(dir / "ca.der", ed_ca_);
    EXPECT_EQ(X509_LOOKUP_ctrl(lu2, X509_L_FILE_LOAD, (dir / "crl.der").c_str(), X509_FILETYPE_ASN1, nullptr), 0);
    EXPECT_EQ(X509_LOOKUP_ctrl(lu2, X509_L_FILE_LOAD, (dir / "ca.der").c_str(), X509_FILETYPE_ASN1, nullptr), 1);
    // The file is opened before its type is looked at.
    struct TypeCase {
        const char *file;
        int type;
        int reason;
    };
    const TypeCase type_cases[] = {
        {"ca.der", 7, X509_R_BAD_X509_FILETYPE},
        {"missing.der", 7, kvrl_test::common(ERR_R_BIO_LIB)},
        {"missing.der", X509_FILETYPE_ASN1, kvrl_test::common(ERR_R_BIO_LIB)},
    };
    for (const TypeCase &c : type_cases) {
        SCOPED_TRACE(testing::Message() << c.file << " type " << c.type);
        ERR_clear_all();
        EXPECT_EQ(X509_load_cert_file(lu2, (dir / c.file).c_str(), c.type), 0);
        EXPECT_EQ(reason_of(ERR_peek_newest_code()), c.reason);
        ERR_clear_all();
        EXPECT_EQ(X509_load_crl_file(lu2, (dir / c.file).c_str(), c.type), 0);
        EXPECT_EQ(reason_of(ERR_peek_newest_code()), c.reason);
    }

    // Locations: a file without certificates stops before the directories.
    EXPECT_EQ(X509_STORE_load_locations(s2.get(), (dir / "empty.pem").c_str(), dir.path().c_str()), 0);
    EXPECT_EQ(X509_STORE_load_locations(s2.get(), nullptr, nullptr), 0);
    EXPECT_EQ(X509_STORE_load_file(s2.get(), bundle.c_str()), 1);
}

// The hashed-directory cases: sequences and gaps, CRL numbers, collisions.
TEST_F(StoreTest, HashedDirectory) {
    TempDir a, b;
    const X509_NAME *rsa_name = X509_get0_subject(rsa_.get());
    const X509_NAME *p256_name = X509_get0_subject(p256_.get());
    // Certificates: 0 and 1 present (both load), then a gap for the P-256 CA.
    write_file(a / hash_name(rsa_name, "", 0), rsa_ca_);
    write_text(a / hash_name(rsa_name, "", 1), pem_of("CERTIFICATE", rsa_ca_) + "junk");
    write_text(a / hash_name(p256_name, "", 0), "not a certificate");
    write_text(a / hash_name(p256_name, "", 2), pem_of("CERTIFICATE", p256_ca_));
    // A collision: the file of the Ed25519 CA's hash holds another name.
    const X509_NAME *ed_name = X509_get0_subject(ed_.get());
    write_text(b / hash_name(ed_name, "", 0), pem_of("CERTIFICATE", p256_ca_));
    write_text(b / hash_name(rsa_name, "r", 0), pem_of("X509 CRL", rsa_crl_));

    Store store(X509_STORE_new());
    X509_LOOKUP *lu = X509_STORE_add_lookup(store.get(), X509_LOOKUP_method_dir());
    ASSERT_NE(lu, nullptr);
    EXPECT_EQ(X509_LOOKUP_add_dir(lu, ";;", X509_FILETYPE_PEM), 1);
    ERR_clear_all();
    EXPECT_EQ(X509_LOOKUP_add_dir(lu, "", X509_FILETYPE_PEM), 0);
    EXPECT_EQ(reason_of(ERR_peek_newest_code()), X509_R_INVALID_DIRECTORY);
    const std::string list = a.path() + ";" + b.path() + ";" + a.path();
    EXPECT_EQ(X509_LOOKUP_add_dir(lu, list.c_str(), X509_FILETYPE_PEM), 1);

    EXPECT_EQ(found(store.get(), rsa_name).first, 1u);
    EXPECT_EQ(found(store.get(), p256_name).first, 0u);  // the gap at 1 ends the sequence
    EXPECT_EQ(found(store.get(), ed_name).first, 0u);    // only another name under its hash
    // The collision put the P-256 CA into the store: now it is held.
    EXPECT_EQ(found(store.get(), p256_name).first, 1u);

    // CRLs: the first lookup reads .r0; a later one starts at .r1 and picks
    // up a file added since.
    EXPECT_EQ(found(store.get(), rsa_name).second, 1u);
    write_text(b / hash_name(rsa_name, "r", 0), "gone");
    EXPECT_EQ(found(store.get(), rsa_name).second, 1u);  // held; .r0 not read again
    write_text(b / hash_name(rsa_name, "r", 1), pem_of("X509 CRL", rsa_crl_));
    EXPECT_EQ(found(store.get(), rsa_name).second, 1u);

    X509_OBJECT *obj = X509_OBJECT_new();
    ERR_clear_all();
    EXPECT_EQ(X509_LOOKUP_by_subject(lu, X509_LU_NONE, rsa_name, obj), 0);
    EXPECT_EQ(reason_of(ERR_peek_newest_code()), X509_R_WRONG_LOOKUP_TYPE);
    X509_OBJECT_free(obj);
}

// A PEM bundle and a hashed directory of the same objects answer alike.
TEST_F(StoreTest, BundleAndDirectoryAgree) {
    TempDir dir;
    for (const Bytes *der : {&rsa_ca_, &p256_ca_, &ed_ca_}) {
        Cert x = cert_of(*der);
        write_text(dir / hash_name(X509_get0_subject(x.get()), "", 0), pem_of("CERTIFICATE", *der));
    }
    write_text(dir / hash_name(X509_get0_subject(rsa_.get()), "r", 0), pem_of("X509 CRL", rsa_crl_));
    Store from_file(X509_STORE_new()), from_dir(X509_STORE_new());
    ASSERT_EQ(X509_STORE_load_file(from_file.get(), kvrl_test::vector_path("x509_store/bundle.pem").c_str()), 1);
    ASSERT_EQ(X509_STORE_load_path(from_dir.get(), dir.path().c_str()), 1);
    for (const Cert *x : {&rsa_, &p256_, &ed_}) {
        const X509_NAME *n = X509_get0_subject(x->get());
        EXPECT_EQ(found(from_file.get(), n), found(from_dir.get(), n));
        EXPECT_EQ(found(from_dir.get(), n).first, 1u);
    }
    EXPECT_EQ(found(from_dir.get(), X509_get0_subject(rsa_.get())).second, 1u);
}

// The defaults below "Vossik:", which the host maps to KOVREL_HOST_ROOT.
TEST_F(StoreTest, DefaultLocations) {
    EXPECT_STREQ(X509_get_default_cert_area(), "Vossik:");
    EXPECT_STREQ(X509_get_default_cert_dir(), "Vossik:certs");
    EXPECT_STREQ(X509_get_default_cert_file(), "Vossik:cert.pem");
    EXPECT_STREQ(X509_get_default_private_dir(), "Vossik:private");
    EXPECT_STREQ(X509_get_default_cert_dir_env(), "SSL_CERT_DIR");
    EXPECT_STREQ(X509_get_default_cert_file_env(), "SSL_CERT_FILE");

    TempDir root;
    const char *old_root = std::getenv("KOVREL_HOST_ROOT");
    const std::string saved = old_root != nullptr ? old_root : "";
    setenv("KOVREL_HOST_ROOT", root.path().c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    unsetenv("SSL_CERT_FILE");

    // Nothing there: success, and the whole queue is cleared (the caller's
    // earlier error too).
    {
        Store store(X509_STORE_new());
        ERR_clear_all();
        KVRL_RAISE(ERR_LIB_X509, X509_R_INVALID_TRUST);
        EXPECT_EQ(X509_STORE_set_default_paths(store.get()), 1);
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
        EXPECT_EQ(X509_STORE_set_default_paths(store.get()), 1);  // the same three lookups again
        ERR_clear_all();
    }

    // The default file and directory, and a directory list from SSL_CERT_DIR
    // that names the root itself ("Vossik:" joins without a '/').
    ASSERT_EQ(mkdir((root / "certs").c_str(), 0700), 0);
    write_text(root / "cert.pem", pem_of("CERTIFICATE", rsa_ca_));
    write_text(root / ("certs/" + hash_name(X509_get0_subject(p256_.get()), "", 0)), pem_of("CERTIFICATE", p256_ca_));
    write_text(root / hash_name(X509_get0_subject(ed_.get()), "", 0), pem_of("CERTIFICATE", ed_ca_));
    {
        Store store(X509_STORE_new());
        EXPECT_EQ(X509_STORE_set_default_paths(store.get()), 1);
        EXPECT_EQ(found(store.get(), X509_get0_subject(rsa_.get())).first, 1u);
        EXPECT_EQ(found(store.get(), X509_get0_subject(p256_.get())).first, 1u);
        EXPECT_EQ(found(store.get(), X509_get0_subject(ed_.get())).first, 0u);
    }
    setenv("SSL_CERT_DIR", "Vossik:;Vossik:certs", 1);
    {
        Store store(X509_STORE_new());
        EXPECT_EQ(X509_STORE_set_default_paths(store.get()), 1);
        EXPECT_EQ(found(store.get(), X509_get0_subject(ed_.get())).first, 1u);
        EXPECT_EQ(found(store.get(), X509_get0_subject(p256_.get())).first, 1u);
    }
    unsetenv("SSL_CERT_DIR");
    if (old_root != nullptr) {
        setenv("KOVREL_HOST_ROOT", saved.c_str(), 1);
    } else {
        unsetenv("KOVREL_HOST_ROOT");
    }
}

int g_method_calls;
int counting_ctrl(X509_LOOKUP *, int, const char *, long, char **) { return ++g_method_calls; }

TEST_F(StoreTest, MethodBuilderAndLookupDispatch) {
    X509_LOOKUP_METHOD *m = X509_LOOKUP_meth_new("counting");
    ASSERT_NE(m, nullptr);
    Store store(X509_STORE_new());
    X509_LOOKUP *lu = X509_STORE_add_lookup(store.get(), m);
    ASSERT_NE(lu, nullptr);
    EXPECT_EQ(X509_LOOKUP_ctrl(lu, 1, nullptr, 0, nullptr), 1);  // no ctrl: 1
    EXPECT_EQ(X509_LOOKUP_meth_set_ctrl(m, counting_ctrl), 1);
    EXPECT_EQ(X509_LOOKUP_meth_get_ctrl(m), counting_ctrl);
    EXPECT_EQ(X509_LOOKUP_ctrl(lu, 1, nullptr, 0, nullptr), 1);
    EXPECT_EQ(X509_LOOKUP_ctrl(lu, 1, nullptr, 0, nullptr), 2);
    EXPECT_EQ(X509_LOOKUP_init(lu), 1);
    EXPECT_EQ(X509_LOOKUP_by_fingerprint(lu, X509_LU_X509, nullptr, 0, nullptr), 0);
    EXPECT_EQ(X509_LOOKUP_get_store(lu), store.get());
    EXPECT_NE(X509_LOOKUP_meth_get_ctrl(X509_LOOKUP_method_dir()), nullptr);
    store.reset();
    X509_LOOKUP_meth_free(m);

    // A lookup without a method makes retrieval fail at it.
    Store s2(X509_STORE_new());
    X509_LOOKUP *bare = X509_STORE_add_lookup(s2.get(), nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(X509_LOOKUP_ctrl(bare, 1, nullptr, 0, nullptr), -1);
    Ctx ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), s2.get(), nullptr, nullptr), 1);
    EXPECT_EQ(X509_STORE_CTX_get1_certs(ctx.get(), X509_get0_subject(rsa_.get())), nullptr);
}

// Store URIs: "file:" locations through the object store.
TEST_F(StoreTest, StoreUris) {
    TempDir dir;
    // A directory searched by name offers the files named by its hash.
    write_text(dir / "one.pem", pem_of("CERTIFICATE", rsa_ca_) + pem_of("X509 CRL", rsa_crl_));
    write_text(dir / hash_name(X509_get0_subject(rsa_.get()), "", 0),
               pem_of("CERTIFICATE", rsa_ca_) + pem_of("X509 CRL", rsa_crl_));
    write_text(dir / hash_name(X509_get0_subject(p256_.get()), "", 0), pem_of("CERTIFICATE", p256_ca_));
    Store store(X509_STORE_new());
    X509_LOOKUP *lu = X509_STORE_add_lookup(store.get(), X509_LOOKUP_method_store());
    ASSERT_NE(lu, nullptr);
    EXPECT_EQ(X509_LOOKUP_add_store(lu, nullptr), 1);
    EXPECT_EQ(X509_LOOKUP_add_store(lu, ("file:" + dir.path() + "/missing.pem").c_str()), 0);
    EXPECT_EQ(X509_LOOKUP_add_store(lu, dir.path().c_str()), 1);
    ERR_clear_all();
    if (!store_yields_certificates(dir / "one.pem")) {
        GTEST_SKIP() << "the object store does not read certificates in this build";
    }
    // Loading now reads the file; a directory is not descended into.
    EXPECT_EQ(X509_LOOKUP_load_store(lu, (dir / "one.pem").c_str()), 1);
    EXPECT_EQ(count_and_free_certs(X509_STORE_get1_all_certs(store.get())), 1u);
    Store lazy(X509_STORE_new());
    EXPECT_EQ(X509_STORE_load_store(lazy.get(), dir.path().c_str()), 1);
    EXPECT_EQ(count_and_free_certs(X509_STORE_get1_all_certs(lazy.get())), 0u);
    // Retrieval descends one level and finds both names.
    EXPECT_EQ(found(lazy.get(), X509_get0_subject(p256_.get())).first, 1u);
    EXPECT_EQ(found(lazy.get(), X509_get0_subject(rsa_.get())), std::make_pair(size_t{1}, size_t{1}));
    ERR_clear_all();

    // Retrieval stops at the first URI that loads, match or not: a file
    // without the name hides a directory that has it.
    TempDir other;
    write_text(other / "p256.pem", pem_of("CERTIFICATE", p256_ca_));
    for (const bool file_first : {true, false}) {
        SCOPED_TRACE(file_first ? "file first" : "directory first");
        Store two(X509_STORE_new());
        X509_LOOKUP *l2 = X509_STORE_add_lookup(two.get(), X509_LOOKUP_method_store());
        const std::string file = (other / "p256.pem");
        ASSERT_EQ(X509_LOOKUP_add_store(l2, file_first ? file.c_str() : dir.path().c_str()), 1);
        ASSERT_EQ(X509_LOOKUP_add_store(l2, file_first ? dir.path().c_str() : file.c_str()), 1);
        EXPECT_EQ(found(two.get(), X509_get0_subject(rsa_.get())).first, file_first ? 0u : 1u);
    }
    ERR_clear_all();
}

// Tasks sharing one store: retrievals through a hashed directory and adds
// of the same certificates at once leave one entry per certificate.
TEST(StoreConcurrency, TasksShareAStore) {
    kvrl_test::Opener o(false);
    TempDir dir;
    const Bytes ders[] = {vec("x509_crl_req/rsa_ca.der"), vec("x509_cert/ca_p256.der"),
                          vec("x509_cert/ca_ed25519.der")};
    std::vector<X509 *> certs;
    X509_STORE *store = o.run([&] {
        for (const Bytes &d : ders) {
            const unsigned char *p = d.data();
            X509 *x = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
            write_text(dir / hash_name(X509_get0_subject(x), "", 0), pem_of("CERTIFICATE", d));
            certs.push_back(x);
        }
        X509_STORE *s = X509_STORE_new();
        X509_STORE_load_path(s, dir.path().c_str());
        return s;
    });
    ASSERT_NE(store, nullptr);
    std::atomic<int> wrong{0};
    kvrl_test::at_once(6, [&](int i) {
        kvrl_test::Task task(o);
        ASSERT_TRUE(task.ok());
        for (int round = 0; round < 20; ++round) {
            X509 *x = certs[static_cast<size_t>((i + round) % 3)];
            if (i % 2 == 0 && X509_STORE_add_cert(store, x) != 1) {
                ++wrong;
            }
            X509_STORE_CTX *ctx = X509_STORE_CTX_new();
            KOVREL_SK *sk = X509_STORE_CTX_init(ctx, store, nullptr, nullptr)
                                ? X509_STORE_CTX_get1_certs(ctx, X509_get0_subject(x))
                                : nullptr;
            if (count_and_free_certs(sk) != 1) {
                ++wrong;
            }
            X509_STORE_CTX_free(ctx);
        }
        ERR_clear_all();
    });
    EXPECT_EQ(wrong.load(), 0);
    o.run([&] {
        EXPECT_EQ(count_and_free_certs(X509_STORE_get1_all_certs(store)), 3u);
        X509_STORE_free(store);
        for (X509 *x : certs) {
            X509_free(x);
        }
        return 0;
    });
}

}  // namespace
