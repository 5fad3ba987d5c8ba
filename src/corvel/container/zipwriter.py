"""Writing the zip container of a workbook.

New members are deflated as they are written, by ISA-L (the `isal`
package, level 1: about fifteen times the speed of zlib's default level, for
a few percent more bytes) when it is installed and by zlib otherwise, into a
spool that stays in memory up to 4 MiB and goes to a temporary file beyond.
Large members are deflated a batch at a time on a helper thread while the
caller produces the next batch (both libraries let other threads run while
they compress), so that the order stays and memory stays bounded.
Members copied from another package are copied as they are stored, their
compressed bytes unchanged, after a check of their CRC-32.  Sizes go into
ZIP64 records only where they need them, so that small workbooks stay
plain zip files.
"""

from __future__ import annotations

import io
import os
import stat
import struct
import tempfile
import threading
import time
import zipfile
import zlib
from typing import IO, Any

from corvel.errors import DamagedWorkbookError

from types import ModuleType

_deflate_lib: ModuleType
try:
    from isal import isal_zlib as _deflate_lib

    _LEVEL = 1
except ImportError:  # pragma: no cover - depends on the environment
    _deflate_lib = zlib
    _LEVEL = 6

try:
    from zlib_ng.zlib_ng import crc32 as _crc32
except ImportError:  # pragma: no cover - depends on the environment
    _crc32 = zlib.crc32

_LOCAL = struct.Struct("<4s5H3L2H")
_CENTRAL = struct.Struct("<4s6H3L5H2L")
_END = struct.Struct("<4s4H2LH")
_END64 = struct.Struct("<4sQ2H2L4Q")
_LOCATOR64 = struct.Struct("<4sLQL")
_LIMIT = 0xFFFFFFFF
_SPOOL = 1 << 22
_BLOCK = 1 << 20
# Written bytes are handed to the helper thread in batches of this size: the
# thread waits for the interpreter's lock when it starts and when it ends, so
# that each hand-off costs the writer a little time, whatever its size.
_BATCH = 1 << 21


def _dos_time(date_time: tuple[int, ...]) -> tuple[int, int]:
    y, mo, d, h, mi, s = date_time[:6]
    y = min(max(y, 1980), 2107)
    return (h << 11) | (mi << 5) | (s // 2), ((y - 1980) << 9) | (mo << 5) | d


class Deflated(io.RawIOBase):
    """A member's bytes, deflated as they are written (see the module)."""

    def __init__(self) -> None:
        super().__init__()
        self._deflater = _deflate_lib.compressobj(_LEVEL, zlib.DEFLATED, -15)
        self._spool: Any = tempfile.SpooledTemporaryFile(max_size=_SPOOL)
        self.crc = 0
        self.size = 0
        self.compressed_size = 0
        # Bytes written since the last hand-off; the helper thread deflating
        # the batch before them, and its output (or what it raised).
        self._batch: list[bytes] = []
        self._batch_size = 0
        self._pending: threading.Thread | None = None
        self._result: Any = None
        # What a batch raised: the member has lost bytes, so every later
        # write and finish raises it again rather than end a damaged member.
        self._failed: BaseException | None = None

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        if self._failed is not None:
            raise self._failed
        n = len(data)
        self.size += n
        self.crc = _crc32(data, self.crc)
        # A copy of anything but bytes: the caller may change its buffer as
        # soon as this returns.
        self._batch.append(data if type(data) is bytes else bytes(data))
        self._batch_size += n
        if self._batch_size >= _BATCH:
            self._wait()
            batch = b"".join(self._batch)
            self._batch.clear()
            self._batch_size = 0
            thread = threading.Thread(target=self._deflate_batch, args=(batch,), daemon=True)
            thread.start()
            # Known only once started: an interrupt inside start() leaves
            # no thread for close() to join.
            self._pending = thread
        return n

    def _deflate_batch(self, data: bytes) -> None:
        try:
            self._result = self._deflater.compress(data)
        except BaseException as e:  # raised in the caller's thread by _wait
            self._result = e

    def _wait(self) -> None:
        """Waits for the batch on the helper thread and spools its output;
        raises what deflating it raised."""
        if self._pending is not None:
            self._pending.join()
            self._pending = None
            out, self._result = self._result, None
            if isinstance(out, BaseException):
                self._failed = out
                raise out
            self._spool.write(out)

    def finish(self) -> Any:
        """Ends the stream; returns the spool of compressed bytes, rewound."""
        self._wait()
        if self._failed is not None:
            raise self._failed
        self._spool.write(self._deflater.compress(b"".join(self._batch)))
        self._batch.clear()
        self._spool.write(self._deflater.flush())
        self.compressed_size = self._spool.tell()
        self._spool.seek(0)
        return self._spool

    def close(self) -> None:
        if not self.closed:
            try:
                pending, self._pending = self._pending, None
                if pending is not None and pending.ident is not None:
                    pending.join()  # the helper thread uses the deflater
            finally:
                self._spool.close()
        super().close()


class ZipWriter:
    """A zip archive written to a path or a binary file object, member by
    member; `close` (or leaving the `with` block) writes its directory."""

    def __init__(self, target: str | os.PathLike[str] | IO[bytes]) -> None:
        # A path is written through a new file beside it, put in its place
        # when the archive is complete: a save that fails part way leaves
        # what was at the path (the workbook being saved over, often) as it was.
        self._path: str | None = None
        self._temp: str | None = None
        self._mode: int | None = None
        if isinstance(target, (str, bytes)) or hasattr(target, "__fspath__"):
            self._path = os.path.realpath(os.fsdecode(target))  # a link keeps pointing at the workbook
            self._fp: Any = self._create_temp()
            self._own = True
        else:
            if not callable(getattr(target, "write", None)):
                raise TypeError(f"a workbook is saved to a path or a binary file object, not {type(target).__name__}")
            self._fp = target
            self._own = False
        self._pos = 0
        self._entries: list[tuple] = []
        self._names: set[str] = set()

    def _create_temp(self) -> Any:
        """The new file beside the target, created private (only its owner
        may read it while it is incomplete).  A folder that takes no new file
        is an error: writing the target itself would destroy it when the save
        fails part way."""
        assert self._path is not None
        folder = os.path.dirname(self._path)
        try:
            self._mode = stat.S_IMODE(os.stat(self._path).st_mode)
        except OSError:
            self._mode = None  # no file there yet: the process's default for new files
        # A short name of its own, so that a target whose name is near the
        # file system's limit still gets one.
        temp = os.path.join(folder, f".corvel-{os.urandom(6).hex()}.tmp")
        # Known before it exists: an interrupt right after it is made still
        # leaves its name for the clean-up.
        self._temp = temp
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o600)
        except OSError as e:
            self._temp = None  # not ours (or not made): never removed
            raise OSError(e.errno, f"cannot save to {self._path!r}: no new file can be made beside it "
                          f"({e.strerror}); the file there is left as it was", temp) from None
        try:
            return os.fdopen(fd, "wb")
        except BaseException:
            self._discard_temp()
            try:
                os.close(fd)
            except OSError:
                pass  # closed already by a file object made before the interrupt
            raise

    def _write(self, data: bytes | bytearray | memoryview) -> None:
        view = memoryview(data).cast("B")
        n = len(view)
        while view:
            written = self._fp.write(view)
            if written is None:
                # A stream without the count (not a raw stream): it took all.
                break
            if written <= 0:
                raise OSError(f"the target took no bytes of the {len(view)} left to write")
            view = view[written:]
        self._pos += n

    def _member(self, name: str, method: int, crc: int, csize: int, usize: int, date_time: tuple[int, ...],
                data: Any, flags: int = 0, external_attr: int = 0o600 << 16) -> None:
        if name in self._names:
            raise ValueError(f"the archive already holds a member named {name!r}")
        self._names.add(name)
        raw_name = name.encode("utf-8")
        if not name.isascii():
            flags |= 0x800
        flags &= 0x801  # sizes and CRC are in the header, no descriptor follows
        dos_time, dos_date = _dos_time(date_time)
        big = csize >= _LIMIT or usize >= _LIMIT
        extra = struct.pack("<HHQQ", 1, 16, usize, csize) if big else b""
        offset = self._pos
        self._write(_LOCAL.pack(b"PK\x03\x04", 45 if big else 20, flags, method, dos_time, dos_date, crc,
                                _LIMIT if big else csize, _LIMIT if big else usize, len(raw_name), len(extra))
                    + raw_name + extra)
        if isinstance(data, (bytes, bytearray, memoryview)):
            self._write(data)
        elif hasattr(data, "read"):
            while chunk := data.read(_BLOCK):
                self._write(chunk)
        else:
            for chunk in data:
                self._write(chunk)
        self._entries.append((raw_name, flags, method, dos_time, dos_date, crc, csize, usize, offset, external_attr))

    def write_bytes(self, name: str, data: bytes | str, date_time: tuple[int, ...] | None = None) -> None:
        """A member from bytes (or a str, written as UTF-8), deflated."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        with self.open(name, date_time) as f:
            f.write(data)

    def open(self, name: str, date_time: tuple[int, ...] | None = None) -> _Member:
        """A writable stream for a new deflated member, added when it closes."""
        return _Member(self, name, date_time or time.localtime()[:6])

    def add_deflated(self, name: str, member: Deflated, date_time: tuple[int, ...] | None = None) -> None:
        """A member from a finished `Deflated` stream."""
        spool = member.finish()
        try:
            self._member(name, zipfile.ZIP_DEFLATED, member.crc, member.compressed_size, member.size,
                         date_time or time.localtime()[:6], spool)
        finally:
            member.close()

    def copy_member(self, package: Any, info: zipfile.ZipInfo, verified: bool = False) -> None:
        """Copies a member of another package (a `corvel.archive.Package`) as
        it is stored there.  Its bytes are checked against its CRC-32 on the
        way unless they were already (`verified`: read whole from the same
        bytes) or it is encrypted; a mismatch raises zipfile.BadZipFile
        naming the member."""
        header = package._raw(info.header_offset, _LOCAL.size)
        if len(header) != _LOCAL.size or header[:4] != b"PK\x03\x04":
            raise DamagedWorkbookError(f"Bad magic number for file header of {info.filename!r}")
        fields = _LOCAL.unpack(header)
        start = info.header_offset + _LOCAL.size + fields[-2] + fields[-1]
        encrypted = info.flag_bits & 0x1
        if not encrypted and info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
            # Another compression method: inflated by zipfile, deflated anew.
            with package.open(info) as src, self.open(info.filename, info.date_time) as dst:
                while chunk := src.read(_BLOCK):
                    dst.write(chunk)
            return
        chunks = _checked_chunks(package, info, start, bool(encrypted) or verified)
        self._member(info.filename, info.compress_type, info.CRC, info.compress_size, info.file_size,
                     info.date_time, chunks, info.flag_bits, info.external_attr)

    def close(self) -> None:
        if self._fp is None:
            return
        try:
            start = self._pos
            for raw_name, flags, method, dos_time, dos_date, crc, csize, usize, offset, attr in self._entries:
                sizes = [usize, csize, offset]
                extra_values = [v for v in sizes if v >= _LIMIT]
                extra = (struct.pack("<HH", 1, 8 * len(extra_values)) + struct.pack(f"<{len(extra_values)}Q",
                                                                                     *extra_values)
                         if extra_values else b"")
                version = 45 if extra_values else 20
                self._write(_CENTRAL.pack(
                    b"PK\x01\x02", (3 << 8) | version, version, flags, method, dos_time, dos_date, crc,
                    min(csize, _LIMIT), min(usize, _LIMIT), len(raw_name), len(extra), 0, 0, 0, attr,
                    min(offset, _LIMIT)) + raw_name + extra)
            size = self._pos - start
            count = len(self._entries)
            if count >= 0xFFFF or start >= _LIMIT or size >= _LIMIT:
                end64 = self._pos
                self._write(_END64.pack(b"PK\x06\x06", _END64.size - 12, 45, 45, 0, 0, count, count, size, start))
                self._write(_LOCATOR64.pack(b"PK\x06\x07", 0, end64, 1))
            self._write(_END.pack(b"PK\x05\x06", 0, 0, min(count, 0xFFFF), min(count, 0xFFFF),
                                  min(size, _LIMIT), min(start, _LIMIT), 0))
            self._fp.flush()
            if self._own:
                # The new file's bytes reach the disk before it takes the
                # old one's place: a crash then leaves one or the other.
                os.fsync(self._fp.fileno())
                self._fp.close()
        except BaseException:
            self._abandon()
            raise
        self._fp = None
        if self._temp is not None:
            self._put_in_place()

    def _put_in_place(self) -> None:
        assert self._temp is not None and self._path is not None
        try:
            # A workbook saved over keeps its permissions; a new one gets
            # what the process gives new files.
            if self._mode is not None:
                mode = self._mode
            else:
                umask = os.umask(0)
                os.umask(umask)
                mode = 0o666 & ~umask
            os.chmod(self._temp, mode)
            os.replace(self._temp, self._path)
        except BaseException:
            self._discard_temp()
            raise
        self._temp = None
        _sync_folder(os.path.dirname(self._path))

    def _discard_temp(self) -> None:
        if self._temp is not None:
            try:
                os.unlink(self._temp)
            except OSError:
                pass
            self._temp = None

    def _abandon(self) -> None:
        """Closes an archive that will not be completed; nothing is put at
        the path.  The new file goes first (it can be removed while open), so
        that an interrupt in here leaves no file behind."""
        self._discard_temp()
        if self._own and self._fp is not None:
            self._fp.close()
        self._fp = None

    def __del__(self) -> None:
        # A writer dropped between its creation and its `with` block (an
        # interrupt there) removes its new file all the same.
        if getattr(self, "_temp", None) is not None:
            self._abandon()

    def __enter__(self) -> ZipWriter:
        return self

    def __exit__(self, exc_type: Any, *rest: Any) -> None:
        if exc_type is None:
            self.close()
        else:
            self._abandon()


def _checked_chunks(package: Any, info: zipfile.ZipInfo, start: int, unchecked: bool) -> Any:
    """A member's stored bytes from `start`, a block at a time, inflated on
    the way (a block of output at a time, so that a member inflating to
    gigabytes costs no more memory than a small one) to check its size and
    CRC-32 unless `unchecked`; DamagedWorkbookError for a mismatch, after
    the last block."""
    name = info.filename
    left, pos = info.compress_size, start
    check = not unchecked
    inflater = _deflate_lib.decompressobj(-15) if check and info.compress_type == zipfile.ZIP_DEFLATED else None
    crc = size = 0

    def account(data: bytes) -> None:
        nonlocal crc, size
        size += len(data)
        if size > info.file_size:
            raise DamagedWorkbookError(f"The data of {name!r} is longer than the size its directory entry gives")
        crc = _crc32(data, crc)

    try:
        while left > 0:
            raw = package._raw(pos, min(_BLOCK, left))
            if not raw:
                raise DamagedWorkbookError(f"The data of {name!r} ends before the size its directory entry gives")
            pos += len(raw)
            left -= len(raw)
            if inflater is not None:
                pending = raw
                while pending and not inflater.eof:
                    account(inflater.decompress(pending, _BLOCK))
                    pending = inflater.unconsumed_tail
            elif check:
                account(raw)
            yield raw
        if inflater is not None:
            while not inflater.eof:
                out = inflater.decompress(b"", _BLOCK)
                if not out:
                    break
                account(out)
            account(inflater.flush())
    except (zlib.error, _deflate_lib.error) as e:
        raise DamagedWorkbookError(f"Bad compressed data in {name!r}: {e}") from None
    if check and (crc != info.CRC or size != info.file_size):
        raise DamagedWorkbookError(f"Bad CRC-32 for file {name!r}")


def _sync_folder(folder: str) -> None:
    """Makes a rename in `folder` durable (where folders can be opened)."""
    try:
        fd = os.open(folder or ".", os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass  # file systems that cannot sync a folder
    finally:
        os.close(fd)


class _Member(Deflated):
    """A new member's stream: added to the archive when it closes, dropped
    when its `with` block ends in an exception."""

    def __init__(self, archive: ZipWriter, name: str, date_time: tuple[int, ...]) -> None:
        super().__init__()
        self._archive: ZipWriter | None = archive
        self._name = name
        self._date_time = date_time

    def __exit__(self, exc_type: Any, *rest: Any) -> None:
        if exc_type is not None:
            self._archive = None
        self.close()

    def close(self) -> None:
        archive, self._archive = self._archive, None
        if archive is not None and not self.closed:
            archive.add_deflated(self._name, self, self._date_time)  # closes this stream
        else:
            super().close()
