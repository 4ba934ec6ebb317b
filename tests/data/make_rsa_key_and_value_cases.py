#!/usr/bin/env python3
"""Writes rsa_key_and_value_cases.json: vendor keys the key table must take or
refuse, and signature values at and around the modulus.

Keys and signatures are made by the openssl command line; keys with e = 1 and
e = 2 (which OpenSSL will not generate) take the modulus of the first key with
the exponent replaced. Run from this folder: python3 make_rsa_key_and_value_cases.py
"""
import base64
import hashlib
import json
import os
import subprocess
import tempfile


def run(*args, data=None):
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def genkey(folder, name, bits, e):
    path = os.path.join(folder, name + ".pem")
    run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}",
        "-pkeyopt", f"rsa_keygen_pubexp:{e}", "-out", path)
    modulus = run("openssl", "rsa", "-in", path, "-noout", "-modulus").decode()
    return path, int(modulus.strip().split("=")[1], 16)


def key_text(n, e, field_bits):
    """Base64 of the "RSA1" blob: header, bit length, exponent, modulus LSB first."""
    nbytes = field_bits // 8
    blob = bytes([6, 2, 0, 0, 0, 0x24, 0, 0]) + b"RSA1"
    blob += field_bits.to_bytes(4, "little") + e.to_bytes(4, "little")
    blob += n.to_bytes(nbytes, "little")
    return base64.b64encode(blob).decode()


def sign(path, data):
    return int.from_bytes(run("openssl", "dgst", "-sha1", "-sign", path, data=data), "big")


def encoding(n_bytes, data):
    """The PKCS #1 v1.5 encoding of SHA-1(data), as a number."""
    digest_info = bytes.fromhex("3021300906052b0e03021a05000414") + hashlib.sha1(data).digest()
    em = b"\x00\x01" + b"\xff" * (n_bytes - 3 - len(digest_info)) + b"\x00" + digest_info
    return int.from_bytes(em, "big")


def le_hex(value, nbytes):
    return value.to_bytes(nbytes, "little").hex()


def main():
    with tempfile.TemporaryDirectory() as folder:
        k1024, n = genkey(folder, "k1024", 1024, 65537)
        k3, n3 = genkey(folder, "k3", 1024, 3)
        _, n512 = genkey(folder, "k512", 512, 65537)
        _, n1023 = genkey(folder, "k1023", 1023, 65537)
        _, n1280 = genkey(folder, "k1280", 1280, 65537)
        _, n2048 = genkey(folder, "k2048", 2048, 65537)
        keys = [
            ("e65537", "openssl genpkey, 1024 bits, e = 65537", key_text(n, 65537, 1024), "ok"),
            ("e3", "openssl genpkey, 1024 bits, e = 3", key_text(n3, 3, 1024), "ok"),
            ("e1", "the modulus of e65537 with e = 1", key_text(n, 1, 1024), "key-exponent-below-3"),
            ("e2", "the modulus of e65537 with e = 2", key_text(n, 2, 1024), "key-exponent-even"),
            ("e65536", "the modulus of e65537 with e = 65536", key_text(n, 65536, 1024),
             "key-exponent-even"),
            ("bits512", "openssl genpkey, 512 bits", key_text(n512, 65537, 512),
             "key-modulus-not-1024-bits"),
            ("bits1023", "openssl genpkey, 1023 bits, in a 1024-bit blob",
             key_text(n1023, 65537, 1024), "key-modulus-not-1024-bits"),
            ("bits1280", "openssl genpkey, 1280 bits", key_text(n1280, 65537, 1280),
             "key-modulus-not-1024-bits"),
            ("bits2048", "openssl genpkey, 2048 bits: its text is longer than 256 characters",
             key_text(n2048, 65537, 2048), "key-text-unusable"),
        ]
        # Data whose signature s leaves s + n below 2^1024: the same 64 limbs as n.
        for i in range(1000):
            data = hashlib.md5(i.to_bytes(4, "big")).digest()
            s = sign(k1024, data)
            if s + n < 1 << 1024:
                break
        s3 = sign(k3, data)
        signatures = [
            ("valid", "e65537", s, 1, "ok"),
            ("s plus n", "e65537", s + n, 0, "signature-not-below-modulus"),
            ("n", "e65537", n, 0, "signature-not-below-modulus"),
            ("n minus 1", "e65537", n - 1, 0, "signature-mismatch"),
            ("e = 3 valid", "e3", s3, 1, "ok"),
            ("e = 1: the encoding itself, no private key", "e1", encoding(128, data), 1, "ok"),
        ]
    doc = {
        "note": "Made by make_rsa_key_and_value_cases.py with the openssl command line. keys: "
                "key_text is the Base64 RSA1 blob; table is the reason dkmgt_vendor_key_set and "
                "_add give (ok: installed). signatures: data (16 bytes, hex) is what is signed "
                "(PKCS #1 v1.5, SHA-1), signature is the value least significant byte first, "
                "verify and reason are what rsaVerifySignByBase64EncodePublicKeyBlob gives. "
                "The e = 1 case verifies: only the key table stands between such a key and a "
                "forged image.",
        "keys": [{"id": k, "how": how, "key_text": t, "table": r} for k, how, t, r in keys],
        "signatures": [{"id": i, "key": k, "data": data.hex(), "signature": le_hex(v, 128),
                        "verify": ok, "reason": r} for i, k, v, ok, r in signatures],
    }
    with open("rsa_key_and_value_cases.json", "w") as out:
        json.dump(doc, out, indent=1)
        out.write("\n")


if __name__ == "__main__":
    main()
