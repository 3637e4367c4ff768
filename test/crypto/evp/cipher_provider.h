// Test support: a provider of toy ciphers written the way an application
// writes one, to drive the envelope layer's cipher calls before the real
// ciphers exist.  The ciphers are not secure: each is an invertible byte
// mixing under the key, so that streaming, padding, copying and the
// parameter traffic can be checked against a one-shot run.
//
// "fake-ciphers" offers
//   FAKE-CBC (aliases FAKECBC, 1.3.6.1.4.1.99999.1): block 8, key 16 (settable
//     "keylen" 8..32), IV 8, mode CBC, padding, dupctx, "iv", "updated-iv", "num";
//   FAKE-STREAM: block 1, key 16, IV 8, mode stream;
//   FAKE-AEAD: mode GCM, "aead", tags of 16 bytes ("tag", "taglen"), IV 12,
//     settable "ivlen", "tlsaad" answered by "tlsaadpad";
//   FAKE-ONESHOT: the one-shot cipher (custom cipher) besides init and update,
//     "cts", "custom-iv";
//   FAKE-PIPE: only the pipeline operations;
//   FAKE-RANDKEY: as FAKE-CBC, making its own keys ("randkey", refused for a
//     buffer shorter than the key);
//   FAKE-XTS: mode XTS with "custom-iv";
//   FAKE-ASN1: its own AlgorithmIdentifier parameters ("algorithm-id-params");
//   FAKE-NOKEYLEN: as FAKE-STREAM, refusing to tell its key length;
//   FAKE-WRAP: a key-wrap mode;
//   TEST-AES-128-CBC, TEST-AES-192-CBC, TEST-AES-256-CBC: real AES-CBC
//     encryption of whole blocks (the library's AES), and TEST-AES-128-CTR,
//     for known answers;
//   AES-128-CBC (and AES-192-CFB8, id-smime-alg-CMS3DESwrap): toys under
//     the names of legacy descriptors, so that descriptors find an
//     implementation.
// "fake-ciphers-nostore" offers FAKE-CBC from a table that must not be kept.
// Dispatch tables with chosen sets of operations ("T-...") test which sets
// a method accepts.
#pragma once

#include <kovrel/core.h>
#include <kovrel/provider.h>

#include <atomic>
#include <cstddef>

namespace kvrl_fake_cipher {

struct Seen {
    std::atomic<int> use_bits_sets{0};
    std::atomic<size_t> randkey_size{0};  // the declared size of the last "randkey" buffer
    std::atomic<int> newctx{0};
    std::atomic<int> freectx{0};
    std::atomic<unsigned> last_padding{1};
    std::atomic<int> inits{0};
};
Seen &seen();
// The algorithm table of "fake-ciphers".
const KVRL_ALGORITHM *algorithms();

int provider_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx);
int nostore_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx);

}  // namespace kvrl_fake_cipher
