"""What the library's records say, as dataclasses made from them."""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional

from . import _native as n
from ._errors import _text, reason_name


def _hex(raw) -> str:
    return bytes(raw).hex().upper()


def _str(raw) -> str:
    # A char array field reads as bytes; an element of an array of them does not.
    return _text(raw if isinstance(raw, bytes) else raw.value)


def check_name(check: int) -> str:
    """The name of check row ``check`` ("signature", "hwid", ...)."""
    return _text(n.lib.dkmgt_check_name(check))


@dataclass(frozen=True)
class Finding:
    """Something wrong or odd in an image."""

    reason: str
    code: int
    message: str


def _findings(records, count: int) -> List[Finding]:
    return [
        Finding(reason_name(f.reason), f.reason, _str(f.message))
        for f in records[: min(count, len(records))]
    ]


@dataclass(frozen=True)
class HeadPartition:
    """One entry of a custom qv head's partition table, as stored."""

    name: str
    base: int
    size: int
    attr: int
    md5: str


@dataclass(frozen=True)
class QvHeads:
    """The heads of a "qvHead" partition: a firmware's identity and table."""

    offset: int
    magic_ok: bool
    vendor_id: int
    zone_code: int
    fwid: str
    fw_description: str
    sw_version: str
    bl: List[str]
    partitions: List[HeadPartition]
    problems: List[Finding]

    @classmethod
    def of(cls, h: n.QvHeads) -> "QvHeads":
        return cls(
            offset=h.offset,
            magic_ok=bool(h.qv_magic and h.cq_magic),
            vendor_id=h.vendor_id,
            zone_code=h.zone_code,
            fwid=_hex(h.fwid),
            fw_description=_str(h.fw_description),
            sw_version=_str(h.sw_version),
            bl=[_hex(b) for b in h.bl[: min(h.bl_shown, n.BL_ROOM)]],
            partitions=[
                HeadPartition(_str(p.name), p.base, p.size, p.attr, _hex(p.md5))
                for p in h.ptns[: min(h.ptn_shown, len(h.ptns))]
            ],
            problems=_findings(h.problems, h.problem_num),
        )


@dataclass(frozen=True)
class IndexEntry:
    """One partition an upgrade image carries."""

    name: str
    base: int
    size: int


@dataclass(frozen=True)
class UpgradeHeads:
    """The two heads of an upgrade image and the new firmware's heads."""

    magic_ok: bool
    vendor_id: int
    zone_code: int
    signed: bool
    signature: bytes
    hwids: List[str]
    fl: List[str]
    total_size: int
    index: List[IndexEntry]
    firmware: Optional[QvHeads]

    @classmethod
    def of(cls, u: n.UpgradeHeads) -> "UpgradeHeads":
        shown = bool(u.lists_shown)
        return cls(
            magic_ok=bool(u.up_magic and u.cu_magic),
            vendor_id=u.vendor_id,
            zone_code=u.zone_code,
            signed=bool(u.is_signed),
            signature=bytes(u.signature),
            hwids=[_hex(h) for h in u.hwids[: u.hwid_num]] if shown else [],
            fl=[_hex(f) for f in u.fl[: u.fl_num]] if shown else [],
            total_size=u.total_size,
            index=[
                IndexEntry(_str(e.name), e.base, e.size)
                for e in u.index[: min(u.index_shown, len(u.index))]
            ],
            firmware=QvHeads.of(u.firmware) if u.has_firmware else None,
        )


@dataclass(frozen=True)
class DigestCheck:
    """A stored digest and what the bytes give (``actual`` is None when it was
    not recomputed; ``note`` says why)."""

    what: str
    stored: str
    actual: Optional[str]
    note: str

    @property
    def holds(self) -> bool:
        return self.actual is not None and self.actual == self.stored


@dataclass(frozen=True)
class Inspection:
    """A flash or upgrade image decoded as it stands (``kind`` "flash" or
    "upgrade": ``flash`` or ``upgrade`` is set)."""

    kind: str
    length: int
    found_by_search: bool
    flash: Optional[QvHeads]
    upgrade: Optional[UpgradeHeads]
    digests: List[DigestCheck]
    problems: List[Finding]
    notes: List[Finding]

    @classmethod
    def of(cls, i: n.Inspection) -> "Inspection":
        is_flash = i.kind == n.IMAGE_FLASH
        return cls(
            kind="flash" if is_flash else "upgrade",
            length=i.length,
            found_by_search=bool(i.found_by_search),
            flash=QvHeads.of(i.flash) if is_flash else None,
            upgrade=None if is_flash else UpgradeHeads.of(i.upgrade),
            digests=[
                DigestCheck(
                    _str(d.what),
                    _hex(d.stored),
                    _hex(d.actual) if d.computed else None,
                    _str(d.note),
                )
                for d in i.digests[: min(i.digest_num, len(i.digests))]
            ],
            problems=_findings(i.problems, i.problem_num),
            notes=_findings(i.notes, i.note_num),
        )


_CHECK_STATUS = {0: "not-run", 1: "passed", 2: "failed", 3: "skipped"}


@dataclass(frozen=True)
class CheckRow:
    """One acceptance check: ``status`` is "not-run", "passed", "failed" or
    "skipped"."""

    name: str
    status: str
    reason: str
    code: int
    message: str


@dataclass(frozen=True)
class Verdict:
    """The acceptance checks of an upgrade image against a device's flash."""

    accepted: bool
    reason: str
    code: int
    message: str
    flash_size: int
    up_size: int
    checks: List[CheckRow]

    @classmethod
    def of(cls, v: n.Verdict) -> "Verdict":
        return cls(
            accepted=bool(v.accepted),
            reason=reason_name(v.reason),
            code=v.reason,
            message=_str(v.message),
            flash_size=v.flash_size,
            up_size=v.up_size,
            checks=[
                CheckRow(
                    check_name(i),
                    _CHECK_STATUS.get(r.status, str(r.status)),
                    reason_name(r.reason),
                    r.reason,
                    _str(r.message),
                )
                for i, r in enumerate(v.checks)
            ],
        )

    def check(self, name: str) -> CheckRow:
        """The row of the check called ``name``."""
        for row in self.checks:
            if row.name == name:
                return row
        raise KeyError(name)


_PLAN_ACTION = {0: "stays", 1: "moves", 2: "written", 3: "new"}


@dataclass(frozen=True)
class PlanStep:
    """What the update does to one partition of the new table: ``action`` is
    "stays", "moves", "written" or "new"."""

    name: str
    action: str
    in_old: bool
    from_base: int
    to_base: int
    bytes: int
    old_size: int
    new_size: int


@dataclass(frozen=True)
class Plan:
    """The update an upgrade image would make, worked out without writing."""

    ok: bool
    reason: str
    code: int
    message: str
    steps: List[PlanStep]
    dropped: List[str]
    moved_bytes: int
    written_bytes: int
    factory_info_carried: bool

    @classmethod
    def of(cls, p: n.Plan) -> "Plan":
        return cls(
            ok=bool(p.ok),
            reason=reason_name(p.reason),
            code=p.reason,
            message=_str(p.message),
            steps=[
                PlanStep(
                    _str(s.name),
                    _PLAN_ACTION.get(s.action, str(s.action)),
                    bool(s.in_old),
                    s.from_,
                    s.to,
                    s.bytes,
                    s.old_size,
                    s.new_size,
                )
                for s in p.steps[: min(p.step_num, 16)]
            ],
            dropped=[_str(d) for d in p.dropped[: min(p.dropped_num, 16)]],
            moved_bytes=p.moved_bytes,
            written_bytes=p.written_bytes,
            factory_info_carried=bool(p.factory_info_carried),
        )


_FLASH_STATE = {0: "unchanged", 1: "interrupted", 2: "upgraded"}


@dataclass(frozen=True)
class Status:
    """Whether a flash holds an upgrade under way. ``under_way`` is True for a
    committed journal (``damaged`` when it cannot be read whole) or a marked
    flash (``journal_missing`` when its journal is not where the marker says)."""

    under_way: bool
    interrupted: bool
    damaged: bool
    marked: bool
    journal_missing: bool
    identity: str
    image_path: str
    journal_path: str
    transaction_id: str
    marker_journal: str
    steps_done: int
    reason: str
    code: int
    message: str

    @classmethod
    def of(cls, found: bool, r: n.UpgradeResult) -> "Status":
        s = r.status
        return cls(
            under_way=found,
            interrupted=bool(s.interrupted),
            damaged=bool(s.damaged),
            marked=bool(r.marked),
            journal_missing=bool(r.journal_missing),
            identity=_str(s.identity),
            image_path=_str(s.image_path),
            journal_path=_str(s.journal_path),
            transaction_id=_str(r.transaction_id),
            marker_journal=_str(r.marker_journal),
            steps_done=s.steps_done,
            reason=reason_name(r.reason),
            code=r.reason,
            message=_str(r.message),
        )


@dataclass(frozen=True)
class Upgraded:
    """A finished upgrade: ``resumed`` when it finished an interrupted one,
    ``warning`` a caveat of the success ("" when none)."""

    resumed: bool
    identity: str
    warning: str
    verdict: Verdict

    @classmethod
    def of(cls, r: n.UpgradeResult) -> "Upgraded":
        return cls(
            resumed=bool(r.status.resumed),
            identity=_str(r.status.identity),
            warning=_str(r.warning),
            verdict=Verdict.of(r.status.verdict),
        )


@dataclass(frozen=True)
class Built:
    """The files a build wrote."""

    flash_path: str
    up_path: str
    flash_size: int
    up_size: int


@dataclass(frozen=True)
class StrongSig:
    """The fields of a well-formed ".sig" file."""

    key_id: bytes
    signature: bytes
