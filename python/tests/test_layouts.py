"""The ctypes records agree with the library's: a 1.2 record's size as its
_init call sets it, and, with the layout program of the build (DKMGT_LAYOUTS),
the compiler's size and alignment of every record the package declares and the
offset and size of every field."""

from __future__ import annotations

import ctypes
import os
import subprocess

import pytest

from dkmgt import _native as n

C_NAMES = {
    "check_options": n.CheckOptions,
    "dkmgt_model_ptn": n.ModelPtn,
    "dkmgt_model": n.Model,
    "fwid_entry": n.FwidEntry,
    "dkmgt_ptn_firmware_info": n.FirmwareInfo,
    "dkmgt_id_config": n.IdConfig,
    "dkmgt_model_load_params": n.ModelLoadParams,
    "dkmgt_model_refusal": n.ModelRefusal,
    "dkmgt_model_view": n.ModelView,
    "dkmgt_finding": n.Finding,
    "dkmgt_head_ptn": n.HeadPtn,
    "dkmgt_qv_heads": n.QvHeads,
    "dkmgt_index_view": n.IndexView,
    "dkmgt_upgrade_heads": n.UpgradeHeads,
    "dkmgt_digest_check": n.DigestCheck,
    "dkmgt_inspection": n.Inspection,
    "dkmgt_upgrade_params": n.UpgradeParams,
    "dkmgt_image_identity": n.ImageIdentity,
    "dkmgt_check_row": n.CheckRow,
    "dkmgt_verdict": n.Verdict,
    "dkmgt_plan_step": n.PlanStep,
    "dkmgt_plan": n.Plan,
    "dkmgt_upgrade_status": n.UpgradeStatus,
    "dkmgt_upgrade_request": n.UpgradeRequest,
    "dkmgt_upgrade_result": n.UpgradeResult,
    "dkmgt_key_file": n.KeyFile,
    "dkmgt_strong_sig": n.StrongSig,
    "dkmgt_strong_judgement": n.StrongJudgement,
    "dkmgt_device_params": n.DeviceParams,
}


@pytest.mark.parametrize("init", sorted(n.SIZED_RECORDS))
def test_a_sized_record_is_as_large_as_its_init_says(init):
    record = n.SIZED_RECORDS[init]
    filled = record()
    ctypes.memset(ctypes.byref(filled), 0xA5, ctypes.sizeof(record))
    getattr(n.lib, init)(ctypes.byref(filled))
    assert filled.size == ctypes.sizeof(record)


def declared_layout() -> dict:
    # Record: size and alignment; field: offset and size, as the C names them.
    layout = {}
    for name, record in C_NAMES.items():
        layout[name] = (ctypes.sizeof(record), ctypes.alignment(record))
        for field in record._fields_:
            member = getattr(record, field[0])
            c_field = "from" if field[0] == "from_" else field[0]
            layout[f"{name}.{c_field}"] = (member.offset, member.size)
    return layout


@pytest.mark.skipif("DKMGT_LAYOUTS" not in os.environ, reason="no layout program given")
def test_every_record_and_field_has_the_compilers_layout():
    out = subprocess.run([os.environ["DKMGT_LAYOUTS"]], capture_output=True, text=True, check=True)
    rows = (line.split() for line in out.stdout.splitlines())
    compiled = {name: (int(a), int(b)) for name, a, b in rows}
    declared = declared_layout()
    assert sorted(declared) == sorted(compiled)
    differ = {k: (declared[k], compiled[k]) for k in declared if declared[k] != compiled[k]}
    assert differ == {}
