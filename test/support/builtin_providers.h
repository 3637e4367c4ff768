// Test support: the default and legacy providers activated for a scope
// (a test, a fuzz input), both by name: activating one provider takes away
// the fallback load of the default one, so a test that needs the legacy
// ciphers or digests (DES, RC2, RC4, MD4, PBKDF1) activates both.
// gtest-free, for the fuzz targets too.
#pragma once

#include <kovrel/provider.h>

namespace kvrl_test {

class BuiltinProviders {
  public:
    BuiltinProviders()
        : default_(KVRL_PROVIDER_activate_by_name(nullptr, "default")),
          legacy_(KVRL_PROVIDER_activate_by_name(nullptr, "legacy")) {}
    ~BuiltinProviders() {
        KVRL_PROVIDER_release(legacy_);
        KVRL_PROVIDER_release(default_);
    }
    BuiltinProviders(const BuiltinProviders &) = delete;
    BuiltinProviders &operator=(const BuiltinProviders &) = delete;

    // Both activated.
    [[nodiscard]] bool ok() const noexcept { return default_ != nullptr && legacy_ != nullptr; }

  private:
    KVRL_PROVIDER *default_;
    KVRL_PROVIDER *legacy_;
};

}  // namespace kvrl_test
