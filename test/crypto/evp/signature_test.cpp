// The signature front end and digest-and-sign over the toy signature:
// which dispatch tables make a method, the inits with their two-attempt
// fetch and their outcomes, the operations, and digest contexts that sign
// and verify.
#include "test/crypto/evp/pkey_support.h"
#include "test/support/test_provider.h"

#include "internal/evp_signature.h"

#include <kovrel/evp.h>

#include <string>
#include <vector>

namespace kvrl_pkey_test {
namespace {

using kvrl_test::fn;

// Stand-ins that the construction only stores.
void *s_new(void *, const char *) { return nullptr; }
void s_free(void *) {}
int s_init(void *, void *, const KVRL_PARAM *) { return 1; }
int s_dinit(void *, const char *, void *, const KVRL_PARAM *) { return 1; }
int s_sign(void *, unsigned char *, size_t *, size_t, const unsigned char *, size_t) { return 1; }
int s_verify(void *, const unsigned char *, size_t, const unsigned char *, size_t) { return 1; }
int s_update(void *, const unsigned char *, size_t) { return 1; }
int s_final(void *, unsigned char *, size_t *, size_t) { return 1; }
int s_vfinal(void *) { return 1; }
int s_dvfinal(void *, const unsigned char *, size_t) { return 1; }
int s_get(void *, KVRL_PARAM *) { return 1; }
// Does the same as s_new; it exists for its different address, by which the test of duplicate
// entries tells which one was kept.
void *s_new2(void *, const char *) { return nullptr; }

// One dispatch table and the answer expected for it. The entries come without a terminator, which
// construct adds.
struct TableCase {
    const char *what;
    std::vector<KVRL_DISPATCH> entries;
    const char *refusal;  // the data text's start, null: accepted
};

// Puts the two context functions in front, so that a row lists just the entries its rule is about.
// The "no free" row spells its table out because it breaks this very pair.
std::vector<KVRL_DISPATCH> ctx_pair(std::vector<KVRL_DISPATCH> more) {
    std::vector<KVRL_DISPATCH> t = {fn(KVRL_FUNC_SIGNATURE_NEWCTX, &s_new), fn(KVRL_FUNC_SIGNATURE_FREECTX, &s_free)};
    t.insert(t.end(), more.begin(), more.end());
    return t;
}

// Takes the entries by value, so the terminator goes onto a copy and the case stays as written.
// The table and the algorithm row are locals: after the return, the caller can rely only on what
// the method took over from them.
EVP_SIGNATURE *construct(std::vector<KVRL_DISPATCH> entries) {
    entries.push_back({0, nullptr});
    // The name "S" and the description "test" reappear in the expected refusals, as in "missing S
    // init:test".
    const KVRL_ALGORITHM algo{"S", "x=1", entries.data(), "test"};
    return static_cast<EVP_SIGNATURE *>(evp_signature_from_algorithm(1, &algo, nullptr, 0));
}

class SignatureTable : public kvrl_test::OpenerTest {};

// Most refused rows start from a set that would pass and add or drop one entry, so a single rule
// is at stake. Where two could apply, the text shows which is reported: message init and update
// with neither sign nor final gives the missing signing function, and the unpaired update is named
// once sign is there.
TEST_F(SignatureTable, TheRulesDecideWhichTablesMakeAMethod) {
    const auto si = fn(KVRL_FUNC_SIGNATURE_SIGN_INIT, &s_init);
    const auto sign = fn(KVRL_FUNC_SIGNATURE_SIGN, &s_sign);
    // The same s_init serves under several ids, as the rules look at which ids are present and not
    // at what the functions do.
    const auto mi = fn(KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_INIT, &s_init);
    const auto mu = fn(KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_UPDATE, &s_update);
    const auto mf = fn(KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_FINAL, &s_final);
    const TableCase cases[] = {
        {"sign init and sign", ctx_pair({si, sign}), nullptr},
        {"no free", {fn(KVRL_FUNC_SIGNATURE_NEWCTX, &s_new), si, sign}, "missing S newctx or freectx:test"},
        {"get without gettable", ctx_pair({si, sign, fn(KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &s_get)}),
         "missing S params getter or setter:test"},
        {"no init", ctx_pair({sign}), "missing S init:test"},
        {"sign init without sign", ctx_pair({si}), "missing S signing function:test"},
        {"message signing only", ctx_pair({mi, mu, mf}), nullptr},
        {"message update without final", ctx_pair({mi, mu, sign}),
         "only one of S message signing update and final available:test"},
        {"message init with neither sign nor both", ctx_pair({mi, mu}), "missing S signing function:test"},
        {"verify without verify init", ctx_pair({si, sign, fn(KVRL_FUNC_SIGNATURE_VERIFY, &s_verify)}),
         "missing S verify_init or verify_message_init:test"},
        {"verify-recover init alone", ctx_pair({fn(KVRL_FUNC_SIGNATURE_VERIFY_RECOVER_INIT, &s_init)}),
         "missing S verify_recover:test"},
        {"digest-sign init alone", ctx_pair({fn(KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &s_dinit)}),
         "missing S digest_sign function:test"},
        {"digest-sign one-shot",
         ctx_pair({fn(KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &s_dinit), fn(KVRL_FUNC_SIGNATURE_DIGEST_SIGN, &s_sign)}),
         nullptr},
        {"digest-verify final without init",
         ctx_pair({si, sign, fn(KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, &s_dvfinal)}),
         "missing S digest_verify_init:test"},
        {"verify message final without update",
         ctx_pair({fn(KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_INIT, &s_init), fn(KVRL_FUNC_SIGNATURE_VERIFY, &s_verify),
                   fn(KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_FINAL, &s_vfinal)}),
         "only one of S message verification update and final available:test"},
    };
    for (const TableCase &c : cases) {
        EVP_SIGNATURE *s = construct(c.entries);
        if (c.refusal == nullptr) {
            EXPECT_NE(nullptr, s) << c.what;
            kvrl::evp::release(s);
        } else {
            EXPECT_EQ(nullptr, s) << c.what;
            // The oldest error is the one compared, which is why the queue is cleared at the end
            // of each round; a leftover would be taken for the next row's refusal.
            const kvrl_test::Raised e = oldest_error();
            EXPECT_EQ(EVP_R_INVALID_PROVIDER_FUNCTIONS, e.reason) << c.what;
            EXPECT_EQ(c.refusal, e.data) << c.what;
        }
        ERR_clear_all();
    }
    // The first entry of an id wins.
    EVP_SIGNATURE *s = construct({fn(KVRL_FUNC_SIGNATURE_NEWCTX, &s_new), fn(KVRL_FUNC_SIGNATURE_NEWCTX, &s_new2),
                                  fn(KVRL_FUNC_SIGNATURE_FREECTX, &s_free), fn(KVRL_FUNC_SIGNATURE_SIGN_INIT, &s_init),
                                  fn(KVRL_FUNC_SIGNATURE_SIGN, &s_sign)});
    ASSERT_NE(nullptr, s);
    // Compares addresses: the entry listed first must be the one stored, and the second NEWCTX
    // ignored.
    EXPECT_EQ(&s_new, s->newctx);
    // The table has the one-shot sign but no message update or final, hence no streaming.
    EXPECT_EQ(0, EVP_SIGNATURE_supports_message_streaming(s));
    kvrl::evp::release(s);
}

using Signature = PkeyTest;

// A context for the key, ready for the operation.
Ctx ready_for(KVRL_LIB_CTX *libctx, EVP_PKEY *pk, int (*init)(EVP_PKEY_CTX *), const char *propq = kToyQuery) {
    // Creation and init failures both give an empty pointer, so a caller that needs the reason has
    // to look at the error queue. The context is freed on the failing path by its owner.
    Ctx c(EVP_PKEY_CTX_new_for_key(libctx, pk, propq));
    if (c == nullptr || init(c.get()) != 1) {
        return nullptr;
    }
    return c;
}

// sizeof kMsg counts the terminating NUL, so the message signed and verified throughout is 12
// bytes, not 11.
const unsigned char kMsg[] = "the message";

// The sign, verify and verify-recover front ends, and message streaming,
// on the toy key type and on real keys of the default provider.
class SignatureTypes : public PkeyTypesTest {};

// Signs, verifies and recovers on three separate contexts for one key. The signing context is kept
// to the end, where it serves as the context set up for the wrong operation.
TEST_P(SignatureTypes, SignVerifyAndRecover) {
    const KeyType &t = GetParam();
    Key pk = make();
    ASSERT_NE(nullptr, pk);
    Ctx sc = ready_for(ctx(), pk.get(), EVP_PKEY_init_sign, query());
    ASSERT_NE(nullptr, sc);
    EXPECT_EQ(EVP_PKEY_OP_SIGN, EVP_PKEY_CTX_get_op_code(sc.get()));
    // A null buffer asks for the length only.
    size_t max = 0;
    ASSERT_EQ(1, EVP_PKEY_sign(sc.get(), nullptr, &max, kMsg, sizeof kMsg));
    // An expected length of 0 in the table means that it is not fixed, as for EC, whose encoded
    // signatures vary in size.
    if (t.out_len != 0) {
        EXPECT_EQ(t.out_len, max);
    }
    // The buffer is 4 bytes larger than needed, so the short-buffer case depends on the length
    // passed in and could not overrun even if the call wrote a full signature.
    std::vector<unsigned char> sig(max + 4);
    // One byte too few: for the toy, 3 where 4 are needed. The call must refuse it and not write a
    // shortened signature.
    size_t len = max - 1;
    EXPECT_EQ(0, EVP_PKEY_sign(sc.get(), sig.data(), &len, kMsg, sizeof kMsg));
    if (is_toy()) {
        EXPECT_EQ(EVP_R_PROVIDER_SIGNATURE_FAILURE, take_reason());
    }
    ERR_clear_all();
    // The length is both input and output, so it is set again after the refused call before the
    // real one.
    len = sig.size();
    ASSERT_EQ(1, EVP_PKEY_sign(sc.get(), sig.data(), &len, kMsg, sizeof kMsg));
    // The first answer is an upper bound; the signature itself may come out shorter, and from here
    // on len is its true size.
    ASSERT_LE(len, max);
    if (t.out_len != 0) {
        ASSERT_EQ(t.out_len, len);
    }

    Ctx vc = ready_for(ctx(), pk.get(), EVP_PKEY_init_verify, query());
    ASSERT_NE(nullptr, vc);
    EXPECT_EQ(1, EVP_PKEY_verify(vc.get(), sig.data(), len, kMsg, sizeof kMsg));
    // Flips one bit in the middle (byte 2 of the toy's 4, byte 64 of RSA's 128). The same XOR
    // further down restores it, because the recovery needs the valid signature.
    sig[len / 2] ^= 1;
    EXPECT_EQ(0, EVP_PKEY_verify(vc.get(), sig.data(), len, kMsg, sizeof kMsg));
    ERR_clear_all();
    sig[len / 2] ^= 1;

    Ctx rc(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), query()));
    ASSERT_NE(nullptr, rc);
    if (!t.recover) {
        // -2 stands for an operation the key type does not support, apart from 0 for a plain
        // failure.
        EXPECT_EQ(-2, EVP_PKEY_init_verify_recover(rc.get()));
        ERR_clear_all();
    } else {
        ASSERT_EQ(1, EVP_PKEY_init_verify_recover(rc.get()));
        // The size of the signature is room enough, since what is recovered from it is no longer
        // than the signature.
        std::vector<unsigned char> rec(max);
        size_t reclen = rec.size();
        ASSERT_EQ(1, EVP_PKEY_verify_recover(rc.get(), rec.data(), &reclen, sig.data(), len));
        if (is_toy()) {
            // The toy is checked by length alone; the message comparison is left to the real type.
            EXPECT_EQ(4u, reclen);
        } else {
            // A signature without digest carries the message itself.
            EXPECT_EQ(std::vector<unsigned char>(kMsg, kMsg + sizeof kMsg),
                      std::vector<unsigned char>(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(reclen)));
        }
    }

    // Each operation on a context set up for another.
    EXPECT_EQ(-1, EVP_PKEY_verify(sc.get(), sig.data(), len, kMsg, sizeof kMsg));
    // Each take_reason belongs to the call just above it, so the pairs must stay together when
    // cases are added.
    EXPECT_EQ(EVP_R_OPERATION_NOT_INITIALIZED, take_reason());
    // A context set up for plain signing is not one for message signing: the update needs
    // EVP_PKEY_init_sign_message first.
    EXPECT_EQ(-1, EVP_PKEY_sign_message_update(sc.get(), kMsg, sizeof kMsg));
    EXPECT_EQ(EVP_R_OPERATION_NOT_INITIALIZED, take_reason());
    EXPECT_EQ(-1, EVP_PKEY_sign(nullptr, sig.data(), &len, kMsg, sizeof kMsg));
    EXPECT_EQ(-1, EVP_PKEY_init_sign(nullptr));
    ERR_clear_all();
}

// The real types stream messages through a digest row of theirs; the toy
// type through its own signature.
TEST_P(SignatureTypes, MessageSigningStreams) {
    const KeyType &t = GetParam();
    Key pk = make();
    ASSERT_NE(nullptr, pk);
    const std::string row = t.row != nullptr ? t.row : "";
    // Without a row name, alg stays null and the init has to choose the signature from the key.
    // The assertion below also catches a named row that could not be fetched.
    EVP_SIGNATURE *alg = row.empty() ? nullptr : EVP_SIGNATURE_fetch_named(ctx(), row.c_str(), nullptr);
    ASSERT_EQ(row.empty(), alg == nullptr) << row;
    Ctx sc(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), query()));
    ASSERT_EQ(1, EVP_PKEY_init_sign_message(sc.get(), alg, nullptr));
    // Split into 4 and 8 bytes, so the signature has to cover data from more than one update.
    ASSERT_EQ(1, EVP_PKEY_sign_message_update(sc.get(), kMsg, 4));
    ASSERT_EQ(1, EVP_PKEY_sign_message_update(sc.get(), kMsg + 4, sizeof kMsg - 4));
    size_t len = 0;
    // Asking for the length with a null buffer does not finish the operation; the second final on
    // the same context depends on that.
    ASSERT_EQ(1, EVP_PKEY_sign_message_final(sc.get(), nullptr, &len));
    std::vector<unsigned char> sig(len);
    ASSERT_EQ(1, EVP_PKEY_sign_message_final(sc.get(), sig.data(), &len));
    // Cuts the buffer to the length written, which can be less than the length announced.
    sig.resize(len);

    if (is_toy()) {
        // The streamed signature is the one-shot one.
        Ctx oc = ready_for(ctx(), pk.get(), EVP_PKEY_init_sign);
        unsigned char one[4];
        size_t onelen = sizeof one;
        ASSERT_EQ(1, EVP_PKEY_sign(oc.get(), one, &onelen, kMsg, sizeof kMsg));
        EXPECT_EQ(0, std::memcmp(sig.data(), one, sizeof one));
        // On a message-signing context the one-shot slot serves too.
        onelen = sizeof one;
        EXPECT_EQ(1, EVP_PKEY_sign(sc.get(), one, &onelen, kMsg, sizeof kMsg));
    }

    Ctx vc(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), query()));
    ASSERT_EQ(1, EVP_PKEY_init_verify_message(vc.get(), alg, nullptr));
    // The verifying final takes no signature argument, so the signature has to be placed in the
    // context before it.
    ASSERT_EQ(1, EVP_PKEY_CTX_set_signature(vc.get(), sig.data(), len));
    ASSERT_EQ(1, EVP_PKEY_verify_message_update(vc.get(), kMsg, sizeof kMsg));
    EXPECT_EQ(1, EVP_PKEY_verify_message_final(vc.get()));
    // Another message does not verify.
    Ctx bad(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), query()));
    ASSERT_EQ(1, EVP_PKEY_init_verify_message(bad.get(), alg, nullptr));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_signature(bad.get(), sig.data(), len));
    // Leaves out the last byte, the NUL: 11 bytes instead of 12 are enough to make the signature
    // invalid.
    ASSERT_EQ(1, EVP_PKEY_verify_message_update(bad.get(), kMsg, sizeof kMsg - 1));
    EXPECT_EQ(0, EVP_PKEY_verify_message_final(bad.get()));
    EXPECT_EQ(0, EVP_PKEY_CTX_set_signature(nullptr, sig.data(), len));
    EVP_SIGNATURE_release(alg);
    ERR_clear_all();
}

// The expected signature length is 4 for the toy and 128 for RSA (1024 bits / 8); EC has 0, for no
// fixed length. The last entry of the real types is the algorithm that streams messages, which the
// toy row omits.
const KeyType kSignatureTypes[] = {
    {"TOY", kToyQuery, nullptr, nullptr, 0, 4, true},
    {"RSA", nullptr, "bits", nullptr, 1024, 128, true, false, "RSA-SHA2-256"},
    {"EC", nullptr, "group", "P-256", 0, 0, false, false, "ECDSA-SHA2-256"},
};
INSTANTIATE_TEST_SUITE_P(Types, SignatureTypes, ::testing::ValuesIn(kSignatureTypes), type_label);

TEST_F(Signature, InitOutcomes) {
    // A context for a name has no key.
    Ctx named(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    ASSERT_NE(nullptr, named);
    EXPECT_EQ(0, EVP_PKEY_init_sign(named.get()));
    EXPECT_EQ(EVP_R_NO_KEY_SET, take_reason());
    EXPECT_EQ(0, EVP_PKEY_CTX_get_op_code(named.get()));

    // A key type whose providers offer no signature: -2, the code stays,
    // and the operations then say so.
    Ctx nc(EVP_PKEY_CTX_new_for_name(ctx(), "TOY-NOCHECK", kSecondQuery));
    ASSERT_EQ(1, EVP_PKEY_init_keygen(nc.get()));
    EVP_PKEY *raw = nullptr;
    ASSERT_EQ(1, EVP_PKEY_generate(nc.get(), &raw));
    Key nocheck(raw);
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), nocheck.get(), kSecondQuery));
    EXPECT_EQ(-2, EVP_PKEY_init_sign(c.get()));
    EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());
    // Because the code is kept, the sign below answers -2, unsupported, and not the -1 of a
    // context that was never initialised.
    EXPECT_EQ(EVP_PKEY_OP_SIGN, EVP_PKEY_CTX_get_op_code(c.get()));
    unsigned char sig[4];
    size_t len = sizeof sig;
    EXPECT_EQ(-2, EVP_PKEY_sign(c.get(), sig, &len, kMsg, sizeof kMsg));
    EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());

    // A provider refusing the key (no private part to sign with) fails the
    // init, which leaves no operation behind.
    Bn pub(12345);
    // Built with a null private value, so it can verify but not sign.
    Key pub_only = from_data("toy-a", nullptr, pub.get(), KVRL_KEYMGMT_SELECT_ALL);
    Ctx pc(EVP_PKEY_CTX_new_for_key(ctx(), pub_only.get(), kToyQuery));
    EXPECT_EQ(0, EVP_PKEY_init_sign(pc.get()));
    EXPECT_EQ(0, EVP_PKEY_CTX_get_op_code(pc.get()));
    // The same context is used again on purpose: a refused signing init must not prevent a later
    // verifying one.
    EXPECT_EQ(1, EVP_PKEY_init_verify(pc.get()));
    ERR_clear_all();
}

TEST_F(Signature, AGivenMethod) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    // From the second provider: the key moves there.
    EVP_SIGNATURE *s = EVP_SIGNATURE_fetch_named(ctx(), "TOY", kSecondQuery);
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("toy signature", EVP_SIGNATURE_get0_descr(s));
    // The method was fetched as "TOY" and is asked for "toy", so names must match without regard
    // to case.
    EXPECT_EQ(1, EVP_SIGNATURE_has_name(s, "toy"));
    EXPECT_EQ(1, EVP_SIGNATURE_supports_message_streaming(s));
    EXPECT_NE(nullptr, EVP_SIGNATURE_list_settable_ctx_params(s));
    // The key management there is fetched with the context's query, which
    // must let it through.
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_init_sign_with(c.get(), s, nullptr));
    EXPECT_STREQ(toy::kSecondProvider, KVRL_PROVIDER_get0_name(EVP_PKEY_CTX_get0_prov(c.get())));
    // One cached entry shows that the key was carried over to the second provider; the original
    // stays where it was generated.
    EXPECT_EQ(1, cache_entries(pk.get()));
    unsigned char sig[4];
    size_t len = sizeof sig;
    EXPECT_EQ(1, EVP_PKEY_sign(c.get(), sig, &len, kMsg, sizeof kMsg));

    // A method whose key types leave the context's out: -2, the code stays.
    Ctx nc(EVP_PKEY_CTX_new_for_name(ctx(), "TOY-NOCHECK", kSecondQuery));
    ASSERT_EQ(1, EVP_PKEY_init_keygen(nc.get()));
    EVP_PKEY *raw = nullptr;
    ASSERT_EQ(1, EVP_PKEY_generate(nc.get(), &raw));
    Key other(raw);
    Ctx oc(EVP_PKEY_CTX_new_for_key(ctx(), other.get(), kSecondQuery));
    EXPECT_EQ(-2, EVP_PKEY_init_verify_with(oc.get(), s, nullptr));
    EXPECT_EQ(EVP_R_SIGNATURE_TYPE_AND_KEY_TYPE_INCOMPATIBLE, take_reason());
    EXPECT_EQ(EVP_PKEY_OP_VERIFY, EVP_PKEY_CTX_get_op_code(oc.get()));
    EVP_SIGNATURE_release(s);
}

TEST_F(Signature, TheCachedIdentifierIsReplayed) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), kToyQuery));
    const char id[] = "abc";
    // Stored before any operation exists, which is what gives the init something to replay. The
    // length 3 leaves out the terminating NUL.
    ASSERT_EQ(1, EVP_PKEY_CTX_put_distinguishing_id(c.get(), id, 3));
    // Nothing translates the identifier for the toy yet: the replay's
    // answer is the init's.
    EXPECT_EQ(-2, EVP_PKEY_init_sign(c.get()));
    ERR_clear_all();
}

// Callback for the walk. arg must be the vector of names; each name is copied into it, so nothing
// is kept of the method itself.
void collect(EVP_SIGNATURE *s, void *arg) {
    static_cast<std::vector<std::string> *>(arg)->push_back(EVP_SIGNATURE_get0_type_name(s));
}

TEST_F(Signature, EveryProvidedMethodIsWalked) {
    std::vector<std::string> names;
    EVP_SIGNATURE_for_each_provided(ctx(), collect, &names);
    // Depends on the signatures offered by the providers in the fixture's context; one more there
    // changes the number.
    EXPECT_EQ(3u, names.size());
}

TEST_F(Signature, WhetherAKeyCanSign) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    EXPECT_EQ(1, EVP_PKEY_signing_supported(pk.get()));
    EXPECT_EQ(1, EVP_PKEY_digestsign_supports(pk.get(), ctx(), nullptr, kToyQuery));
    Key blank(EVP_PKEY_new());
    EXPECT_EQ(0, EVP_PKEY_signing_supported(blank.get()));

    // The second provider has no signature for TOY-NOCHECK keys.
    Ctx nc(EVP_PKEY_CTX_new_for_name(ctx(), "TOY-NOCHECK", kSecondQuery));
    ASSERT_EQ(1, EVP_PKEY_init_keygen(nc.get()));
    EVP_PKEY *raw = nullptr;
    ASSERT_EQ(1, EVP_PKEY_generate(nc.get(), &raw));
    Key other(raw);
    // Cleared here so that the empty queue checked below speaks for the support query alone: a
    // "no" must not leave an error behind.
    ERR_clear_all();
    EXPECT_EQ(0, EVP_PKEY_digestsign_supports(other.get(), ctx(), nullptr, kSecondQuery));
    EXPECT_EQ(0, ERR_peek_newest_code());
}

// ---- Digest-and-sign ---------------------------------------------------------

using DigestSign = PkeyTest;

// Owns one digest context for a scope. Do not copy an Md: both copies would free the same context.
struct Md {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~Md() { EVP_MD_CTX_free(ctx); }
};

TEST_F(DigestSign, SignsAndVerifiesInPieces) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    Md sign;
    EVP_PKEY_CTX *pctx = nullptr;
    // pctx is borrowed from the digest context, as the equality below shows, and must not be
    // released by the test.
    ASSERT_EQ(1, EVP_DigestSignInit_by_name(sign.ctx, &pctx, "SHA2-256", ctx(), kToyQuery, pk.get(), nullptr));
    ASSERT_NE(nullptr, pctx);
    EXPECT_EQ(pctx, EVP_MD_CTX_get_pkey_ctx(sign.ctx));
    // Digest-and-sign has an operation code of its own, which sets this key context apart from one
    // made by EVP_PKEY_init_sign.
    EXPECT_EQ(EVP_PKEY_OP_SIGNCTX, EVP_PKEY_CTX_get_op_code(pctx));
    ASSERT_EQ(1, EVP_DigestSignUpdate(sign.ctx, kMsg, 5));
    ASSERT_EQ(1, EVP_DigestSignUpdate(sign.ctx, kMsg + 5, sizeof kMsg - 5));
    // The length alone marks nothing finished.
    size_t len = 0;
    ASSERT_EQ(1, EVP_DigestSignFinal(sign.ctx, nullptr, &len));
    EXPECT_EQ(4u, len);
    unsigned char sig[4];
    len = sizeof sig;
    ASSERT_EQ(1, EVP_DigestSignFinal(sign.ctx, sig, &len));
    // A copy of the digest context signs on its own key context.
    EVP_MD_CTX *copy = EVP_MD_CTX_dup(sign.ctx);
    // The copy is taken after a final and still signs the same message, so the running state must
    // have survived that final.
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(pctx, EVP_MD_CTX_get_pkey_ctx(copy));
    unsigned char again[4];
    size_t againlen = sizeof again;
    ASSERT_EQ(1, EVP_DigestSignFinal(copy, again, &againlen));
    // Comparing bytes works because the toy signature gives the same result for the same key and
    // data.
    EXPECT_EQ(0, std::memcmp(sig, again, sizeof sig));
    EVP_MD_CTX_free(copy);
    // The final ran on a copy: the context takes more data.
    EXPECT_EQ(1, EVP_DigestSignUpdate(sign.ctx, kMsg, 1));

    // The same as the one-shot signature of the whole message.
    Ctx oc = ready_for(ctx(), pk.get(), EVP_PKEY_init_sign);
    unsigned char one[4];
    size_t onelen = sizeof one;
    ASSERT_EQ(1, EVP_PKEY_sign(oc.get(), one, &onelen, kMsg, sizeof kMsg));
    EXPECT_EQ(0, std::memcmp(sig, one, sizeof sig));

    Md verify;
    ASSERT_EQ(1, EVP_DigestVerifyInit_by_name(verify.ctx, nullptr, nullptr, ctx(), kToyQuery, pk.get(), nullptr));
    // One-shot verify feeds the message and then runs the final. A second call therefore continues
    // from 12 bytes to 24, and the signature no longer fits.
    EXPECT_EQ(1, EVP_DigestVerify(verify.ctx, sig, len, kMsg, sizeof kMsg));
    // Its final ran on a copy: the context goes on, the message now seen
    // twice.
    EXPECT_EQ(0, EVP_DigestVerify(verify.ctx, sig, len, kMsg, sizeof kMsg));
    ERR_clear_all();

    // Finishing in place: the final marks the context finished.
    Md inplace;
    // Set ahead of the init. With this flag the final uses the context itself in place of a copy,
    // so the update after it has to be refused.
    EVP_MD_CTX_set_flags(inplace.ctx, EVP_MD_CTX_FLAG_FINALISE);
    ASSERT_EQ(1, EVP_DigestSignInit_by_name(inplace.ctx, nullptr, nullptr, ctx(), kToyQuery, pk.get(), nullptr));
    ASSERT_EQ(1, EVP_DigestSignUpdate(inplace.ctx, kMsg, sizeof kMsg));
    len = sizeof sig;
    ASSERT_EQ(1, EVP_DigestSignFinal(inplace.ctx, sig, &len));
    EXPECT_EQ(0, EVP_DigestSignUpdate(inplace.ctx, kMsg, 1));
    EXPECT_EQ(EVP_R_UPDATE_ERROR, take_reason());
}

// The finals name a provider's failure only for an answer of 0; a negative
// answer is passed on without a reason added.  The toy's finals answer
// what "toy-final-answer" says.
TEST_F(DigestSign, FinalsNameOnlyAZeroAnswer) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    for (int answer : {0, -1, -2}) {
        SCOPED_TRACE(answer);
        // The array holds the address of answer, which lives for the whole round and so outlasts
        // both inits that read it.
        KVRL_PARAM params[] = {KVRL_PARAM_make_int("toy-final-answer", &answer), KVRL_PARAM_make_end()};
        const unsigned long expected = answer == 0 ? ERR_PACK(ERR_LIB_EVP, EVP_R_PROVIDER_SIGNATURE_FAILURE) : 0ul;
        Md sign;
        ASSERT_EQ(1, EVP_DigestSignInit_by_name(sign.ctx, nullptr, nullptr, ctx(), kToyQuery, pk.get(), params));
        ASSERT_EQ(1, EVP_DigestSignUpdate(sign.ctx, kMsg, sizeof kMsg));
        unsigned char sig[4];
        size_t len = sizeof sig;
        // Cleared directly before the final, so that the code seen afterwards is the final's own,
        // with nothing left from the init or the update.
        ERR_clear_all();
        EXPECT_EQ(answer, EVP_DigestSignFinal(sign.ctx, sig, &len));
        EXPECT_EQ(expected, ERR_peek_newest_code());
        ERR_clear_all();
        Md verify;
        ASSERT_EQ(1, EVP_DigestVerifyInit_by_name(verify.ctx, nullptr, nullptr, ctx(), kToyQuery, pk.get(), params));
        ASSERT_EQ(1, EVP_DigestVerifyUpdate(verify.ctx, kMsg, sizeof kMsg));
        EXPECT_EQ(answer, EVP_DigestVerifyFinal(verify.ctx, sig, sizeof sig));
        EXPECT_EQ(expected, ERR_peek_newest_code());
        ERR_clear_all();
    }
}

// The digest name the toy signature was given ("" for none).
std::string digest_seen(EVP_PKEY_CTX *pctx) {
    // Starts out zeroed, so it reads as "" if nothing is written. A refused request gives "?",
    // which keeps "no digest" and "could not ask" apart.
    char name[32] = {};
    KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("digest", name, sizeof name), KVRL_PARAM_make_end()};
    return EVP_PKEY_CTX_get_params(pctx, params) == 1 ? name : "?";
}

TEST_F(DigestSign, TheDigestIsGivenNamedOrTheKeys) {
    // Supplies the real digests. The fetches below that are not limited to the toy provider find
    // them here.
    KVRL_PROVIDER *def = KVRL_PROVIDER_activate_by_name(ctx(), "default");
    ASSERT_NE(nullptr, def);
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    {
        // The key's default digest, fetched for the digest context.
        Md md;
        EVP_PKEY_CTX *pctx = nullptr;
        // The digest is fetched with the key context's query.
        ASSERT_EQ(1, EVP_DigestSignInit_by_name(md.ctx, &pctx, nullptr, ctx(), nullptr, pk.get(), nullptr));
        EXPECT_EQ("SHA2-256", digest_seen(pctx));
        EXPECT_NE(nullptr, EVP_MD_CTX_get0_md(md.ctx));
        // A re-init without key keeps the provider context, with a new digest.
        void *algctx = pctx->algctx;
        ASSERT_EQ(1, EVP_DigestSignInit_by_name(md.ctx, nullptr, "SHA2-512", ctx(), nullptr, nullptr, nullptr));
        // An unchanged pointer shows that the re-init kept the provider context and did not build
        // a new one for the same key.
        EXPECT_EQ(algctx, pctx->algctx);
        EXPECT_EQ("SHA2-512", digest_seen(pctx));
        EXPECT_STREQ("SHA2-512", EVP_MD_get0_name(EVP_MD_CTX_get0_md(md.ctx)));
    }
    {
        // A re-init's own query picks the digest, not the key context's.
        Md md;
        EVP_PKEY_CTX *pctx = nullptr;
        ASSERT_EQ(1, EVP_DigestSignInit_by_name(md.ctx, &pctx, "SHA2-256", ctx(), kToyQuery, pk.get(), nullptr));
        // The toy query finds no digest to fetch, so the digest context has none, although the
        // signature was given the name. This is the state from which the re-init below must get a
        // digest.
        EXPECT_EQ(nullptr, EVP_MD_CTX_get0_md(md.ctx));
        ASSERT_EQ(1,
                  EVP_DigestSignInit_by_name(md.ctx, nullptr, "SHA2-512", ctx(), "provider=default", nullptr, nullptr));
        EXPECT_EQ("SHA2-512", digest_seen(pctx));
        ASSERT_NE(nullptr, EVP_MD_CTX_get0_md(md.ctx));
        EXPECT_STREQ("SHA2-512", EVP_MD_get0_name(EVP_MD_CTX_get0_md(md.ctx)));
    }
    {
        // "UNDEF": no digest at all.
        ASSERT_EQ(1, EVP_PKEY_set_integer_param(pk.get(), "toy-digest-rule", toy::kEmptyMandatory));
        Md md;
        EVP_PKEY_CTX *pctx = nullptr;
        ASSERT_EQ(1, EVP_DigestSignInit_by_name(md.ctx, &pctx, nullptr, ctx(), kToyQuery, pk.get(), nullptr));
        EXPECT_EQ("", digest_seen(pctx));
        EXPECT_EQ(nullptr, EVP_MD_CTX_get0_md(md.ctx));
    }
    {
        // A digest the provider refuses: 0, nothing more raised.
        Md md;
        EXPECT_EQ(0, EVP_DigestSignInit_by_name(md.ctx, nullptr, "toy-refused", ctx(), kToyQuery, pk.get(), nullptr));
        // The queue is not cleared first, so this also requires the blocks above to have left no
        // error.
        EXPECT_EQ(0, ERR_peek_newest_code());
    }
    // The digest contexts above ended with their blocks, before the provider that supplied their
    // digests is released.
    KVRL_PROVIDER_release(def);
}

// A digest context running digest-and-sign (verify) hands the plain digest
// calls to the signature: update feeds it, and an init without a digest
// restarts it.
TEST_F(DigestSign, PlainDigestCallsReachTheSignature) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    Ctx oc = ready_for(ctx(), pk.get(), EVP_PKEY_init_sign);
    unsigned char one[4];
    size_t onelen = sizeof one;
    ASSERT_EQ(1, EVP_PKEY_sign(oc.get(), one, &onelen, kMsg, sizeof kMsg));

    Md sign;
    ASSERT_EQ(1, EVP_DigestSignInit_by_name(sign.ctx, nullptr, nullptr, ctx(), kToyQuery, pk.get(), nullptr));
    // These 3 bytes must not count. Without the restart, the signature would cover 15 bytes and
    // differ from the one-shot signature over 12.
    ASSERT_EQ(1, EVP_DigestUpdate(sign.ctx, kMsg, 3));
    // Restarted: what came before is gone.
    ASSERT_EQ(1, EVP_DigestInit_ex2(sign.ctx, nullptr, nullptr));
    ASSERT_EQ(1, EVP_DigestUpdate(sign.ctx, kMsg, 5));
    ASSERT_EQ(1, EVP_DigestUpdate(sign.ctx, kMsg + 5, sizeof kMsg - 5));
    unsigned char sig[4];
    size_t len = sizeof sig;
    ASSERT_EQ(1, EVP_DigestSignFinal(sign.ctx, sig, &len));
    EXPECT_EQ(0, std::memcmp(sig, one, sizeof sig));

    Md verify;
    ASSERT_EQ(1, EVP_DigestVerifyInit_by_name(verify.ctx, nullptr, nullptr, ctx(), kToyQuery, pk.get(), nullptr));
    ASSERT_EQ(1, EVP_DigestUpdate(verify.ctx, kMsg, sizeof kMsg));
    // No digest-verify update was called: the data reached the signature through the plain
    // EVP_DigestUpdate.
    EXPECT_EQ(1, EVP_DigestVerifyFinal(verify.ctx, sig, len));

    // The context's parameters and their tables are the signature's digest
    // parameters.
    for (EVP_MD_CTX *c : {sign.ctx, verify.ctx}) {
        EXPECT_NE(nullptr, KVRL_PARAM_find_const(EVP_MD_CTX_settable_params(c), "toy-md-setting"));
        EXPECT_NE(nullptr, KVRL_PARAM_find_const(EVP_MD_CTX_gettable_params(c), "toy-md-setting"));
        int setting = 5;
        const KVRL_PARAM set[] = {KVRL_PARAM_make_int("toy-md-setting", &setting), KVRL_PARAM_make_end()};
        ASSERT_EQ(1, EVP_MD_CTX_set_params(c, set));
        // Starts at 0, so the 5 expected below can come only from the context.
        int read = 0;
        KVRL_PARAM get[] = {KVRL_PARAM_make_int("toy-md-setting", &read), KVRL_PARAM_make_end()};
        ASSERT_EQ(1, EVP_MD_CTX_get_params(c, get));
        EXPECT_EQ(5, read);
    }
}

TEST_F(DigestSign, WithoutAKeyContextADigestContextDigests) {
    KVRL_PROVIDER *def = KVRL_PROVIDER_activate_by_name(ctx(), "default");
    ASSERT_NE(nullptr, def);
    EVP_MD *sha = EVP_MD_fetch(ctx(), "SHA2-256", nullptr);
    ASSERT_NE(nullptr, sha);
    Md md;
    ASSERT_EQ(1, EVP_DigestInit_ex2(md.ctx, sha, nullptr));
    // With no key context attached, the sign and verify updates act as plain digest updates and
    // succeed; it is the one-shot calls that refuse.
    EXPECT_EQ(1, EVP_DigestVerifyUpdate(md.ctx, kMsg, sizeof kMsg));
    EXPECT_EQ(1, EVP_DigestSignUpdate(md.ctx, kMsg, sizeof kMsg));
    // The two one-shots report the same reason through different results: -1 from verify, where 0
    // would mean a bad signature, and 0 from sign.
    EXPECT_EQ(-1, EVP_DigestVerify(md.ctx, kMsg, 4, kMsg, sizeof kMsg));
    EXPECT_EQ(EVP_R_INITIALIZATION_ERROR, take_reason());
    unsigned char sig[4];
    size_t len = sizeof sig;
    EXPECT_EQ(0, EVP_DigestSign(md.ctx, sig, &len, kMsg, sizeof kMsg));
    EXPECT_EQ(EVP_R_INITIALIZATION_ERROR, take_reason());
    EVP_MD_free(sha);

    // A key context in another operation is no digest-and-sign context.
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    Md other;
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), kToyQuery);
    ASSERT_EQ(1, EVP_PKEY_init_sign(pctx));
    EVP_MD_CTX_set_pkey_ctx(other.ctx, pctx);
    EXPECT_EQ(0, EVP_DigestSignUpdate(other.ctx, kMsg, sizeof kMsg));
    EXPECT_EQ(EVP_R_INITIALIZATION_ERROR, take_reason());
    // The test owns pctx, so it is detached before its release; otherwise the digest context would
    // still point at it.
    EVP_MD_CTX_set_pkey_ctx(other.ctx, nullptr);
    EVP_PKEY_CTX_release(pctx);

    // The engine is a made-up address, there just to be non-null. The call has to refuse it
    // without following it, and without raising an error.
    EXPECT_EQ(0, EVP_DigestSignInit_by_md(other.ctx, nullptr, nullptr, reinterpret_cast<ENGINE *>(1), pk.get()));
    EXPECT_EQ(0, ERR_peek_newest_code());
    KVRL_PROVIDER_release(def);
}

TEST_F(DigestSign, OneShotSlots) {
    // TOY-NOCHECK keys sign only through one-shot digest-and-sign.
    Ctx nc(EVP_PKEY_CTX_new_for_name(ctx(), "TOY-NOCHECK", kToyQuery));
    ASSERT_EQ(1, EVP_PKEY_init_keygen(nc.get()));
    EVP_PKEY *raw = nullptr;
    ASSERT_EQ(1, EVP_PKEY_generate(nc.get(), &raw));
    Key pk(raw);
    Md sign;
    ASSERT_EQ(1, EVP_DigestSignInit_by_name(sign.ctx, nullptr, nullptr, ctx(), kToyQuery, pk.get(), nullptr));
    unsigned char sig[4];
    size_t len = sizeof sig;
    ASSERT_EQ(1, EVP_DigestSign(sign.ctx, sig, &len, kMsg, sizeof kMsg));
    // The first one-shot finished the context, so a second is refused, unlike the streaming toy
    // type, whose one-shot can be repeated because its final runs on a copy.
    EXPECT_EQ(0, EVP_DigestSign(sign.ctx, sig, &len, kMsg, sizeof kMsg));
    EXPECT_EQ(EVP_R_FINAL_ERROR, take_reason());
    // No streaming slots.
    Md streamed;
    // The init succeeds even for a key type without streaming, so the lack of it first shows at
    // the update.
    ASSERT_EQ(1, EVP_DigestSignInit_by_name(streamed.ctx, nullptr, nullptr, ctx(), kToyQuery, pk.get(), nullptr));
    EXPECT_EQ(0, EVP_DigestSignUpdate(streamed.ctx, kMsg, sizeof kMsg));
    EXPECT_EQ(EVP_R_PROVIDER_SIGNATURE_NOT_SUPPORTED, take_reason());

    Md verify;
    ASSERT_EQ(1, EVP_DigestVerifyInit_by_name(verify.ctx, nullptr, nullptr, ctx(), kToyQuery, pk.get(), nullptr));
    EXPECT_EQ(1, EVP_DigestVerify(verify.ctx, sig, len, kMsg, sizeof kMsg));
}

}  // namespace
}  // namespace kvrl_pkey_test
