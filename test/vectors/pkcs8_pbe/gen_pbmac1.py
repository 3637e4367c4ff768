#!/usr/bin/env python3
# Writes pbmac1_params.der: PBMAC1-params (RFC 8018, A.5) of RFC 9579's
# example, PBKDF2 with a 32-byte salt, 4096 iterations, key length 32 and
# hmacWithSHA256, and hmacWithSHA512 as the MAC, encoded by pyasn1.
from pyasn1.codec.der import encoder
from pyasn1.type import namedtype, univ


class AlgorithmIdentifier(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("algorithm", univ.ObjectIdentifier()),
        namedtype.OptionalNamedType("parameters", univ.Any()))


class PBKDF2Params(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("salt", univ.OctetString()),
        namedtype.NamedType("iterationCount", univ.Integer()),
        namedtype.OptionalNamedType("keyLength", univ.Integer()),
        namedtype.OptionalNamedType("prf", AlgorithmIdentifier()))


class PBMAC1Params(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("keyDerivationFunc", AlgorithmIdentifier()),
        namedtype.NamedType("messageAuthScheme", AlgorithmIdentifier()))


def algid(oid, params=None):
    a = AlgorithmIdentifier()
    a["algorithm"] = univ.ObjectIdentifier(oid)
    if params is not None:
        a["parameters"] = univ.Any(encoder.encode(params))
    return a


kdf = PBKDF2Params()
kdf["salt"] = univ.OctetString(bytes(range(32)))
kdf["iterationCount"] = 4096
kdf["keyLength"] = 32
kdf["prf"] = algid("1.2.840.113549.2.9", univ.Null(""))
p = PBMAC1Params()
p["keyDerivationFunc"] = algid("1.2.840.113549.1.5.12", kdf)
p["messageAuthScheme"] = algid("1.2.840.113549.2.11", univ.Null(""))
with open("pbmac1_params.der", "wb") as f:
    f.write(encoder.encode(p))
