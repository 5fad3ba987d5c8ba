"""The zip container of a workbook, with a fast reader for its deflated members.

`Package` is a `zipfile.ZipFile` whose `open(name)` (and so `read(name)`)
inflates deflated members with ISA-L (the `isal` package) and checks them
with zlib-ng's CRC-32 (the `zlib-ng` package) when these are installed: a
worksheet part inflates about three times faster than through `zlib`.
Without them, and for stored, encrypted or otherwise unusual members, the
standard library does the work.  Either way a member whose bytes do not
match its CRC-32 raises `zipfile.BadZipFile` naming the member.
"""

import io
import os
import struct
import zipfile
import zlib

from corvel.errors import (CallerFile, DamagedWorkbookError, EncryptedWorkbookError, NotAWorkbookError,
                           WorkbookNotFoundError, from_caller)

from types import ModuleType
from typing import Optional, TypeGuard

_inflate_lib: Optional[ModuleType]
try:
    from isal import isal_zlib as _inflate_lib
except ImportError:  # pragma: no cover - depends on the environment
    _inflate_lib = None

try:
    from zlib_ng.zlib_ng import crc32 as _crc32
except ImportError:  # pragma: no cover - depends on the environment
    _crc32 = _inflate_lib.crc32 if _inflate_lib is not None else zlib.crc32

_LOCAL_HEADER = struct.Struct("<4s5H3L2H")
_LOCAL_SIGNATURE = b"PK\x03\x04"
# Compressed bytes are read from the archive in blocks and handed to the
# inflater in small pieces (views, not copies): a read that stops mid-piece
# leaves at most one piece to be re-fed, so leftovers are never copied
# over and over.
_IN_BLOCK = 1 << 18
_IN_PIECE = 1 << 14


class Package(zipfile.ZipFile):
    """A zip package opened for reading (path or binary file object)."""

    fast_inflate = _inflate_lib is not None

    def __init__(self, file, mode="r", *args, **kwargs):
        super().__init__(file, mode, *args, **kwargs)
        # The lock zipfile takes around its own seek-and-read pairs: members
        # read through either route from several threads share one position.
        self._member_lock = self._lock
        # The members read to their end here, their CRC-32 found right.
        self.verified = set()

    def open(self, name, mode="r", pwd=None, *, force_zip64=False):
        if mode != "r":
            return super().open(name, mode, pwd, force_zip64=force_zip64)
        info = name if isinstance(name, zipfile.ZipInfo) else self.getinfo(name)
        try:
            if (pwd is not None or not self.fast_inflate or info.compress_type != zipfile.ZIP_DEFLATED
                    or info.flag_bits & 0x1):
                if info.header_offset < 0:
                    raise ValueError("a negative offset")
                return super().open(info, mode, pwd)
            return MemberReader(self, info)
        except (NotImplementedError, RuntimeError, ValueError, zlib.error, struct.error, EOFError, OSError) as e:
            # An unknown compression method, an encrypted member, offsets
            # outside the file: the member cannot be read.
            if from_caller(e):
                raise
            raise DamagedWorkbookError(f"part {info.filename!r} cannot be read ({e})") from e

    def _raw(self, offset, size):
        """`size` bytes of the archive from `offset` (fewer at its end)."""
        if offset < 0 or size < 0:
            raise DamagedWorkbookError("a zip entry points outside the file")
        with self._member_lock:
            try:
                self.fp.seek(offset)
                return self.fp.read(size)
            except OSError as e:
                if from_caller(e):
                    raise
                # An offset past what the file system takes (a forged ZIP64 entry).
                raise DamagedWorkbookError(f"a zip entry points outside the file ({e.strerror or e})") from None


class MemberReader(io.RawIOBase):
    """A deflated member, inflated as it is read, its CRC-32 checked at the end."""

    def __init__(self, package, info):
        super().__init__()
        self.name = info.filename
        self._package = package
        self._info = info
        header = package._raw(info.header_offset, _LOCAL_HEADER.size)
        if len(header) != _LOCAL_HEADER.size or header[:4] != _LOCAL_SIGNATURE:
            raise DamagedWorkbookError(f"Bad magic number for file header of {info.filename!r}")
        fields = _LOCAL_HEADER.unpack(header)
        flags, name_len, extra_len = fields[2], fields[-2], fields[-1]
        raw_name = package._raw(info.header_offset + _LOCAL_HEADER.size, name_len)
        name = raw_name.decode("utf-8" if flags & 0x800 else "cp437", "replace")
        if name != info.orig_filename:
            raise DamagedWorkbookError(
                f"File name in directory {info.orig_filename!r} and header {raw_name!r} differ.")
        self._pos = info.header_offset + _LOCAL_HEADER.size + name_len + extra_len
        self._left_in = info.compress_size
        self._left_out = info.file_size
        self._crc = 0
        self._inflater = _inflate_lib.decompressobj(-15)
        self._block = memoryview(b"")
        self._pending = b""  # the unconsumed rest of the last piece

    def readable(self):
        return True

    def read(self, n=-1):
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        if n is None or n < 0:
            return self.readall()
        out = []
        want = min(n, self._left_out)
        while want > 0:
            if not self._pending:
                self._pending = self._next_piece()  # empty at the end: drains the inflater
            try:
                piece = self._inflater.decompress(self._pending, want)
            except _inflate_lib.error as e:
                raise DamagedWorkbookError(f"The compressed data of {self.name!r} is damaged ({e})") from e
            self._pending = self._inflater.unconsumed_tail
            if piece:
                out.append(piece)
                want -= len(piece)
                self._crc = _crc32(piece, self._crc)
            elif self._inflater.eof or not (self._pending or self._block or self._left_in > 0):
                break  # nothing more: the size check below reports a short member
        data = out[0] if len(out) == 1 else b"".join(out)
        self._left_out -= len(data)
        if self._left_out == 0 or want > 0:
            self._check_end()
        return data

    def readall(self):
        chunks = []
        while chunk := self.read(1 << 20):
            chunks.append(chunk)
        return b"".join(chunks)

    def readinto(self, buffer):
        data = self.read(len(buffer))
        buffer[: len(data)] = data
        return len(data)

    def _next_piece(self):
        if not self._block:
            if self._left_in <= 0:
                return b""
            data = self._package._raw(self._pos, min(_IN_BLOCK, self._left_in))
            if not data:
                raise DamagedWorkbookError(f"The compressed data of {self.name!r} is truncated")
            self._pos += len(data)
            self._left_in -= len(data)
            self._block = memoryview(data)
        piece, self._block = self._block[:_IN_PIECE], self._block[_IN_PIECE:]
        return piece

    def _check_end(self):
        if self._left_out > 0:
            raise DamagedWorkbookError(f"The data of {self.name!r} ends before the size its directory entry gives")
        if self._crc != self._info.CRC:
            raise DamagedWorkbookError(f"Bad CRC-32 for file {self.name!r}")
        self._package.verified.add(self.name)


_OLE_SIGNATURE = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"


def is_path(file: object) -> TypeGuard["str | bytes | os.PathLike[str] | os.PathLike[bytes]"]:
    """Whether a workbook source is a path (else a binary file object);
    TypeError for what is neither, ValueError for a path with a NUL in it
    (bytes handed over as if they were the workbook's)."""
    if isinstance(file, (str, bytes)) or hasattr(file, "__fspath__"):
        name = os.fspath(file)
        if ("\0" if isinstance(name, str) else b"\0") in name:
            raise ValueError("a path cannot hold a NUL character (a workbook held in memory opens as io.BytesIO(data))")
        return True
    if not hasattr(file, "read"):
        raise TypeError(f"a workbook opens from a path or a binary file object, not {type(file).__name__}")
    return False


def describe(file):
    """How messages name a workbook source: its path, or the file object's name."""
    if isinstance(file, (str, bytes)) or hasattr(file, "__fspath__"):
        return repr(os.fsdecode(file))
    name = getattr(file, "name", None)
    return repr(name) if isinstance(name, str) else "the workbook"


def open_package(file, what=None):
    """The zip package of a workbook, from a path or a binary file object.

    Raises a `corvel.errors.WorkbookError` with one sentence for a missing
    file or a directory, a password-protected workbook (an OLE compound
    file) and anything else that is not a readable zip package; `what`
    names the source in them (by default its path or file name).
    """
    what = what or describe(file)
    if is_path(file):
        file = os.fsdecode(file)  # zipfile takes no bytes path
        if os.path.isdir(file):
            raise WorkbookNotFoundError(f"{what} is a directory, not a workbook")
        try:
            with open(file, "rb") as f:
                head = f.read(8)
        except FileNotFoundError:
            raise WorkbookNotFoundError(f"there is no file {what}") from None
    else:
        if not getattr(file, "seekable", lambda: False)():
            # A zip package is read from its end: a stream (a pipe, a
            # socket) is taken into memory first.
            file = io.BytesIO(file.read())
        else:
            file = CallerFile(file)
        pos = file.tell()
        head = file.read(8)
        file.seek(pos)
    if head.startswith(_OLE_SIGNATURE):
        raise EncryptedWorkbookError(
            f"{what} is an OLE compound file, not a zip package: a password-protected workbook "
            "(or an old binary .xls one), which corvel cannot read")
    try:
        return Package(file)
    except Exception as e:
        # zipfile reports the caller's own failures (an OSError while seeking)
        # as a file that is no zip: they reach the caller as they were.
        failure = getattr(file, "failure", None)
        if failure is not None:
            raise failure from None
        _not_a_workbook(e, what, head)


def _not_a_workbook(e, what, head):
    try:
        raise e
    except zipfile.BadZipFile as e:
        if head.startswith(b"PK"):
            raise NotAWorkbookError(f"{what} is a damaged or truncated zip package ({e})") from None
        raise NotAWorkbookError(f"{what} is not an .xlsx workbook: it is not a zip package") from None
    except (EOFError, ValueError, struct.error) as e:
        raise NotAWorkbookError(f"{what} is a damaged or truncated zip package ({e})") from None
    except NotImplementedError as e:  # a zip feature newer than the reader (zipfile names it)
        raise NotAWorkbookError(f"{what} is a zip package corvel cannot read ({e})") from None
