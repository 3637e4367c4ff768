#!/usr/bin/env python3
"""A small DER writer of the time-stamp tests' own, in plain Python (no
cryptographic module): TimeStampReq, TimeStampResp and TSTInfo of RFC 3161
written from their ASN.1 (the module's IMPLICIT TAGS), for the C++ test to
compare with the library's encodings byte for byte and to decode.

Prints one line per record: "<name> <hex>".
"""


def length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag, *parts):
    body = b"".join(parts)
    return bytes([tag]) + length(len(body)) + body


def seq(*parts):
    return tlv(0x30, *parts)


def integer(v, tag=0x02):
    body = v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big", signed=True)
    return tlv(tag, body)


def oid(text):
    arcs = [int(a) for a in text.split(".")]
    body = bytearray([40 * arcs[0] + arcs[1]])
    for a in arcs[2:]:
        chunk = [a & 0x7F]
        a >>= 7
        while a:
            chunk.append(0x80 | (a & 0x7F))
            a >>= 7
        body += bytes(reversed(chunk))
    return tlv(0x06, bytes(body))


def octets(b):
    return tlv(0x04, b)


def utf8(s):
    return tlv(0x0C, s.encode("utf-8"))


def boolean(v):
    return tlv(0x01, b"\xff" if v else b"\x00")


def named_bits(bits):
    """A BIT STRING of named bits: trailing zero bits dropped (X.690 11.2.2)."""
    if not bits:
        return tlv(0x03, b"\x00")
    top = max(bits)
    nbytes = top // 8 + 1
    data = bytearray(nbytes)
    for b in bits:
        data[b // 8] |= 0x80 >> (b % 8)
    unused = 7 - top % 8
    return tlv(0x03, bytes([unused]) + bytes(data))


SHA256 = "2.16.840.1.101.3.4.2.1"
# SHA-256 of the four bytes "data", as the C++ test has it.
DATA_SHA256 = bytes.fromhex("3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7")
POLICY = "1.3.6.1.4.1.99999.1"


def imprint():
    # MessageImprint ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier, hashedMessage OCTET STRING }
    return seq(seq(oid(SHA256), tlv(0x05, b"")), octets(DATA_SHA256))


def extension(ext_oid, value, critical=False):
    # Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
    return seq(oid(ext_oid), *([boolean(True)] if critical else []), octets(value))


def name_cn(cn):
    # Name ::= SEQUENCE OF SET OF AttributeTypeAndValue
    return seq(tlv(0x31, seq(oid("2.5.4.3"), utf8(cn))))


def request():
    # TimeStampReq ::= SEQUENCE { version, messageImprint, reqPolicy OPTIONAL,
    #   nonce OPTIONAL, certReq BOOLEAN DEFAULT FALSE, extensions [0] IMPLICIT OPTIONAL }
    return seq(integer(1), imprint(), oid(POLICY), integer(0x0102), boolean(True),
               tlv(0xA0, extension("1.3.6.1.4.1.99999.7", b"\x05\x00", critical=True)))


def tst_info():
    # TSTInfo ::= SEQUENCE { version, policy, messageImprint, serialNumber, genTime,
    #   accuracy OPTIONAL, ordering BOOLEAN DEFAULT FALSE, nonce OPTIONAL,
    #   tsa [0] GeneralName OPTIONAL, extensions [1] IMPLICIT Extensions OPTIONAL }
    # Accuracy ::= SEQUENCE { seconds OPTIONAL, millis [0] OPTIONAL, micros [1] OPTIONAL }
    accuracy = seq(integer(1), integer(2, 0x80), integer(3, 0x81))
    # tsa: a CHOICE, so [0] is explicit; directoryName [4] is explicit too (Name is a CHOICE).
    tsa = tlv(0xA0, tlv(0xA4, name_cn("Kovrel TSA")))
    return seq(integer(1), oid(POLICY), imprint(), integer(0x0123456789ABCDEF01),
               tlv(0x18, b"20261231120000.25Z"), accuracy, boolean(True), integer(0x0102), tsa,
               tlv(0xA1, extension("1.3.6.1.4.1.99999.8", b"\x04\x01\x2a")))


def rejection():
    # TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken OPTIONAL }
    # PKIStatusInfo ::= SEQUENCE { status, statusString PKIFreeText OPTIONAL, failInfo OPTIONAL }
    # status rejection (2); failInfo badAlg (0) and badDataFormat (5).
    return seq(seq(integer(2), seq(utf8("unsupported algorithm"), utf8("second line")), named_bits([0, 5])))


def waiting():
    # status waiting (3), no text, failInfo systemFailure (25).
    return seq(seq(integer(3), named_bits([25])))


for label, der in (("request", request()), ("tst_info", tst_info()), ("rejection", rejection()),
                   ("waiting", waiting())):
    print(label, der.hex())
