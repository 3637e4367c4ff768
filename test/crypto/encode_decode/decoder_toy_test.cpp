// The decoder framework over a toy provider whose decoders chain: "hex:"
// text ("input=toytext") becomes bytes (a decoder named TOYBIN), the bytes
// become a key handed over by reference (TOYKEY, "input=toybin").  A
// second TOYBIN decoder recognises nothing (it raises, then answers 1
// without an object), and TOYSTOP stops the whole decoding on "stop:"
// input.  A context holds the key decoder (and TOYSTOP when asked), and
// the framework adds the decoders that make their input (both TOYBINs).  The framework must search the chain by names,
// unwind the failed guesses' errors, keep the error of a stop, and leave the key with the receiver that takes the
// reference.
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/test_provider.h"

#include <kovrel/bio.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/params.h>
#include <kovrel/provider.h>

#include "internal/decoder.h"
#include "internal/evp_fetch.h"
#include "internal/lib_ctx.h"
#include "internal/method_store.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The library number of the toy decoders' errors (one no library has).
constexpr int kToyLib = 100;

struct ToyKey {
    Bytes bytes;
};

struct Counts {
    int keys_made = 0, keys_freed = 0, refusals = 0, stops = 0, bare = 0, bare_without_ctx = 0;
};
Counts g_counts;

void *newctx(void *provctx) { return provctx; }
void freectx(void *) {}

extern kvrl_test::TestProvider kToy;

// All of the input, through the core's read upcall (as a provider reads).
Bytes read_all(KVRL_CORE_BIO *cin, void *) {
    using ReadEx = int(KVRL_CORE_BIO *, void *, size_t, size_t *);
    ReadEx *read_ex = nullptr;
    for (const KVRL_DISPATCH *d = kToy.log.core; d != nullptr && d->function_id != 0; ++d) {
        if (d->function_id == KVRL_FUNC_BIO_READ_EX) {
            read_ex = reinterpret_cast<ReadEx *>(d->function);
        }
    }
    Bytes out;
    unsigned char buf[256];
    size_t n = 0;
    while (read_ex != nullptr && read_ex(cin, buf, sizeof buf, &n) == 1 && n > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void raise(int reason, const char *text) {
    ERR_begin_record();
    ERR_record_location(__FILE__, __LINE__, "toy decoder");
    ERR_record_reason(kToyLib, reason, "%s", text);
}

int hex_value(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

// "hex:" and pairs of hex digits to bytes, handed on as TOYBIN data.
int hex_decode(void *ctx, KVRL_CORE_BIO *cin, int, KVRL_CALLBACK cb, void *cbarg, KVRL_PASSPHRASE_CALLBACK, void *) {
    const Bytes in = read_all(cin, ctx);
    const std::string s(in.begin(), in.end());
    if (s.rfind("hex:", 0) != 0 || (s.size() - 4) % 2 != 0) {
        return 1;  // not ours
    }
    Bytes out;
    for (size_t i = 4; i < s.size(); i += 2) {
        const int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0) {
            return 1;
        }
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    // The bytes name no object type: any decoder of TOYBIN input may take
    // them.
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_octet_string(KVRL_OBJECT_PARAM_DATA, out.data(), out.size()),
        KVRL_PARAM_make_end(),
    };
    return cb(params, cbarg);
}

// Bytes to a key, by reference; what the receiver leaves is freed.
int key_decode(void *ctx, KVRL_CORE_BIO *cin, int, KVRL_CALLBACK cb, void *cbarg, KVRL_PASSPHRASE_CALLBACK, void *) {
    const Bytes in = read_all(cin, ctx);
    if (in.empty()) {
        return 1;
    }
    auto *key = new ToyKey{in};
    ++g_counts.keys_made;
    int object_type = KVRL_OBJECT_PKEY;
    char type[] = "TOYKEY";
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_int(KVRL_OBJECT_PARAM_TYPE, &object_type),
        KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_TYPE, type, 0),
        KVRL_PARAM_make_octet_string(KVRL_OBJECT_PARAM_REFERENCE, &key, sizeof key),
        KVRL_PARAM_make_end(),
    };
    const int ok = cb(params, cbarg);
    if (key != nullptr) {
        ++g_counts.keys_freed;
        delete key;
    }
    return ok;
}

// Recognises nothing: an error of its guess, then "not mine".
int refuse_decode(void *ctx, KVRL_CORE_BIO *cin, int, KVRL_CALLBACK, void *, KVRL_PASSPHRASE_CALLBACK, void *) {
    (void)read_all(cin, ctx);
    ++g_counts.refusals;
    raise(1, "a failed guess");
    return 1;
}

// Stops everything on "stop:" input, else not its input.
int stop_decode(void *ctx, KVRL_CORE_BIO *cin, int, KVRL_CALLBACK, void *, KVRL_PASSPHRASE_CALLBACK, void *) {
    const Bytes in = read_all(cin, ctx);
    if (std::string(in.begin(), in.end()).rfind("stop:", 0) != 0) {
        return 1;
    }
    ++g_counts.stops;
    raise(2, "stopped");
    return 0;
}

// A decoder without context functions: it sees a null context and
// recognises nothing.
int bare_decode(void *ctx, KVRL_CORE_BIO *, int, KVRL_CALLBACK, void *, KVRL_PASSPHRASE_CALLBACK, void *) {
    ++g_counts.bare;
    g_counts.bare_without_ctx += ctx == nullptr ? 1 : 0;
    return 1;
}

const auto kHex =
    kvrl_test::fns(kvrl_test::fn(KVRL_FUNC_DECODER_NEWCTX, &newctx), kvrl_test::fn(KVRL_FUNC_DECODER_FREECTX, &freectx),
                   kvrl_test::fn(KVRL_FUNC_DECODER_DECODE, &hex_decode));
const auto kKey =
    kvrl_test::fns(kvrl_test::fn(KVRL_FUNC_DECODER_NEWCTX, &newctx), kvrl_test::fn(KVRL_FUNC_DECODER_FREECTX, &freectx),
                   kvrl_test::fn(KVRL_FUNC_DECODER_DECODE, &key_decode));
const auto kRefuse =
    kvrl_test::fns(kvrl_test::fn(KVRL_FUNC_DECODER_NEWCTX, &newctx), kvrl_test::fn(KVRL_FUNC_DECODER_FREECTX, &freectx),
                   kvrl_test::fn(KVRL_FUNC_DECODER_DECODE, &refuse_decode));
const auto kStop =
    kvrl_test::fns(kvrl_test::fn(KVRL_FUNC_DECODER_NEWCTX, &newctx), kvrl_test::fn(KVRL_FUNC_DECODER_FREECTX, &freectx),
                   kvrl_test::fn(KVRL_FUNC_DECODER_DECODE, &stop_decode));
const auto kBare = kvrl_test::fns(kvrl_test::fn(KVRL_FUNC_DECODER_DECODE, &bare_decode));
const auto kDecoders =
    kvrl_test::algorithms(KVRL_ALGORITHM{"TOYBARE", "provider=toy,input=toytext", kBare.data(), nullptr},
                          KVRL_ALGORITHM{"TOYKEY", "provider=toy,input=toybin", kKey.data(), nullptr},
                          KVRL_ALGORITHM{"TOYBIN", "provider=toy,input=toytext", kHex.data(), nullptr},
                          KVRL_ALGORITHM{"TOYBIN", "provider=toy,input=toytext,fips=no", kRefuse.data(), nullptr},
                          KVRL_ALGORITHM{"TOYSTOP", "provider=toy,input=toytext", kStop.data(), nullptr});

kvrl_test::TestProvider kToy{"toy", {{KVRL_OP_DECODER, kDecoders.data()}}};

// A provider whose decoder table is not to be stored.
const auto kUnstored =
    kvrl_test::algorithms(KVRL_ALGORITHM{"TOYUNSTORED", "provider=toyns,input=toytext", kBare.data(), nullptr});
kvrl_test::TestProvider kToyUnstored{"toyns", {{KVRL_OP_DECODER, kUnstored.data()}}, false};

// A table with newctx but no freectx, and one without decode: neither is a
// decoder.
const auto kHalfCtx = kvrl_test::fns(kvrl_test::fn(KVRL_FUNC_DECODER_NEWCTX, &newctx),
                                     kvrl_test::fn(KVRL_FUNC_DECODER_DECODE, &bare_decode));
const auto kNoDecode = kvrl_test::fns(kvrl_test::fn(KVRL_FUNC_DECODER_NEWCTX, &newctx),
                                      kvrl_test::fn(KVRL_FUNC_DECODER_FREECTX, &freectx));
const auto kBroken =
    kvrl_test::algorithms(KVRL_ALGORITHM{"TOYHALF", "provider=toybroken,input=toytext", kHalfCtx.data(), nullptr},
                          KVRL_ALGORITHM{"TOYNODECODE", "provider=toybroken,input=toytext", kNoDecode.data(), nullptr});
kvrl_test::TestProvider kToyBroken{"toybroken", {{KVRL_OP_DECODER, kBroken.data()}}};

// The receiver: takes the key (nulls the reference) when told to.
struct Receiver {
    bool take = true;
    int calls = 0;
    std::string data_type;
    ToyKey *key = nullptr;
    static int construct(KVRL_DECODER_INSTANCE *, const KVRL_PARAM *params, void *arg) {
        auto *r = static_cast<Receiver *>(arg);
        const KVRL_PARAM *ref = KVRL_PARAM_find_const(params, KVRL_OBJECT_PARAM_REFERENCE);
        if (ref == nullptr) {
            return 0;  // not an object yet: let the chain go on
        }
        ++r->calls;
        const char *type = nullptr;
        KVRL_PARAM_get_utf8_string_ptr(KVRL_PARAM_find_const(params, KVRL_OBJECT_PARAM_DATA_TYPE), &type);
        r->data_type = type != nullptr ? type : "";
        if (r->take) {
            ToyKey **slot = static_cast<ToyKey **>(ref->data);
            r->key = *slot;
            *slot = nullptr;
        }
        return 1;
    }
};

class ToyDecoders : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        g_counts = Counts{};
        libctx_ = KVRL_LIB_CTX_new();
        ASSERT_TRUE(kvrl_test::add_builtin<kToy>(libctx_));
        prov_ = KVRL_PROVIDER_activate_by_name(libctx_, "toy");
        ASSERT_NE(prov_, nullptr);
    }
    void TearDown() override {
        KVRL_PROVIDER_release(prov_);
        KVRL_LIB_CTX_free(libctx_);
    }
    // Decodes text from "toytext" with the named decoders and those the
    // framework adds to make their input (the last one added is tried
    // first).
    int decode(const std::string &text, std::initializer_list<const char *> names, Receiver &r) {
        KVRL_DECODER_CTX *ctx = KVRL_DECODER_CTX_new();
        EXPECT_EQ(KVRL_DECODER_CTX_set_input_type(ctx, "toytext"), 1);
        for (const char *q : names) {
            KVRL_DECODER *d = KVRL_DECODER_fetch(libctx_, q, "provider=toy");
            if (d == nullptr) {
                char buf[256];
                ERR_code_to_text_n(ERR_peek_oldest_code(), buf, sizeof buf);
                const char *data = nullptr;
                ERR_peek_oldest_with_data(&data, nullptr);
                ADD_FAILURE() << q << ": " << buf << " " << (data != nullptr ? data : "");
            }
            EXPECT_EQ(KVRL_DECODER_CTX_add_decoder(ctx, d), 1);
            KVRL_DECODER_free(d);
        }
        EXPECT_EQ(KVRL_DECODER_CTX_add_extra(ctx, libctx_, nullptr), 1);
        EXPECT_EQ(KVRL_DECODER_CTX_get_num_decoders(ctx), static_cast<int>(names.size()) + 2)
            << "both makers of toybin input joined";
        EXPECT_EQ(KVRL_DECODER_CTX_set_construct(ctx, &Receiver::construct), 1);
        EXPECT_EQ(KVRL_DECODER_CTX_set_construct_data(ctx, &r), 1);
        const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
        size_t len = text.size();
        const int ok = KVRL_DECODER_from_data(ctx, &p, &len);
        KVRL_DECODER_CTX_free(ctx);
        return ok;
    }
    KVRL_LIB_CTX *libctx_ = nullptr;
    KVRL_PROVIDER *prov_ = nullptr;
};

constexpr const char *kKeyQ = "TOYKEY";
constexpr const char *kStopQ = "TOYSTOP";

TEST_F(ToyDecoders, ChainsByNameAndHandsOverByReference) {
    Receiver r;
    ERR_clear_all();
    ASSERT_EQ(decode("hex:0a0b0c", {kKeyQ}, r), 1);
    ASSERT_NE(r.key, nullptr);
    EXPECT_EQ(r.key->bytes, (Bytes{0x0a, 0x0b, 0x0c}));
    EXPECT_EQ(r.data_type, "TOYKEY");
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(g_counts.keys_made, 1);
    EXPECT_EQ(g_counts.keys_freed, 0) << "the receiver took it";
    EXPECT_EQ(ERR_peek_oldest_code(), 0U);
    delete r.key;

    // A receiver that does not take the key leaves it to the decoder.
    Receiver keep;
    keep.take = false;
    ASSERT_EQ(decode("hex:01", {kKeyQ}, keep), 1);
    EXPECT_EQ(keep.calls, 1);
    EXPECT_EQ(g_counts.keys_freed, 1);
}

// A decoder that does not recognise its input answers 1 and leaves no
// error: its guess's error is unwound and the next decoder tries.
TEST_F(ToyDecoders, RefusalLeavesNoError) {
    Receiver r;
    ERR_clear_all();
    ASSERT_EQ(decode("hex:ff", {kKeyQ}, r), 1);
    EXPECT_EQ(g_counts.refusals, 1) << "the later row is tried first";
    ASSERT_NE(r.key, nullptr);
    EXPECT_EQ(r.key->bytes, (Bytes{0xff}));
    EXPECT_EQ(ERR_peek_oldest_code(), 0U);
    delete r.key;
}

// A decoder that answers 0 stops the whole decoding; its error stays.
TEST_F(ToyDecoders, StopKeepsItsError) {
    Receiver r;
    ERR_clear_all();
    EXPECT_EQ(decode("stop:now", {kKeyQ, kStopQ}, r), 0);
    EXPECT_EQ(g_counts.stops, 1);
    EXPECT_EQ(g_counts.refusals, 1) << "tried before the stop";
    EXPECT_EQ(r.calls, 0);
    EXPECT_NE(ERR_peek_oldest_code(), 0U);
    bool kept = false;
    for (uint32_t c; (c = ERR_take_oldest_code()) != 0;) {
        kept = kept || (ERR_CODE_LIB(c) == kToyLib && ERR_CODE_REASON(c) == 2);
    }
    EXPECT_TRUE(kept);
    ERR_clear_all();

    // Input nobody recognises: the framework's own message, no guess's.
    EXPECT_EQ(decode("plain words", {kKeyQ, kStopQ}, r), 0);
    EXPECT_EQ(g_counts.refusals, 2);
    EXPECT_EQ(g_counts.stops, 1);
    const kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(e.lib, ERR_LIB_DECODER);
    EXPECT_EQ(e.data, "No supported data to decode. Input type: toytext");
    ERR_clear_all();
}

// A decoder whose table has neither newctx nor freectx is a decoder: it
// joins a context and decodes with a null decoder context.
TEST_F(ToyDecoders, ADecoderWithoutContextFunctionsDecodes) {
    KVRL_DECODER *d = KVRL_DECODER_fetch(libctx_, "TOYBARE", "provider=toy");
    ASSERT_NE(d, nullptr);
    KVRL_DECODER_CTX *ctx = KVRL_DECODER_CTX_new();
    ASSERT_EQ(KVRL_DECODER_CTX_set_input_type(ctx, "toytext"), 1);
    ASSERT_EQ(KVRL_DECODER_CTX_add_decoder(ctx, d), 1);
    KVRL_DECODER_free(d);
    ASSERT_EQ(KVRL_DECODER_CTX_get_num_decoders(ctx), 1);
    const unsigned char *p = reinterpret_cast<const unsigned char *>("words");
    size_t len = 5;
    ERR_clear_all();
    EXPECT_EQ(KVRL_DECODER_from_data(ctx, &p, &len), 0);
    EXPECT_EQ(g_counts.bare, 1);
    EXPECT_EQ(g_counts.bare_without_ctx, 1);
    EXPECT_EQ(kvrl_test::oldest_error().data, "No supported data to decode. Input type: toytext");
    ERR_clear_all();
    KVRL_DECODER_CTX_free(ctx);
}

// A fetch that needed a temporary store (a provider's table not to be
// stored) puts nothing into the query cache, not even a decoder of the
// main store; without one the answer is cached.
TEST_F(ToyDecoders, AFetchWithATemporaryStoreIsNotCached) {
    auto cached = [this](const char *name) {
        KVRL_DECODER *d = KVRL_DECODER_fetch(libctx_, name, "provider=toy");
        EXPECT_NE(d, nullptr);
        if (d == nullptr) {
            return false;
        }
        auto *store =
            static_cast<KVRL_METHOD_STORE *>(kvrl_lib_ctx_get_data(libctx_, KVRL_LIB_CTX_DECODER_STORE_INDEX));
        void *hit = nullptr;
        const bool found = kvrl_method_store_cache_get(store, nullptr, evp_method_id(d->id, KVRL_OP_DECODER),
                                                       "provider=toy", &hit) != 0;
        if (found) {
            kvrl_decoder_free(hit);
        }
        KVRL_DECODER_free(d);
        return found;
    };
    EXPECT_TRUE(cached(kKeyQ));
    ASSERT_TRUE(kvrl_test::add_builtin<kToyUnstored>(libctx_));
    KVRL_PROVIDER *unstored = KVRL_PROVIDER_activate_by_name(libctx_, "toyns");
    ASSERT_NE(unstored, nullptr);
    EXPECT_FALSE(cached(kStopQ));
    KVRL_PROVIDER_release(unstored);
}

// An entry whose table breaks the required functions gives no decoder:
// the fetch that constructs the provider's table reports "invalid provider
// functions" and then "fetch failed"; a later fetch constructs nothing and
// finds nothing ("unsupported").
TEST_F(ToyDecoders, ATableWithoutItsRequiredFunctionsGivesNoDecoder) {
    ASSERT_TRUE(kvrl_test::add_builtin<kToyBroken>(libctx_));
    KVRL_PROVIDER *broken = KVRL_PROVIDER_activate_by_name(libctx_, "toybroken");
    ASSERT_NE(broken, nullptr);
    const struct {
        const char *name;
        std::vector<int> reasons;
    } cases[] = {{"TOYHALF", {ERR_R_INVALID_PROVIDER_FUNCTIONS, ERR_R_INVALID_PROVIDER_FUNCTIONS, ERR_R_FETCH_FAILED}},
                 {"TOYNODECODE", {ERR_R_UNSUPPORTED}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_all();
        EXPECT_EQ(KVRL_DECODER_fetch(libctx_, c.name, nullptr), nullptr);
        std::vector<int> reasons;
        for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
            EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_DECODER);
            reasons.push_back(ERR_CODE_REASON(code));
        }
        EXPECT_EQ(reasons, c.reasons);
    }
    KVRL_PROVIDER_release(broken);
}

}  // namespace
