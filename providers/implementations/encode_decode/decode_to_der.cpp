// The decoders that make DER, not keys: "PEMtoDER" (one PEM block, a
// traditional encryption removed, named by its label), "EPKItoDER" (an
// EncryptedPrivateKeyInfo decrypted with the passphrase into a
// PrivateKeyInfo named by its algorithm) and "SPKItoDER" (a
// SubjectPublicKeyInfo named by its algorithm).  Each hands its DER on to
// the object callback, which offers it to the next decoders of the chain.
//
// Decrypted bytes and passphrases are wiped before their memory goes.
#include <kovrel/asn1.h>
#include <kovrel/crypto.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/pkcs12.h>

#include "internal/asn1.h"
#include "internal/bridge.h"
#include "internal/der_reader.h"
#include "internal/ec_key.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/pem.h"
#include "internal/x509.h"
#include "decoder_tables.h"
#include "endecoder_common.h"

#include <cstring>
#include <iterator>

namespace {

using kvrl::call_app;

// These are compared with what OBJ_obj2nid returns, so they have to equal the library's own
// numbers for id-ecPublicKey and RSAES-OAEP.
constexpr int kNidEc = 408, kNidRsaesOaep = 919;
constexpr size_t kPassphraseSize = 1024;
// Room for a key type's name with its terminator. name_key_type takes an array of exactly this
// size, so the short fixed names are copied in without a length test.
constexpr size_t kKeytypeSize = 50;

bool eq_nocase(const char *a, const char *b) { return KOVREL_str_compare_nocase(a, b) == 0; }

// The passphrase callback the framework gave, as PEM's callback.
struct PassData {
    // PEM gives its password callback a single pointer, so the framework's callback and that
    // callback's argument travel as a pair. The pair lives on the stack of pem2der_decode for the
    // length of one decryption.
    KVRL_PASSPHRASE_CALLBACK cb;
    void *cbarg;
};

// A failure gives -1 and not 0, because 0 is the length of an empty passphrase. A null callback is
// caught here, so a caller without one gets a failed decryption, not a call through null.
int pem2der_pass_cb(char *buf, int size, int, void *u) {
    auto *data = static_cast<PassData *>(u);
    if (data == nullptr || data->cb == nullptr || size < 0) {
        return -1;
    }
    size_t len = 0;
    if (!call_app(data->cb, buf, static_cast<size_t>(size), &len, static_cast<const KVRL_PARAM *>(nullptr),
                  data->cbarg)) {
        return -1;
    }
    return static_cast<int>(len);
}

// Builds the parameter list that describes one decoded object and returns the callback's own
// result. A null text leaves its entry out, so the receiver can tell "not known" from a value. The
// entries point at the caller's memory, so der has to stay allocated until this returns; the
// decoders here free it only afterwards.
int hand_on(KVRL_CALLBACK data_cb, void *data_cbarg, const char *data_type, const char *input_type,
            const char *data_structure, const unsigned char *der, size_t len, int object_type) {
    // Six entries are the exact maximum: three optional texts, the data, the object type and the
    // end marker. One more kind of entry needs a larger array.
    KVRL_PARAM params[6];
    size_t n = 0;
    if (data_type != nullptr) {
        params[n++] = KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_TYPE, const_cast<char *>(data_type), 0);
    }
    if (input_type != nullptr) {
        params[n++] = KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_INPUT_TYPE, const_cast<char *>(input_type), 0);
    }
    if (data_structure != nullptr) {
        params[n++] =
            KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_STRUCTURE, const_cast<char *>(data_structure), 0);
    }
    params[n++] = KVRL_PARAM_make_octet_string(KVRL_OBJECT_PARAM_DATA, const_cast<unsigned char *>(der), len);
    // The entry holds the address of this function's own copy of the number, which lives until the
    // callback has returned.
    params[n++] = KVRL_PARAM_make_int(KVRL_OBJECT_PARAM_TYPE, &object_type);
    params[n] = KVRL_PARAM_make_end();
    return call_app(data_cb, static_cast<const KVRL_PARAM *>(params), data_cbarg);
}

}  // namespace

// ---- EncryptedPrivateKeyInfo to PrivateKeyInfo ------------------------------------

int kvrl_epki2pki_der_decode(const unsigned char *input, long input_len, int, KVRL_CALLBACK data_cb, void *data_cbarg,
                             KVRL_PASSPHRASE_CALLBACK pw_cb, void *pw_cbarg, KVRL_LIB_CTX *libctx, const char *propq) {
    const unsigned char *der = input;
    long len = input_len;
    unsigned char *decrypted = nullptr;
    int decrypted_len = 0;
    int ok = 1;
    // d2i functions move the pointer they are given past what they read. Parsing goes through p so
    // that der still points at the first byte when it is handed on.
    const unsigned char *p = der;
    kvrl::err::Mark mark;
    X509_SIG *p8 = d2i_X509_SIG(nullptr, &p, len);
    if (p8 == nullptr) {
        mark.unwind();  // not encrypted: handed on as it is
    } else {
        // From here on the input is known to be encrypted, so the errors raised below are real
        // ones and stay on the queue.
        mark.keep();
        kvrl::Wiped<char[kPassphraseSize]> pass;
        size_t plen = 0;
        // The tests run in this order so that a null callback is never called and plen is read
        // only after the callback succeeded. A reported length above the buffer is refused because
        // it would be used as a read length below: 1024 passes, 1025 does not.
        if (pw_cb == nullptr ||
            !call_app(pw_cb, pass.v, sizeof pass.v, &plen, static_cast<const KVRL_PARAM *>(nullptr), pw_cbarg) ||
            plen > sizeof pass.v) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_UNABLE_TO_GET_PASSPHRASE);
            ok = 0;
        } else {
            const X509_ALGOR *alg = nullptr;
            const ASN1_OCTET_STRING *oct = nullptr;
            // alg and oct point into p8 and are not owned here, which is why p8 is freed only
            // after the decryption.
            X509_SIG_get0(p8, &alg, &oct);
            // The 0 selects decryption. On success the plaintext is a new block owned by this
            // function, and der and len switch over to it; on failure they keep describing the
            // input.
            if (PKCS12_pbe_crypt_ex(alg, pass.v, static_cast<int>(plen), oct->data, oct->length, &decrypted,
                                    &decrypted_len, 0, libctx, propq) != nullptr) {
                der = decrypted;
                len = decrypted_len;
            } else {
                ok = 0;
            }
        }
        X509_SIG_free(p8);
    }
    // Also after a failure: the bytes are then the input, which reads as
    // no PrivateKeyInfo, and the failure's result stays.
    p = der;
    // Input that is no PrivateKeyInfo is an ordinary case in a decoder chain, so its parse errors
    // are kept quiet. Without a successful parse the callback is not called and ok is returned as
    // it stands, 1 for plain input of another kind.
    PKCS8_PRIV_KEY_INFO *pki = kvrl::err::quietly([&] { return d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len); });
    const X509_ALGOR *alg = nullptr;
    if (pki != nullptr && PKCS8_pkey_get0(nullptr, nullptr, nullptr, &alg, pki) && alg != nullptr) {
        char keytype[kKeytypeSize] = "";
        const ASN1_OBJECT *obj = nullptr;
        X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
        (void)OBJ_obj2txt(keytype, sizeof keytype, obj, 0);
        // From here the result is the callback's. der is either the caller's input or the
        // decrypted block, and both are still allocated during the call.
        ok = hand_on(data_cb, data_cbarg, keytype, "DER", "PrivateKeyInfo", der, static_cast<size_t>(len),
                     KVRL_OBJECT_PKEY);
    }
    PKCS8_PRIV_KEY_INFO_free(pki);
    // Null when the input was not encrypted; der is then the caller's memory and must not be freed
    // here. The release comes after hand_on because the parameters pointed into this block.
    if (decrypted != nullptr) {
        KVRL_CLEAR_FREE(decrypted, static_cast<size_t>(decrypted_len));
    }
    return ok;
}

// ---- SubjectPublicKeyInfo typing --------------------------------------------------

namespace {

// The key type a SubjectPublicKeyInfo's algorithm names: "SM2" for
// id-ecPublicKey over the SM2 curve, "RSA" for RSAES-OAEP, else the
// identifier's name; an empty text when it has none.
void name_key_type(const ASN1_OBJECT *obj, bool sm2_curve, char (&keytype)[kKeytypeSize]) {
    // The algorithm number alone cannot tell SM2 from other EC keys, since both use
    // id-ecPublicKey; the caller's curve test settles it. RSAES-OAEP is mapped to "RSA" so that
    // the key goes to the decoders for RSA keys.
    const int nid = OBJ_obj2nid(obj);
    if (nid == kNidEc && sm2_curve) {
        std::strcpy(keytype, "SM2");
    } else if (nid == kNidRsaesOaep) {
        std::strcpy(keytype, "RSA");
    } else if (OBJ_obj2txt(keytype, sizeof keytype, obj, 0) <= 0) {
        keytype[0] = '\0';
    }
}

}  // namespace

// Names the key type and passes the same DER on unchanged. The result is 1 without a callback for
// bytes that are no SubjectPublicKeyInfo, and 0 for one whose algorithm cannot be read or named.
// The passphrase arguments are unused, as nothing here is encrypted.
int kvrl_spki2typespki_der_decode(const unsigned char *der, long len, int, KVRL_CALLBACK data_cb, void *data_cbarg,
                                  KVRL_PASSPHRASE_CALLBACK, void *, KVRL_LIB_CTX *libctx, const char *propq) {
    char keytype[kKeytypeSize] = "";
    const unsigned char *p = der;
    X509_PUBKEY *pub = kvrl_d2i_x509_pubkey_plain(&p, len, libctx, propq);
    if (pub == nullptr) {
        return 1;
    }
    X509_ALGOR *alg = nullptr;
    if (!X509_PUBKEY_get0_components(nullptr, nullptr, nullptr, &alg, pub) || alg == nullptr) {
        kvrl_x509_pubkey_internal_free(pub);
        return 0;
    }
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    // The curve may also be given by its explicit parameters; parameters
    // that name no built-in curve are the key decoder's to refuse.
    bool sm2_curve = false;
    // The curve is looked up for id-ecPublicKey only. Just the answer 1 counts as SM2: any other
    // leaves sm2_curve false, and the key is typed by its algorithm's name.
    if (OBJ_obj2nid(obj) == kNidEc) {
        kvrl::err::Mark mark;
        sm2_curve = kvrl_algor_names_sm2_curve(alg) == 1;
    }
    name_key_type(obj, sm2_curve, keytype);
    // obj and alg point into pub, so the name is copied into keytype before pub goes. After this
    // only keytype and the caller's der are used.
    kvrl_x509_pubkey_internal_free(pub);
    if (keytype[0] == '\0') {
        return 0;
    }
    return hand_on(data_cb, data_cbarg, keytype, "DER", "SubjectPublicKeyInfo", der, static_cast<size_t>(len),
                   KVRL_OBJECT_PKEY);
}

namespace {

// ---- The contexts ------------------------------------------------------------------

struct EpkiCtx {
    PROV_CTX *provctx;
    // An empty text means that no property query was set; propq_of turns it into null for the
    // library calls.
    kvrl::decoders::TextBuffer<256> propq;
};

struct SpkiCtx {
    PROV_CTX *provctx;
    kvrl::decoders::TextBuffer<256> propq;
};

struct PemCtx {
    PROV_CTX *provctx;
    // The structure the caller expects, compared without regard to case in pem2der_decode. It can
    // stand in for a selection: with "PrivateKeyInfo" set, a private key block is unpacked even
    // when the selection has no private key bit.
    kvrl::decoders::TextBuffer<32> data_structure;
    kvrl::decoders::TextBuffer<256> propq;
};

// The entries a set_ctx_params call found, applied afterwards in a fixed
// order.
struct Found {
    // Pointers into the caller's parameter array, valid during the set_ctx_params call only. Null
    // means that the entry was not given.
    const KVRL_PARAM *properties = nullptr;
    const KVRL_PARAM *data_structure = nullptr;
};

// The handler only records where the entry is and accepts it, since the address of a reference is
// not null. The text is copied later by set_text, once the whole list has been scanned.
constexpr kvrl::params::Field<Found> kPropertiesField = {
    KVRL_DECODER_PARAM_PROPERTIES,
    [](const KVRL_PARAM &p, Found &f) { return (f.properties = &p) != nullptr; },
    1,
    nullptr,
    KVRL_PARAM_UTF8_TEXT,
    0};

constexpr kvrl::params::Field<Found> kDerSettable[] = {kPropertiesField};
constexpr kvrl::params::Field<Found> kPemSettable[] = {
    kPropertiesField,
    {KVRL_OBJECT_PARAM_DATA_STRUCTURE, [](const KVRL_PARAM &p, Found &f) { return (f.data_structure = &p) != nullptr; },
     1, nullptr, KVRL_PARAM_UTF8_TEXT, 0},
};
constexpr auto kDerSettableList = kvrl::params::describe(kDerSettable);
constexpr auto kPemSettableList = kvrl::params::describe(kPemSettable);

template <class C>
C *zeroed_ctx(void *provctx) {
    // The memory is zeroed and no constructor runs, so the text buffers start out empty, which
    // reads as "not set". A type added to these contexts has to be valid as all zero bytes.
    auto *ctx = static_cast<C *>(KVRL_ZALLOC(sizeof(C)));
    if (ctx != nullptr) {
        ctx->provctx = static_cast<PROV_CTX *>(provctx);
    }
    return ctx;
}

void *pem2der_newctx(void *provctx) { return zeroed_ctx<PemCtx>(provctx); }
void *epki2pki_newctx(void *provctx) { return zeroed_ctx<EpkiCtx>(provctx); }
void *spki2typespki_newctx(void *provctx) { return zeroed_ctx<SpkiCtx>(provctx); }

// The texts lie inside the context, so one free releases everything it owns. The provider context
// is borrowed and stays.
void pem2der_freectx(void *ctx) { KVRL_FREE(ctx); }
void epki2pki_freectx(void *ctx) { KVRL_FREE(ctx); }
void spki2typespki_freectx(void *ctx) { KVRL_FREE(ctx); }

const KVRL_PARAM *pem2der_settable_ctx_params(void *) { return kPemSettableList.data(); }
const KVRL_PARAM *epki2pki_settable_ctx_params(void *) { return kDerSettableList.data(); }
const KVRL_PARAM *spki2typespki_settable_ctx_params(void *) { return kDerSettableList.data(); }

// Nothing is stored when the scan fails. The properties are applied before the data structure, so
// if the second text is refused the first has already been changed.
int pem2der_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<PemCtx *>(vctx);
    Found f;
    if (ctx == nullptr || !kvrl::params::decode(params, kPemSettable, f, "pem2der_set_ctx_params_decoder")) {
        return 0;
    }
    if (f.properties != nullptr && !kvrl::decoders::set_text(*f.properties, ctx->propq)) {
        return 0;
    }
    return f.data_structure == nullptr || kvrl::decoders::set_text(*f.data_structure, ctx->data_structure) ? 1 : 0;
}

int epki2pki_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<EpkiCtx *>(vctx);
    Found f;
    if (ctx == nullptr || !kvrl::params::decode(params, kDerSettable, f, "epki2pki_set_ctx_params_decoder")) {
        return 0;
    }
    return f.properties == nullptr || kvrl::decoders::set_text(*f.properties, ctx->propq) ? 1 : 0;
}

int spki2typespki_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<SpkiCtx *>(vctx);
    Found f;
    if (ctx == nullptr || !kvrl::params::decode(params, kDerSettable, f, "spki2typespki_set_ctx_params_decoder")) {
        return 0;
    }
    return f.properties == nullptr || kvrl::decoders::set_text(*f.properties, ctx->propq) ? 1 : 0;
}

const char *propq_of(const char *text) { return text[0] != '\0' ? text : nullptr; }

int epki2pki_decode(void *vctx, KVRL_CORE_BIO *cin, int selection, KVRL_CALLBACK data_cb, void *data_cbarg,
                    KVRL_PASSPHRASE_CALLBACK pw_cb, void *pw_cbarg) {
    auto *ctx = static_cast<EpkiCtx *>(vctx);
    BIO *in = kvrl_bio_new_from_core_bio(ctx->provctx, cin);
    if (in == nullptr) {
        return 0;
    }
    // The buffer is allocated by the read and its length comes back as n. The BIO is freed before
    // n is tested, so both outcomes release it.
    BUF_MEM *mem = nullptr;
    const int n = asn1_d2i_read_bio(in, &mem);
    BIO_free(in);
    // Bytes that are not DER are no error for this step: 1 without a callback leaves the input to
    // other decoders.
    if (n < 0) {
        return 1;
    }
    const int ok =
        kvrl_epki2pki_der_decode(reinterpret_cast<const unsigned char *>(mem->data), n, selection, data_cb, data_cbarg,
                                 pw_cb, pw_cbarg, kvrl_prov_ctx_get0_libctx(ctx->provctx), propq_of(ctx->propq.text));
    BUF_MEM_release(mem);  // wiped: the bytes may be a private key
    return ok;
}

int spki2typespki_decode(void *vctx, KVRL_CORE_BIO *cin, int selection, KVRL_CALLBACK data_cb, void *data_cbarg,
                         KVRL_PASSPHRASE_CALLBACK pw_cb, void *pw_cbarg) {
    auto *ctx = static_cast<SpkiCtx *>(vctx);
    unsigned char *der = nullptr;
    long len = 0;
    // As in epki2pki_decode, unreadable input answers 1 with no callback, so other decoders can
    // still try.
    if (!kvrl_read_der(ctx->provctx, cin, &der, &len)) {
        return 1;
    }
    const int ok = kvrl_spki2typespki_der_decode(der, len, selection, data_cb, data_cbarg, pw_cb, pw_cbarg,
                                                 kvrl_prov_ctx_get0_libctx(ctx->provctx), propq_of(ctx->propq.text));
    KVRL_CLEAR_FREE(der, static_cast<size_t>(len));  // the chain offers private keys too
    return ok;
}

// ---- PEM to DER --------------------------------------------------------------------

struct PemLabel {
    const char *label;
    int object_type;
    // Null where the label does not say which key type is inside; the DER then has to be read to
    // find out, as for "PRIVATE KEY".
    const char *data_type;
    const char *data_structure;
};

// The first three rows must stay in this order, because kEncryptedPki, kPki and kSpki are their
// indexes and pem2der_decode tests row <= kSpki. Labels are matched whole and with case, so the
// order of the other rows does not matter.
constexpr PemLabel kPemLabels[] = {
    {"ENCRYPTED PRIVATE KEY", KVRL_OBJECT_PKEY, nullptr, "EncryptedPrivateKeyInfo"},
    {"PRIVATE KEY", KVRL_OBJECT_PKEY, nullptr, "PrivateKeyInfo"},
    {"PUBLIC KEY", KVRL_OBJECT_PKEY, nullptr, "SubjectPublicKeyInfo"},
    {"DH PARAMETERS", KVRL_OBJECT_PKEY, "DH", "type-specific"},
    {"X9.42 DH PARAMETERS", KVRL_OBJECT_PKEY, "X9.42 DH", "type-specific"},
    {"DSA PRIVATE KEY", KVRL_OBJECT_PKEY, "DSA", "type-specific"},
    {"DSA PUBLIC KEY", KVRL_OBJECT_PKEY, "DSA", "type-specific"},
    {"DSA PARAMETERS", KVRL_OBJECT_PKEY, "DSA", "type-specific"},
    {"EC PRIVATE KEY", KVRL_OBJECT_PKEY, "EC", "type-specific"},
    {"EC PARAMETERS", KVRL_OBJECT_PKEY, "EC", "type-specific"},
    {"SM2 PRIVATE KEY", KVRL_OBJECT_PKEY, "SM2", "type-specific"},
    {"SM2 PARAMETERS", KVRL_OBJECT_PKEY, "SM2", "type-specific"},
    {"RSA PRIVATE KEY", KVRL_OBJECT_PKEY, "RSA", "type-specific"},
    {"RSA PUBLIC KEY", KVRL_OBJECT_PKEY, "RSA", "type-specific"},
    {"CERTIFICATE", KVRL_OBJECT_CERT, nullptr, "Certificate"},
    {"TRUSTED CERTIFICATE", KVRL_OBJECT_CERT, nullptr, "Certificate"},
    {"X509 CERTIFICATE", KVRL_OBJECT_CERT, nullptr, "Certificate"},
    {"X509 CRL", KVRL_OBJECT_CRL, nullptr, "CertificateList"},
};
constexpr size_t kEncryptedPki = 0, kPki = 1, kSpki = 2;
// A PEM header of up to 10 characters counts as none. "Proc-Type: 4,ENCRYPTED" has 22, so a block
// with a traditional encryption goes through the decryption step.
constexpr size_t kTraditionalHeaderMin = 10;

int pem2der_decode(void *vctx, KVRL_CORE_BIO *cin, int selection, KVRL_CALLBACK data_cb, void *data_cbarg,
                   KVRL_PASSPHRASE_CALLBACK pw_cb, void *pw_cbarg) {
    auto *ctx = static_cast<PemCtx *>(vctx);
    BIO *in = kvrl_bio_new_from_core_bio(ctx->provctx, cin);
    if (in == nullptr) {
        return 1;
    }
    char *label = nullptr, *header = nullptr;
    unsigned char *body = nullptr;
    long len = 0;
    // Label, header and body are three new blocks owned by this function and released at its end.
    // Input without a PEM block answers 1, so the chain goes on.
    const int read = PEM_read_bio(in, &label, &header, &body, &len);
    BIO_free(in);
    if (!read) {
        return 1;
    }
    int ok = 1;
    if (std::strlen(header) > kTraditionalHeaderMin) {
        EVP_CIPHER_INFO cipher;
        PassData pass{pw_cb, pw_cbarg};
        // The header names the cipher and its IV. PEM_do_header then decrypts the body in place
        // and lowers len to the plaintext's length, so the code below sees plain DER either way.
        if (!PEM_get_EVP_CIPHER_INFO(header, &cipher) || !PEM_do_header(&cipher, body, &len, pem2der_pass_cb, &pass)) {
            ok = 0;
        }
    }
    if (ok) {
        // Starts one past the last row, and that value remains when no label matches. With 18 rows
        // it is 18, and a block with an unknown label is passed over with result 1.
        size_t row = std::size(kPemLabels);
        for (size_t i = 0; i < std::size(kPemLabels); ++i) {
            if (std::strcmp(label, kPemLabels[i].label) == 0) {
                row = i;
                break;
            }
        }
        KVRL_LIB_CTX *libctx = kvrl_prov_ctx_get0_libctx(ctx->provctx);
        const char *propq = propq_of(ctx->propq.text);
        const char *structure = ctx->data_structure.text;
        if (row == std::size(kPemLabels)) {
            ok = 1;
        } else if ((row == kEncryptedPki || row == kPki) &&
                   ((selection & KVRL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 ||
                    eq_nocase(structure, "EncryptedPrivateKeyInfo") || eq_nocase(structure, "PrivateKeyInfo"))) {
            // Does the work of the next decoder at once when the caller wants a private key, so
            // decryption and typing happen within this step. Without such a wish the block reaches
            // the last branch and is handed on under its structure name.
            ok = kvrl_epki2pki_der_decode(body, len, selection, data_cb, data_cbarg, pw_cb, pw_cbarg, libctx, propq);
        } else if (row <= kSpki && ((selection & KVRL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 ||
                                    eq_nocase(structure, "SubjectPublicKeyInfo"))) {
            ok = kvrl_spki2typespki_der_decode(body, len, selection, data_cb, data_cbarg, pw_cb, pw_cbarg, libctx,
                                               propq);
        } else {
            const PemLabel &l = kPemLabels[row];
            // A "PUBLIC KEY" block with selection 0 and no structure set arrives here: it goes on
            // without a data type, as "SubjectPublicKeyInfo", for a later decoder to name. No
            // input type is given, so that entry is left out of the list.
            ok = hand_on(data_cb, data_cbarg, l.data_type, nullptr, l.data_structure, body, static_cast<size_t>(len),
                         l.object_type);
        }
    }
    KOVREL_free(label);
    KOVREL_free(header);
    // The body may be a private key: wiped when released.
    KVRL_CLEAR_FREE(body, static_cast<size_t>(len));
    return ok;
}

}  // namespace

// The three tables share one set of operations and differ in context type. A context made by one
// table's newctx has to be used with that table's functions, since each casts the pointer without
// a check.
KVRL_DISPATCH_TABLE(kvrl_pem_to_der_decoder_functions, (KVRL_FUNC_DECODER_NEWCTX, &pem2der_newctx),
                    (KVRL_FUNC_DECODER_FREECTX, &pem2der_freectx), (KVRL_FUNC_DECODER_DECODE, &pem2der_decode),
                    (KVRL_FUNC_DECODER_SETTABLE_CTX_PARAMS, &pem2der_settable_ctx_params),
                    (KVRL_FUNC_DECODER_SET_CTX_PARAMS, &pem2der_set_ctx_params));
KVRL_DISPATCH_TABLE(kvrl_EncryptedPrivateKeyInfo_der2der_functions, (KVRL_FUNC_DECODER_NEWCTX, &epki2pki_newctx),
                    (KVRL_FUNC_DECODER_FREECTX, &epki2pki_freectx), (KVRL_FUNC_DECODER_DECODE, &epki2pki_decode),
                    (KVRL_FUNC_DECODER_SETTABLE_CTX_PARAMS, &epki2pki_settable_ctx_params),
                    (KVRL_FUNC_DECODER_SET_CTX_PARAMS, &epki2pki_set_ctx_params));
KVRL_DISPATCH_TABLE(kvrl_SubjectPublicKeyInfo_der2der_functions, (KVRL_FUNC_DECODER_NEWCTX, &spki2typespki_newctx),
                    (KVRL_FUNC_DECODER_FREECTX, &spki2typespki_freectx),
                    (KVRL_FUNC_DECODER_DECODE, &spki2typespki_decode),
                    (KVRL_FUNC_DECODER_SETTABLE_CTX_PARAMS, &spki2typespki_settable_ctx_params),
                    (KVRL_FUNC_DECODER_SET_CTX_PARAMS, &spki2typespki_set_ctx_params));
