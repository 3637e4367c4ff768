// What the certificate-transparency tests share: hand-built SCTs in their
// RFC 6962 section 3.2 form, the data files of the vectors, the text a
// printer writes and the reasons a call left on the queue.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/bio.h>
#include <kovrel/ct.h>
#include <kovrel/err.h>

#include "test/support/bio_sink.h"
#include "test/support/json.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ct_test {

using Bytes = std::vector<uint8_t>;

inline void put_be(Bytes &b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

inline Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 16-bit length and the bytes: one item of a list, or a list.
inline Bytes prefixed(const Bytes &b) {
    Bytes out;
    put_be(out, b.size(), 2);
    return cat(out, b);
}

inline Bytes log_id_bytes(uint8_t first = 0) {
    Bytes id;
    for (int i = 0; i < 32; ++i) {
        id.push_back(static_cast<uint8_t>(first + i));
    }
    return id;
}

// A version-1 SCT: version 0, 32-byte log id, timestamp, extensions and
// the signature part.
inline Bytes v1_sct(uint64_t timestamp, const Bytes &ext, uint8_t hash, uint8_t sig_alg, const Bytes &sig,
                    const Bytes &log_id = log_id_bytes()) {
    Bytes b{0};
    b = cat(b, log_id);
    put_be(b, timestamp, 8);
    b = cat(b, prefixed(ext));
    b.push_back(hash);
    b.push_back(sig_alg);
    return cat(b, prefixed(sig));
}

inline Bytes list_of(const std::vector<Bytes> &scts) {
    Bytes body;
    for (const Bytes &s : scts) {
        body = cat(body, prefixed(s));
    }
    return prefixed(body);
}

inline Bytes read_vector(const std::string &name) {
    std::ifstream f(kvrl_test::vector_path("ct/" + name), std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string printed(const SCT *sct, int indent, const CTLOG_STORE *store = nullptr) {
    kvrl_test::BioSink sink;
    SCT_print(sct, sink.bio(), indent, store);
    return sink.text();
}

inline std::string printed_list(const KOVREL_SK *list, int indent, const char *sep) {
    kvrl_test::BioSink sink;
    SCT_LIST_print(list, sink.bio(), indent, sep, nullptr);
    return sink.text();
}

// The reasons on the queue, oldest first, of the CT library (others as
// negative library numbers); the queue is emptied.
inline std::vector<int> ct_reasons() {
    std::vector<int> out;
    for (uint32_t c = ERR_take_oldest_code(); c != 0; c = ERR_take_oldest_code()) {
        out.push_back(ERR_CODE_LIB(c) == ERR_LIB_CT ? ERR_CODE_REASON(c) : -ERR_CODE_LIB(c));
    }
    return out;
}

// The CT library's reasons alone: a failed signature check also leaves
// the reasons of the layers under it.
inline std::vector<int> ct_only() {
    std::vector<int> out;
    for (const int r : ct_reasons()) {
        if (r > 0) {
            out.push_back(r);
        }
    }
    return out;
}

inline Bytes encoded(const SCT *sct) {
    unsigned char *p = nullptr;
    const int n = i2o_SCT(sct, &p);
    Bytes out;
    if (n > 0) {
        out.assign(p, p + n);
    }
    KOVREL_free(p);
    return out;
}

inline Bytes encoded_list(const KOVREL_SK *list) {
    unsigned char *p = nullptr;
    const int n = i2o_SCT_LIST(list, &p);
    Bytes out;
    if (n > 0) {
        out.assign(p, p + n);
    }
    KOVREL_free(p);
    return out;
}

}  // namespace ct_test
