"""The library's records and calls as ctypes declares them.

Every record mirrors include/dkmgt.h field for field; the records of 1.2 carry
their size, which their _init call sets, so a layout that drifts from the
library shows as a size that differs (the package's tests compare them).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_int,
    c_int32,
    c_int64,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)

SONAME = "libdkmgt.so.1"
LIBRARY_VARIABLE = "DKMGT_LIBRARY"


def _load() -> ctypes.CDLL:
    # A build tree's library for development; else the installed one by its
    # soname, as the dynamic linker finds it.
    given = os.environ.get(LIBRARY_VARIABLE)
    if given:
        return ctypes.CDLL(given)
    try:
        return ctypes.CDLL(SONAME)
    except OSError:
        found = ctypes.util.find_library("dkmgt")
        if found is None:
            raise OSError(
                f"{SONAME} not found: install libdkmgt1, or set {LIBRARY_VARIABLE} "
                "to the library of a build tree"
            ) from None
        return ctypes.CDLL(found)


lib = _load()
libc = ctypes.CDLL(None)
libc.free.argtypes = [c_void_p]
libc.free.restype = None


def _bytes(n: int):
    return c_uint8 * n


def _text(n: int):
    return c_char * n


# Records of the format (1.0)


class CheckOptions(Structure):
    _fields_ = [
        ("skip_all", c_uint8),
        ("skip_rsa", c_uint8),
        ("skip_fwid", c_uint8),
        ("skip_hwid", c_uint8),
        ("skip_fl_bl", c_uint8),
    ]


class ModelPtn(Structure):
    _fields_ = [
        ("name", _text(16)),
        ("base", c_uint32),
        ("size", c_uint32),
        ("attr", c_uint32),
        ("to_flash", c_uint8),
        ("to_upgrade", c_uint8),
        ("content", POINTER(c_uint8)),
        ("content_size", c_uint32),
    ]


class Model(Structure):
    _fields_ = [
        ("vendor_id", c_uint16),
        ("zone_code", c_uint16),
        ("model_param_0", c_uint32),
        ("model_param_1", c_uint32),
        ("flash_size", c_uint32),
        ("ptn_num", c_uint32),
        ("ptns", ModelPtn * 16),
    ]


class FwidEntry(Structure):
    _fields_ = [
        ("fwid", _bytes(16)),
        ("name", _text(32)),
        ("in_fl", c_uint8),
        ("in_bl", c_uint8),
    ]


class FirmwareInfo(Structure):
    _fields_ = [
        ("software_version", c_uint32 * 3),
        ("build_timestamp", c_uint32 * 2),
        ("firmware_id", _text(16)),
    ]


class IdConfig(Structure):
    _fields_ = [
        ("hwid_num", c_uint32),
        ("hwids", _bytes(16) * 4),
        ("fwid_num", c_uint32),
        ("fw_description", _text(12)),
        ("fwids", FwidEntry * 51),
        ("fw_info", POINTER(FirmwareInfo)),
    ]


# Model loading (1.2)


class ModelLoadParams(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("text", c_void_p),
        ("text_len", c_uint64),
        ("folder", c_char_p),
        ("content_size", c_void_p),
        ("flash_fwid", c_void_p),
        ("hook_ctx", c_void_p),
    ]


class ModelRefusal(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("line", c_uint32),
        ("column", c_uint32),
        ("where", _text(512)),
        ("message", _text(4096)),
    ]


class ModelView(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("model", POINTER(Model)),
        ("ids", POINTER(IdConfig)),
        ("info", POINTER(FirmwareInfo)),
        ("fl_num", c_uint32),
        ("bl_num", c_uint32),
        ("qv_head", c_int32),
        ("content_paths", POINTER(c_char_p)),
        ("content_from", POINTER(c_char_p)),
        ("fwid_from", POINTER(c_char_p)),
    ]


# Inspection (1.1)

LIST_ROOM = 21
BL_ROOM = 19
STRONG_SIG_SIZE = 80
STRONG_KEY_ID_SIZE = 8
STRONG_MESSAGE_SIZE = 86

IMAGE_FLASH = 0
IMAGE_UPGRADE = 1
INSPECT_FLASH = 1
INSPECT_OFFSET = 2
INSPECT_DIGESTS = 4


class Finding(Structure):
    _fields_ = [("reason", c_int32), ("message", _text(200))]


class HeadPtn(Structure):
    _fields_ = [
        ("attr", c_uint32),
        ("base", c_uint32),
        ("size", c_uint32),
        ("name", _text(13)),
        ("md5", _bytes(16)),
    ]


class QvHeads(Structure):
    _fields_ = [
        ("offset", c_uint64),
        ("cq_offset", c_uint64),
        ("qv_magic", c_uint8),
        ("cq_magic", c_uint8),
        ("head_version", c_uint32),
        ("model_param_0", c_uint32),
        ("model_param_1", c_uint32),
        ("vendor_id", c_uint16),
        ("zone_code", c_uint16),
        ("slot_num", c_uint32),
        ("slot_count", c_uint32),
        ("slot_base", c_uint32 * 9),
        ("slot_size", c_uint32 * 9),
        ("slot_name", _text(13) * 9),
        ("factory_info_md5", _bytes(16)),
        ("head_md5_spare", _bytes(16)),
        ("bootloader_md5", _bytes(16)),
        ("firmware_md5", _bytes(16)),
        ("fwid", _bytes(16)),
        ("fw_description", _text(13)),
        ("sw_version", _text(53)),
        ("bl_num", c_uint32),
        ("bl_shown", c_uint32),
        ("bl", _bytes(16) * BL_ROOM),
        ("cq_head_version", c_uint32),
        ("ptn_num", c_uint32),
        ("ptn_shown", c_uint32),
        ("ptns", HeadPtn * 23),
        ("problem_num", c_uint32),
        ("problems", Finding * 2),
    ]


class IndexView(Structure):
    _fields_ = [("name", _text(13)), ("base", c_uint32), ("size", c_uint32)]


class UpgradeHeads(Structure):
    _fields_ = [
        ("up_magic", c_uint8),
        ("cu_magic", c_uint8),
        ("head_version", c_uint32),
        ("head_size", c_uint16),
        ("vendor_id", c_uint16),
        ("zone_code", c_uint16),
        ("reserved", c_uint16),
        ("signature", _bytes(128)),
        ("is_signed", c_uint8),
        ("hwid_num", c_uint16),
        ("fl_num", c_uint16),
        ("fl_bitmap", _bytes(12)),
        ("lists_shown", c_uint8),
        ("hwids", _bytes(16) * LIST_ROOM),
        ("fl", _bytes(16) * LIST_ROOM),
        ("fl_enabled", _bytes(LIST_ROOM)),
        ("cu_head_version", c_uint32),
        ("total_size", c_uint32),
        ("cu_head_size", c_uint16),
        ("index_num", c_uint16),
        ("index_shown", c_uint32),
        ("index", IndexView * 24),
        ("qv_entry", c_int32),
        ("has_firmware", c_uint8),
        ("firmware", QvHeads),
    ]


class DigestCheck(Structure):
    _fields_ = [
        ("what", _text(64)),
        ("stored", _bytes(16)),
        ("actual", _bytes(16)),
        ("computed", c_uint8),
        ("note", _text(96)),
    ]


class Inspection(Structure):
    _fields_ = [
        ("kind", c_int32),
        ("length", c_uint64),
        ("found_by_search", c_uint8),
        ("flash", QvHeads),
        ("upgrade", UpgradeHeads),
        ("digest_num", c_uint32),
        ("digests", DigestCheck * 32),
        ("problem_num", c_uint32),
        ("problems", Finding * 48),
        ("note_num", c_uint32),
        ("notes", Finding * 4),
        ("message", _text(256)),
    ]


# Judge, plan, upgrade (1.1 and 1.2)

CHECK_COUNT = 7
PROGRESS_FN = CFUNCTYPE(None, c_void_p, c_int32, c_uint64, c_uint64)
TRACE_FN = CFUNCTYPE(None, c_void_p, c_int32, c_char_p)


class UpgradeParams(Structure):
    _fields_ = [
        ("flash_path", c_char_p),
        ("flash_fd", c_int32),
        ("up_path", c_char_p),
        ("journal_path", c_char_p),
        ("sig_path", c_char_p),
        ("offset", c_uint32),
        ("options", CheckOptions),
        ("verify", c_uint8),
        ("wait_seconds", c_uint32),
        ("progress", PROGRESS_FN),
        ("progress_ctx", c_void_p),
    ]


class ImageIdentity(Structure):
    _fields_ = [
        ("md5", _bytes(16)),
        ("signature", _bytes(128)),
        ("image_len", c_uint64),
        ("has_sha512", c_uint8),
        ("sha512", _bytes(64)),
    ]


class CheckRow(Structure):
    _fields_ = [("status", c_int32), ("reason", c_int32), ("message", _text(128))]


class Verdict(Structure):
    _fields_ = [
        ("accepted", c_int32),
        ("reason", c_int32),
        ("flash_size", c_int64),
        ("up_size", c_int64),
        ("checks", CheckRow * CHECK_COUNT),
        ("message", _text(512)),
    ]


class PlanStep(Structure):
    _fields_ = [
        ("name", _text(13)),
        ("in_old", c_uint8),
        ("action", c_int32),
        ("from_", c_uint32),
        ("to", c_uint32),
        ("bytes", c_uint32),
        ("old_size", c_uint32),
        ("new_size", c_uint32),
    ]


class Plan(Structure):
    _fields_ = [
        ("ok", c_int32),
        ("reason", c_int32),
        ("message", _text(512)),
        ("step_num", c_uint32),
        ("steps", PlanStep * 16),
        ("dropped_num", c_uint32),
        ("dropped", _text(13) * 16),
        ("moved_bytes", c_uint64),
        ("written_bytes", c_uint64),
        ("factory_info_carried", c_uint8),
    ]


class UpgradeStatus(Structure):
    _fields_ = [
        ("interrupted", c_uint8),
        ("damaged", c_uint8),
        ("resumed", c_uint8),
        ("steps_done", c_uint8),
        ("image", ImageIdentity),
        ("identity", _text(33)),
        ("identity_sha512", _text(129)),
        ("image_path", _text(256)),
        ("journal_path", _text(4096)),
        ("verdict", Verdict),
    ]


class UpgradeRequest(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("params", UpgradeParams),
        ("journal_volatile", c_uint8),
        ("offset_known", c_uint8),
    ]


FLASH_UNCHANGED = 0
FLASH_INTERRUPTED = 1
FLASH_UPGRADED = 2


class UpgradeResult(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("flash_state", c_int32),
        ("reason", c_int32),
        ("message", _text(512)),
        ("warning", _text(512)),
        ("marked", c_uint8),
        ("journal_missing", c_uint8),
        ("transaction_id", _text(33)),
        ("marker_journal", _text(4096)),
        ("status", UpgradeStatus),
    ]


# Keys and strong signature files (1.2)


class KeyFile(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("problem", c_int32),
        ("message", _text(256)),
        ("modulus_bits", c_uint32),
        ("exponent", c_uint32),
        ("key_text", _text(257)),
        ("ed25519_public_key", _bytes(32)),
    ]


class StrongSig(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("problem", c_int32),
        ("length", c_uint64),
        ("key_id", _bytes(STRONG_KEY_ID_SIZE)),
        ("key_id_hex", _text(2 * STRONG_KEY_ID_SIZE + 1)),
        ("signature", _bytes(64)),
    ]


class StrongJudgement(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("reason", c_int32),
        ("key_index", c_int32),
        ("sig", StrongSig),
    ]


class DeviceParams(Structure):
    _fields_ = [("size", c_uint32), ("trace", TRACE_FN), ("trace_ctx", c_void_p)]


# The records whose size their _init call sets, by that call.
SIZED_RECORDS = {
    "dkmgt_model_load_params_init": ModelLoadParams,
    "dkmgt_model_refusal_init": ModelRefusal,
    "dkmgt_model_view_init": ModelView,
    "dkmgt_upgrade_request_init": UpgradeRequest,
    "dkmgt_upgrade_result_init": UpgradeResult,
    "dkmgt_key_file_init": KeyFile,
    "dkmgt_strong_sig_init": StrongSig,
    "dkmgt_strong_judgement_init": StrongJudgement,
    "dkmgt_device_params_init": DeviceParams,
}


def _declare(name: str, restype, *argtypes) -> None:
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)


for _init, _record in SIZED_RECORDS.items():
    _declare(_init, None, POINTER(_record))

_declare("dkmgt_version", c_char_p)
_declare("dkmgt_set_trace_handler", None, TRACE_FN, c_void_p)
_declare("dkmgt_last_reason", c_int32)
_declare("dkmgt_reason_name", c_char_p, c_int32)
_declare("dkmgt_last_message", c_char_p)
_declare("dkmgt_last_errno", c_int)
_declare("dkmgt_check_name", c_char_p, c_int32)
_declare("dkmgt_skip_name", c_char_p, c_uint32)
_declare("dkmgt_skip_checks", c_uint32, c_char_p, POINTER(CheckOptions))

_declare("dkmgt_model_load", c_void_p, POINTER(ModelLoadParams), POINTER(ModelRefusal))
_declare("dkmgt_model_view_get", c_int32, c_void_p, POINTER(ModelView))
_declare("dkmgt_model_loaded_free", None, c_void_p)
_declare(
    "dkmgt_firmware_build_images",
    c_int32,
    POINTER(Model),
    POINTER(IdConfig),
    POINTER(c_char_p),
    POINTER(POINTER(c_uint8)),
    POINTER(POINTER(c_uint8)),
    POINTER(c_uint32),
)

_declare(
    "dkmgt_image_inspect_new",
    c_int32,
    c_char_p,
    c_int32,
    c_uint32,
    c_uint32,
    POINTER(POINTER(Inspection)),
)
_declare("dkmgt_inspection_free", None, POINTER(Inspection))
_declare("dkmgt_upgrade_sign_digest", c_int32, c_char_p, _bytes(16))
_declare("dkmgt_upgrade_signature_store", c_int32, c_char_p, _bytes(128))
_declare("dkmgt_upgrade_params_init", None, POINTER(UpgradeParams))

_declare("dkmgt_flash_open", c_int32, c_char_p, c_int32, c_uint32)
_declare("dkmgt_flash_close", c_int32, c_int32)
_declare("dkmgt_flash_ptn_read", c_int32, c_int32, c_uint64, c_uint32, c_char_p, c_char_p)
_declare("dkmgt_flash_ptn_write", c_int32, c_int32, c_uint64, c_uint32, c_char_p, c_char_p)
_declare("dkmgt_flash_report_cloud_info", c_int32, c_int32, c_uint64, c_uint32, c_char_p)
_declare(
    "dkmgt_flash_report_current", c_int32, c_int32, c_uint64, c_uint32, c_int32, c_char_p
)

_declare("dkmgt_key_file_read_rsa", c_int32, c_char_p, c_uint64, POINTER(KeyFile))
_declare("dkmgt_key_file_read_ed25519", c_int32, c_char_p, c_uint64, POINTER(KeyFile))
_declare("dkmgt_strong_sig_parse", c_int32, c_char_p, c_uint64, POINTER(StrongSig))
_declare(
    "dkmgt_strong_sig_build",
    c_int32,
    _bytes(STRONG_KEY_ID_SIZE),
    _bytes(64),
    _bytes(STRONG_SIG_SIZE),
)
_declare("dkmgt_strong_message", c_int32, _bytes(64), _bytes(STRONG_MESSAGE_SIZE))
_declare("dkmgt_strong_key_id", c_int32, _bytes(32), _bytes(STRONG_KEY_ID_SIZE))

_declare("dkmgt_device_new", c_void_p, POINTER(DeviceParams))
_declare("dkmgt_device_free", None, c_void_p)
_declare("dkmgt_device_vendor_key_set", c_int32, c_void_p, c_uint16, c_char_p)
_declare("dkmgt_device_vendor_key_add", c_int32, c_void_p, c_uint16, c_char_p)
_declare("dkmgt_device_strong_key_add", c_int32, c_void_p, _bytes(32))
_declare("dkmgt_device_strong_key_clear", None, c_void_p)
_declare(
    "dkmgt_device_upgrade_verdict",
    c_int32,
    c_void_p,
    POINTER(UpgradeParams),
    POINTER(Verdict),
)
_declare(
    "dkmgt_device_upgrade_plan", c_int32, c_void_p, POINTER(UpgradeParams), POINTER(Plan)
)
_declare(
    "dkmgt_device_upgrade_execute",
    c_int32,
    c_void_p,
    POINTER(UpgradeRequest),
    POINTER(UpgradeResult),
)
_declare(
    "dkmgt_device_upgrade_state",
    c_int32,
    c_void_p,
    POINTER(UpgradeRequest),
    POINTER(UpgradeResult),
)
_declare("dkmgt_device_last_reason", c_int32, c_void_p)
_declare("dkmgt_device_last_message", c_char_p, c_void_p)
_declare("dkmgt_device_last_errno", c_int, c_void_p)

fw_id_fl_num = c_uint32.in_dll(lib, "fwIdFLNum")
fw_id_bl_num = c_uint32.in_dll(lib, "fwIdBLNum")
