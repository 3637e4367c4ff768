// Test support: a provider that records the parameters it is given, for
// the translation of legacy controls.
//
// "recorder" offers key management (generation, an empty key) and the
// operations a control can address for the key types the translation
// tables name: signatures for RSA, RSA-PSS, DSA, EC and SM2, key exchange
// for DH, DHX, EC, SM2, X25519 and X448 (and a "TLS1-PRF" exchange for the
// rows of any key type).  Every operation and generation context is a
// Record: set-parameters store each value (type and bytes), get-parameters
// answer from what was stored, in the type the caller asks for.  The
// settable and gettable lists name every parameter the tables use, except
// the one named by Record::hidden, which the lists leave out.
#pragma once

#include <kovrel/core.h>
#include <kovrel/params.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvrl_test::recorder {

inline constexpr const char *kProvider = "recorder";
inline constexpr const char *kQuery = "provider=recorder";

struct Value {
    uint32_t type = 0;
    std::vector<unsigned char> bytes;  // pointer types: the bytes pointed at
};

struct Record {
    std::map<std::string, Value> values;
    int sets = 0;  // set-parameter calls

    bool has(const std::string &key) const { return values.count(key) != 0; }
    const Value &at(const std::string &key) const { return values.at(key); }
    // The value as text (UTF-8 types) or as a number (integer types).
    std::string text(const std::string &key) const;
    int64_t number(const std::string &key) const;
};

// A key the lists leave out (null: none); not thread-safe, for one test.
extern const char *hidden;

// Registers the provider in a context (not activated).
bool add_provider(KVRL_LIB_CTX *ctx);

}  // namespace kvrl_test::recorder
