"""The package's zip member reader against the standard library's zipfile."""

import glob
import io
import os
import random
import zipfile
import zlib

import pytest

from corvel.container import archive
from corvel.container.archive import Package

CORPUS = os.environ.get("CORVEL_CORPUS") or os.path.join(os.path.dirname(__file__), "..", "..", "shared", "corpus")

rnd = random.Random(7)
MEMBERS = {
    "empty.xml": b"",
    "small.xml": b"<a>1</a>",
    "repetitive.xml": b"<row><c><v>1</v></c></row>" * 200_000,  # inflates ~1000:1 in places
    "random.bin": bytes(rnd.getrandbits(8) for _ in range(300_000)),
    "mixed.xml": b"".join(b"<c r='A%d'><v>%d</v></c>" % (i, rnd.randrange(10**6)) for i in range(60_000)),
}


def make_zip(members=MEMBERS, stored=("small.xml",)):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for name, data in members.items():
            zf.writestr(name, data, zipfile.ZIP_STORED if name in stored else zipfile.ZIP_DEFLATED)
    return buf.getvalue()


@pytest.fixture(params=[True, False], ids=["fast", "stdlib"])
def fast(request, monkeypatch):
    if request.param and not Package.fast_inflate:
        pytest.skip("isal is not installed")
    monkeypatch.setattr(Package, "fast_inflate", request.param)
    return request.param


@pytest.mark.parametrize("size", [1, 7, 4096, 65536, 1 << 20, -1])
def test_members_read_in_any_piece_size(fast, size, tmp_path):
    path = tmp_path / "t.xlsx"
    path.write_bytes(make_zip())
    for source in (str(path), io.BytesIO(make_zip())):
        with Package(source) as pkg:
            for name, data in MEMBERS.items():
                with pkg.open(name) as f:
                    assert type(f).__name__ == ("MemberReader" if fast and name != "small.xml" else "ZipExtFile")
                    got = b""
                    if size != -1:  # pieces of `size` for a while, then the rest at once
                        while len(got) < 50_000 and (piece := f.read(size)):
                            assert len(piece) <= size
                            got += piece
                    got += f.read()
                    assert got == data
                    assert f.read(10) == b""


def corrupt(data, member, offset_in_data, byte=0xFF):
    """The zip with one compressed byte of `member` changed."""
    zf = zipfile.ZipFile(io.BytesIO(data))
    info = zf.getinfo(member)
    start = info.header_offset + 30 + len(info.orig_filename) + len(info.extra)
    out = bytearray(data)
    out[start + offset_in_data] ^= byte
    return bytes(out)


def read_member(data, member):
    with Package(io.BytesIO(data)) as pkg:
        return pkg.read(member)


def test_a_bad_crc_names_the_member(fast):
    members = {"xl/worksheets/sheet1.xml": b"<x>hello</x>"}
    data = make_zip(members, stored=())
    info = zipfile.ZipFile(io.BytesIO(data)).getinfo("xl/worksheets/sheet1.xml")
    # Change the CRC in the central directory so that the data no longer match it.
    at = data.rindex(b"PK\x01\x02") + 16
    bad = data[:at] + (info.CRC ^ 1).to_bytes(4, "little") + data[at + 4 :]
    with pytest.raises(zipfile.BadZipFile, match=r"^Bad CRC-32 for file 'xl/worksheets/sheet1.xml'$"):
        read_member(bad, "xl/worksheets/sheet1.xml")


@pytest.mark.parametrize("where", [0, 5, -3])
def test_damaged_compressed_data_is_refused(fast, where):
    data = make_zip({"m.xml": MEMBERS["mixed.xml"]}, stored=())
    info = zipfile.ZipFile(io.BytesIO(data)).getinfo("m.xml")
    bad = corrupt(data, "m.xml", where % info.compress_size)
    with pytest.raises((zipfile.BadZipFile, zlib.error, EOFError)):
        read_member(bad, "m.xml")


@pytest.mark.skipif(not Package.fast_inflate, reason="isal is not installed")
def test_member_shorter_than_its_directory_entry():
    data = make_zip({"m.xml": MEMBERS["mixed.xml"]}, stored=())
    with Package(io.BytesIO(data)) as pkg:
        info = pkg.getinfo("m.xml")
        info.compress_size += 1000  # the directory claims more than the archive holds
        info.file_size += 10
        with pytest.raises((zipfile.BadZipFile, EOFError)):
            pkg.read("m.xml")


def test_local_header_must_match_the_directory(fast):
    data = make_zip({"m.xml": b"<m/>" * 100}, stored=())
    bad = data.replace(b"m.xml", b"n.xml", 1)  # the local header's copy of the name
    with pytest.raises(zipfile.BadZipFile, match="differ"):
        read_member(bad, "m.xml")


CORPUS_FILES = sorted(glob.glob(os.path.join(CORPUS, "**", "*.xls[xm]"), recursive=True))


@pytest.mark.skipif(not CORPUS_FILES or not Package.fast_inflate, reason="corpus or isal not available")
def test_every_corpus_member_reads_as_zipfile_reads_it():
    checked = 0
    for path in CORPUS_FILES:
        try:
            zf = zipfile.ZipFile(path)
        except (zipfile.BadZipFile, OSError):
            continue
        with zf, Package(path) as pkg:
            for info in zf.infolist():
                try:
                    expected = zf.read(info)
                except Exception as e:  # noqa: BLE001 - a damaged member must fail on our side too
                    with pytest.raises(Exception):
                        pkg.read(info)
                    continue
                assert pkg.read(info) == expected, (path, info.filename)
                checked += 1
    assert checked > 100


def test_optional_libraries_are_only_an_acceleration():
    assert archive._crc32(b"abc") == zlib.crc32(b"abc")
