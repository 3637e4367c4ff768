// AES-128 in CBC, CTR and GCM, for each form of the block cipher in
// kvrl::aes::kForms (in the PowerPC build the AltiVec form too), in MiB/s
// over 16, 1024 and 16384-byte inputs.
#include "internal/aes.h"
#include "internal/cpu.h"
#include "internal/modes.h"

#include <benchmark/benchmark.h>

#include "test/support/session.h"

#include <cstring>
#include <vector>

namespace {

using kvrl::aes::Form;

bool runnable(const Form &f) { return kvrl::aes::runs(f, kvrl_cpu_caps()); }

void set_throughput(benchmark::State &state, size_t len) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void bm_cbc(benchmark::State &state, const Form *f) {
    if (!runnable(*f)) {
        state.SkipWithError("not available on this processor");
        return;
    }
    const size_t len = size_t(state.range(0));
    AES_KEY key;
    const unsigned char k[16] = {1, 2, 3, 4};
    f->set_encrypt_key(k, 128, &key);
    std::vector<unsigned char> buf(len, 0x5A);
    unsigned char iv[16] = {};
    for (auto _ : state) {
        f->cbc(buf.data(), buf.data(), len, &key, iv, 1);
        benchmark::DoNotOptimize(buf.data());
    }
    set_throughput(state, len);
}

void bm_ctr(benchmark::State &state, const Form *f) {
    if (!runnable(*f)) {
        state.SkipWithError("not available on this processor");
        return;
    }
    const size_t len = size_t(state.range(0));
    AES_KEY key;
    const unsigned char k[16] = {1, 2, 3, 4};
    f->set_encrypt_key(k, 128, &key);
    std::vector<unsigned char> buf(len, 0x5A);
    unsigned char iv[16] = {}, ecount[16];
    unsigned num = 0;
    for (auto _ : state) {
        CRYPTO_ctr128_encrypt(buf.data(), buf.data(), len, &key, iv, ecount, &num, f->encrypt);
        benchmark::DoNotOptimize(buf.data());
    }
    set_throughput(state, len);
}

void bm_gcm(benchmark::State &state, const Form *f) {
    if (!runnable(*f)) {
        state.SkipWithError("not available on this processor");
        return;
    }
    const size_t len = size_t(state.range(0));
    AES_KEY key;
    const unsigned char k[16] = {1, 2, 3, 4};
    f->set_encrypt_key(k, 128, &key);
    std::vector<unsigned char> buf(len, 0x5A);
    const unsigned char iv[12] = {9};
    unsigned char tag[16];
    GCM128_CONTEXT ctx;
    CRYPTO_gcm128_init(&ctx, &key, f->encrypt);
    for (auto _ : state) {
        CRYPTO_gcm128_setiv(&ctx, iv, sizeof iv);
        CRYPTO_gcm128_encrypt(&ctx, buf.data(), buf.data(), len);
        CRYPTO_gcm128_tag(&ctx, tag, 16);
        benchmark::DoNotOptimize(tag);
    }
    set_throughput(state, len);
}

// One opener for the whole run, its data base installed.
const kvrl_test::Session &opened() {
    static const kvrl_test::Session s;
    KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr);
    return s;
}

const bool registered = [] {
    for (const Form &f : kvrl::aes::kForms) {
        const std::string n = f.name;
        benchmark::RegisterBenchmark(("AES128_CBC_encrypt/" + n).c_str(), bm_cbc, &f)->Arg(16)->Arg(1024)->Arg(16384);
        benchmark::RegisterBenchmark(("AES128_CTR/" + n).c_str(), bm_ctr, &f)->Arg(16)->Arg(1024)->Arg(16384);
        benchmark::RegisterBenchmark(("AES128_GCM_seal/" + n).c_str(), bm_gcm, &f)->Arg(16)->Arg(1024)->Arg(16384);
    }
    return true;
}();

}  // namespace

int main(int argc, char **argv) {
    opened();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
