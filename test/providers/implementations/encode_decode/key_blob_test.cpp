// The raw-point, Microsoft key blob and PVK encoders through the
// providers' own rows, and the MSBLOB and PVK decoders through the decoder
// chain and their rows: the fixtures of test/vectors/msblob (written from
// the published layouts by make_blobs.py: RSA 2048 and DSA 1024 keys as
// public and private blobs and as PVK files plain, weak and strong under
// RC4) read back to the keys they were made from, the encoders write the
// same bytes, encrypted files round trip, and the selection and
// passphrase rules hold.
#include "test/providers/implementations/encode_decode/encoder_rows.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/err.h>
#include <kovrel/params.h>

#include "internal/decoder.h"

#include <fstream>
#include <iterator>

namespace {

using kvrl_test::EncoderRow;
using kvrl_test::Pkey;
using kvrl_test::vector_path;
using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty result and no failure here; the test fails later,
// where the bytes are used.
Bytes slurp(const std::string &relative) {
    std::ifstream in(vector_path(relative), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Goes by the range, not by a terminator, so zero bytes inside a blob are kept and the result can
// be compared with EncoderRow::Result::out.
std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// A KVRL_PASSPHRASE_CALLBACK that answers a fixed text and records what it
// was asked with.
struct Passphrase {
    // The encrypted fixtures open with this text; a test changes it to provoke a failed
    // decryption.
    std::string answer = "kovrel";
    int calls = 0;
    std::string info;
    // Static, so that it converts to a plain callback pointer; the Passphrase object itself has to
    // be passed as the callback's argument.
    static int cb(char *pass, size_t size, size_t *len, const KVRL_PARAM params[], void *arg) {
        auto *p = static_cast<Passphrase *>(arg);
        // Counted before the length check, so a request that is then refused for lack of room
        // still shows.
        ++p->calls;
        for (const KVRL_PARAM *q = params; q != nullptr && q->key != nullptr; ++q) {
            if (std::string(q->key) == "info" && q->data_type == KVRL_PARAM_UTF8_TEXT) {
                // The length comes from data_size, so the text need not end in a null byte.
                p->info.assign(static_cast<const char *>(q->data), q->data_size);
            }
        }
        // An answer that fills the buffer exactly is accepted, since no terminator is written. A
        // longer one is refused with pass and *len untouched.
        if (p->answer.size() > size) {
            return 0;
        }
        std::memcpy(pass, p->answer.data(), p->answer.size());
        *len = p->answer.size();
        return 1;
    }
};

class MsKeys : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        libctx_ = KVRL_LIB_CTX_new();
        prov_ = KVRL_PROVIDER_activate_by_name(libctx_, "default");
        legacy_ = KVRL_PROVIDER_activate_by_name(libctx_, "legacy");  // RC4 and PVKKDF
        ASSERT_NE(prov_, nullptr);
        ASSERT_NE(legacy_, nullptr);
        // The reference keys come from PrivateKeyInfo files, not from the blobs, so a comparison
        // with them does not depend on the blob decoders under test.
        rsa_ = kvrl_test::read_key(slurp("decoder/certtool_rsa_p8.der"), "PrivateKeyInfo", "RSA", libctx_);
        dsa_ = kvrl_test::read_key(slurp("decoder/botan_dsa_p8.der"), "PrivateKeyInfo", "DSA", libctx_);
        ASSERT_NE(rsa_, nullptr);
        ASSERT_NE(dsa_, nullptr);
    }
    void TearDown() override {
        // As members the keys would live until the fixture is destroyed, which is after TearDown.
        // They are dropped here because their key data belongs to the providers and the context
        // released next.
        rsa_.reset();
        dsa_.reset();
        KVRL_PROVIDER_release(legacy_);
        KVRL_PROVIDER_release(prov_);
        KVRL_LIB_CTX_free(libctx_);
    }
    // Decodes bytes of the input type ("MSBLOB", "PVK") into a key.
    Pkey decode(const Bytes &in, const char *input, const char *keytype, int selection, Passphrase *pass = nullptr,
                int *result = nullptr) {
        // The context is given the address of pk and fills it while decoding, so pk has to outlive
        // the context.
        EVP_PKEY *pk = nullptr;
        KVRL_DECODER_CTX *ctx =
            KVRL_DECODER_CTX_new_for_pkey(&pk, input, nullptr, keytype, selection, libctx_, nullptr);
        EXPECT_NE(ctx, nullptr);
        // EXPECT_NE does not end the function, and ASSERT_NE cannot be used in one that returns a
        // value, hence the explicit return.
        if (ctx == nullptr) {
            return nullptr;
        }
        if (pass != nullptr) {
            EXPECT_EQ(KVRL_DECODER_CTX_set_passphrase_cb(ctx, Passphrase::cb, pass), 1);
        }
        // KVRL_DECODER_from_data takes the position and the length by address, so it gets local
        // copies and the input vector stays as it was.
        const unsigned char *p = in.data();
        size_t len = in.size();
        const int ok = KVRL_DECODER_from_data(ctx, &p, &len);
        if (result != nullptr) {
            *result = ok;
        }
        KVRL_DECODER_CTX_free(ctx);
        // Wrapped whatever the answer was: a failed decode gives the caller null, and a key left
        // in pk all the same would still be released.
        return Pkey(pk);
    }
    KVRL_LIB_CTX *libctx_ = nullptr;
    KVRL_PROVIDER *prov_ = nullptr;
    KVRL_PROVIDER *legacy_ = nullptr;
    Pkey rsa_, dsa_;
};

constexpr int kPriv = KVRL_KEYMGMT_SELECT_PRIVATE_KEY, kPub = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
// kPubParams is 0x80 + 0x04 + 0x02, without the lowest bit. Given to the msblob encoders it yields
// the public blob, where kAll yields the private one.
constexpr int kAll = KVRL_KEYMGMT_SELECT_ALL, kPubParams = 0x86, kParams = KVRL_KEYMGMT_SELECT_ALL_PARAMETERS;

// Every fixture decodes to the key it was made from, whatever the form.
TEST_F(MsKeys, FixturesReadBackToTheirKeys) {
    struct Row {
        const char *file, *input, *type;
        int selection;
        bool pass;
    };
    // Selection 0 asks for no particular part of the key, and the decoders must still hand the key
    // out. The last column says whether the file is encrypted and so needs the passphrase
    // callback.
    static const Row kRows[] = {
        {"rsa2048_public.blob", "MSBLOB", "RSA", kPub, false}, {"rsa2048_private.blob", "MSBLOB", "RSA", kPriv, false},
        {"rsa2048_private.blob", "MSBLOB", "RSA", 0, false},   {"rsa2048.pvk", "PVK", "RSA", kPriv, false},
        {"rsa2048_weak.pvk", "PVK", "RSA", kPriv, true},       {"rsa2048_strong.pvk", "PVK", "RSA", 0, true},
        {"dsa1024_public.blob", "MSBLOB", "DSA", kPub, false}, {"dsa1024_private.blob", "MSBLOB", "DSA", kPriv, false},
        {"dsa1024.pvk", "PVK", "DSA", kPriv, false},           {"dsa1024_weak.pvk", "PVK", "DSA", kPriv, true},
        {"dsa1024_strong.pvk", "PVK", "DSA", kPriv, true},
    };
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.file);
        // Made anew for each row, so that the count checked below covers this file alone.
        Passphrase pass;
        Pkey pk =
            decode(slurp(std::string("msblob/") + r.file), r.input, r.type, r.selection, r.pass ? &pass : nullptr);
        ASSERT_NE(pk, nullptr);
        EXPECT_EQ(EVP_PKEY_has_type_name(pk.get(), r.type), 1);
        EXPECT_EQ(EVP_PKEY_compare_keys(pk.get(), std::string(r.type) == "RSA" ? rsa_.get() : dsa_.get()), 1);
        EXPECT_EQ(pass.calls, r.pass ? 1 : 0);
        if (r.pass) {
            EXPECT_EQ(pass.info, "PVK");
        }
        // The oldest error being 0 means the whole queue is empty. Nothing clears the queue inside
        // the loop, so an error left by an earlier row would show here too.
        EXPECT_EQ(ERR_peek_oldest_full(nullptr, nullptr, nullptr, nullptr, nullptr), 0U) << "a read leaves no error";
    }
}

// The encoders write the fixtures' bytes (the unencrypted forms, which
// have no random salt).
TEST_F(MsKeys, EncodersWriteTheLayout) {
    struct Row {
        const char *type, *output;
        EVP_PKEY *key;
        int selection;
        const char *file;
    };
    // Not static, unlike the table of the test above: the rows hold pointers to this fixture
    // instance's keys, which would dangle in another run of the test.
    const Row rows[] = {
        {"RSA", "output=msblob", rsa_.get(), kAll, "rsa2048_private.blob"},
        {"RSA", "output=msblob", rsa_.get(), kPubParams, "rsa2048_public.blob"},
        {"DSA", "output=msblob", dsa_.get(), kAll, "dsa1024_private.blob"},
        {"DSA", "output=msblob", dsa_.get(), kPubParams, "dsa1024_public.blob"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.file);
        const EncoderRow::Result res = EncoderRow(prov_, r.type, {r.output}).encode(r.key->keydata, r.selection);
        EXPECT_EQ(res.ok, 1);
        EXPECT_EQ(res.out, text(slurp(std::string("msblob/") + r.file)));
    }
    int level = 0;
    // The parameter refers to level by address, so level must stay alive until the encode has run.
    const KVRL_PARAM plain[] = {KVRL_PARAM_make_int("encrypt-level", &level), KVRL_PARAM_make_end()};
    for (const auto &[type, key, file] :
         {std::tuple{"RSA", rsa_.get(), "rsa2048.pvk"}, std::tuple{"DSA", dsa_.get(), "dsa1024.pvk"}}) {
        SCOPED_TRACE(file);
        Passphrase pass;
        // The callback is supplied although no passphrase is needed, so that a needless request
        // would be counted.
        const EncoderRow::Result res =
            EncoderRow(prov_, type, {"output=pvk"}).encode(key->keydata, kAll, plain, Passphrase::cb, &pass);
        EXPECT_EQ(res.ok, 1);
        EXPECT_EQ(res.out, text(slurp(std::string("msblob/") + file)));
        EXPECT_EQ(pass.calls, 0) << "level 0 asks for no passphrase";
    }
}

// Encrypted PVK: the default level asks once, with "PVK", and the file
// reads back with the passphrase; a wrong one stops the decoding with the
// error kept.
TEST_F(MsKeys, EncryptedPvkRoundTrip) {
    // -1 is not a level that gets sent: it selects the run without parameters, which leaves the
    // encoder at its default. 1 and 2 are set explicitly.
    for (int level : {-1, 1, 2}) {
        SCOPED_TRACE(level);
        const KVRL_PARAM set[] = {KVRL_PARAM_make_int("encrypt-level", &level), KVRL_PARAM_make_end()};
        Passphrase pass;
        const EncoderRow::Result res =
            EncoderRow(prov_, "RSA", {"output=pvk"})
                .encode(rsa_->keydata, kPriv, level < 0 ? nullptr : set, Passphrase::cb, &pass);
        ASSERT_EQ(res.ok, 1);
        EXPECT_EQ(pass.calls, 1);
        EXPECT_EQ(pass.info, "PVK");
        const Bytes file(res.out.begin(), res.out.end());
        // The encryption flag of a PVK header is a 32-bit little-endian word at offset 12, so a
        // flag of 1 reads 01 00 00 00 and its low byte comes first.
        EXPECT_EQ(file[12], 1) << "encrypted";
        Passphrase again;
        // The decoder is not told the level; it has to work out from the file and the passphrase
        // which key strength was used.
        Pkey back = decode(file, "PVK", "RSA", kPriv, &again);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(back.get(), rsa_.get()), 1);

        Passphrase wrong;
        wrong.answer = "not it";
        // Starts at -1, so that the 0 expected below must have come from the decoder and is not a
        // leftover.
        int result = -1;
        // Cleared so that the newest error checked below can only come from this decode.
        ERR_clear_all();
        EXPECT_EQ(decode(file, "PVK", "RSA", kPriv, &wrong, &result), nullptr);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ERR_CODE_LIB(ERR_peek_newest_code()), ERR_LIB_PEM);
        // Looking at the newest error also shows that nothing tried afterwards put another error
        // on top of the failed decryption.
        EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), PEM_R_BAD_DECRYPT);
        ERR_clear_all();
    }
}

TEST_F(MsKeys, SelectionsAndSettings) {
    EncoderRow blob(prov_, "RSA", {"output=msblob"});
    EncoderRow pvk(prov_, "RSA", {"output=pvk"});
    ASSERT_TRUE(blob.found());
    ASSERT_TRUE(pvk.found());
    EXPECT_EQ(blob.does_selection(kAll), 1);
    EXPECT_EQ(blob.does_selection(kPubParams), 1);
    // Parameters alone are not enough for a blob, which needs the public or the private key. The
    // encode call repeats the refusal itself and does not rely on the caller having asked
    // does_selection first.
    EXPECT_EQ(blob.does_selection(kParams), 0);
    EXPECT_EQ(blob.encode(rsa_->keydata, kParams).ok, 0);
    const EncoderRow::Result none = pvk.encode(rsa_->keydata, kPubParams);
    EXPECT_EQ(none.ok, 0) << "a PVK file holds a private key";
    // The refusal comes before any output, so no partial header is left in the BIO.
    EXPECT_EQ(none.out, "");

    int a = 0, b = 2;
    const KVRL_PARAM twice[] = {KVRL_PARAM_make_int("encrypt-level", &a), KVRL_PARAM_make_int("encrypt-level", &b),
                                KVRL_PARAM_make_end()};
    ERR_clear_all();
    // The list names one parameter twice with different values, 0 and 2, and the setter refuses it
    // instead of picking one. EncoderRow::encode reports a refused setting as -1, which keeps it
    // apart from the 0 of a failed encode.
    EXPECT_EQ(pvk.encode(rsa_->keydata, kAll, twice).ok, -1);
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(r.reason, PROV_R_REPEATED_PARAMETER);
    EXPECT_EQ(r.data, "param encrypt-level is repeated");
    ERR_clear_all();

    // Abstract keys are refused by name.
    const KVRL_PARAM empty[] = {KVRL_PARAM_make_end()};
    // The last argument is the abstract key, and the three nulls before it are the settings, the
    // callback and its argument. Even an empty parameter list counts as an abstract key, because
    // the pointer is not null.
    EXPECT_EQ(blob.encode(nullptr, kPub, nullptr, nullptr, nullptr, empty).ok, 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
    ERR_clear_all();
}

TEST_F(MsKeys, EcRawPoint) {
    Pkey ec = kvrl_test::read_key(slurp("key_text/p256.der"), "PrivateKeyInfo", "EC", libctx_);
    ASSERT_NE(ec, nullptr);
    EncoderRow row(prov_, "EC", {"output=blob"});
    ASSERT_TRUE(row.found());
    // The lowest bit decides: 0x86 passes and 0x87, which adds 1, does not. The bit 2 is not
    // required, since 0, 4, 0x80 and 0x84 pass as well.
    for (int s : {0, 2, 4, 0x80, 0x84, 0x86}) {
        EXPECT_EQ(row.does_selection(s), 1) << s;
    }
    for (int s : {1, 0x87}) {
        EXPECT_EQ(row.does_selection(s), 0) << s;
    }
    const EncoderRow::Result r = row.encode(ec->keydata, kPub);
    EXPECT_EQ(r.ok, 1);
    // The point of the fixture's text form, uncompressed.
    const Bytes point = kvrl_test::from_hex("044dd942b6711c373a19689def4574cd4898ca452c030ba2a2e8c4d0c65b9a34");
    // An uncompressed P-256 point is the byte 04 and two 32-byte coordinates, 1 + 2 * 32 = 65. The
    // expected text holds 32 bytes, so the comparison covers the 04 and the first 31 bytes of X;
    // the rest is checked by size alone.
    ASSERT_EQ(r.out.size(), 65U);
    EXPECT_EQ(r.out.substr(0, point.size()), text(point));
    EXPECT_TRUE(EncoderRow(prov_, "SM2", {"output=blob", "fips=no"}).found());
}

// The six encoder rows and four decoder rows in both providers: property
// definitions, dispatch entries in order, and the decoders' places in the
// decoder table (DSA's after the DSA rows, RSA's after RSA-PSS).
TEST_F(MsKeys, RowsOfBothProviders) {
    KVRL_PROVIDER *base = KVRL_PROVIDER_activate_by_name(libctx_, "base");
    ASSERT_NE(base, nullptr);
    // Compared as whole vectors, so an added, dropped or moved dispatch entry fails the test. The
    // PVK list differs by the two parameter functions, which stand between freectx and
    // does_selection.
    const std::vector<int> plain = {KVRL_FUNC_ENCODER_NEWCTX,         KVRL_FUNC_ENCODER_FREECTX,
                                    KVRL_FUNC_ENCODER_DOES_SELECTION, KVRL_FUNC_ENCODER_IMPORT_OBJECT,
                                    KVRL_FUNC_ENCODER_FREE_OBJECT,    KVRL_FUNC_ENCODER_ENCODE};
    const std::vector<int> pvk = {
        KVRL_FUNC_ENCODER_NEWCTX,         KVRL_FUNC_ENCODER_FREECTX,        KVRL_FUNC_ENCODER_SETTABLE_CTX_PARAMS,
        KVRL_FUNC_ENCODER_SET_CTX_PARAMS, KVRL_FUNC_ENCODER_DOES_SELECTION, KVRL_FUNC_ENCODER_IMPORT_OBJECT,
        KVRL_FUNC_ENCODER_FREE_OBJECT,    KVRL_FUNC_ENCODER_ENCODE};
    struct Row {
        const char *type, *props;
        // A reference to one of the two lists above, which therefore have to outlive the rows.
        const std::vector<int> &ids;
    };
    const Row rows[] = {{"EC", "fips=yes,output=blob", plain},    {"SM2", "fips=no,output=blob", plain},
                        {"RSA", "fips=yes,output=msblob", plain}, {"RSA", "fips=yes,output=pvk", pvk},
                        {"DSA", "fips=yes,output=msblob", plain}, {"DSA", "fips=yes,output=pvk", pvk}};
    for (KVRL_PROVIDER *prov : {prov_, base}) {
        const std::string name = KVRL_PROVIDER_get0_name(prov);
        for (const Row &r : rows) {
            SCOPED_TRACE(name + " " + r.type + " " + r.props);
            // For the base provider and the first row this gives
            // "provider=base,fips=yes,output=blob". EncoderRow looks for it as a substring, which
            // a longer definition would satisfy too; the equality check below rules that out.
            const std::string def = "provider=" + name + "," + r.props;
            EncoderRow row(prov, r.type, {def.c_str()});
            ASSERT_TRUE(row.found());
            EXPECT_EQ(row.row()->property_definition, def);
            EXPECT_EQ(row.ids(), r.ids);
        }
        int no_store = 0;
        std::vector<std::string> order;
        for (const KVRL_ALGORITHM *a = kvrl_provider_call_query(prov, KVRL_OP_DECODER, &no_store);
             a != nullptr && a->algorithm_names != nullptr; ++a) {
            // A row without a description is kept as an empty string, because the check below
            // depends on which rows are direct neighbours.
            order.push_back(a->algorithm_description != nullptr ? a->algorithm_description : "");
        }
        auto after = [&](const char *first, const char *second, const char *third) {
            // Written as i + 2 < size because size() - 2 would wrap around for a list of fewer
            // than two entries. The first row named first settles the answer; later ones are not
            // looked at.
            for (size_t i = 0; i + 2 < order.size(); ++i) {
                if (order[i] == first) {
                    return order[i + 1] == second && order[i + 2] == third;
                }
            }
            return false;
        };
        EXPECT_TRUE(after("DERtoDSA", "MSBLOBtoDSA", "PVKtoDSA")) << name;
        EXPECT_TRUE(after("SPKItoRSA-PSS-DER", "MSBLOBtoRSA", "PVKtoRSA")) << name;
    }
    KVRL_PROVIDER_release(base);
}

// ---- The decoder rows on their own --------------------------------------------------------

// One decoder row of a provider, picked by description.
class DecoderRow {
  public:
    // The loop does not stop at a match, so if a description occurred twice the last row would be
    // taken, whereas EncoderRow takes the first. With no match row() is null.
    DecoderRow(KVRL_PROVIDER *prov, const char *description) : prov_(prov) {
        int no_store = 0;
        for (const KVRL_ALGORITHM *a = kvrl_provider_call_query(prov, KVRL_OP_DECODER, &no_store);
             a != nullptr && a->algorithm_names != nullptr; ++a) {
            if (a->algorithm_description != nullptr && std::string(a->algorithm_description) == description) {
                row_ = a;
            }
        }
    }
    [[nodiscard]] const KVRL_ALGORITHM *row() const { return row_; }
    template <class Fn>
    Fn *fn(int id) const {
        // Needs a row that was found: row_ is used without a null check, so tests assert row()
        // before they decode.
        for (const KVRL_DISPATCH *d = row_->implementation; d->function_id != 0; ++d) {
            if (d->function_id == id) {
                return reinterpret_cast<Fn *>(d->function);
            }
        }
        return nullptr;
    }
    // The decode's answer and how many objects it handed out.
    std::pair<int, int> decode(const Bytes &in, int selection, Passphrase *pass = nullptr) const {
        void *ctx = fn<void *(void *)>(KVRL_FUNC_DECODER_NEWCTX)(KVRL_PROVIDER_get0_provider_ctx(prov_));
        BIO *mem = BIO_new_mem_buf(in.data(), static_cast<int>(in.size()));
        KVRL_CORE_BIO *handle = kvrl_core_bio_new_from_bio(mem);
        int objects = 0;
        using Decode = int(void *, KVRL_CORE_BIO *, int, KVRL_CALLBACK, void *, KVRL_PASSPHRASE_CALLBACK, void *);
        // A lambda without captures converts to the plain callback pointer, so the counter reaches
        // it through the argument that follows.
        const int ok = fn<Decode>(KVRL_FUNC_DECODER_DECODE)(
            ctx, handle, selection,
            [](const KVRL_PARAM *, void *arg) {
                ++*static_cast<int *>(arg);
                return 1;
            },
            &objects, pass != nullptr ? Passphrase::cb : nullptr, pass);
        kvrl_core_bio_free(handle);
        BIO_free(mem);
        fn<void(void *)>(KVRL_FUNC_DECODER_FREECTX)(ctx);
        return {ok, objects};
    }

  private:
    KVRL_PROVIDER *prov_;
    const KVRL_ALGORITHM *row_ = nullptr;
};

// In the pairs, {1, 1} means one key was handed out. {1, 0} means that the row took nothing from
// the input but lets a decoder chain go on, and a leading 0 stops the chain, as a wrong passphrase
// does.
TEST_F(MsKeys, DecoderRowsTakeOnlyWhatIsTheirs) {
    const DecoderRow rsa(prov_, "MSBLOBtoRSA");
    const DecoderRow dsa_pvk(prov_, "PVKtoDSA");
    ASSERT_NE(rsa.row(), nullptr);
    ASSERT_NE(dsa_pvk.row(), nullptr);
    EXPECT_STREQ(rsa.row()->property_definition, "provider=default,fips=yes,input=msblob");
    EXPECT_STREQ(dsa_pvk.row()->property_definition, "provider=default,fips=yes,input=pvk");

    using P = std::pair<int, int>;
    ERR_clear_all();
    EXPECT_EQ(rsa.decode(slurp("msblob/rsa2048_public.blob"), kPub), (P{1, 1}));
    EXPECT_EQ(rsa.decode(slurp("msblob/rsa2048_public.blob"), kPriv), (P{1, 0})) << "a public blob, a private ask";
    EXPECT_EQ(rsa.decode(slurp("msblob/rsa2048_private.blob"), 0), (P{1, 1}));
    EXPECT_EQ(rsa.decode(slurp("msblob/dsa1024_private.blob"), 0), (P{1, 0})) << "another key type";
    EXPECT_EQ(rsa.decode(slurp("msblob/rsa2048.pvk"), 0), (P{1, 0})) << "not a blob";
    // Input that belongs to another row, or lacks the part asked for, is passed over silently;
    // none of the decodes since the clearing may leave an error.
    EXPECT_EQ(ERR_peek_oldest_full(nullptr, nullptr, nullptr, nullptr, nullptr), 0U);

    // A header announcing a body above 102,400 bytes (an RSA private blob
    // of 409,600 bits) is refused before the body is read.
    Bytes big = slurp("msblob/rsa2048_private.blob");
    // Bytes 12 to 15 hold the bit length, low byte first: 00 40 06 00 is 0x64000, or 409,600 bits,
    // a modulus of 51,200 bytes. Modulus and private exponent alone take 102,400 bytes, and the
    // exponent and the five half-size numbers push the body over the limit.
    big[12] = 0x00;
    big[13] = 0x40;
    big[14] = 0x06;
    big[15] = 0x00;
    EXPECT_EQ(rsa.decode(big, 0), (P{1, 0}));
    EXPECT_EQ(kvrl_test::oldest_error().reason, PEM_R_HEADER_TOO_LONG);
    ERR_clear_all();
    Bytes cut = slurp("msblob/rsa2048_private.blob");
    // The header still announces the full length, so a body one byte short has to be noticed when
    // it is read. As with the oversized header, the answer stays {1, 0} but an error is left on
    // the queue.
    cut.resize(cut.size() - 1);
    EXPECT_EQ(rsa.decode(cut, 0), (P{1, 0}));
    EXPECT_EQ(kvrl_test::oldest_error().reason, PEM_R_KEYBLOB_TOO_SHORT);
    ERR_clear_all();

    Passphrase pass;
    EXPECT_EQ(dsa_pvk.decode(slurp("msblob/dsa1024_strong.pvk"), kPub, &pass), (P{1, 0})) << "a public-only ask";
    // The passphrase would have been right, so the selection alone causes the refusal, and it does
    // so before the user is asked.
    EXPECT_EQ(pass.calls, 0);
    EXPECT_EQ(dsa_pvk.decode(slurp("msblob/dsa1024_strong.pvk"), kPriv, &pass), (P{1, 1}));
    pass.answer = "wrong";
    EXPECT_EQ(dsa_pvk.decode(slurp("msblob/dsa1024_strong.pvk"), kPriv, &pass).first, 0);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), PEM_R_BAD_DECRYPT);
    ERR_clear_all();

    // With that error still on the queue, a file that reads is read.
    pass.answer = "wrong";
    // Run to put a fresh decryption error on the queue. The two decodes after it must judge by
    // their own outcome and not by what the queue already holds.
    EXPECT_EQ(dsa_pvk.decode(slurp("msblob/dsa1024_strong.pvk"), kPriv, &pass).first, 0);
    EXPECT_EQ(dsa_pvk.decode(slurp("msblob/dsa1024.pvk"), kPriv, &pass), (P{1, 1}));
    pass.answer = "kovrel";
    EXPECT_EQ(dsa_pvk.decode(slurp("msblob/dsa1024_weak.pvk"), kPriv, &pass), (P{1, 1}));
    ERR_clear_all();
}

}  // namespace
