// Test support: the contracts every public-key implementation of the
// built-in providers keeps, written once and run over each key type
// (keys through EVP_PKEY, by name, in the default provider):
//
// - key management: every name of the row fetches it; a generated key
//   reports its sizes, exports to parameters and comes back equal from
//   them (key pair, and public key alone), validates, duplicates by
//   selection, differs from another generated key; a parameter given twice
//   is refused with "repeated parameter" and builds nothing;
// - key exchange: two generated keys derive one secret from either side,
//   a size query reports its length, a short buffer is refused;
// - KEM: a generated key pair encapsulates to itself and decapsulates the
//   result to the same secret, with the key pair and with its public key
//   alone; size queries report the lengths; short buffers are refused; a
//   changed encapsulation does not give the secret; a public key alone
//   does not decapsulate;
// - asymmetric cipher: a message encrypted to the public key alone
//   decrypts with the key pair, with fresh randomness each time; size
//   queries report the modulus length both ways; short buffers are
//   refused; a changed ciphertext does not give the message; a public key
//   does not decrypt;
// - signature: digest-sign gives a signature of the reported size that
//   verifies, with the key pair and with its public key alone; a changed
//   message or signature does not verify; a public key does not sign.
//
// The key-type tests call these and add their vectors and edge cases.
#pragma once

#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvrl_test::pkey {

using Bytes = std::vector<uint8_t>;

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_release(k); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_release(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
    void operator()(EVP_SIGNATURE *s) const { EVP_SIGNATURE_release(s); }
};
struct ParamsFree {
    void operator()(KVRL_PARAM *p) const { KVRL_PARAM_release(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Params = std::unique_ptr<KVRL_PARAM, ParamsFree>;
using Signature = std::unique_ptr<EVP_SIGNATURE, SigFree>;

// The reason of the oldest error (0 when none), then an empty queue.
inline int take_reason() {
    const int r = oldest_error().reason;
    ERR_clear_all();
    return r;
}

// A key type as its key-management row offers it.
struct KeyType {
    const char *name;                 // the name generation and import use
    std::vector<const char *> names;  // every name of the row
    int bits;
    int security_bits;
    int max_size;
    // The entries that must come back unchanged from export, import and
    // export (empty: "priv" and "pub").
    std::vector<const char *> compared = {};
    // The generation settings (null: the type's defaults).
    const KVRL_PARAM *gen_params = nullptr;
    // Makes a key pair of the type (finite-field keys on fixed domain
    // parameters); null: generation by name alone.
    Key (*make)() = nullptr;
};

// How the exchange and signature contracts get their key pairs, and
// whether signatures vary in length (DER values: up to the reported size).
struct Options {
    Key (*make)() = nullptr;
    bool variable_sig_len = false;
    // The generation settings (null: the type's defaults), when make is null.
    const KVRL_PARAM *gen_params = nullptr;
    // Exchange: a short buffer takes the secret's first bytes.
    bool short_buffer_truncates = false;
    // Exchange: the secret may be shorter than secret_len (an unpadded DH
    // secret loses its leading zero bytes, one time in 256).
    bool variable_secret_len = false;
    // KEM: a public key alone is refused at decapsulation init (false: by
    // the decapsulation itself, for key types whose private part may be
    // held outside the key record).
    bool public_decap_init_fails = true;
    // Signature: the digest stays fixed after a digest-sign size query
    // (false: the size query frees it for a change, as the final does).
    bool digest_fixed_after_size_query = true;
};

// The selections of a key pair and of a public key as the envelope's
// callers use them: with the domain and other parameters, which some key
// types (EC) cannot do without.
constexpr int kPairSelection = KVRL_KEYMGMT_SELECT_ALL;
constexpr int kPublicSelection = KVRL_KEYMGMT_SELECT_PUBLIC_KEY | KVRL_KEYMGMT_SELECT_ALL_PARAMETERS;

// A generated key pair (params: the generation settings, or null); null on
// failure.
Key generate(const char *name, const KVRL_PARAM *params = nullptr);
// A key built by the type's import from parameters for a selection; null
// on failure.
Key from_params(const char *name, int selection, KVRL_PARAM *params);
// The key's parameters of a selection, or null.
Params export_params(const EVP_PKEY *key, int selection);
// The key with its public part and its parameters only, through export
// and import.
Key public_only(const EVP_PKEY *key);
// A key of raw private (or public) bytes, or null.
Key raw_key(const char *type, const Bytes &bytes, bool priv);
// A key's raw private (or public) bytes; empty when it has none.
Bytes raw_bytes(const EVP_PKEY *key, bool priv);
// A key imported for a selection from one octet entry; null on failure.
Key from_octets(const char *type, const char *name, const Bytes &bytes, int selection);
// A key's octet-string parameter (of any length); empty when it has none.
Bytes octets_param(const EVP_PKEY *key, const char *name);

// The contracts (failures are test failures).
void check_keymgmt(const KeyType &type);
void check_exchange(const char *name, size_t secret_len, const Options &opt = {});
void check_signature(const char *name, size_t sig_len, const Options &opt = {});
// A size query ends nothing: DigestSignFinal with no buffer amid a
// streamed digest-sign of mdname, and the same through the sign-message
// final of the signature-algorithm row (null: none), each followed by a
// change of digest to other_md asked while the operation runs (after
// DigestSignFinal only where opt says the digest stays fixed), more data
// and the real final, give signatures of the whole message under mdname.
void check_size_query(const char *name, const char *mdname, const char *other_md, const char *row,
                      const Options &opt = {});
// KEM: enc_len and secret_len are the sizes the type reports (opt: how
// the key pair is made).
void check_kem(const char *name, size_t enc_len, size_t secret_len, const Options &opt = {});
// Asymmetric cipher: out_len is the size both directions report; msg_len
// the length of the message tried (it must fit the default padding).
void check_asym_cipher(const char *name, size_t out_len, size_t msg_len, const Options &opt = {});

// One-shot digest-sign and digest-verify (the digest named, or none), with
// the settings given to the init; an empty signature when signing fails.
Bytes digest_sign(EVP_PKEY *key, const Bytes &msg, const KVRL_PARAM *params = nullptr, const char *mdname = nullptr);
// 1 valid, 0 invalid, below 0 for a refused init.
int digest_verify(EVP_PKEY *key, const Bytes &msg, const Bytes &sig, const KVRL_PARAM *params = nullptr,
                  const char *mdname = nullptr);
// Sign-message (or verify-message) through a named signature row, with
// the settings given to the init: the signature, or empty; 1 valid, 0
// invalid, below 0 for a refused init.
Bytes sign_message(const char *row, EVP_PKEY *key, const Bytes &msg, const KVRL_PARAM *params = nullptr);
int verify_message(const char *row, EVP_PKEY *key, const Bytes &msg, const Bytes &sig,
                   const KVRL_PARAM *params = nullptr);
// Encapsulation to a key (params: the init settings, or null); both empty
// when it fails.
struct Encapsulated {
    Bytes enc, secret;
};
Encapsulated encapsulate(EVP_PKEY *key, const KVRL_PARAM *params = nullptr);
// Decapsulation with a key; empty when it fails.
Bytes decapsulate(EVP_PKEY *key, const Bytes &enc, const KVRL_PARAM *params = nullptr);
// Encryption to (decryption with) a key, with the init settings given;
// empty when it fails.
Bytes encrypt(EVP_PKEY *key, const Bytes &msg, const KVRL_PARAM *params = nullptr);
Bytes decrypt(EVP_PKEY *key, const Bytes &ct, const KVRL_PARAM *params = nullptr);
// The shared secret of a key and a peer's key; empty when it fails.
Bytes derive(EVP_PKEY *key, EVP_PKEY *peer);

// A fixture with the library open and an empty error queue around each
// test.
class PkeyTest : public OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    void TearDown() override { ERR_clear_all(); }
};

}  // namespace kvrl_test::pkey
