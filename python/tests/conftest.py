"""The bundled example's firmware, built once, and fresh copies of it per test.

Run against a build tree with DKMGT_LIBRARY naming its libdkmgt.so.1 (ctest
sets it). The Devices that upgrade accept a journal on tmpfs, so the tests
pass wherever their folder is.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, padding

import dkmgt

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
VENDOR_PRIVATE = EXAMPLES / "keys" / "TEST-ONLY-vendor0-private.pem"
VENDOR_PUBLIC = EXAMPLES / "keys" / "TEST-ONLY-vendor0-public.pem"


def vendor_sign(image: Path) -> None:
    """The two-step signing path: the library's digest, signed by the
    cryptography package, stored by the library."""
    key = serialization.load_pem_private_key(VENDOR_PRIVATE.read_bytes(), None)
    signature = key.sign(dkmgt.sign_digest(image), padding.PKCS1v15(), hashes.SHA1())
    dkmgt.store_signature(image, signature)


def strong_sign(image: Path, key: ed25519.Ed25519PrivateKey) -> Path:
    """Writes the image's ".sig" made with an Ed25519 key held here."""
    public = key.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw
    )
    sig = Path(str(image) + ".sig")
    sig.write_bytes(dkmgt.strong_sig(public, key.sign(dkmgt.strong_message(image))))
    return sig


def raw_public(key: ed25519.Ed25519PrivateKey) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


@dataclass
class Example:
    """The example's v1 flash and a signed v2 upgrade image, in a folder of
    the test's own."""

    folder: Path
    flash: Path
    image: Path
    v1_image: Path

    def device(self, **kw) -> dkmgt.Device:
        return dkmgt.Device(vendor_keys={0: VENDOR_PUBLIC}, journal_volatile=True, **kw)


@pytest.fixture(scope="session")
def built(tmp_path_factory) -> Path:
    """v1 and v2 of the example built once from Python, v2 signed."""
    work = tmp_path_factory.mktemp("example")
    for name in ("v1.json", "v2.json"):
        shutil.copy(EXAMPLES / name, work / name)
    subprocess.run([str(EXAMPLES / "make-contents"), str(work / "content")], check=True)
    for version in ("v1", "v2"):
        with dkmgt.Model.from_json(work / f"{version}.json") as model:
            dkmgt.build(model, work / version)
    vendor_sign(work / "v2" / "up.bin")
    return work


@pytest.fixture
def example(built: Path, tmp_path: Path) -> Example:
    for version in ("v1", "v2"):
        shutil.copytree(built / version, tmp_path / version)
    v1, v2 = tmp_path / "v1", tmp_path / "v2"
    return Example(tmp_path, v1 / "flash.bin", v2 / "up.bin", v1 / "up.bin")


@pytest.fixture
def variant(built: Path, tmp_path: Path) -> Callable[..., Path]:
    """Builds v2 of the example with some of its model's members replaced,
    signs it, and gives its upgrade image."""

    def make(name: str, sign: bool = True, **members) -> Path:
        model: Dict = json.loads((built / "v2.json").read_text())
        model.update(members)
        if "fwids" in model:
            for entry in model["fwids"]:
                entry["flash_file"] = str(built / "v1" / "flash.bin")
        folder = tmp_path / name
        with dkmgt.Model.from_json(json.dumps(model), folder=built) as m:
            out = dkmgt.build(m, folder)
        if sign:
            vendor_sign(Path(out.up_path))
        return Path(out.up_path)

    return make


def child_env() -> Dict[str, str]:
    """What a child Python needs to import this package and its library."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(Path(dkmgt.__file__).resolve().parents[1])
    return env
