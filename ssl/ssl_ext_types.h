// TLS extension types on the wire (the IANA registry: RFC 8446 section 4.2
// and the RFCs that define each one), for the handshake and ECH code that
// writes or recognises an extension by its number.
#ifndef KOVREL_SSL_EXT_TYPES_H
#define KOVREL_SSL_EXT_TYPES_H

// Compile-time numbers for the two-byte type field that opens each TLS extension; both peers must
// agree on them, so a value is fixed by the protocol and has to fit 16 bits although the constants
// are wider.
constexpr unsigned int TLSEXT_TYPE_server_name = 0;
constexpr unsigned int TLSEXT_TYPE_max_fragment_length = 1;
constexpr unsigned int TLSEXT_TYPE_status_request = 5;
constexpr unsigned int TLSEXT_TYPE_supported_groups = 10;
constexpr unsigned int TLSEXT_TYPE_ec_point_formats = 11;
constexpr unsigned int TLSEXT_TYPE_signature_algorithms = 13;
constexpr unsigned int TLSEXT_TYPE_use_srtp = 14;
constexpr unsigned int TLSEXT_TYPE_application_layer_protocol_negotiation = 16;
constexpr unsigned int TLSEXT_TYPE_signed_certificate_timestamp = 18;
constexpr unsigned int TLSEXT_TYPE_client_certificate_type = 19;
constexpr unsigned int TLSEXT_TYPE_server_certificate_type = 20;
constexpr unsigned int TLSEXT_TYPE_encrypt_then_mac = 22;
constexpr unsigned int TLSEXT_TYPE_extended_master_secret = 23;
constexpr unsigned int TLSEXT_TYPE_compress_certificate = 27;
constexpr unsigned int TLSEXT_TYPE_session_ticket = 35;
// Has to be the last extension of a ClientHello, because its binders are computed over the hello
// that precedes them.
constexpr unsigned int TLSEXT_TYPE_pre_shared_key = 41;
constexpr unsigned int TLSEXT_TYPE_early_data = 42;
constexpr unsigned int TLSEXT_TYPE_supported_versions = 43;
constexpr unsigned int TLSEXT_TYPE_cookie = 44;
constexpr unsigned int TLSEXT_TYPE_psk_kex_modes = 45;
constexpr unsigned int TLSEXT_TYPE_certificate_authorities = 47;
constexpr unsigned int TLSEXT_TYPE_post_handshake_auth = 49;
constexpr unsigned int TLSEXT_TYPE_signature_algorithms_cert = 50;
constexpr unsigned int TLSEXT_TYPE_key_share = 51;
constexpr unsigned int TLSEXT_TYPE_quic_transport_parameters = 57;
// 13172 is 0x3374, so the type bytes on the wire are 33 74.
constexpr unsigned int TLSEXT_TYPE_next_proto_neg = 13172;
constexpr unsigned int TLSEXT_TYPE_cryptopro_bug = 65000;
// Belongs only inside the encoded inner hello, where it lists extensions to copy from the outer
// one. As 64768 it is below the 65000 above, so the list is not in numeric order.
constexpr unsigned int TLSEXT_TYPE_ech_outer_extensions = 0xfd00;
constexpr unsigned int TLSEXT_TYPE_encrypted_client_hello = 0xfe0d;
constexpr unsigned int TLSEXT_TYPE_renegotiate = 0xff01;

#endif  // KOVREL_SSL_EXT_TYPES_H
