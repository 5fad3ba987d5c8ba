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
from typing import Iterator, cast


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


@contextlib.contextmanager
def reading(where: str) -> Iterator[None]:
    """Turns the standard library's errors while reading `where` (a file, a
    part) into WorkbookErrors; corvel's own pass through."""
    try:
        yield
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
