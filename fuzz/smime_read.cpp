// The S/MIME reader on any message (the first byte picks its flags: binary
// and CR LF line ends, the ASCII form): header lines, parameters, quoting,
// continuation lines, multipart bodies and base64 over the test item of
// test/crypto/asn1/digested_item.h.  What it reads the writer writes again:
// the value as an opaque entity reads back to the same DER, and a content
// part, written as multipart/signed, reads back as its canonical form with
// the digest the writer computed over it.  The text/plain reader runs on
// the same input.
#include "fuzz/fuzz.h"

#include "test/crypto/asn1/digested_item.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include <cstring>
#include <string>

namespace {

using digested::canonical;
using digested::contents;
using digested::der_of;
using digested::Digested;
using digested::mem_bio;
using digested::sha256;

Digested *read(const std::string &msg, int flags, std::string *content) {
    BIO *in = mem_bio(msg);
    BIO *bcont = nullptr;
    auto *d = reinterpret_cast<Digested *>(SMIME_read_ASN1_ex(in, flags, content != nullptr ? &bcont : nullptr,
                                                              digested::item(), nullptr, nullptr, nullptr));
    BIO_free(in);
    if (content != nullptr) {
        *content = bcont != nullptr ? contents(bcont) : "";
        FUZZ_CHECK(d != nullptr || bcont == nullptr);
    }
    BIO_free(bcont);
    return d;
}

std::string write(Digested *d, const std::string &content, int flags) {
    BIO *out = BIO_new(BIO_s_mem());
    BIO *data = (flags & KVRL_SMIME_DETACHED) ? mem_bio(content) : nullptr;
    FUZZ_CHECK(SMIME_write_ASN1(out, digested::value(d), data, flags, NID_pkcs7_signedData, 0, nullptr,
                                digested::item()) == 1);
    std::string msg = contents(out);
    BIO_free(data);
    BIO_free(out);
    return msg;
}

// Content whose lines the reader sees as the writer wrote them: every CR
// before an LF and no line longer than the readers' line buffer.
bool plain_lines(const std::string &s) {
    size_t line = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) {
            return false;
        }
        line = s[i] == '\n' ? 0 : line + 1;
        if (line > 1000) {
            return false;
        }
    }
    return true;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    constexpr int kFlags[] = {0, KVRL_SMIME_BINARY, KVRL_SMIME_BINARY | KVRL_SMIME_CRLF_EOL, KVRL_SMIME_ASCII_CRLF};
    const int flags = kFlags[data[0] % 4];
    const std::string msg(reinterpret_cast<const char *>(data.data()) + 1, data.size() - 1);

    BIO *text = mem_bio(msg);
    BIO *sink = BIO_new(BIO_s_mem());
    (void)SMIME_text(text, sink);
    BIO_free(text);
    BIO_free(sink);

    std::string content;
    Digested *d = read(msg, flags, &content);
    ERR_clear_all();
    if (d == nullptr) {
        return;
    }
    const std::string der = der_of(d);
    FUZZ_CHECK(!der.empty());
    Digested *again = read(write(d, "", 0), 0, nullptr);
    FUZZ_CHECK(again != nullptr && der_of(again) == der);
    digested::release(again);

    const std::string canon = canonical(content, 0);
    if (plain_lines(canon)) {
        std::string back;
        Digested *signed_again = read(write(d, content, KVRL_SMIME_DETACHED), 0, &back);
        FUZZ_CHECK(signed_again != nullptr && back == canon);
        FUZZ_CHECK(signed_again->digest != nullptr && signed_again->digest->length == 32);
        FUZZ_CHECK(std::memcmp(signed_again->digest->data, sha256(canon).data(), 32) == 0);
        digested::release(signed_again);
    }
    digested::release(d);
    ERR_clear_all();
}
