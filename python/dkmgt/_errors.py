"""Exceptions: a refusal, an upgrade left under way, and I/O failures."""

from __future__ import annotations

import os
from typing import Optional, Sequence

from . import _native as n


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", "replace") if raw else ""


def reason_name(code: int) -> str:
    """The library's stable name of a reason number ("bad-signature")."""
    return _text(n.lib.dkmgt_reason_name(code))


class Error(Exception):
    """Something the library refused or failed: ``reason`` (the reason's name),
    ``code`` (its number) and ``message`` (the library's sentence)."""

    def __init__(self, code: int, message: str) -> None:
        self.code = code
        self.reason = reason_name(code)
        self.message = message or self.reason
        super().__init__(self.message)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.reason!r}, {self.code}, {self.message!r})"


class Refused(Error):
    """The library refused the call; nothing was written."""


class ModelRefused(Refused):
    """A model the loader refused, with where it broke a rule: ``line`` and
    ``column`` (0 when no place can be told) and ``where`` (the member path)."""

    def __init__(self, code: int, message: str, line: int, column: int, where: str) -> None:
        super().__init__(code, message)
        self.line = line
        self.column = column
        self.where = where


class Interrupted(Error):
    """The flash holds an upgrade under way: the same upgrade (same image and
    journal) finishes it. ``errno`` is the system error that stopped it (0 when
    none), ``transaction_id`` and ``journal`` name the transaction."""

    def __init__(
        self, code: int, message: str, errno: int = 0, transaction_id: str = "", journal: str = ""
    ) -> None:
        super().__init__(code, message)
        self.errno = errno
        self.transaction_id = transaction_id
        self.journal = journal


def os_error(errno: int, code: int, message: str, filename: Optional[str] = None) -> OSError:
    """The OSError subclass of errno (FileNotFoundError, PermissionError, ...)
    carrying the library's reason as ``reason`` and ``code``."""
    text = message or os.strerror(errno)
    err = OSError(errno, text) if filename is None else OSError(errno, text, filename)
    err.reason = reason_name(code)  # type: ignore[attr-defined]
    err.code = code  # type: ignore[attr-defined]
    return err


UNREADABLE_FILE = 3


def _open_error(path: str) -> Optional[OSError]:
    try:
        with open(path, "rb"):
            return None
    except OSError as e:
        return e


def failure(
    code: int, message: str, errno: int, filename: Optional[str] = None, probe: Sequence[str] = ()
) -> Exception:
    """A failure with a system error number is that error; else a refusal.
    Some reads report unreadable-file without the errno behind it: the files
    in ``probe`` are opened here to find it."""
    if not errno and code == UNREADABLE_FILE:
        for path in probe:
            found = _open_error(path)
            if found is not None and found.errno:
                return os_error(found.errno, code, message, path)
    if errno:
        return os_error(errno, code, message, filename)
    return Refused(code, message)


def last_failure(filename: Optional[str] = None, probe: Sequence[str] = ()) -> Exception:
    """The calling thread's last refusal or failure, as an exception."""
    return failure(
        n.lib.dkmgt_last_reason(),
        _text(n.lib.dkmgt_last_message()),
        n.lib.dkmgt_last_errno(),
        filename,
        probe,
    )
