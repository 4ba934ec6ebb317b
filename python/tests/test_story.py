"""The example's whole story from Python: build, sign elsewhere, inspect,
judge, plan, upgrade with progress, status, partitions and reports."""

from __future__ import annotations

import hashlib
import os
import subprocess
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519
from conftest import VENDOR_PUBLIC, raw_public, strong_sign

import dkmgt

SIGNATURE_FIELD = slice(32, 160)  # docs/format.md: the upgrade head's signature


def test_sign_digest_is_md5_of_the_image_with_its_signature_field_zeroed(example):
    data = bytearray(example.image.read_bytes())
    data[SIGNATURE_FIELD] = bytes(128)
    assert dkmgt.sign_digest(example.image) == hashlib.md5(data).digest()


def test_strong_pieces_match_their_definition(example):
    key = ed25519.Ed25519PrivateKey.generate()
    public = raw_public(key)
    image = example.image.read_bytes()
    message = dkmgt.strong_message(example.image)
    assert message == b"dkmgt upgrade image v1" + hashlib.sha512(image).digest()
    assert dkmgt.strong_key_id(public) == hashlib.sha512(public).digest()[:8]
    sig = dkmgt.parse_strong_sig(strong_sign(example.image, key).read_bytes())
    assert sig.key_id == hashlib.sha512(public).digest()[:8]
    key.public_key().verify(sig.signature, message)  # raises when it does not verify


def test_the_whole_story(example, tmp_path):
    inspected = dkmgt.inspect(example.image)
    assert inspected.kind == "upgrade"
    assert inspected.upgrade.signed and inspected.upgrade.magic_ok
    assert inspected.upgrade.firmware.sw_version.startswith("1.1.0")
    assert [e.name for e in inspected.upgrade.index] == ["qvHead", "kernel", "rootfs"]
    assert inspected.digests and all(d.holds for d in inspected.digests)
    assert inspected.problems == []

    # The built-in key of vendor 0 does not verify the test key's signature.
    with dkmgt.Device() as stranger:
        refused = stranger.verdict(example.flash, example.image)
    assert not refused.accepted and refused.reason == "bad-signature"
    assert refused.check("signature").status == "failed"

    key = ed25519.Ed25519PrivateKey.generate()
    strong_sign(example.image, key)
    dev = example.device(strong_keys=[raw_public(key)])
    verdict = dev.verdict(example.flash, example.image)
    assert verdict.accepted and verdict.reason == "ok", verdict.message
    assert {row.name: row.status for row in verdict.checks} == {
        "signature": "passed",
        "hwid": "passed",
        "vendor": "passed",
        "zone": "passed",
        "fwid": "passed",
        "fl-bl": "passed",
        "strong-signature": "passed",
    }

    plan = dev.plan(example.flash, example.image)
    assert plan.ok
    actions = {step.name: step.action for step in plan.steps}
    assert actions["rootfs_data"] == "moves" and actions["kernel"] == "written"
    before = dkmgt.inspect(example.flash, as_flash=True, digests=False)
    settings_before = tmp_path / "settings-before.bin"
    dkmgt.read_partition(example.flash, "rootfs_data", settings_before)

    told = []
    done = dev.upgrade(example.flash, example.image, progress=lambda *a: told.append(a))
    assert not done.resumed and done.verdict.accepted
    assert done.identity == dkmgt.sign_digest(example.image).hex()
    phases = [phase for phase, _, _ in told]
    assert [p for i, p in enumerate(phases) if i == 0 or phases[i - 1] != p] == [
        "check",
        "journal",
        "write",
        "verify",
    ]
    assert all(0 <= d <= t for _, d, t in told)
    last_write = [t for p, d, t in told if p == "write" and d == t]
    assert last_write and last_write[-1] == plan.moved_bytes + plan.written_bytes

    status = dev.status(example.flash)
    assert not status.under_way and not status.marked
    after = dkmgt.inspect(example.flash)
    assert after.flash.sw_version.startswith("1.1.0")
    assert after.flash.fwid == inspected.upgrade.firmware.fwid != before.flash.fwid
    settings_after = tmp_path / "settings-after.bin"
    dkmgt.read_partition(example.flash, "rootfs_data", settings_after)
    assert settings_after.read_bytes()[: 1 << 20] == settings_before.read_bytes()

    again = dev.verdict(example.flash, example.image)
    assert not again.accepted and again.reason == "same-fwid"

    cloud = tmp_path / "cloud-info.txt"
    dkmgt.report_cloud_info(example.flash, cloud)
    assert f"firmwareId:{after.flash.fwid}" in cloud.read_text().splitlines()
    current = tmp_path / "current_firmware"
    dkmgt.report_current(example.flash, example.image, current)
    assert f"firmwareId: {after.flash.fwid}" in current.read_text().splitlines()


def test_a_partition_written_reads_back(example, tmp_path):
    content = tmp_path / "settings.bin"
    content.write_bytes(b"factory settings\n" * 1000)
    dkmgt.write_partition(example.flash, "rootfs_data", content)
    back = tmp_path / "back.bin"
    dkmgt.read_partition(example.flash, "rootfs_data", back)
    data = back.read_bytes()
    assert len(data) == 1 << 20 and data.startswith(content.read_bytes())


def test_a_model_from_text_and_its_refusal_with_its_place(built):
    text = (built / "v1.json").read_text()
    with dkmgt.Model.from_json(text, folder=built) as model:
        assert model.flash_size == 16 << 20
        assert "qvHead" in model.partitions
    broken = text.replace('"size": "64K",  "file": "content/art.bin"', '"size": "64Q", "file": "x"')
    try:
        dkmgt.Model.from_json(broken, folder=built)
    except dkmgt.ModelRefused as e:
        assert e.reason == "model-refused"
        assert e.where == "partitions[2].size" and e.line == 16 and e.column > 0
    else:
        raise AssertionError("a size of 64Q was loaded")


def test_vendor_key_from_a_key_file_equals_its_text():
    text = dkmgt.read_rsa_key(VENDOR_PUBLIC)
    assert text == dkmgt.read_rsa_key(Path(VENDOR_PUBLIC).read_bytes())
    assert len(text) > 100
    try:
        dkmgt.read_rsa_key(b"not a key")
    except dkmgt.Refused as e:
        assert e.reason == "key-text-unusable" and e.message
    else:
        raise AssertionError("bytes that are no key were read")


@pytest.mark.skipif("DKMGT_TOOL" not in os.environ, reason="no dkmgt tool given")
def test_a_build_from_python_is_the_tools_byte_for_byte(built, tmp_path):
    for version in ("v1", "v2"):
        subprocess.run(
            [os.environ["DKMGT_TOOL"], "build", f"{version}.json", "-o", str(tmp_path / version)],
            cwd=built, check=True, stdout=subprocess.DEVNULL,
        )
        assert (tmp_path / version / "flash.bin").read_bytes() == (
            built / version / "flash.bin"
        ).read_bytes()
    # The fixture's v2 image is signed since; the tool's is not.
    ours = bytearray((built / "v2" / "up.bin").read_bytes())
    ours[SIGNATURE_FIELD] = bytes(128)
    assert (tmp_path / "v2" / "up.bin").read_bytes() == bytes(ours)
    assert (tmp_path / "v1" / "up.bin").read_bytes() == (built / "v1" / "up.bin").read_bytes()
