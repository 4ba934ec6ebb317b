"""I/O failures as the OSError of their system error, and an exception of a
progress callback raised after the upgrade it could not stop."""

from __future__ import annotations

import errno

import pytest

import dkmgt


def missing_flash(example, dev):
    dev.upgrade(example.folder / "no-flash.bin", example.image, offset=0x60000)


def missing_image(example, dev):
    dev.upgrade(example.flash, example.folder / "no-up.bin")


def inspect_missing(example, dev):
    dkmgt.inspect(example.folder / "no-up.bin")


def sign_missing(example, dev):
    dkmgt.sign_digest(example.folder / "no-up.bin")


def status_of_missing(example, dev):
    dev.status(example.folder / "no-flash.bin")


def read_into_missing_folder(example, dev):
    dkmgt.read_partition(example.flash, "rootfs_data", example.folder / "none" / "x.bin")


OS_ERRORS = [
    (missing_flash, FileNotFoundError, "unreadable-file"),
    (missing_image, FileNotFoundError, "unreadable-file"),
    (inspect_missing, FileNotFoundError, "unreadable-file"),
    (sign_missing, FileNotFoundError, "unreadable-file"),
    (status_of_missing, FileNotFoundError, "unreadable-file"),
    (read_into_missing_folder, FileNotFoundError, "unwritable-file"),
]


@pytest.mark.parametrize("call, kind, reason", OS_ERRORS, ids=[c[0].__name__ for c in OS_ERRORS])
def test_an_io_failure_is_the_oserror_of_its_errno(example, call, kind, reason):
    with example.device() as dev, pytest.raises(kind) as raised:
        call(example, dev)
    e = raised.value
    assert e.errno == errno.ENOENT and isinstance(e, OSError)
    assert e.reason == reason and e.code > 0


def test_a_refusal_without_a_system_error_is_refused(example, tmp_path):
    with pytest.raises(dkmgt.Refused) as raised:
        dkmgt.read_partition(example.flash, "nosuch", tmp_path / "x.bin")
    assert raised.value.reason == "partition-not-found" and raised.value.code == 400


class Stop(Exception):
    pass


def test_a_progress_exception_is_raised_after_the_upgrade_finished(example):
    calls = []

    def progress(phase, done, total):
        calls.append(phase)
        raise Stop(phase)

    with example.device() as dev:
        with pytest.raises(Stop) as raised:
            dev.upgrade(example.flash, example.image, progress=progress)
        assert str(raised.value) == "check" and calls == ["check"]
        assert not dev.status(example.flash).under_way
        assert dev.verdict(example.flash, example.image).reason == "same-fwid"
    assert dkmgt.inspect(example.flash).flash.sw_version.startswith("1.1.0")


def test_a_progress_exception_rides_on_the_refusal_of_a_failed_upgrade(example):
    def progress(phase, done, total):
        raise Stop(phase)

    with dkmgt.Device() as stranger, pytest.raises(dkmgt.Refused) as raised:
        stranger.upgrade(example.flash, example.image, progress=progress)
    assert raised.value.reason == "bad-signature"
    assert isinstance(raised.value.__context__, Stop)
