#!/usr/bin/env python3
"""Writes algorithm_ids.json: the DER of the AlgorithmIdentifiers that the
providers' writers produce, encoded with pyasn1 (an independent ASN.1
library) from the object identifiers and parameter rules of the standards:

  RFC 3279  id-dsa-with-sha1, ecdsa-with-SHA1 (parameters absent),
            rsaEncryption (the key type's identifier: parameters absent)
  RFC 5758  dsa-with-sha224/256, ecdsa-with-SHA224..512 (absent)
  RFC 8017  md2/md5/sha1/sha224..sha512-256WithRSAEncryption (NULL)
  RFC 4055  RSASSA-PSS, MGF1, the hash identifiers with NULL parameters and
            RSASSA-PSS-params (explicit tags, defaults left out)
  RFC 8410  id-X25519, id-X448, id-Ed25519, id-Ed448 (absent)
  NIST CSOR 2.16.840.1.101.3.4: dsa-with-sha384/512, the SHA-3 signature
            identifiers, id-ml-dsa-*, id-slh-dsa-*, the digest identifiers
  GM/T 0006 SM2-with-SM3 1.2.156.10197.1.501

Run: python3 gen_algorithm_ids.py > algorithm_ids.json
"""
import json

from pyasn1.codec.der import encoder
from pyasn1.type import namedtype, tag, univ


class AlgorithmIdentifier(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("algorithm", univ.ObjectIdentifier()),
        namedtype.OptionalNamedType("parameters", univ.Any()))


def algid(oid, params=None):
    a = AlgorithmIdentifier()
    a["algorithm"] = univ.ObjectIdentifier(oid)
    if params is not None:
        a["parameters"] = univ.Any(params)
    return a


NULL = encoder.encode(univ.Null(""))


def der(value):
    return encoder.encode(value).hex()


def explicit(n, value_der):
    """[n] EXPLICIT around an encoded value."""
    assert len(value_der) < 128
    return bytes([0xA0 | n, len(value_der)]) + value_der


HASHES = {
    "SHA1": "1.3.14.3.2.26",
    "SHA224": "2.16.840.1.101.3.4.2.4",
    "SHA256": "2.16.840.1.101.3.4.2.1",
    "SHA384": "2.16.840.1.101.3.4.2.2",
    "SHA512": "2.16.840.1.101.3.4.2.3",
    "SHA512-224": "2.16.840.1.101.3.4.2.5",
    "SHA512-256": "2.16.840.1.101.3.4.2.6",
}
MGF1 = "1.2.840.113549.1.1.8"


def pss_params(hash_name, mgf1_hash, salt):
    """RSASSA-PSS-params with every field at its DEFAULT left out."""
    fields = b""
    if hash_name != "SHA1":
        fields += explicit(0, encoder.encode(algid(HASHES[hash_name], NULL)))
    if mgf1_hash != "SHA1":
        mgf = algid(MGF1, encoder.encode(algid(HASHES[mgf1_hash], NULL)))
        fields += explicit(1, encoder.encode(mgf))
    if salt != 20:
        fields += explicit(2, encoder.encode(univ.Integer(salt)))
    return bytes([0x30, len(fields)]) + fields


cases = []


def add(writer, arg, oid, params=None, tag_n=-1):
    d = encoder.encode(algid(oid, params))
    if tag_n >= 0:
        d = explicit(tag_n, d)
    cases.append({"writer": writer, "arg": arg, "tag": tag_n, "der": d.hex()})


for arg, oid in [("SHA1", "1.2.840.10040.4.3"), ("SHA224", "2.16.840.1.101.3.4.3.1"),
                 ("SHA256", "2.16.840.1.101.3.4.3.2"), ("SHA384", "2.16.840.1.101.3.4.3.3"),
                 ("SHA512", "2.16.840.1.101.3.4.3.4"), ("SHA3-224", "2.16.840.1.101.3.4.3.5"),
                 ("SHA3-256", "2.16.840.1.101.3.4.3.6"), ("SHA3-384", "2.16.840.1.101.3.4.3.7"),
                 ("SHA3-512", "2.16.840.1.101.3.4.3.8")]:
    add("DSA", arg, oid)
for arg, oid in [("SHA1", "1.2.840.10045.4.1"), ("SHA224", "1.2.840.10045.4.3.1"),
                 ("SHA256", "1.2.840.10045.4.3.2"), ("SHA384", "1.2.840.10045.4.3.3"),
                 ("SHA512", "1.2.840.10045.4.3.4"), ("SHA3-224", "2.16.840.1.101.3.4.3.9"),
                 ("SHA3-256", "2.16.840.1.101.3.4.3.10"), ("SHA3-384", "2.16.840.1.101.3.4.3.11"),
                 ("SHA3-512", "2.16.840.1.101.3.4.3.12")]:
    add("ECDSA", arg, oid)
add("ECDSA", "SHA256", "1.2.840.10045.4.3.2", tag_n=0)
for arg, oid in [("MD2", "1.2.840.113549.1.1.2"), ("MD4", "1.2.840.113549.1.1.3"),
                 ("MD5", "1.2.840.113549.1.1.4"), ("SHA1", "1.2.840.113549.1.1.5"),
                 ("SHA256", "1.2.840.113549.1.1.11"), ("SHA384", "1.2.840.113549.1.1.12"),
                 ("SHA512", "1.2.840.113549.1.1.13"), ("SHA224", "1.2.840.113549.1.1.14"),
                 ("SHA512-224", "1.2.840.113549.1.1.15"), ("SHA512-256", "1.2.840.113549.1.1.16"),
                 ("MDC2", "1.3.14.3.2.14"), ("RIPEMD160", "1.3.36.3.3.1.2"),
                 ("SHA3-224", "2.16.840.1.101.3.4.3.13"), ("SHA3-256", "2.16.840.1.101.3.4.3.14"),
                 ("SHA3-384", "2.16.840.1.101.3.4.3.15"), ("SHA3-512", "2.16.840.1.101.3.4.3.16")]:
    add("RSA-sign", arg, oid, NULL)
add("RSA-sign", "SHA256", "1.2.840.113549.1.1.11", NULL, tag_n=3)
for arg, oid in [("X25519", "1.3.101.110"), ("X448", "1.3.101.111"), ("ED25519", "1.3.101.112"),
                 ("ED448", "1.3.101.113")]:
    add("ECX", arg, oid)
for i, arg in enumerate(["ML-DSA-44", "ML-DSA-65", "ML-DSA-87"]):
    add("ML-DSA", arg, "2.16.840.1.101.3.4.3.%d" % (17 + i))
for i, arg in enumerate(["SHA2-128s", "SHA2-128f", "SHA2-192s", "SHA2-192f", "SHA2-256s", "SHA2-256f",
                         "SHAKE-128s", "SHAKE-128f", "SHAKE-192s", "SHAKE-192f", "SHAKE-256s", "SHAKE-256f"]):
    add("SLH-DSA", arg, "2.16.840.1.101.3.4.3.%d" % (20 + i))
add("SM2", "SM3", "1.2.156.10197.1.501")
add("RSA-key", "RSA", "1.2.840.113549.1.1.1")
add("RSA-key", "RSASSA-PSS", "1.2.840.113549.1.1.10")
add("RSA-key", "RSASSA-PSS SHA256 SHA256 32", "1.2.840.113549.1.1.10", pss_params("SHA256", "SHA256", 32))

pss = []
for h, m, s in [("SHA256", "SHA256", 32), ("SHA1", "SHA1", 0), ("SHA384", "SHA1", 20), ("SHA1", "SHA512", 20),
                ("SHA512-256", "SHA224", 64), ("SHA224", "SHA512-224", 300)]:
    pss.append({"hash": h, "mgf1": m, "salt": s, "der": pss_params(h, m, s).hex()})

digests = []
for name, oid, size in [("SHAKE-128", "2.16.840.1.101.3.4.2.11", 32), ("SHAKE-256", "2.16.840.1.101.3.4.2.12", 64),
                        ("SHA-224", "2.16.840.1.101.3.4.2.4", 28), ("SHA-256", "2.16.840.1.101.3.4.2.1", 32),
                        ("SHA-384", "2.16.840.1.101.3.4.2.2", 48), ("SHA-512", "2.16.840.1.101.3.4.2.3", 64),
                        ("SHA3-224", "2.16.840.1.101.3.4.2.7", 28), ("SHA3-256", "2.16.840.1.101.3.4.2.8", 32),
                        ("SHA3-384", "2.16.840.1.101.3.4.2.9", 48), ("SHA3-512", "2.16.840.1.101.3.4.2.10", 64)]:
    digests.append({"name": name, "der": der(univ.ObjectIdentifier(oid)), "size": size})

SOURCE = ("object identifiers and parameter rules of RFC 3279, RFC 4055, RFC 5758, RFC 8017, RFC 8410, "
          "the NIST registry 2.16.840.1.101.3.4 and GM/T 0006; DER encoded with pyasn1 0.6 "
          "(test/vectors/der/gen_algorithm_ids.py) and read back with Botan's asn1print")


def rows(items):
    return "[\n" + ",\n".join("  " + json.dumps(i) for i in items) + "\n ]"


print("{\n \"source\": %s,\n \"algorithm_ids\": %s,\n \"pss_params\": %s,\n \"digest_oids\": %s\n}"
      % (json.dumps(SOURCE), rows(cases), rows(pss), rows(digests)))
