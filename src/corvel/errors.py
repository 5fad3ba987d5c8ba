"""The errors corvel raises for workbooks it cannot read.

Every one is a `WorkbookError` whose message is one sentence that names the
file (and the part, sheet or cell where it matters).  The subclasses tell
the kinds apart; each also derives from the standard exception a caller may
already catch (`zipfile.BadZipFile`, `FileNotFoundError`, ...).
"""

from __future__ import annotations

import contextlib
import xml.etree.ElementTree as ET
import zipfile
import zlib
from typing import Any, Iterator, cast

__all__ = ["WorkbookError", "NotAWorkbookError", "EncryptedWorkbookError", "DamagedWorkbookError",
           "DamagedValueError", "UnsafeXMLError", "WorkbookNotFoundError"]


def __dir__() -> list[str]:
    # The errors only: the helpers below are the package's own.
    return sorted(__all__)


class WorkbookError(Exception):
    """A workbook corvel cannot read; the message says why in one sentence."""

    located = False


class NotAWorkbookError(WorkbookError, zipfile.BadZipFile):
    """The file is not a zip package (or is cut short), so not an .xlsx workbook."""


class EncryptedWorkbookError(WorkbookError):
    """The file is a password-protected workbook (an encrypted OLE compound file)."""


class DamagedWorkbookError(WorkbookError, zipfile.BadZipFile):
    """A part of the package is missing, fails its CRC check or holds broken data."""


class DamagedValueError(DamagedWorkbookError, ValueError):
    """A cell or row holds text that cannot be what its place says it is (a
    number, a row number, a cell reference, a date)."""


class UnsafeXMLError(WorkbookError, ValueError):
    """A part declares entities (a DOCTYPE), which corvel refuses to expand."""


class WorkbookNotFoundError(WorkbookError, FileNotFoundError):
    """There is no file at the path, or it is a directory."""


# ISA-L's inflater reports damaged data with its own exception class.
_INFLATE_ERRORS: tuple[type[Exception], ...] = ()
try:
    from isal import isal_zlib as _isal

    _INFLATE_ERRORS = (cast("type[Exception]", _isal.error),)
except ImportError:  # pragma: no cover - depends on the environment
    pass

_DAMAGED: tuple[type[Exception], ...] = (EOFError, zipfile.LargeZipFile, zlib.error, *_INFLATE_ERRORS)
_RENAMEABLE = (NotAWorkbookError, EncryptedWorkbookError, DamagedWorkbookError, DamagedValueError, UnsafeXMLError)


def from_caller(e: BaseException) -> bool:
    """Whether an exception was raised by the caller's own file object: such
    an exception reaches the caller unchanged, never as a WorkbookError."""
    return getattr(e, "_corvel_from_caller", False)


class CallerFile:
    """A caller's binary file object as the package reads it.  An exception
    its methods raise is marked as the caller's (see `from_caller`) and
    raised again by every later call: a file that failed once is not read
    further, so that no reader retries past the failure and hides it."""

    def __init__(self, file: Any) -> None:
        self._file = file
        self.failure: Exception | None = None

    def _call(self, name: str, *args: Any) -> Any:
        if self.failure is not None:
            raise self.failure
        try:
            return getattr(self._file, name)(*args)
        except Exception as e:
            try:
                e._corvel_from_caller = True  # type: ignore[attr-defined]
            except AttributeError:  # pragma: no cover - an exception class with __slots__
                pass
            self.failure = e
            raise

    def read(self, n: int = -1) -> bytes:
        return self._call("read", n)

    def seek(self, offset: int, whence: int = 0) -> int:
        return self._call("seek", offset, whence)

    def tell(self) -> int:
        return self._call("tell")

    def seekable(self) -> bool:
        return True

    @property
    def name(self) -> Any:
        return getattr(self._file, "name", None)


@contextlib.contextmanager
def reading(where: str) -> Iterator[None]:
    """Turns the standard library's errors while reading `where` (a file, a
    part) into WorkbookErrors; corvel's own pass through."""
    try:
        yield
    except Exception as e:
        if from_caller(e):
            raise
        _rename(e, where)


def _rename(e: Exception, where: str) -> None:
    """Raises `e` as the WorkbookError that reports it at `where`."""
    try:
        raise e
    except WorkbookError as e:
        # The innermost `reading` names the place; outer ones leave it be.
        if getattr(e, "located", False) or where in str(e) or not isinstance(e, _RENAMEABLE):
            e.located = True
            raise
        located = type(e)(f"{where}: {e}")
        located.located = True
        raise located from e
    except ET.ParseError as e:
        raise DamagedWorkbookError(f"{where} is not well-formed XML ({e})") from e
    except zipfile.BadZipFile as e:
        raise DamagedWorkbookError(f"{where} is damaged: {e}") from e
    except _DAMAGED as e:
        raise DamagedWorkbookError(f"{where} is damaged: {e or type(e).__name__}") from e
