"""Every refusal of the acceptance checks: the verdict says it, the upgrade
raises it as Refused with its reason, and the flash is left as it was."""

from __future__ import annotations

import hashlib

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519
from conftest import VENDOR_PUBLIC, raw_public, strong_sign, vendor_sign

import dkmgt

STRONG = ed25519.Ed25519PrivateKey.generate()
OTHER = ed25519.Ed25519PrivateKey.generate()


def plain(example, variant):
    return example.image, {}


def strange_vendor_key(example, variant):
    return example.image, {"vendor_keys": {}}


def unsigned(example, variant):
    return variant("unsigned", sign=False), {}


def other_hwid(example, variant):
    return variant("hwid", hwids=["00112233445566778899AABBCCDDEEFF"]), {}


def other_vendor(example, variant):
    # Its signature verifies under the device's key of vendor 1.
    return variant("vendor", vendor_id=1), {"vendor_keys": {0: VENDOR_PUBLIC, 1: VENDOR_PUBLIC}}


def other_zone(example, variant):
    return variant("zone", zone_code=2), {}


def same_firmware(example, variant):
    vendor_sign(example.v1_image)
    return example.v1_image, {}


def not_in_fl(example, variant):
    return variant("fl", fwids=[]), {}


def no_sig(example, variant):
    return example.image, {"strong_keys": [raw_public(STRONG)]}


def sig_of_another_image(example, variant):
    sig = strong_sign(example.v1_image, STRONG)
    (example.image.parent / "up.bin.sig").write_bytes(sig.read_bytes())
    return example.image, {"strong_keys": [raw_public(STRONG)]}


def sig_by_an_unknown_key(example, variant):
    strong_sign(example.image, OTHER)
    return example.image, {"strong_keys": [raw_public(STRONG)]}


CASES = [
    # how the image and the device are made, the check that fails, its reason
    (strange_vendor_key, "signature", "bad-signature", 101),
    (unsigned, "signature", "unsigned", 111),
    (other_hwid, "hwid", "hwid-not-listed", 103),
    (other_vendor, "vendor", "vendor-mismatch", 104),
    (other_zone, "zone", "zone-mismatch", 105),
    (same_firmware, "fwid", "same-fwid", 106),
    (not_in_fl, "fl-bl", "no-upgrade-path", 107),
    (no_sig, "strong-signature", "strong-signature-missing", 140),
    (sig_of_another_image, "strong-signature", "strong-signature-bad", 141),
    (sig_by_an_unknown_key, "strong-signature", "strong-key-unknown", 142),
]


@pytest.mark.parametrize("make, check, reason, code", CASES, ids=[c[2] for c in CASES])
def test_a_refused_check_raises_its_reason_and_writes_nothing(
    example, variant, make, check, reason, code
):
    image, device = make(example, variant)
    keys = device.pop("vendor_keys", {0: VENDOR_PUBLIC})
    before = hashlib.sha256(example.flash.read_bytes()).digest()
    with dkmgt.Device(vendor_keys=keys, journal_volatile=True, **device) as dev:
        verdict = dev.verdict(example.flash, image)
        assert not verdict.accepted
        assert (verdict.reason, verdict.code) == (reason, code)
        row = verdict.check(check)
        assert row.status == "failed" and row.reason == reason
        with pytest.raises(dkmgt.Refused) as refused:
            dev.upgrade(example.flash, image)
    e = refused.value
    assert (e.reason, e.code) == (reason, code)
    assert e.message and e.message == verdict.message
    assert not isinstance(e, dkmgt.Interrupted)
    assert hashlib.sha256(example.flash.read_bytes()).digest() == before
    assert not (example.flash.parent / "flash.bin.dkmgt-journal").exists()


def test_the_reference_image_is_accepted(example, variant):
    # The cases above differ from this image in one thing each.
    image, _ = plain(example, variant)
    with example.device() as dev:
        assert dev.verdict(example.flash, image).accepted


def test_a_skipped_check_is_reported_skipped(example, variant):
    image = variant("zone", zone_code=2)
    with example.device() as dev:
        verdict = dev.verdict(example.flash, image, skip=["all"])
        assert verdict.accepted
        assert {r.name: r.status for r in verdict.checks}["zone"] == "skipped"
        with pytest.raises(ValueError):
            dev.verdict(example.flash, image, skip=["zone-code"])
