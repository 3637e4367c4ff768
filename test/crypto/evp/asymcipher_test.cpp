// The asymmetric-encryption front end over the toy cipher: which dispatch
// tables make a method, the inits, the two operations and the decryption
// into a new buffer.
#include "test/crypto/evp/pkey_support.h"
#include "test/support/test_provider.h"

#include "internal/mem.h"

#include <vector>

namespace kvrl_pkey_test {
namespace {

using kvrl_test::fn;
using Bytes = std::vector<unsigned char>;

// These stubs are there for their addresses and signatures: accepted() only builds a method from
// them and releases it, so each body does the least its return type allows.
void *a_new(void *) { return nullptr; }
void a_free(void *) {}
int a_init(void *, void *, const KVRL_PARAM *) { return 1; }
int a_run(void *, unsigned char *, size_t *, size_t, const unsigned char *, size_t) { return 1; }
int a_set(void *, const KVRL_PARAM *) { return 1; }
const KVRL_PARAM *a_list(void *, void *) { return nullptr; }

// Answers whether the entries alone make a method. The table is taken by value so that the
// terminator can be added to a copy. A refused table gives null, which goes through the same
// release call, and the error queue is emptied so that one refusal cannot show up in a later
// check.
bool accepted(std::vector<KVRL_DISPATCH> entries) {
    // Has to come before entries.data() is read: push_back may move the storage, and a pointer
    // taken earlier would dangle.
    entries.push_back({0, nullptr});
    const KVRL_ALGORITHM algo{"X", "x=1", entries.data(), nullptr};
    void *c = evp_asym_cipher_from_algorithm(1, &algo, nullptr, 0);
    const bool made = c != nullptr;
    evp_asym_cipher_store_release(c);
    ERR_clear_all();
    return made;
}

class AsymCipherTable : public kvrl_test::OpenerTest {};

TEST_F(AsymCipherTable, PairsCompleteAndOneDirectionAtLeast) {
    const auto nw = fn(KVRL_FUNC_ASYM_CIPHER_NEWCTX, &a_new);
    const auto fr = fn(KVRL_FUNC_ASYM_CIPHER_FREECTX, &a_free);
    const auto ei = fn(KVRL_FUNC_ASYM_CIPHER_ENCRYPT_INIT, &a_init);
    const auto en = fn(KVRL_FUNC_ASYM_CIPHER_ENCRYPT, &a_run);
    const auto di = fn(KVRL_FUNC_ASYM_CIPHER_DECRYPT_INIT, &a_init);
    const auto de = fn(KVRL_FUNC_ASYM_CIPHER_DECRYPT, &a_run);
    EXPECT_TRUE(accepted({nw, fr, ei, en, di, de}));
    EXPECT_TRUE(accepted({nw, fr, di, de}));  // decrypt only
    // The parameter setter counts only together with the list of what it can set; the last case
    // below drops the list and is refused.
    EXPECT_TRUE(accepted({nw, fr, ei, en, fn(KVRL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, &a_set),
                          fn(KVRL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, &a_list)}));
    // A half-filled direction spoils the table even though the decrypt pair beside it is complete.
    EXPECT_FALSE(accepted({nw, fr, ei, di, de}));  // encrypt init without encrypt
    // A context pair with neither direction is refused, and so is a complete direction without the
    // free function, as the next case shows.
    EXPECT_FALSE(accepted({nw, fr}));
    EXPECT_FALSE(accepted({nw, ei, en}));
    EXPECT_FALSE(accepted({nw, fr, ei, en, fn(KVRL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, &a_set)}));
}

using AsymCipher = PkeyTest;

// Ten bytes without a terminating zero. The tests take their lengths from size(), so the toy
// ciphertext comes to 14 bytes.
const Bytes kMessage = {'k', 'o', 'v', 'r', 'e', 'l', ' ', 't', 'o', 'y'};

TEST_F(AsymCipher, EncryptThenDecrypt) {
    Key pk = generate(kSecondQuery, 31);  // of the other provider: it moves
    ASSERT_NE(nullptr, pk);
    Ctx enc(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_init_encrypt(enc.get()));
    size_t len = 0;
    // A null output asks only for the length, which then sizes both ciphertext buffers.
    ASSERT_EQ(1, EVP_PKEY_encrypt(enc.get(), nullptr, &len, kMessage.data(), kMessage.size()));
    EXPECT_EQ(kMessage.size() + 4, len);
    Bytes ct(len);
    ASSERT_EQ(1, EVP_PKEY_encrypt(enc.get(), ct.data(), &len, kMessage.data(), kMessage.size()));
    // Repeated on one context: another ephemeral value, another text.
    Bytes ct2(len);
    ASSERT_EQ(1, EVP_PKEY_encrypt(enc.get(), ct2.data(), &len, kMessage.data(), kMessage.size()));
    EXPECT_NE(ct, ct2);

    // Decryption is asked for under kToyQuery although the key was generated under kSecondQuery,
    // so the private half has to be usable after the move as well.
    Ctx dec(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), kToyQuery));
    ASSERT_EQ(1, EVP_PKEY_init_decrypt_params(dec.get(), nullptr));
    for (const Bytes *c : {&ct, &ct2}) {
        // The ciphertext length is room enough for the plaintext. The call lowers ptlen from 14 to
        // 10, and without the resize the four spare zero bytes would make the comparison fail.
        Bytes pt(c->size());
        size_t ptlen = pt.size();
        ASSERT_EQ(1, EVP_PKEY_decrypt(dec.get(), pt.data(), &ptlen, c->data(), c->size()));
        pt.resize(ptlen);
        EXPECT_EQ(kMessage, pt);
    }

    // Too small a buffer: the provider fails without an error of its own.
    len = kMessage.size();
    // Only the stated capacity is short, 10 where 14 are needed; ct itself still has all 14 bytes.
    EXPECT_EQ(0, EVP_PKEY_encrypt(enc.get(), ct.data(), &len, kMessage.data(), kMessage.size()));
    EXPECT_EQ(EVP_R_PROVIDER_ASYM_CIPHER_FAILURE, take_reason());
}

TEST_F(AsymCipher, InitAndOperationAnswers) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), nullptr));
    unsigned char out[64];
    size_t len = sizeof out;
    // A null context gives -2 from the init and from the operation alike, while a real context in
    // the wrong state gives -1 below.
    EXPECT_EQ(-2, EVP_PKEY_init_encrypt(nullptr));
    EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());
    EXPECT_EQ(-2, EVP_PKEY_encrypt(nullptr, out, &len, out, 1));
    ERR_clear_all();
    EXPECT_EQ(-1, EVP_PKEY_encrypt(c.get(), out, &len, out, 1));
    EXPECT_EQ(EVP_R_OPERATION_NOT_INITIALIZED, take_reason());
    ASSERT_EQ(1, EVP_PKEY_init_decrypt(c.get()));
    // Being set up for one direction does not open the other: after a decrypt init, encrypt still
    // counts as not initialized.
    EXPECT_EQ(-1, EVP_PKEY_encrypt(c.get(), out, &len, out, 1));
    EXPECT_EQ(EVP_R_OPERATION_NOT_INITIALIZED, take_reason());
    // The context is ready for decryption here, so the -1 comes from the missing length pointer.
    EXPECT_EQ(-1, EVP_PKEY_decrypt(c.get(), out, nullptr, out, 8));
    ERR_clear_all();

    // The provider refuses a public key for decryption: no operation.
    const Bn pub(toy_of(pk.get()).pub);
    Key public_only = from_data("toy-a", nullptr, pub.get(), KVRL_KEYMGMT_SELECT_PUBLIC_KEY | 4);
    ASSERT_NE(nullptr, public_only);
    Ctx pc(EVP_PKEY_CTX_new_for_key(ctx(), public_only.get(), nullptr));
    EXPECT_EQ(0, EVP_PKEY_init_decrypt(pc.get()));
    EXPECT_EQ(EVP_PKEY_OP_UNDEFINED, EVP_PKEY_CTX_get_op_code(pc.get()));
    // The refused decrypt init does not spoil the context; the same one can still be set up for
    // encryption, which needs just the public half.
    EXPECT_EQ(1, EVP_PKEY_init_encrypt_params(pc.get(), nullptr));

    // No key: "no key set".
    Ctx nk(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    EXPECT_EQ(0, EVP_PKEY_init_encrypt(nk.get()));
    EXPECT_EQ(EVP_R_NO_KEY_SET, take_reason());

    // A key type without asymmetric cipher: 0, the failed fetches the only
    // report, and no operation.
    Key nocheck = generate_nocheck();
    ASSERT_NE(nullptr, nocheck);
    EVP_PKEY *raw = nocheck.get();
    Ctx ncc(EVP_PKEY_CTX_new_for_key(ctx(), raw, nullptr));
    // Emptied first so that the entry found after the init can only come from the init itself.
    ERR_clear_all();
    EXPECT_EQ(0, EVP_PKEY_init_encrypt(ncc.get()));
    // Peeking leaves the entry in the queue for take_reason() on the next line.
    EXPECT_NE(0u, ERR_peek_oldest_code());
    EXPECT_NE(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());
    EXPECT_EQ(EVP_PKEY_OP_UNDEFINED, EVP_PKEY_CTX_get_op_code(ncc.get()));

    // A code that is neither direction runs the same checks first and
    // fails only where the direction's init would be called.
    struct Other {
        EVP_PKEY_CTX *ctx;
        int result;
        int reason;
    };
    // The rows get further step by step: no context, a context without a key, then a usable key
    // that reaches the choice of direction. The last one, c, was set up for decryption above, so
    // its undefined operation afterwards shows that the failed init also drops an earlier setup.
    for (const Other &o : {Other{nullptr, -2, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE},
                           Other{nk.get(), 0, EVP_R_NO_KEY_SET}, Other{c.get(), 0, EVP_R_INITIALIZATION_ERROR}}) {
        ERR_clear_all();
        EXPECT_EQ(o.result, evp_pkey_asym_cipher_init(o.ctx, EVP_PKEY_OP_SIGN, nullptr));
        EXPECT_EQ(o.reason, take_reason());
        if (o.ctx != nullptr) {
            EXPECT_EQ(EVP_PKEY_OP_UNDEFINED, EVP_PKEY_CTX_get_op_code(o.ctx));
        }
    }
    // Without a cipher for the key the failed fetches stay the only report.
    EXPECT_EQ(0, evp_pkey_asym_cipher_init(ncc.get(), EVP_PKEY_OP_SIGN, nullptr));
    EXPECT_NE(EVP_R_INITIALIZATION_ERROR, take_reason());
}

TEST_F(AsymCipher, DecryptIntoANewBuffer) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    Ctx enc(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_init_encrypt(enc.get()));
    unsigned char ct[64];
    size_t ctlen = sizeof ct;
    ASSERT_EQ(1, EVP_PKEY_encrypt(enc.get(), ct, &ctlen, kMessage.data(), kMessage.size()));

    Ctx dec(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), nullptr));
    unsigned char *out = nullptr;
    size_t outlen = 0;
    // Not set up: the length query fails.
    EXPECT_EQ(-1, evp_pkey_decrypt_alloc(dec.get(), &out, &outlen, 0, ct, ctlen));
    EXPECT_EQ(nullptr, out);
    ERR_clear_all();
    ASSERT_EQ(1, EVP_PKEY_init_decrypt(dec.get()));
    // The fourth argument is the plaintext length the caller expects, here the 10 bytes that were
    // encrypted.
    ASSERT_EQ(1, evp_pkey_decrypt_alloc(dec.get(), &out, &outlen, kMessage.size(), ct, ctlen));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(kMessage, Bytes(out, out + outlen));
    // The new buffer belongs to the caller, who gives it back together with its length.
    KVRL_CLEAR_FREE(out, outlen);
    // Any non-null address will do as a marker, since it is never read through. Starting from null
    // would not show whether the failing call writes to out.
    out = reinterpret_cast<unsigned char *>(&outlen);  // must come back null
    // Another length than expected: the buffer goes, with "EVP lib".
    EXPECT_EQ(0, evp_pkey_decrypt_alloc(dec.get(), &out, &outlen, kMessage.size() + 1, ct, ctlen));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(kvrl_test::common(ERR_R_EVP_LIB), take_reason());
}

TEST_F(AsymCipher, MethodsAndTheirRecords) {
    EVP_ASYM_CIPHER *c = EVP_ASYM_CIPHER_fetch_named(ctx(), "TOY", kSecondQuery);
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("TOY", EVP_ASYM_CIPHER_get0_type_name(c));
    EXPECT_STREQ("toy asymmetric cipher", EVP_ASYM_CIPHER_get0_descr(c));
    EXPECT_STREQ(toy::kSecondProvider, KVRL_PROVIDER_get0_name(EVP_ASYM_CIPHER_get0_prov(c)));
    EXPECT_EQ(1, EVP_ASYM_CIPHER_has_name(c, "TOY"));
    EXPECT_EQ(0, EVP_ASYM_CIPHER_has_name(nullptr, "TOY"));
    // The toy cipher offers no readable context parameters, and the answer to that is a null list.
    EXPECT_EQ(nullptr, EVP_ASYM_CIPHER_list_gettable_ctx_params(c));
    EXPECT_EQ(1, EVP_ASYM_CIPHER_add_ref(c));
    EVP_ASYM_CIPHER_release(c);
    EVP_ASYM_CIPHER_release(c);
    EVP_ASYM_CIPHER_release(nullptr);
    int seen = 0;
    // The callback is a plain function pointer, so the lambda captures nothing and reaches the
    // counter through the void argument.
    EVP_ASYM_CIPHER_for_each_provided(
        ctx(), [](EVP_ASYM_CIPHER *, void *arg) { ++*static_cast<int *>(arg); }, &seen);
    EXPECT_EQ(2, seen);
    int names = 0;
    EXPECT_EQ(1, EVP_ASYM_CIPHER_for_each_name(
                     c, [](const char *, void *arg) { ++*static_cast<int *>(arg); }, &names));
    EXPECT_EQ(1, names);
}

}  // namespace
}  // namespace kvrl_pkey_test
