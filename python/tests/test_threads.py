"""Two Devices used from two threads at once keep their own keys, results
and messages."""

from __future__ import annotations

import shutil
import threading

from conftest import VENDOR_PUBLIC

import dkmgt

ROUNDS = 20


def test_two_devices_on_two_threads(example):
    other_flash = example.folder / "other-flash.bin"
    shutil.copy(example.flash, other_flash)
    trusted = dkmgt.Device(vendor_keys={0: VENDOR_PUBLIC}, journal_volatile=True)
    stranger = dkmgt.Device()
    start = threading.Barrier(2)
    seen = {"trusted": [], "stranger": []}
    errors = []

    def judge(name, dev, flash):
        try:
            start.wait()
            for _ in range(ROUNDS):
                v = dev.verdict(flash, example.image)
                seen[name].append((v.accepted, v.reason))
            if name == "trusted":
                seen[name].append(dev.upgrade(flash, example.image).resumed)
            else:
                try:
                    dev.upgrade(flash, example.image)
                except dkmgt.Refused as e:
                    seen[name].append(e.reason)
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [
        threading.Thread(target=judge, args=("trusted", trusted, example.flash)),
        threading.Thread(target=judge, args=("stranger", stranger, other_flash)),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert seen["trusted"] == [(True, "ok")] * ROUNDS + [False]
    assert seen["stranger"] == [(False, "bad-signature")] * ROUNDS + ["bad-signature"]
    assert dkmgt.inspect(example.flash).flash.sw_version.startswith("1.1.0")
    assert dkmgt.inspect(other_flash).flash.sw_version.startswith("1.0.0")
    trusted.close()
    stranger.close()
