// MAC methods and contexts, and EVP_Q_mac, over the fake provider.
#include "test/crypto/evp/evp_support.h"

#include "internal/evp.h"
#include "internal/namemap.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>

namespace kvrl_evp_test {
namespace {

using Fn = void (*)(void);
using kvrl_fake_evp::counters;
using kvrl_fake_evp::fnv;

// The fake MAC's tag: FNV over the message, started from FNV of the key.
std::string expected_tag(const std::vector<uint8_t> &key, const std::vector<uint8_t> &msg, bool xof = false) {
    // The hash of the key is the seed for the hash of the message, so the tag depends on both and
    // the same message under another key starts from another state. An empty key is allowed: the
    // message then starts from the hash of no bytes.
    uint64_t h = fnv(msg.data(), msg.size(), fnv(key.data(), key.size()));
    // The complement is taken before the bytes are laid out, so an XOF tag differs from the plain
    // one in every bit and neither can pass for the other.
    if (xof) {
        h = ~h;
    }
    unsigned char out[8];
    for (int i = 0; i < 8; ++i) {
        // Big-endian: i = 0 shifts by 56 and keeps the top byte, i = 7 shifts by 0 and keeps the
        // lowest. A hash of 0x0102030405060708 gives the bytes 01 to 08 in that order.
        out[i] = static_cast<unsigned char>(h >> (56 - 8 * i));
    }
    return to_hex(out, 8);
}

using EvpMac = EvpTest;

// One message of 500 bytes goes in by pieces, and a copy taken on the way gets the rest in a
// single update. Both have to end at the tag of the whole message, so neither the cuts nor the
// copying may show in the result.
TEST_F(EvpMac, StreamingDupAndFinal) {
    EVP_MAC *mac = EVP_MAC_fetch(ctx(), "FAKE-MAC", nullptr);
    ASSERT_NE(mac, nullptr);
    EXPECT_STREQ(EVP_MAC_get0_name(mac), "FAKE-MAC");
    EXPECT_STREQ(EVP_MAC_get0_description(mac), "fake keyed FNV");
    EXPECT_EQ(EVP_MAC_is_a(mac, "fake-mac"), 1);
    EXPECT_EQ(EVP_MAC_get0_provider(mac), prov());
    const std::vector<uint8_t> key = bytes("a key"), msg = message(500);
    kvrl::Owned<EVP_MAC_CTX, EVP_MAC_CTX_free> c(EVP_MAC_CTX_new(mac));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(EVP_MAC_CTX_get0_mac(c.get()), mac);
    EXPECT_EQ(EVP_MAC_CTX_get_mac_size(c.get()), 8u);
    EXPECT_EQ(EVP_MAC_CTX_get_block_size(c.get()), 16u);
    ASSERT_EQ(EVP_MAC_init(c.get(), key.data(), key.size(), nullptr), 1);
    size_t off = 0;
    kvrl::Owned<EVP_MAC_CTX, EVP_MAC_CTX_free> copy;
    // The piece sizes repeat from the start of kPieces when they run out. The loop ends on off,
    // not on i, and the minimum trims the last piece so that no update reads past the message.
    for (size_t i = 0; off < msg.size(); ++i) {
        const size_t n = std::min(kPieces[i % std::size(kPieces)], msg.size() - off);
        ASSERT_EQ(EVP_MAC_update(c.get(), msg.data() + off, n), 1);
        off += n;
        // The null test makes this happen once, at the first piece that ends beyond byte 200.
        // Since off already counts the bytes c has taken, the copy continues from exactly there.
        if (copy == nullptr && off > 200) {
            copy.reset(EVP_MAC_CTX_dup(c.get()));
            ASSERT_NE(copy, nullptr);
            ASSERT_EQ(EVP_MAC_update(copy.get(), msg.data() + off, msg.size() - off), 1);
        }
    }
    // A null out only tells the size; the context still finishes.
    size_t len = 0;
    ASSERT_EQ(EVP_MAC_final(c.get(), nullptr, &len, 0), 1);
    EXPECT_EQ(len, 8u);
    unsigned char out[8];
    // Seven is one byte short of the tag. The refusal must leave the context able to finish,
    // because the same context gives its tag a few lines below.
    EXPECT_EQ(EVP_MAC_final(c.get(), out, &len, 7), 0);
    EXPECT_EQ(newest_func(), "evp_mac_final");
    EXPECT_EQ(take_reason(), EVP_R_BUFFER_TOO_SMALL);
    // With neither a buffer nor a length pointer the call could report nothing, so it is an error
    // and not a size query, even though the size passed is large enough.
    EXPECT_EQ(EVP_MAC_final(c.get(), nullptr, nullptr, 8), 0);
    EXPECT_EQ(take_reason(), common(ERR_R_PASSED_NULL_PARAMETER));
    ASSERT_EQ(EVP_MAC_final(c.get(), out, &len, sizeof out), 1);
    EXPECT_EQ(to_hex(out, len), expected_tag(key, msg));
    // The original has finished by now and the copy has not, so a right tag here shows that the
    // two share no running state.
    ASSERT_EQ(EVP_MAC_final(copy.get(), out, &len, sizeof out), 1);
    EXPECT_EQ(to_hex(out, len), expected_tag(key, msg));
    // XOF: the fake MAC's extendable form is the complement.
    ASSERT_EQ(EVP_MAC_init(c.get(), nullptr, 0, nullptr), 1);
    // The init above passes no key, yet the tag below is still expected under the first key: a
    // context started again without a key keeps the one it has and begins a new message.
    ASSERT_EQ(EVP_MAC_update(c.get(), msg.data(), msg.size()), 1);
    // Unlike the plain final, the XOF form does not take a null buffer as a question about the
    // size. The refusal leaves the context usable for the next call.
    EXPECT_EQ(EVP_MAC_finalXOF(c.get(), nullptr, 8), 0);
    EXPECT_EQ(take_reason(), common(ERR_R_PASSED_NULL_PARAMETER));
    ASSERT_EQ(EVP_MAC_finalXOF(c.get(), out, sizeof out), 1);
    EXPECT_EQ(to_hex(out, 8), expected_tag(key, msg, true));
    // The contexts are destroyed only when the test returns, after this call, so they have to work
    // without the caller's own hold on the method.
    EVP_MAC_free(mac);
}

// This MAC publishes no settable parameters, and setting some still returns 1. A caller therefore
// can't read 1 as a sign that a parameter took effect; the null table from
// EVP_MAC_CTX_settable_params is what tells.
TEST_F(EvpMac, SetParamsWithoutTheOperationSucceeds) {
    EVP_MAC *mac = EVP_MAC_fetch(ctx(), "FAKE-MAC-PLAIN", nullptr);
    kvrl::Owned<EVP_MAC_CTX, EVP_MAC_CTX_free> c(EVP_MAC_CTX_new(mac));
    char name[] = "SHA256";
    KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("digest", name, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_MAC_CTX_set_params(c.get(), params), 1);
    // One past the first entry is the end marker, so this is an empty list, as distinct from the
    // null list below.
    EXPECT_EQ(EVP_MAC_CTX_set_params(c.get(), params + 1), 1);
    EXPECT_EQ(EVP_MAC_CTX_set_params(c.get(), nullptr), 1);
    EXPECT_EQ(EVP_MAC_CTX_settable_params(c.get()), nullptr);
    // The gets keep their answer when there is nothing to ask.
    EXPECT_EQ(EVP_MAC_get_params(mac, params), 1);
    // No duplicate: a copy cannot be made.
    ASSERT_EQ(EVP_MAC_init(c.get(), nullptr, 0, nullptr), 1);
    // The context has been started by now, so the null result can't come from a missing init.
    EXPECT_EQ(EVP_MAC_CTX_dup(c.get()), nullptr);
    EVP_MAC_free(mac);
}

TEST_F(EvpMac, DupFailsWhenTheStateCannotBeCopied) {
    EVP_MAC *mac = EVP_MAC_fetch(ctx(), "FAKE-MAC", nullptr);
    kvrl::Owned<EVP_MAC_CTX, EVP_MAC_CTX_free> c(EVP_MAC_CTX_new(mac));
    // The count is taken after c exists and so includes its state. Finding the same number after
    // the failed copy shows that no half-made state was left behind.
    const int states = counters().mac_states;
    // The switch is shared with the provider, so it is turned off again at once. The check in
    // between is an EXPECT because an ASSERT would leave the test with the switch still on.
    counters().fail_dup = true;
    EXPECT_EQ(EVP_MAC_CTX_dup(c.get()), nullptr);
    counters().fail_dup = false;
    EXPECT_EQ(counters().mac_states, states);
    EXPECT_EQ(EVP_MAC_CTX_new(nullptr), nullptr);
    ERR_clear_all();
    EVP_MAC_free(mac);
}

// On success the one-call form returns the buffer that holds the tag, which is the caller's own if
// one was given, and on failure it returns null. The checks against out and nullptr rest on that.
TEST_F(EvpMac, QuickMac) {
    const std::vector<uint8_t> key = bytes("k"), msg = bytes("message");
    unsigned char out[8];
    size_t len = 0;
    ASSERT_EQ(EVP_Q_mac(ctx(), "FAKE-MAC", nullptr, "SHA256", nullptr, key.data(), key.size(), msg.data(), msg.size(),
                        out, sizeof out, &len),
              out);
    // The sub-algorithm SHA256 is accepted but has no part in the expected tag, which comes from
    // key and message alone.
    EXPECT_EQ(to_hex(out, len), expected_tag(key, msg));
    // A null key of length 0 keys with the empty key.
    ASSERT_EQ(EVP_Q_mac(ctx(), "FAKE-MAC", "provider=fake-evp", nullptr, nullptr, nullptr, 0, msg.data(), msg.size(),
                        out, sizeof out, &len),
              out);
    EXPECT_EQ(to_hex(out, len), expected_tag({}, msg));
    // A null out: a new block of exactly the MAC's size.
    unsigned char *made = EVP_Q_mac(ctx(), "FAKE-MAC", nullptr, nullptr, nullptr, key.data(), key.size(), msg.data(),
                                    msg.size(), nullptr, 0, &len);
    // The size of 0 passed with the null buffer is not held against the call. The block belongs to
    // the caller, who gives it back with KOVREL_free.
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(to_hex(made, len), expected_tag(key, msg));
    KOVREL_free(made);
    // The caller's parameters reach the MAC.
    int one = 1;
    KVRL_PARAM xof[] = {KVRL_PARAM_make_int("xof", &one), KVRL_PARAM_make_end()};
    ASSERT_NE(EVP_Q_mac(ctx(), "FAKE-MAC", nullptr, nullptr, xof, key.data(), key.size(), msg.data(), msg.size(), out,
                        sizeof out, &len),
              nullptr);
    EXPECT_EQ(to_hex(out, len), expected_tag(key, msg, true));
    // A sub-algorithm for a MAC that takes neither digest nor cipher.
    EXPECT_EQ(EVP_Q_mac(ctx(), "FAKE-MAC-PLAIN", nullptr, "SHA256", nullptr, key.data(), key.size(), msg.data(),
                        msg.size(), out, sizeof out, &len),
              nullptr);
    // len still held 8 from the calls before, so the failing call itself has set it to 0.
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(take_reason(), common(ERR_R_PASSED_INVALID_ARGUMENT));
    // Too small a buffer, and an unknown MAC.
    EXPECT_EQ(EVP_Q_mac(ctx(), "FAKE-MAC", nullptr, nullptr, nullptr, key.data(), key.size(), msg.data(), msg.size(),
                        out, 4, &len),
              nullptr);
    EXPECT_EQ(take_reason(), EVP_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(EVP_Q_mac(ctx(), "NO-SUCH-MAC", nullptr, nullptr, nullptr, key.data(), key.size(), msg.data(), msg.size(),
                        out, sizeof out, &len),
              nullptr);
    ERR_clear_all();
    // Each context the calls made, on the failing paths too, must have given its state back.
    EXPECT_EQ(counters().mac_states, 0);
}

// Two kinds of method take the same steps here: FAKE-MAC, whose count stays where it was, and
// FAKE-MAC-NS, whose count follows its holders.
TEST_F(EvpMac, MethodCounting) {
    // A stored method is the store's: fetches, the public calls and its
    // contexts leave its count alone, and a free leaves it usable.
    EVP_MAC *stored = EVP_MAC_fetch(ctx(), "FAKE-MAC", nullptr);
    // The starting count is read rather than assumed; the checks below only ask that it does not
    // move.
    const int held = stored->h.refcnt.load();
    EXPECT_EQ(EVP_MAC_up_ref(stored), 1);
    EXPECT_EQ(stored->h.refcnt.load(), held);
    EVP_MAC *again = EVP_MAC_fetch(ctx(), "FAKE-MAC", nullptr);
    EXPECT_EQ(again, stored);
    EXPECT_EQ(stored->h.refcnt.load(), held);
    EVP_MAC_CTX *sc = EVP_MAC_CTX_new(stored);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(stored->h.refcnt.load(), held);
    EVP_MAC_free(stored);
    EVP_MAC_free(again);
    EXPECT_EQ(stored->h.refcnt.load(), held);
    // sc was made before the two frees above and must still be able to start after them.
    EXPECT_EQ(EVP_MAC_init(sc, reinterpret_cast<const unsigned char *>("k"), 1, nullptr), 1);
    EVP_MAC_CTX_free(sc);
    EXPECT_EQ(stored->h.refcnt.load(), held);
    // From the one provider that offers it, the same method; from one
    // that does not, none.
    EVP_MAC *from_prov = evp_mac_fetch_from_prov(prov(), "FAKE-MAC", nullptr);
    EXPECT_EQ(from_prov, stored);
    EVP_MAC_free(from_prov);
    EXPECT_EQ(evp_mac_get_number(stored), kvrl_namemap_name2num(kvrl_namemap_stored(ctx()), "FAKE-MAC"));
    KVRL_PROVIDER *null_prov = KVRL_PROVIDER_activate_by_name(ctx(), "null");
    EXPECT_EQ(evp_mac_fetch_from_prov(null_prov, "FAKE-MAC", nullptr), nullptr);
    EXPECT_EQ(take_reason(), common(ERR_R_UNSUPPORTED));
    KVRL_PROVIDER_release(null_prov);
    EVP_MAC *ns = EVP_MAC_fetch(ctx(), "FAKE-MAC-NS", nullptr);
    ASSERT_NE(ns, nullptr);
    // Here the caller holds the only reference, the context adds a second, and the caller's free
    // takes the count back to 1. Reading ns after that free is valid only because the context
    // still holds the method.
    EXPECT_EQ(ns->h.refcnt.load(), 1);
    EVP_MAC_CTX *c = EVP_MAC_CTX_new(ns);
    EXPECT_EQ(ns->h.refcnt.load(), 2);
    EVP_MAC_free(ns);
    EXPECT_EQ(ns->h.refcnt.load(), 1);
    EVP_MAC_CTX_free(c);  // the last reference: the method goes with it
    // Two fetches and one up_ref were taken on this method; with the two frees above, this third
    // one evens them out.
    EVP_MAC_free(stored);
}

// The record keeps its operations in the order newctx ... final, the
// three parameter tables, the three parameter calls, init_skey.
TEST(EvpMacRecord, OperationsInTheirOrder) {
    // The list is the expected order. Only the order is checked, so other fields may lie between
    // these.
    const size_t at[] = {
        offsetof(EVP_MAC, newctx),
        offsetof(EVP_MAC, dupctx),
        offsetof(EVP_MAC, freectx),
        offsetof(EVP_MAC, init),
        offsetof(EVP_MAC, update),
        offsetof(EVP_MAC, final),
        offsetof(EVP_MAC, gettable_params),
        offsetof(EVP_MAC, gettable_ctx_params),
        offsetof(EVP_MAC, settable_ctx_params),
        offsetof(EVP_MAC, get_params),
        offsetof(EVP_MAC, get_ctx_params),
        offsetof(EVP_MAC, set_ctx_params),
        offsetof(EVP_MAC, init_skey),
    };
    // Each entry is compared with the one before it, hence the start at 1. The index printed on
    // failure is that of the later field: 3 means that init does not lie after freectx.
    for (size_t i = 1; i < std::size(at); ++i) {
        EXPECT_LT(at[i - 1], at[i]) << i;
    }
}

// Construction: context and MAC functions complete, with a keying one.
void *m_newctx(void *) { return nullptr; }
// The test below only puts the addresses of these functions into tables and never calls them
// through a MAC, so the bodies need do no work.
void m_freectx(void *) {}
int m_init(void *, const unsigned char *, size_t, const KVRL_PARAM[]) { return 1; }
int m_update(void *, const unsigned char *, size_t) { return 1; }
int m_final(void *, unsigned char *, size_t *, size_t) { return 1; }
int m_init_skey(void *, void *, const KVRL_PARAM[]) { return 1; }

TEST_F(EvpMac, ConstructionChecksTheDispatchTable) {
    // The functions differ in signature, so each is cast to one common pointer type for the table,
    // and the number beside it tells which function it is.
    const KVRL_DISPATCH newctx{KVRL_FUNC_MAC_NEWCTX, reinterpret_cast<Fn>(m_newctx)};
    const KVRL_DISPATCH freectx{KVRL_FUNC_MAC_FREECTX, reinterpret_cast<Fn>(m_freectx)};
    const KVRL_DISPATCH init{KVRL_FUNC_MAC_INIT, reinterpret_cast<Fn>(m_init)};
    const KVRL_DISPATCH skey{KVRL_FUNC_MAC_INIT_SKEY, reinterpret_cast<Fn>(m_init_skey)};
    const KVRL_DISPATCH update{KVRL_FUNC_MAC_UPDATE, reinterpret_cast<Fn>(m_update)};
    const KVRL_DISPATCH final{KVRL_FUNC_MAC_FINAL, reinterpret_cast<Fn>(m_final)};
    // The table is handed over as a bare pointer without a length, so each one needs this entry
    // with number 0 to stop the reader.
    const KVRL_DISPATCH end{0, nullptr};
    // A table needs at least one of the two keying functions and may have both. The row with
    // update twice has five entries, as many as the complete raw-key table, so merely counting the
    // functions would wrongly accept it.
    const struct {
        const char *what;
        std::vector<KVRL_DISPATCH> table;
        bool accepted;
    } cases[] = {
        {"raw key", {newctx, freectx, init, update, final, end}, true},
        {"opaque key only", {newctx, freectx, skey, update, final, end}, true},
        {"both keyings", {newctx, freectx, init, skey, update, final, end}, true},
        {"no freectx", {newctx, init, update, final, end}, false},
        {"no final", {newctx, freectx, init, update, end}, false},
        {"update twice, no final", {newctx, freectx, init, update, update, end}, false},
        {"no keying", {newctx, freectx, update, final, end}, false},
        {"empty", {end}, false},
    };
    const int name_id = kvrl_namemap_add_names(kvrl_namemap_stored(ctx()), 0, "CONSTRUCT-MAC", ':');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const KVRL_ALGORITHM algo{"CONSTRUCT-MAC:ALIAS", "provider=fake-evp", c.table.data(), nullptr};
        auto *mac = static_cast<EVP_MAC *>(evp_mac_from_algorithm(name_id, &algo, prov(), 0));
        // An accepted table must leave no error at all: an empty function name and reason 0.
        EXPECT_EQ(newest_func(), c.accepted ? "" : "evp_mac_from_algorithm");
        EXPECT_EQ(take_reason(), c.accepted ? 0 : EVP_R_INVALID_PROVIDER_FUNCTIONS);
        EXPECT_EQ(mac != nullptr, c.accepted);
        if (mac != nullptr) {
            // The algorithm lists two names separated by a colon; the method takes the first as
            // its type name.
            EXPECT_STREQ(mac->h.type_name, "CONSTRUCT-MAC");
            // Released through the store's own function, since EVP_MAC_free leaves the count of a
            // stored method alone, as MethodCounting shows.
            evp_mac_store_free(mac);
        }
    }
}

}  // namespace
}  // namespace kvrl_evp_test
