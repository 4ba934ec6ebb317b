"""An upgrade whose process is killed midway (SIGKILL: what was written stays
in the page cache) is seen, refused to others, and resumed from Python."""

from __future__ import annotations

import shutil
import signal
import subprocess
import sys

import pytest
from conftest import VENDOR_PUBLIC, child_env

import dkmgt

CHILD = """
import os, signal, sys
import dkmgt

flash, image, key, phase = sys.argv[1:]

def progress(now, done, total):
    if now == phase and 0 < done < total:
        os.kill(os.getpid(), signal.SIGKILL)

dkmgt.Device(vendor_keys={0: key}, journal_volatile=True).upgrade(flash, image, progress=progress)
"""


@pytest.mark.parametrize("phase", ["write", "verify"])
def test_a_killed_upgrade_is_resumed(example, phase):
    reference = example.folder / "reference.bin"
    shutil.copy(example.flash, reference)
    child = subprocess.run(
        [sys.executable, "-c", CHILD, str(example.flash), str(example.image.resolve()),
         str(VENDOR_PUBLIC), phase],
        env=child_env(),
    )
    assert child.returncode == -signal.SIGKILL

    with example.device() as dev:
        status = dev.status(example.flash)
        assert status.under_way and status.interrupted and status.marked
        assert not status.damaged and not status.journal_missing
        assert status.identity == dkmgt.sign_digest(example.image).hex()
        assert status.image_path == str(example.image.resolve())
        assert len(status.transaction_id) == 32

        # The verdict says so; another image may not touch the flash.
        verdict = dev.verdict(example.flash, example.image)
        assert not verdict.accepted and verdict.reason == "interrupted-upgrade"
        with pytest.raises(dkmgt.Interrupted) as other:
            dev.upgrade(example.flash, example.v1_image)
        assert other.value.transaction_id == status.transaction_id

        told = []
        done = dev.resume(example.flash, progress=lambda *a: told.append(a[0]))
        assert done is not None and done.resumed and done.identity == status.identity
        assert "write" in told or "verify" in told
        assert not dev.status(example.flash).under_way
        assert dev.resume(example.flash) is None

        # Finished, the flash is what an upgrade left alone makes.
        dev.upgrade(reference, example.image)
    assert example.flash.read_bytes() == reference.read_bytes()


def test_resume_without_its_image_says_so(example, tmp_path):
    moved = tmp_path / "moved-up.bin"
    child = subprocess.run(
        [sys.executable, "-c", CHILD, str(example.flash), str(example.image.resolve()),
         str(VENDOR_PUBLIC), "write"],
        env=child_env(),
    )
    assert child.returncode == -signal.SIGKILL
    shutil.move(example.image, moved)
    with example.device() as dev:
        with pytest.raises(dkmgt.Interrupted) as raised:
            dev.resume(example.flash)
        assert "is missing" in raised.value.message
        shutil.move(moved, example.image)
        assert dev.resume(example.flash).resumed
