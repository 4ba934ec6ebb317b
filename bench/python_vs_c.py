"""The rows of bench/python-vs-c: Device.verdict against the C call it makes.

usage: python_vs_c.py VERDICT_HOST WORK_FOLDER PAIRS
Builds a v1 flash and a signed v2 upgrade image of 64 MiB with the package,
then takes PAIRS alternating pairs: the C host (one warming call, then the
best of three) and Device.verdict in this process (the same), each pair's
order swapped from the last, so drift on the machine falls on both.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

import dkmgt

ROOT = Path(__file__).resolve().parents[1]
KEYS = ROOT / "examples" / "keys"
MIB = 1 << 20
FLASH_MIB = 72
ROOTFS_BYTES = 64 * MIB - 1536 * 1024  # with the kernel, 64 MiB of upgrade image
QV_HEAD = 0x60000


def model(version: int) -> dict:
    data_size = version * MIB
    data_base = FLASH_MIB * MIB - data_size
    m = {
        "flash_size": f"{FLASH_MIB}M",
        "vendor_id": 0,
        "zone_code": 1,
        "description": "bench",
        "version": {"software": f"1.{version}.0", "build": version, "release": 1},
        "hwids": ["0A1B2C3D4E5F60718293A4B5C6D7E8F9"],
        "partitions": [
            {
                "name": "factoryInfo",
                "base": "0x020000",
                "size": "64K",
                "options": [{"type": 4, "text": "0A1B2C3D4E5F60718293A4B5C6D7E8F9"}],
            },
            {"name": "bootloader", "base": "0x040000", "size": "128K", "file": "boot.bin"},
            {"name": "qvHead", "base": hex(QV_HEAD), "size": "64K"},
            {"name": "kernel", "base": "0x070000", "size": "2M",
             "file": f"kernel{version}.bin", "upgrade": True},
            {"name": "rootfs", "base": "0x270000", "size": hex(data_base - 0x270000),
             "file": f"rootfs{version}.bin", "upgrade": True},
            {"name": "rootfs_data", "base": hex(data_base), "size": hex(data_size),
             "file": "data.bin"},
        ],
    }
    if version == 2:
        m["fwids"] = [{"label": "v1", "flash_file": "v1/flash.bin", "fl": True}]
    return m


def make_images(work: Path) -> tuple:
    (work / "boot.bin").write_bytes(os.urandom(100 * 1024))
    (work / "data.bin").write_bytes(os.urandom(4 * 1024))
    for v in (1, 2):
        (work / f"kernel{v}.bin").write_bytes(os.urandom(1536 * 1024))
        (work / f"rootfs{v}.bin").write_bytes(os.urandom(ROOTFS_BYTES))
        with dkmgt.Model.from_json(json.dumps(model(v)), folder=work) as m:
            dkmgt.build(m, work / f"v{v}")
    image = work / "v2" / "up.bin"
    key = serialization.load_pem_private_key(
        (KEYS / "TEST-ONLY-vendor0-private.pem").read_bytes(), None
    )
    dkmgt.store_signature(
        image, key.sign(dkmgt.sign_digest(image), padding.PKCS1v15(), hashes.SHA1())
    )
    key_text = work / "vendor0.key"
    key_text.write_text(dkmgt.read_rsa_key(KEYS / "TEST-ONLY-vendor0-public.pem") + "\n")
    return work / "v1" / "flash.bin", image, key_text


def main() -> None:
    host, work, pairs = sys.argv[1], Path(sys.argv[2]), int(sys.argv[3])
    if pairs < 9:
        sys.exit("python_vs_c.py: at least 9 pairs")
    flash, image, key_text = make_images(work)
    size = image.stat().st_size
    dev = dkmgt.Device(vendor_keys={0: key_text.read_text().strip()})

    def c_call() -> float:
        out = subprocess.run(
            [host, str(flash), str(image), hex(QV_HEAD), str(key_text)],
            capture_output=True, text=True, check=True,
        ).stdout.split()
        assert out[1] == "ok", out
        return float(out[0])

    def py_call(**kw) -> float:
        dev.verdict(flash, image, **kw)
        best = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            v = dev.verdict(flash, image, **kw)
            best = min(best, time.perf_counter() - t0)
            assert v.accepted, v
        return best

    rows = {
        "given offset": lambda: py_call(offset=QV_HEAD),
        "offset searched": lambda: py_call(),
    }
    c_call()  # the files into the page cache
    c_times, py_times = [], {name: [] for name in rows}
    ratios = {name: [] for name in rows}
    for i in range(pairs):
        turn = {}
        order = ["c", *rows] if i % 2 == 0 else [*rows, "c"]
        for who in order:
            turn[who] = c_call() if who == "c" else rows[who]()
        c_times.append(turn["c"])
        for name in rows:
            py_times[name].append(turn[name])
            ratios[name].append(turn[name] / turn["c"])

    print(f"upgrade image {size} bytes ({size / MIB:.1f} MiB), {pairs} alternating pairs")
    print(f"{'row':40} {'Python':>10} {'C':>10} {'ratio':>7} {'min':>6} {'max':>6}")
    c_median = statistics.median(c_times)
    for name in rows:
        print(
            f"{'Device.verdict, ' + name:40} {statistics.median(py_times[name]) * 1e3:8.2f}ms"
            f" {c_median * 1e3:8.2f}ms {statistics.median(ratios[name]):7.3f}"
            f" {min(ratios[name]):6.3f} {max(ratios[name]):6.3f}"
        )


if __name__ == "__main__":
    main()
