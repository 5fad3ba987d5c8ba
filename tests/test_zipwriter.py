"""The zip writer, checked by the standard library's zipfile."""

import io
import random
import zipfile

import pytest

from corvel.container.archive import open_package
from corvel.container.zipwriter import ZipWriter


class WriteOnly(io.RawIOBase):
    """A target that can only be written to (no tell, no seek)."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def source_zip():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("stored.bin", bytes(range(256)) * 10, zipfile.ZIP_STORED)
        z.writestr("deflated.xml", b"<a>" + b"x" * 5000 + b"</a>", zipfile.ZIP_DEFLATED, compresslevel=9)
        z.writestr("dir/\u00e9t\u00e9.txt", "summer", zipfile.ZIP_DEFLATED)
        z.writestr("empty", b"", zipfile.ZIP_DEFLATED)
    return buf.getvalue()


def raw_member(data, name):
    with open_package(io.BytesIO(data)) as z:
        info = z.getinfo(name)
        header = z._raw(info.header_offset, 30)
        start = info.header_offset + 30 + int.from_bytes(header[26:28], "little") + int.from_bytes(header[28:30], "little")
        return z._raw(start, info.compress_size), info.compress_type


@pytest.mark.parametrize("target_kind", ["bytesio", "write-only", "path"])
def test_new_and_copied_members(tmp_path, target_kind):
    src = source_zip()
    target = {"bytesio": io.BytesIO(), "write-only": WriteOnly(), "path": tmp_path / "out.zip"}[target_kind]
    with open_package(io.BytesIO(src)) as pkg, ZipWriter(target) as out:
        for info in pkg.infolist():
            out.copy_member(pkg, info)
        out.write_bytes("new.txt", "caf\u00e9 " * 1000)
        with out.open("streamed.xml") as f:
            for i in range(1000):
                f.write(b"<row>%d</row>" % i)
        with pytest.raises(RuntimeError), out.open("dropped.xml") as f:
            f.write(b"partial")
            raise RuntimeError  # a member whose writing fails is left out
        with pytest.raises(ValueError, match="already holds"):
            out.write_bytes("new.txt", b"again")
    data = {"bytesio": lambda: target.getvalue(), "write-only": lambda: bytes(target.data),
            "path": lambda: target.read_bytes()}[target_kind]()
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        assert z.testzip() is None
        assert z.namelist() == ["stored.bin", "deflated.xml", "dir/\u00e9t\u00e9.txt", "empty", "new.txt", "streamed.xml"]
        assert z.read("new.txt") == ("caf\u00e9 " * 1000).encode()
        assert z.read("streamed.xml") == b"".join(b"<row>%d</row>" % i for i in range(1000))
        with zipfile.ZipFile(io.BytesIO(src)) as orig:
            for name in orig.namelist():
                assert z.read(name) == orig.read(name)
                # copied as stored: the same compressed bytes and method
                assert raw_member(data, name) == raw_member(src, name)


def test_a_path_changes_only_when_the_archive_is_complete(tmp_path):
    # Saving over a workbook used to truncate it first: a save that failed
    # part way destroyed the file being saved over.
    target = tmp_path / "book.xlsx"
    target.write_bytes(b"the workbook as it was")
    target.chmod(0o640)
    link = tmp_path / "link.xlsx"
    link.symlink_to(target)
    with pytest.raises(RuntimeError), ZipWriter(link) as out:
        out.write_bytes("a.txt", b"first")
        raise RuntimeError
    assert target.read_bytes() == b"the workbook as it was"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["book.xlsx", "link.xlsx"]  # no file left behind
    with ZipWriter(link) as out:
        out.write_bytes("a.txt", b"second")
    assert link.is_symlink() and (target.stat().st_mode & 0o777) == 0o640
    with zipfile.ZipFile(target) as z:
        assert z.read("a.txt") == b"second"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["book.xlsx", "link.xlsx"]


def test_copy_checks_the_crc():
    src = bytearray(source_zip())
    at = src.index(bytes(range(256)))
    src[at + 5] ^= 0xFF  # damage the stored member's bytes
    with open_package(io.BytesIO(bytes(src))) as pkg, ZipWriter(io.BytesIO()) as out:
        with pytest.raises(zipfile.BadZipFile, match="stored.bin"):
            out.copy_member(pkg, pkg.getinfo("stored.bin"))


def test_many_members_use_zip64_directory():
    buf = io.BytesIO()
    with ZipWriter(buf) as out:
        for i in range(0x10005):
            out._member(f"m{i}", zipfile.ZIP_STORED, 0, 0, 0, (2024, 1, 1, 0, 0, 0), b"")
    with zipfile.ZipFile(io.BytesIO(buf.getvalue())) as z:
        assert len(z.infolist()) == 0x10005 and z.read("m65540") == b""


def test_batches_deflated_while_the_caller_goes_on():
    # Batches go to the helper thread; buffers the caller may reuse are
    # copied; the member keeps the order of the writes.
    rnd = random.Random(5)
    pieces = [rnd.randbytes(n) for n in (200_000, 10, 1 << 16, 5_000_000, 0, 70_000, 4_000_000)]
    reused = bytearray(b"a" * 100_000)
    buf = io.BytesIO()
    with ZipWriter(buf) as out, out.open("m.bin") as f:
        for p in pieces:
            f.write(p)
        f.write(reused)
        reused[:] = b"b" * 100_000  # after write returned: must not reach the member
        f.write(memoryview(pieces[0])[:1000])
    with zipfile.ZipFile(buf) as z:
        assert z.testzip() is None
        assert z.read("m.bin") == b"".join(pieces) + b"a" * 100_000 + pieces[0][:1000]


class FailingDeflater:
    def __init__(self, real):
        self.real = real

    def compress(self, data):
        raise OSError(12, "Cannot allocate memory")

    def flush(self):
        return self.real.flush()


@pytest.mark.parametrize("fail_at", ["next batch", "finish"])
def test_helper_thread_errors_reach_the_caller(fail_at):
    out = ZipWriter(io.BytesIO())
    f = out.open("m.bin")
    real = f._deflater
    f._deflater = FailingDeflater(real)
    f.write(random.Random(1).randbytes(5_000_000))  # deflated on the thread: the failure comes later
    with pytest.raises(OSError, match="Cannot allocate memory"):
        if fail_at == "next batch":
            f.write(bytes(5_000_000))
        else:
            f.close()
    # The member has lost a batch: it cannot be written on or ended.
    f._deflater = real
    with pytest.raises(OSError, match="Cannot allocate memory"):
        f.write(b"more")
    with pytest.raises(OSError, match="Cannot allocate memory"):
        out.add_deflated("m.bin", f)
    out.close()
    assert out._entries == []
