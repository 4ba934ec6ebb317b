"""dkmgt from Python: build, sign, inspect, judge and upgrade firmware images
through the shared library libdkmgt.so.1 (ctypes, no compiled extension).

The installed library is found by its soname; a build tree's is named with
the environment variable DKMGT_LIBRARY (the path of its libdkmgt.so.1).
Refusals and failures raise :class:`Refused`, :class:`Interrupted` or the
:class:`OSError` subclass of the system error the library reports.
"""

from __future__ import annotations

import ctypes
import hashlib
import os
import threading
from contextlib import contextmanager
from typing import Callable, Dict, Iterable, Iterator, List, Optional, Sequence, TypeVar, Union

from . import _native as n
from ._errors import (
    Error,
    Interrupted,
    ModelRefused,
    Refused,
    _text,
    failure,
    last_failure,
    reason_name,
)
from ._results import (
    Built,
    CheckRow,
    DigestCheck,
    Finding,
    HeadPartition,
    IndexEntry,
    Inspection,
    Plan,
    PlanStep,
    QvHeads,
    Status,
    StrongSig,
    UpgradeHeads,
    Upgraded,
    Verdict,
    check_name,
)

__all__ = [
    "Built",
    "CheckRow",
    "Device",
    "DigestCheck",
    "Error",
    "Finding",
    "HeadPartition",
    "IndexEntry",
    "Inspection",
    "Interrupted",
    "Model",
    "ModelRefused",
    "Plan",
    "PlanStep",
    "QvHeads",
    "Refused",
    "Status",
    "StrongSig",
    "UpgradeHeads",
    "Upgraded",
    "Verdict",
    "build",
    "check_name",
    "inspect",
    "library_version",
    "parse_strong_sig",
    "read_ed25519_key",
    "read_partition",
    "read_rsa_key",
    "reason_name",
    "report_cloud_info",
    "report_current",
    "set_trace",
    "sign_digest",
    "skip_names",
    "store_signature",
    "strong_key_id",
    "strong_message",
    "strong_sig",
    "write_partition",
]

__version__ = "1.2.0"

Path = Union[str, "os.PathLike[str]"]
Progress = Callable[[str, int, int], None]
PHASES = ("check", "journal", "write", "verify")


def _b(path: Optional[Path]) -> Optional[bytes]:
    return None if path is None else os.fsencode(path)


def library_version() -> str:
    """The loaded library's version ("1.2.0")."""
    return _text(n.lib.dkmgt_version())


def skip_names() -> List[str]:
    """The names a check can be left out by ("all", "signature", ...)."""
    names = []
    while True:
        name = n.lib.dkmgt_skip_name(len(names))
        if name is None:
            return names
        names.append(_text(name))


# The library prints its trace text on standard output unless a handler takes
# it; a script's output is its own, so the package drops it unless asked.
_trace_handler = None


def set_trace(fn: Optional[Callable[[int, str], None]]) -> None:
    """Routes the library's process-wide text (calls not made through a
    Device) to ``fn(kind, text)``, kind 0 for trace lines and 1 for dumps, one
    fragment a call; None drops it, as the package does from its import."""
    global _trace_handler
    if fn is None:
        handler = n.TRACE_FN(lambda ctx, kind, text: None)
    else:
        handler = n.TRACE_FN(lambda ctx, kind, text: fn(kind, _text(text)))
    n.lib.dkmgt_set_trace_handler(handler, None)
    _trace_handler = handler


set_trace(None)


def _options(skip: Iterable[str]) -> n.CheckOptions:
    opts = n.CheckOptions()
    for name in skip:
        if n.lib.dkmgt_skip_checks(name.encode(), ctypes.byref(opts)) == 0:
            raise ValueError(f"{name!r} is not a check that can be left out: {skip_names()}")
    return opts


# Models and builds

# The builder reads the list lengths from two process-wide objects.
_build_lock = threading.Lock()


_Self = TypeVar("_Self", bound="_Owned")


class _Owned:
    """What the library allocated for a Python object: freed by close(), at
    the end of a with block, or when the object is collected."""

    _handle: Optional[int] = None

    def _free(self, handle: int) -> None:
        raise NotImplementedError

    def close(self) -> None:
        """Frees the library's object (also done when it is collected)."""
        if self._handle:
            self._free(self._handle)
            self._handle = None

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # the interpreter is shutting down
            pass

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Model(_Owned):
    """A firmware model (docs/model.md) read and checked by the library's
    loader. Relative file names start at ``folder``: the model file's folder,
    or the current one for a text."""

    def __init__(self, handle: int, folder: str) -> None:
        self._handle: Optional[int] = handle
        self.folder = folder
        self._view = n.ModelView()
        n.lib.dkmgt_model_view_init(ctypes.byref(self._view))
        if n.lib.dkmgt_model_view_get(handle, ctypes.byref(self._view)) != 0:
            raise last_failure()

    @classmethod
    def from_json(
        cls, text_or_path: Union[str, bytes, "os.PathLike[str]"], folder: Optional[Path] = None
    ) -> "Model":
        """Loads a model from its JSON text or from the path of a JSON file (a
        str that does not start with "{" is a path). Raises ModelRefused with
        the line, column and member path of the rule broken."""
        if isinstance(text_or_path, os.PathLike) or (
            isinstance(text_or_path, str) and not text_or_path.lstrip().startswith("{")
        ):
            path = os.fspath(text_or_path)
            with open(path, "rb") as f:
                text = f.read()
            where = folder if folder is not None else (os.path.dirname(path) or ".")
        else:
            text = text_or_path.encode() if isinstance(text_or_path, str) else bytes(text_or_path)
            where = folder if folder is not None else "."
        params = n.ModelLoadParams()
        n.lib.dkmgt_model_load_params_init(ctypes.byref(params))
        buf = ctypes.create_string_buffer(text, len(text))
        params.text = ctypes.cast(buf, ctypes.c_void_p)
        params.text_len = len(text)
        params.folder = os.fsencode(where)
        refusal = n.ModelRefusal()
        n.lib.dkmgt_model_refusal_init(ctypes.byref(refusal))
        handle = n.lib.dkmgt_model_load(ctypes.byref(params), ctypes.byref(refusal))
        if not handle:
            code = n.lib.dkmgt_last_reason()
            if refusal.message:
                raise ModelRefused(
                    code,
                    _text(refusal.message),
                    refusal.line,
                    refusal.column,
                    _text(refusal.where),
                )
            raise last_failure()
        return cls(handle, os.fspath(where))

    def _free(self, handle: int) -> None:
        n.lib.dkmgt_model_loaded_free(handle)

    def _live(self) -> n.ModelView:
        if not self._handle:
            raise ValueError("the model is closed")
        return self._view

    @property
    def vendor_id(self) -> int:
        return self._live().model.contents.vendor_id

    @property
    def zone_code(self) -> int:
        return self._live().model.contents.zone_code

    @property
    def flash_size(self) -> int:
        return self._live().model.contents.flash_size

    @property
    def partitions(self) -> List[str]:
        m = self._live().model.contents
        return [_text(p.name) for p in m.ptns[: m.ptn_num]]


def _library_bytes(ptr: "ctypes._Pointer[ctypes.c_uint8]", length: int) -> memoryview:
    return memoryview((ctypes.c_uint8 * length).from_address(ctypes.addressof(ptr.contents)))


def _write_new(path: str, data: memoryview) -> None:
    # A reader never sees half a file: written beside it, then renamed.
    tmp = f"{path}.{os.getpid()}.{threading.get_ident()}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    try:
        with open(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def build(model: Model, out_dir: Path) -> Built:
    """Builds the flash image and the unsigned upgrade image of ``model`` into
    ``out_dir`` (created when missing) as flash.bin and up.bin."""
    view = model._live()
    flash = ctypes.POINTER(ctypes.c_uint8)()
    up = ctypes.POINTER(ctypes.c_uint8)()
    up_len = ctypes.c_uint32()
    with _build_lock:
        n.fw_id_fl_num.value = view.fl_num
        n.fw_id_bl_num.value = view.bl_num
        r = n.lib.dkmgt_firmware_build_images(
            view.model,
            view.ids,
            view.content_paths,
            ctypes.byref(flash),
            ctypes.byref(up),
            ctypes.byref(up_len),
        )
        err = last_failure() if r != 0 else None
    try:
        if err is not None or not flash or not up:
            raise err or Refused(0, "the build gave no image")
        out = os.fspath(out_dir)
        os.makedirs(out, exist_ok=True)
        flash_len = view.model.contents.flash_size
        flash_path = os.path.join(out, "flash.bin")
        up_path = os.path.join(out, "up.bin")
        up_size = up_len.value
        _write_new(flash_path, _library_bytes(flash, flash_len))
        _write_new(up_path, _library_bytes(up, up_size))
        return Built(flash_path, up_path, flash_len, up_size)
    finally:
        n.libc.free(ctypes.cast(flash, ctypes.c_void_p))
        n.libc.free(ctypes.cast(up, ctypes.c_void_p))


# Inspection


def _inspect_record(path: Path, flags: int, offset: int) -> "ctypes._Pointer[n.Inspection]":
    out = ctypes.POINTER(n.Inspection)()
    r = n.lib.dkmgt_image_inspect_new(_b(path), -1, flags, offset, ctypes.byref(out))
    if r != 0:
        message = _text(out.contents.message) if out else ""
        err = last_failure(os.fspath(path), [os.fspath(path)])
        n.lib.dkmgt_inspection_free(out)
        if message and isinstance(err, Refused):
            err = Refused(err.code, message)
        raise err
    return out


def inspect(
    path: Path, *, digests: bool = True, as_flash: bool = False, offset: Optional[int] = None
) -> Inspection:
    """Decodes the heads of a flash or upgrade image (``as_flash``: read it as
    a flash image whatever it starts with; ``offset``: where its qv head is,
    else searched at 64 KiB steps), with every stored digest recomputed unless
    ``digests`` is False."""
    flags = (n.INSPECT_DIGESTS if digests else 0) | (n.INSPECT_FLASH if as_flash else 0)
    if offset is not None:
        flags |= n.INSPECT_OFFSET
    out = _inspect_record(path, flags, offset or 0)
    try:
        return Inspection.of(out.contents)
    finally:
        n.lib.dkmgt_inspection_free(out)


def _qv_offset(flash: Path, offset: Optional[int]) -> int:
    # Where the flash's heads are: given, or the first marked 64 KiB step.
    if offset is not None:
        return offset
    out = _inspect_record(flash, n.INSPECT_FLASH, 0)
    try:
        return int(out.contents.flash.offset)
    finally:
        n.lib.dkmgt_inspection_free(out)


# Signing for pipelines whose key lives elsewhere


def sign_digest(image: Path) -> bytes:
    """The 16-byte MD5 the vendor signature of an upgrade image covers (the
    image with its signature field zeroed). The signer signs these bytes as
    the message with RSA PKCS #1 v1.5 and SHA-1."""
    digest = (ctypes.c_uint8 * 16)()
    if n.lib.dkmgt_upgrade_sign_digest(_b(image), digest) != 0:
        raise last_failure(os.fspath(image), [os.fspath(image)])
    return bytes(digest)


def store_signature(image: Path, signature: bytes) -> None:
    """Stores a 128-byte RSA signature (most significant byte first, as a
    signer gives it) into the upgrade image in place, and syncs it."""
    if len(signature) != 128:
        raise ValueError(f"a vendor signature has 128 bytes, not {len(signature)}")
    sig = (ctypes.c_uint8 * 128).from_buffer_copy(signature)
    if n.lib.dkmgt_upgrade_signature_store(_b(image), sig) != 0:
        raise last_failure(os.fspath(image), [os.fspath(image)])


def _fixed(data: bytes, size: int, what: str) -> ctypes.Array:
    if len(data) != size:
        raise ValueError(f"{what} has {size} bytes, not {len(data)}")
    return (ctypes.c_uint8 * size).from_buffer_copy(data)


def strong_message(image: Path) -> bytes:
    """The 86 bytes a strong (Ed25519) key signs for the upgrade image file
    as shipped (its vendor signature already stored)."""
    h = hashlib.sha512()
    with open(image, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    out = (ctypes.c_uint8 * n.STRONG_MESSAGE_SIZE)()
    if n.lib.dkmgt_strong_message(_fixed(h.digest(), 64, "a SHA-512"), out) != 0:
        raise last_failure()
    return bytes(out)


def strong_key_id(public_key: bytes) -> bytes:
    """The 8-byte key id of a 32-byte Ed25519 public key."""
    out = (ctypes.c_uint8 * n.STRONG_KEY_ID_SIZE)()
    if n.lib.dkmgt_strong_key_id(_fixed(public_key, 32, "an Ed25519 public key"), out) != 0:
        raise last_failure()
    return bytes(out)


def strong_sig(public_key: bytes, signature: bytes) -> bytes:
    """The 80 bytes of the ".sig" file of an Ed25519 signature of
    :func:`strong_message` by the key ``public_key``; write them to the image's
    path + ".sig"."""
    out = (ctypes.c_uint8 * n.STRONG_SIG_SIZE)()
    key_id = (ctypes.c_uint8 * n.STRONG_KEY_ID_SIZE).from_buffer_copy(strong_key_id(public_key))
    signed = _fixed(signature, 64, "an Ed25519 signature")
    if n.lib.dkmgt_strong_sig_build(key_id, signed, out) != 0:
        raise last_failure()
    return bytes(out)


def parse_strong_sig(data: bytes) -> StrongSig:
    """The fields of a ".sig" file; Refused (strong-signature-bad) when the
    bytes are not one."""
    sig = n.StrongSig()
    n.lib.dkmgt_strong_sig_init(ctypes.byref(sig))
    if n.lib.dkmgt_strong_sig_parse(data, len(data), ctypes.byref(sig)) != 0:
        raise last_failure()
    return StrongSig(bytes(sig.key_id), bytes(sig.signature))


# Key files


def _key_file(data: Union[bytes, Path], reader) -> n.KeyFile:
    if not isinstance(data, (bytes, bytearray)):
        with open(data, "rb") as f:
            data = f.read()
    key = n.KeyFile()
    n.lib.dkmgt_key_file_init(ctypes.byref(key))
    if reader(bytes(data), len(data), ctypes.byref(key)) != 0:
        raise Refused(n.lib.dkmgt_last_reason(), _text(key.message))
    return key


def read_rsa_key(data: Union[bytes, Path]) -> str:
    """The vendor key text of a 1024-bit RSA public key file (PEM or DER,
    given as its bytes or its path)."""
    return _text(_key_file(data, n.lib.dkmgt_key_file_read_rsa).key_text)


def read_ed25519_key(data: Union[bytes, Path]) -> bytes:
    """The 32 bytes of an Ed25519 public key file (PEM or DER, its bytes or
    its path)."""
    return bytes(_key_file(data, n.lib.dkmgt_key_file_read_ed25519).ed25519_public_key)


# The device handle


class Device(_Owned):
    """A device's own vendor and strong keys, apart from the process-wide
    ones. Calls through one Device are serialised by the library; separate
    Devices may be used from separate threads at once.

    ``vendor_keys`` maps a vendor id to the only key of that vendor (a key
    text, or the path or bytes of an RSA public key file); ``strong_keys``
    lists Ed25519 public keys (32 bytes, or a key file's path) whose strong
    signature the device then requires. ``trace`` receives the library's
    trace text for this device (else it is dropped). ``journal_volatile``
    lets this device's upgrades begin a journal on tmpfs or ramfs, which a
    power loss takes with it (for rehearsals on scratch storage)."""

    def __init__(
        self,
        vendor_keys: Optional[Dict[int, Union[str, bytes, Path]]] = None,
        strong_keys: Sequence[Union[bytes, Path]] = (),
        trace: Optional[Callable[[str], None]] = None,
        journal_volatile: bool = False,
    ) -> None:
        self.journal_volatile = journal_volatile
        params = n.DeviceParams()
        n.lib.dkmgt_device_params_init(ctypes.byref(params))
        self._trace = None
        if trace is not None:
            self._trace = n.TRACE_FN(lambda ctx, kind, text: trace(_text(text)))
            params.trace = self._trace
        handle = n.lib.dkmgt_device_new(ctypes.byref(params))
        if not handle:
            raise MemoryError("no memory for a device handle")
        self._handle: Optional[int] = handle
        for vendor_id, key in (vendor_keys or {}).items():
            self.set_vendor_key(vendor_id, key)
        for key in strong_keys:
            self.add_strong_key(key)

    def _free(self, handle: int) -> None:
        n.lib.dkmgt_device_free(handle)

    @property
    def _h(self) -> int:
        if not self._handle:
            raise ValueError("the device handle is closed")
        return self._handle

    def _failure(self, filename: Optional[Path] = None) -> Exception:
        return failure(
            n.lib.dkmgt_device_last_reason(self._h),
            _text(n.lib.dkmgt_device_last_message(self._h)),
            n.lib.dkmgt_device_last_errno(self._h),
            None if filename is None else os.fspath(filename),
        )

    # Keys

    @staticmethod
    def _key_text(key: Union[str, bytes, Path]) -> bytes:
        if isinstance(key, bytes):
            return read_rsa_key(key).encode()
        text = os.fspath(key)
        if os.path.exists(text):
            return read_rsa_key(text).encode()
        return text.encode()

    def set_vendor_key(self, vendor_id: int, key: Union[str, bytes, Path]) -> None:
        """Makes ``key`` the only key of ``vendor_id`` on this device."""
        if n.lib.dkmgt_device_vendor_key_set(self._h, vendor_id, self._key_text(key)) != 0:
            raise self._failure()

    def add_vendor_key(self, vendor_id: int, key: Union[str, bytes, Path]) -> None:
        """Adds ``key`` as a further key of ``vendor_id``."""
        if n.lib.dkmgt_device_vendor_key_add(self._h, vendor_id, self._key_text(key)) != 0:
            raise self._failure()

    def add_strong_key(self, key: Union[bytes, Path]) -> None:
        """Requires a strong signature by ``key`` (32 bytes or a key file)."""
        raw = key if isinstance(key, bytes) and len(key) == 32 else read_ed25519_key(key)
        if n.lib.dkmgt_device_strong_key_add(self._h, _fixed(raw, 32, "an Ed25519 key")) != 0:
            raise self._failure()

    def clear_strong_keys(self) -> None:
        """Drops every strong key: no strong signature is required."""
        n.lib.dkmgt_device_strong_key_clear(self._h)

    # Judge, plan, upgrade

    def _params(
        self,
        flash: Path,
        image: Optional[Path],
        journal: Optional[Path],
        offset: Optional[int],
        sig: Optional[Path],
        skip: Iterable[str],
    ) -> n.UpgradeParams:
        p = n.UpgradeParams()
        n.lib.dkmgt_upgrade_params_init(ctypes.byref(p))
        p.flash_path = _b(flash)
        p.up_path = _b(image)
        p.journal_path = _b(journal)
        p.sig_path = _b(sig)
        p.offset = _qv_offset(flash, offset) if image is not None else (offset or 0)
        p.options = _options(skip)
        return p

    def verdict(
        self,
        flash: Path,
        image: Path,
        *,
        offset: Optional[int] = None,
        journal: Optional[Path] = None,
        sig: Optional[Path] = None,
        skip: Iterable[str] = (),
    ) -> Verdict:
        """Runs the acceptance checks of the upgrade image against the device
        of the flash, writing nothing; the Verdict says whether it is accepted
        and each check's row. ``offset`` is where the flash's qv head is (else
        searched), ``sig`` the ".sig" file (else the image's path + ".sig"),
        ``skip`` the names of checks left out (see :func:`skip_names`)."""
        p = self._params(flash, image, journal, offset, sig, skip)
        out = n.Verdict()
        if n.lib.dkmgt_device_upgrade_verdict(self._h, ctypes.byref(p), ctypes.byref(out)) < 0:
            raise self._failure(flash)
        return Verdict.of(out)

    def plan(
        self,
        flash: Path,
        image: Path,
        *,
        offset: Optional[int] = None,
        journal: Optional[Path] = None,
        sig: Optional[Path] = None,
        skip: Iterable[str] = (),
    ) -> Plan:
        """Works out the update the image would make on the flash, without
        writing; arguments as :meth:`verdict`."""
        p = self._params(flash, image, journal, offset, sig, skip)
        out = n.Plan()
        if n.lib.dkmgt_device_upgrade_plan(self._h, ctypes.byref(p), ctypes.byref(out)) < 0:
            raise self._failure(flash)
        return Plan.of(out)

    def upgrade(
        self,
        flash: Path,
        image: Path,
        journal: Optional[Path] = None,
        progress: Optional[Progress] = None,
        *,
        offset: Optional[int] = None,
        sig: Optional[Path] = None,
        skip: Iterable[str] = (),
        verify: bool = True,
        wait_seconds: int = 0,
        journal_volatile: Optional[bool] = None,
    ) -> Upgraded:
        """Upgrades the flash in place with the image, through a journal
        (``journal``, else "FLASH.dkmgt-journal" beside it) that makes any
        interruption finishable: the same call again finishes it.

        ``progress(phase, done, total)`` is told the phase ("check",
        "journal", "write", "verify") and the bytes done of its total. An
        exception it raises is kept, it is not called again, the upgrade
        finishes, and the exception is raised after it (attached as the
        ``__context__`` of the upgrade's own error if that failed too).

        ``journal_volatile`` (None: the Device's) accepts a new journal on
        tmpfs or ramfs. Raises Refused (nothing was written), Interrupted (the
        flash holds an upgrade under way: rerun it) or the OSError of a system
        error."""
        p = self._params(flash, image, journal, offset, sig, skip)
        p.verify = 1 if verify else 0
        p.wait_seconds = wait_seconds
        return self._execute(p, progress, journal_volatile)

    def _execute(
        self, p: n.UpgradeParams, progress: Optional[Progress], journal_volatile: Optional[bool]
    ) -> Upgraded:
        if journal_volatile is None:
            journal_volatile = self.journal_volatile
        kept: List[BaseException] = []
        if progress is not None:

            def told(ctx: object, phase: int, done: int, total: int) -> None:
                if kept:
                    return
                try:
                    name = PHASES[phase] if 0 <= phase < len(PHASES) else str(phase)
                    progress(name, done, total)
                except BaseException as e:  # noqa: B902 - raised after the upgrade
                    kept.append(e)

            callback = n.PROGRESS_FN(told)
            p.progress = callback
        req = n.UpgradeRequest()
        n.lib.dkmgt_upgrade_request_init(ctypes.byref(req))
        req.params = p
        req.journal_volatile = 1 if journal_volatile else 0
        res = n.UpgradeResult()
        n.lib.dkmgt_upgrade_result_init(ctypes.byref(res))
        r = n.lib.dkmgt_device_upgrade_execute(self._h, ctypes.byref(req), ctypes.byref(res))
        if r == 0 and res.flash_state == n.FLASH_UPGRADED:
            if kept:
                raise kept[0]
            return Upgraded.of(res)
        probe = [os.fsdecode(path) for path in (p.up_path, p.flash_path) if path]
        err = self._upgrade_error(res, probe)
        if kept:
            err.__context__ = kept[0]
        raise err

    def _upgrade_error(self, res: n.UpgradeResult, probe: Sequence[str]) -> Exception:
        v = res.status.verdict
        judged = v.reason != 0 and not v.accepted
        code = res.reason
        message = _text(v.message if judged else res.message)
        errno = n.lib.dkmgt_device_last_errno(self._h)
        if res.flash_state == n.FLASH_INTERRUPTED:
            return Interrupted(
                code,
                message,
                errno,
                _text(res.transaction_id),
                _text(res.status.journal_path or res.marker_journal),
            )
        return failure(code, message, errno, None, probe)

    def _state(self, flash: Path, journal: Optional[Path], offset: Optional[int], fd: int):
        p = n.UpgradeParams()
        n.lib.dkmgt_upgrade_params_init(ctypes.byref(p))
        p.flash_path = _b(flash)
        p.flash_fd = fd
        p.journal_path = _b(journal)
        p.offset = offset or 0
        req = n.UpgradeRequest()
        n.lib.dkmgt_upgrade_request_init(ctypes.byref(req))
        req.params = p
        req.offset_known = 0 if offset is None else 1
        res = n.UpgradeResult()
        n.lib.dkmgt_upgrade_result_init(ctypes.byref(res))
        r = n.lib.dkmgt_device_upgrade_state(self._h, ctypes.byref(req), ctypes.byref(res))
        if r < 0:
            raise self._failure(flash)
        return r == 1, res

    def status(
        self,
        flash: Path,
        journal: Optional[Path] = None,
        *,
        offset: Optional[int] = None,
        wait_seconds: int = 0,
    ) -> Status:
        """Whether the flash holds an upgrade under way (read under a shared
        lock of the flash)."""
        with _flash_open(flash, False, wait_seconds) as fd:
            found, res = self._state(flash, journal, offset, fd)
        return Status.of(found, res)

    def resume(
        self,
        flash: Path,
        journal: Optional[Path] = None,
        progress: Optional[Progress] = None,
        *,
        offset: Optional[int] = None,
        sig: Optional[Path] = None,
        skip: Iterable[str] = (),
        verify: bool = True,
        wait_seconds: int = 0,
    ) -> Optional[Upgraded]:
        """Finishes the interrupted upgrade of the flash with the image its
        journal names, as :meth:`upgrade` would (give the keys, ``sig`` and
        ``skip`` it was begun with); None when no upgrade is under way.
        Raises Interrupted when the journal is damaged or missing or the image
        is gone, and as :meth:`upgrade` otherwise."""
        with _flash_open(flash, True, wait_seconds) as fd:
            found, res = self._state(flash, journal, offset, fd)
            status = Status.of(found, res)
            if not found and not status.marked:
                return None
            if not found or status.damaged or status.journal_missing:
                raise Interrupted(
                    res.reason,
                    _text(res.message) or "the upgrade under way cannot be resumed",
                    0,
                    status.transaction_id,
                    status.journal_path or status.marker_journal,
                )
            if not status.image_path or not os.path.exists(status.image_path):
                raise Interrupted(
                    res.reason,
                    f"the image '{status.image_path}' of the interrupted upgrade of "
                    f"{status.identity} is missing; put it back at that path and resume again",
                    0,
                    status.transaction_id,
                    status.journal_path,
                )
            p = self._params(flash, status.image_path, journal, offset, sig, skip)
            p.flash_fd = fd
            p.verify = 1 if verify else 0
            return self._execute(p, progress, None)


# Partitions and reports of a flash, under its lock


@contextmanager
def _flash_open(flash: Path, exclusive: bool, wait_seconds: int) -> Iterator[int]:
    fd = n.lib.dkmgt_flash_open(_b(flash), 1 if exclusive else 0, wait_seconds)
    if fd < 0:
        raise last_failure(os.fspath(flash))
    try:
        yield fd
    finally:
        n.lib.dkmgt_flash_close(fd)


def read_partition(flash: Path, name: str, out_path: Path, *, offset: Optional[int] = None) -> None:
    """Copies partition ``name`` of the flash into ``out_path``."""
    at = _qv_offset(flash, offset)
    with _flash_open(flash, False, 0) as fd:
        if n.lib.dkmgt_flash_ptn_read(fd, 0, at, name.encode(), _b(out_path)) != 0:
            raise last_failure(os.fspath(out_path))


def write_partition(flash: Path, name: str, in_path: Path, *, offset: Optional[int] = None) -> None:
    """Writes the file ``in_path`` over the start of partition ``name``."""
    at = _qv_offset(flash, offset)
    with _flash_open(flash, True, 0) as fd:
        if n.lib.dkmgt_flash_ptn_write(fd, 0, at, name.encode(), _b(in_path)) != 0:
            raise last_failure(os.fspath(in_path), [os.fspath(in_path)])


def report_cloud_info(flash: Path, report_path: Path, *, offset: Optional[int] = None) -> None:
    """Writes the cloud info report of the flash to ``report_path``."""
    at = _qv_offset(flash, offset)
    with _flash_open(flash, False, 0) as fd:
        if n.lib.dkmgt_flash_report_cloud_info(fd, 0, at, _b(report_path)) != 0:
            raise last_failure(os.fspath(report_path))


def report_current(
    flash: Path, image: Path, report_path: Path, *, offset: Optional[int] = None
) -> None:
    """Writes the current firmware report of the flash's heads and the upgrade
    head of ``image`` to ``report_path``."""
    at = _qv_offset(flash, offset)
    with _flash_open(flash, False, 0) as fd, open(image, "rb") as up:
        if n.lib.dkmgt_flash_report_current(fd, 0, at, up.fileno(), _b(report_path)) != 0:
            raise last_failure(os.fspath(report_path))
