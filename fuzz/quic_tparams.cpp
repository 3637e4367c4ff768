// QUIC transport-parameter entries: each entry of the input read as bytes,
// then as an integer, a connection id and a preferred address from the
// same place; whatever reads is written back and read again.
// - the byte form of an entry takes exactly what the typed forms take;
// - an integer read back from its written entry is the same value, in an
//   entry no longer than the one received;
// - connection ids and preferred addresses keep their fields.
#include "fuzz/fuzz.h"

#include "ssl/quic/quic_wire.h"

#include <cstring>
#include <vector>

void fuzz(std::span<const uint8_t> data) {
    kvrl::PacketReader r(data);
    std::vector<uint8_t> out(data.size() + 64);
    while (!r.empty()) {
        uint64_t peeked = 0, id = 0;
        const bool have_id = kvrl_quic_wire_peek_tparam_id(&r.c(), &peeked) != 0;
        kvrl::PacketReader as_bytes = r;
        size_t len = 0;
        const uint8_t *value = kvrl_quic_wire_read_tparam_bytes(as_bytes.raw(), &id, &len);
        if (value == nullptr) {
            break;
        }
        FUZZ_CHECK(have_id && peeked == id && value + len == as_bytes.data());
        const size_t entry_len = r.remaining() - as_bytes.remaining();

        kvrl::PacketReader as_int = r;
        uint64_t v = 0, id2 = 0;
        if (kvrl_quic_wire_read_tparam_int(as_int.raw(), &id2, &v)) {
            FUZZ_CHECK(id2 == id && as_int.data() == as_bytes.data());
            kvrl::PacketWriter w;
            FUZZ_CHECK(w.init_fixed(out));
            FUZZ_CHECK(kvrl_quic_wire_write_tparam_int(w.raw(), id, v) == 1);
            FUZZ_CHECK(w.total() <= entry_len);
            kvrl::PacketReader back(out.data(), w.total());
            uint64_t v2 = 0;
            FUZZ_CHECK(kvrl_quic_wire_read_tparam_int(back.raw(), nullptr, &v2) == 1 && v2 == v && back.empty());
        }
        kvrl::PacketReader as_cid = r;
        QUIC_CONN_ID cid{};
        if (kvrl_quic_wire_read_tparam_conn_id(as_cid.raw(), nullptr, &cid)) {
            FUZZ_CHECK(cid.id_length == len && std::memcmp(cid.id_bytes, value, len) == 0);
            kvrl::PacketWriter w;
            FUZZ_CHECK(w.init_fixed(out));
            FUZZ_CHECK(kvrl_quic_wire_write_tparam_conn_id(w.raw(), id, &cid) == 1);
            kvrl::PacketReader back(out.data(), w.total());
            QUIC_CONN_ID cid2{};
            FUZZ_CHECK(kvrl_quic_wire_read_tparam_conn_id(back.raw(), nullptr, &cid2) == 1 &&
                       kvrl_quic_conn_id_eq(&cid, &cid2));
        }
        kvrl::PacketReader as_pa = r;
        QUIC_PREFERRED_ADDR pa{};
        if (kvrl_quic_wire_read_tparam_preferred_addr(as_pa.raw(), &pa)) {
            FUZZ_CHECK(id == QUIC_TPARAM_PREFERRED_ADDR && len >= 41 && len <= 61);
            FUZZ_CHECK(pa.conn_id.id_length <= len - 41);
            FUZZ_CHECK(std::memcmp(pa.ipv4_address, value, 4) == 0);
        }
        // Rewritten as bytes, the entry reads back the same.
        kvrl::PacketWriter w;
        FUZZ_CHECK(w.init_fixed(out));
        FUZZ_CHECK(kvrl_quic_wire_write_tparam_bytes(w.raw(), id, value, len) != nullptr);
        kvrl::PacketReader back(out.data(), w.total());
        size_t len2 = 0;
        const uint8_t *v3 = kvrl_quic_wire_read_tparam_bytes(back.raw(), nullptr, &len2);
        FUZZ_CHECK(v3 != nullptr && len2 == len && (len == 0 || std::memcmp(v3, value, len) == 0));
        r = as_bytes;
    }
}
