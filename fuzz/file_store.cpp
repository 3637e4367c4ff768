// The "file" store loader over a temporary directory of files the fuzzer
// makes.  The first byte picks the expected type (none, or one of the
// seven); the rest is cut at every "\n=====\n" into up to four pieces.
// The directory holds "raw" (all the pieces as they are) and "bundle"
// (two known public keys with the pieces around and between them, each
// piece ended by a newline).  Through the directory's names every file is
// read to its end with the passphrase "kovrel": no crash, no access
// outside a buffer, every load makes progress, and both known keys of the
// bundle are found however damaged what surrounds them is, unless the piece
// before a key leaves a block open, which then takes the key in.
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>
#include <kovrel/store.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Two Ed25519 public keys (RFC 8032 test vectors 1 and 2) as PEM blocks.
constexpr const char *kGood[] = {
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n-----END PUBLIC "
    "KEY-----\n",
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=\n-----END PUBLIC "
    "KEY-----\n",
};
constexpr std::string_view kSeparator = "\n=====\n";
constexpr size_t kMaxPieces = 4;
constexpr size_t kMaxInput = 1 << 13;
constexpr int kMaxLoads = 4096;

std::vector<std::string_view> pieces(std::string_view in) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < kMaxPieces) {
        const size_t at = in.find(kSeparator);
        if (at == std::string_view::npos) {
            break;
        }
        out.push_back(in.substr(0, at));
        in.remove_prefix(at + kSeparator.size());
    }
    out.push_back(in);
    return out;
}

bool write_file(const std::string &path, const std::string &content) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && ok;
}

int pass_cb(char *buf, int size, int, void *) {
    if (size < 6) {
        return -1;
    }
    std::memcpy(buf, "kovrel", 6);
    return 6;
}

// Reads a location to its end; names go to *names, and the count of the
// known keys found to *good.
void read_all(const char *uri, int expect, UI_METHOD *ui, std::vector<std::string> *names, int *good,
              const EVP_PKEY *const known[2]) {
    KVRL_STORE_CTX *ctx = KVRL_STORE_open(uri, ui, nullptr, nullptr, nullptr);
    FUZZ_CHECK(ctx != nullptr);
    if (expect != 0) {
        FUZZ_CHECK(KVRL_STORE_expect(ctx, expect) == 1);
    }
    int loads = 0;
    while (!KVRL_STORE_eof(ctx)) {
        FUZZ_CHECK(++loads < kMaxLoads);
        KVRL_STORE_INFO *info = KVRL_STORE_load(ctx);
        if (info == nullptr) {
            ERR_clear_all();
            continue;
        }
        const int type = KVRL_STORE_INFO_get_type(info);
        FUZZ_CHECK(expect == 0 || type == expect || type == KVRL_STORE_INFO_NAME);
        if (type == KVRL_STORE_INFO_NAME && names != nullptr) {
            names->emplace_back(KVRL_STORE_INFO_get0_NAME(info));
        }
        const EVP_PKEY *pkey = KVRL_STORE_INFO_get0_PUBKEY(info);
        for (int i = 0; pkey != nullptr && i < 2; ++i) {
            if (EVP_PKEY_compare_keys(pkey, known[i]) == 1) {
                ++good[i];
            }
        }
        KVRL_STORE_INFO_free(info);
    }
    FUZZ_CHECK(KVRL_STORE_load(ctx) == nullptr);
    KVRL_STORE_close(ctx);
    ERR_clear_all();
}

// Whether a PEM block begun in the piece may still be open at its end: the
// reader then takes the key after it as more of that block's body, so that
// key is not found.  Any "-----BEGIN" counts as a begin line, and only an
// "-----END " at the start of a line with no NUL in it (the reader's lines
// are C strings) as an end line, so that a piece that might leave a block
// open always counts as open.
bool leaves_block_open(std::string_view piece) {
    const size_t begin = piece.rfind("-----BEGIN");
    if (begin == std::string_view::npos) {
        return false;
    }
    for (size_t at = piece.find("\n-----END ", begin); at != std::string_view::npos;
         at = piece.find("\n-----END ", at + 1)) {
        const std::string_view line = piece.substr(at + 1, piece.find('\n', at + 1) - (at + 1));
        if (line.find('\0') == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

EVP_PKEY *known_key(const char *pem) {
    KVRL_STORE_CTX *ctx = nullptr;
    BIO *mem = BIO_new_mem_buf(pem, -1);
    FUZZ_CHECK(mem != nullptr);
    ctx = KVRL_STORE_attach(mem, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    FUZZ_CHECK(ctx != nullptr);
    KVRL_STORE_INFO *info = KVRL_STORE_load(ctx);
    FUZZ_CHECK(info != nullptr);
    EVP_PKEY *pkey = KVRL_STORE_INFO_get1_PUBKEY(info);
    FUZZ_CHECK(pkey != nullptr);
    KVRL_STORE_INFO_free(info);
    KVRL_STORE_close(ctx);
    BIO_free(mem);
    return pkey;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty() || data.size() > kMaxInput) {
        return;
    }
    const int expect = data[0] % 8;
    const std::string_view in(reinterpret_cast<const char *>(data.data()) + 1, data.size() - 1);
    const std::vector<std::string_view> parts = pieces(in);

    char tmpl[] = "/tmp/kovrel-fuzz-store-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
    const std::string dir = tmpl;
    std::string raw, bundle;
    for (size_t i = 0; i < parts.size(); ++i) {
        raw.append(parts[i]);
        bundle.append(parts[i]).append("\n");
        if (i < 2) {
            bundle.append(kGood[i]);
        }
    }
    if (parts.size() < 2) {
        bundle.append(kGood[1]);
    }
    FUZZ_CHECK(write_file(dir + "/raw", raw));
    FUZZ_CHECK(write_file(dir + "/bundle", bundle));

    const EVP_PKEY *known[2] = {known_key(kGood[0]), known_key(kGood[1])};
    UI_METHOD *ui = UI_UTIL_wrap_read_pem_callback(pass_cb, 0);
    FUZZ_CHECK(ui != nullptr);
    std::vector<std::string> names;
    int ignored[2] = {0, 0};
    read_all(dir.c_str(), expect, ui, &names, ignored, known);
    FUZZ_CHECK(names.size() == 2);
    for (const std::string &name : names) {
        int good[2] = {0, 0};
        read_all(name.c_str(), expect, ui, nullptr, good, known);
        if (name.size() >= 7 && name.compare(name.size() - 7, 7, "/bundle") == 0 &&
            (expect == 0 || expect == KVRL_STORE_INFO_PUBKEY)) {
            // A known key follows piece i; a block the piece leaves open
            // takes it in (a begin line inside a body is body text).
            for (size_t i = 0; i < 2; ++i) {
                FUZZ_CHECK(good[i] >= 1 || (i < parts.size() && leaves_block_open(parts[i])));
            }
        }
    }
    UI_destroy_method(ui);
    EVP_PKEY_release(const_cast<EVP_PKEY *>(known[0]));
    EVP_PKEY_release(const_cast<EVP_PKEY *>(known[1]));
    std::remove((dir + "/raw").c_str());
    std::remove((dir + "/bundle").c_str());
    rmdir(dir.c_str());
}
