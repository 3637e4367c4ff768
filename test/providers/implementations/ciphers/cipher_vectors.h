// Test support: the published cipher vectors of test/vectors read into one
// form, each case with the name of the cipher that should give it, so that
// one table-driven runner can take every file through any path (the
// envelope layer's fetched ciphers, for instance).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvrl_test {

// What a direction of a case must do.
enum class Check { skip, works, fails };

struct CipherVector {
    std::string what;     // the file and the case, for messages
    std::string name;     // the cipher, as fetched by name
    bool legacy = false;  // from the legacy provider
    std::vector<uint8_t> key, iv, plain, cipher, tag;
    std::vector<std::vector<uint8_t>> aad;  // the AAD strings, each given in one update
    Check seal = Check::works, open = Check::works;
    bool padding = false;   // PKCS#7 padding on (else off)
    bool one_call = false;  // the data in one update only (SIV, GCM-SIV, CTS, wrap, XTS)
    // Text parameters set after the key ("cts_mode", "xts_standard").
    std::vector<std::pair<std::string, std::string>> settings;
    unsigned keybits = 0;  // RC2's effective key bits, when not 0
    // The payload's length in bits when it is not whole bytes (the bit
    // modes; the last byte's unused low bits are zero in both texts).
    size_t bits = 0;
    // When not empty, only these (offset, bytes) spans of the output are
    // known; plain is then zeros covering them all.
    std::vector<std::pair<size_t, std::vector<uint8_t>>> spans;
};

// Every case of one vector file (a path below test/vectors) that names a
// cipher this library has; a file it has no reader for throws.
std::vector<CipherVector> load_cipher_vectors(const std::string &file);

}  // namespace kvrl_test
