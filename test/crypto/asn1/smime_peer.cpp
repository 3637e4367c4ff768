// The library's S/MIME writer and reader as a command, for the check that
// an independent MIME implementation (Python's email package,
// smime_email_check.py) reads what we write and writes what we read.  The
// value is the test item of digested_item.h.
//
//   smime_peer write <flags> <content> <message>   S/MIME of a value over the content
//   smime_peer sign <content>                      DER of a detached value for the content
//   smime_peer decode <der>                        the content and digest check of an encoding
//   smime_peer read <flags> <message>              what the reader finds in a message
//
// Results go to standard output as "name=value" lines, bytes in hex:
// der (the value's DER), content (the canonical content, or the content
// part of a multipart message), digest (ok when the value's digest is the
// SHA-256 of the content).  Flags are the KVRL_SMIME_* bits in decimal or
// 0x hex.
#include "test/crypto/asn1/digested_item.h"
#include "test/support/session.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using digested::bytes_of;
using digested::canonical;
using digested::contents;
using digested::der_of;
using digested::Digested;
using digested::mem_bio;
using digested::sha256;

std::string read_file(const char *path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool write_file(const char *path, const std::string &s) {
    std::ofstream f(path, std::ios::binary);
    f.write(s.data(), static_cast<std::streamsize>(s.size()));
    return static_cast<bool>(f);
}

std::string hex(const std::string &s) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += kDigits[c >> 4];
        h += kDigits[c & 15];
    }
    return h;
}

int fail(const char *what) {
    std::fprintf(stderr, "smime_peer: %s\n", what);
    for (uint32_t e; (e = ERR_take_oldest_code()) != 0;) {
        std::fprintf(stderr, "  error %d/%d\n", ERR_CODE_LIB(e), ERR_CODE_REASON(e));
    }
    return 1;
}

int write_cmd(int flags, const char *content_path, const char *msg_path) {
    const std::string content = read_file(content_path);
    Digested *d = digested::make();
    KOVREL_SK *algs = KOVREL_sk_create();
    X509_ALGOR *alg = X509_ALGOR_new();
    X509_ALGOR_set0(alg, OBJ_nid2obj(NID_SHA256), V_ASN1_UNDEF, nullptr);
    KOVREL_sk_append(algs, alg);
    const bool detached = (flags & KVRL_SMIME_DETACHED) != 0;
    const bool streamed = (flags & KVRL_SMIME_STREAM) != 0;
    if (!detached && !streamed) {
        // The content travels inside the value, digested here.
        const std::string md = sha256(content);
        d->content = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(d->content, reinterpret_cast<const unsigned char *>(content.data()),
                              static_cast<int>(content.size()));
        ASN1_OCTET_STRING_set(d->digest, reinterpret_cast<const unsigned char *>(md.data()), 32);
    }
    BIO *data = detached || streamed ? mem_bio(content) : nullptr;
    BIO *out = BIO_new(BIO_s_mem());
    const int ok = SMIME_write_ASN1(out, digested::value(d), data, flags, NID_pkcs7_signedData, NID_pkcs7_data, algs,
                                    digested::item());
    const std::string msg = contents(out);
    BIO_free(out);
    BIO_free(data);
    KOVREL_sk_release_all(algs, reinterpret_cast<KOVREL_SK_FREEFUNC>(X509_ALGOR_free));
    if (ok != 1 || !write_file(msg_path, msg)) {
        digested::release(d);
        return fail("write failed");
    }
    if (!streamed) {
        std::printf("der=%s\n", hex(der_of(d)).c_str());
    }
    std::printf("content=%s\n", hex(detached || streamed ? canonical(content, flags) : content).c_str());
    digested::release(d);
    return 0;
}

int sign_cmd(const char *content_path) {
    Digested *d = digested::make();
    const std::string md = sha256(read_file(content_path));
    ASN1_OCTET_STRING_set(d->digest, reinterpret_cast<const unsigned char *>(md.data()), 32);
    std::printf("der=%s\n", hex(der_of(d)).c_str());
    digested::release(d);
    return 0;
}

int decode_cmd(const char *der_path) {
    const std::string der = read_file(der_path);
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    auto *d = reinterpret_cast<Digested *>(ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), digested::item()));
    if (d == nullptr) {
        return fail("not a value");
    }
    std::printf("content=%s\n", hex(bytes_of(d->content)).c_str());
    std::printf("digest=%s\n", bytes_of(d->digest) == sha256(bytes_of(d->content)) ? "ok" : "bad");
    digested::release(d);
    return 0;
}

int read_cmd(int flags, const char *msg_path) {
    BIO *in = mem_bio(read_file(msg_path));
    BIO *bcont = nullptr;
    auto *d = reinterpret_cast<Digested *>(
        SMIME_read_ASN1_ex(in, flags, &bcont, digested::item(), nullptr, nullptr, nullptr));
    BIO_free(in);
    if (d == nullptr) {
        return fail("read failed");
    }
    const std::string content = bcont != nullptr ? contents(bcont) : bytes_of(d->content);
    BIO_free(bcont);
    std::printf("der=%s\n", hex(der_of(d)).c_str());
    std::printf("content=%s\n", hex(content).c_str());
    std::printf("digest=%s\n", bytes_of(d->digest) == sha256(content) ? "ok" : "bad");
    digested::release(d);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    kvrl_test::Session session;
    if (!session.ok()) {
        return fail("cannot open the library");
    }
    const std::string cmd = argc > 1 ? argv[1] : "";
    const int flags = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 0)) : 0;
    if (cmd == "write" && argc == 5) {
        return write_cmd(flags, argv[3], argv[4]);
    }
    if (cmd == "read" && argc == 4) {
        return read_cmd(flags, argv[3]);
    }
    if (cmd == "sign" && argc == 3) {
        return sign_cmd(argv[2]);
    }
    if (cmd == "decode" && argc == 3) {
        return decode_cmd(argv[2]);
    }
    std::fprintf(stderr, "usage: smime_peer write|read <flags> <file> [<file>] | sign|decode <file>\n");
    return 2;
}
