"""Faults a careful or a hostile user meets: saves that must never destroy
or lie, hostile workbooks refused in bounded time and memory, damage
reported instead of read as wrong data, and threads sharing a workbook."""

import io
import os
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import zipfile

import pytest

import corvel
from corvel.errors import DamagedWorkbookError, UnsafeXMLError, WorkbookError

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"


def book(sheet='<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>', *, parts=None, strings=("a", "b"),
         styles='<cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs>', sheets=None):
    """A small workbook package.  `sheet` is the body of sheet1 (or whole
    bytes), `sheets` [(name, part)] the workbook's sheet entries, `parts`
    replaces or adds parts by name (bytes or text)."""
    sheets = sheets or [("Data", "worksheets/sheet1.xml")]
    targets = sorted({t for _, t in sheets})
    rid = {t: f"r{i}" for i, t in enumerate(targets)}
    files = {
        "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
        "_rels/.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="a" Type="{REL}/officeDocument" '
                       'Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets>'
                           + "".join(f'<sheet name="{n}" sheetId="{i}" r:id="{rid[t]}"/>'
                                     for i, (n, t) in enumerate(sheets, 1)) + "</sheets></workbook>",
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{PKG}">'
        + "".join(f'<Relationship Id="{rid[t]}" Type="{REL}/worksheet" Target="{t}"/>' for t in targets)
        + f'<Relationship Id="ss" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/>'
        f'<Relationship Id="st" Type="{REL}/styles" Target="styles.xml"/></Relationships>',
        "xl/worksheets/sheet1.xml": sheet if isinstance(sheet, bytes) else f'<worksheet xmlns="{MAIN}">{sheet}</worksheet>',
        "xl/sharedStrings.xml": f'<sst xmlns="{MAIN}">' + "".join(f"<si><t>{s}</t></si>" for s in strings) + "</sst>",
        "xl/styles.xml": f'<styleSheet xmlns="{MAIN}">{styles}</styleSheet>',
    }
    files.update(parts or {})
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            if data is not None:
                z.writestr(name, data)
    return out.getvalue()


def read_only(data):
    with corvel.open(io.BytesIO(data)) as wb:
        return [list(s.rows()) for s in wb]


def editable(data):
    wb = corvel.open(io.BytesIO(data), editable=True)
    return [list(ws.values()) for ws in wb]


def saved(data):
    wb = corvel.open(io.BytesIO(data), editable=True)
    out = io.BytesIO()
    wb.save(out)
    return read_only(out.getvalue())


# ---- saving never destroys and never lies ------------------------------------------------

def failing_book():
    """An editable workbook whose save fails part way (a value with a time zone)."""
    import datetime as dt

    wb = corvel.open(io.BytesIO(book()), editable=True)
    wb["Data"]["B1"] = dt.datetime(2026, 1, 1, tzinfo=dt.timezone.utc)
    return wb


def good_book():
    wb = corvel.open(io.BytesIO(book()), editable=True)
    wb["Data"]["B1"] = 2
    return wb


def refuse_new_files(monkeypatch):
    """A folder that takes no new file (read-only, out of inodes): as root
    cannot be kept out of a read-only folder, os.open refuses instead."""
    real = os.open

    def fake(path, flags, *args, **kwargs):
        if flags & os.O_CREAT:
            raise OSError(30, "Read-only file system", path)
        return real(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", fake)


@pytest.mark.parametrize("name,setup,make,error", [
    ("b" * 250 + ".xlsx", None, failing_book, TypeError),
    ("b" * 250 + ".xlsx", None, good_book, None),
    ("book.xlsx", refuse_new_files, good_book, OSError),
    ("book.xlsx", None, failing_book, TypeError),
    ("book.xlsx", None, good_book, None),
], ids=["long-name-fails", "long-name-saves", "folder-takes-no-file", "save-fails", "save-succeeds"])
def test_a_save_to_a_path_replaces_the_file_only_when_complete(tmp_path, monkeypatch, name, setup, make, error):
    target = tmp_path / name
    target.write_bytes(b"the workbook as it was")
    target.chmod(0o600)
    wb = make()
    if setup:
        setup(monkeypatch)
    if error:
        with pytest.raises(error):
            wb.save(target)
        assert target.read_bytes() == b"the workbook as it was"
    else:
        wb.save(target)
        assert read_only(target.read_bytes()) == [[(1, 2)]]
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert os.listdir(tmp_path) == [name]  # no temporary file left


def test_the_new_file_is_private_until_it_is_complete(tmp_path, monkeypatch):
    modes = []
    real_replace = os.replace

    def spy(src, dst):
        modes.append(stat.S_IMODE(os.stat(src).st_mode))
        return real_replace(src, dst)

    created = []
    real_open = os.open

    def spy_open(path, flags, mode=0o777, *args):
        fd = real_open(path, flags, mode, *args)
        if flags & os.O_CREAT:
            created.append(stat.S_IMODE(os.fstat(fd).st_mode))
        return fd

    monkeypatch.setattr(os, "replace", spy)
    monkeypatch.setattr(os, "open", spy_open)
    good_book().save(tmp_path / "new.xlsx")
    assert created == [0o600]
    umask = os.umask(0)
    os.umask(umask)
    assert modes == [0o666 & ~umask]  # a new workbook gets the default mode once complete


class ShortWrites(io.RawIOBase):
    """A raw stream that takes at most 4,096 bytes per call."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        b = bytes(b[:4096])
        self.data += b
        return len(b)


class FailsAfter(ShortWrites):
    def write(self, b):
        if len(self.data) > 500:
            raise OSError(28, "No space left on device")
        return super().write(b)


def test_a_stream_taking_short_writes_gets_the_whole_workbook():
    wb = corvel.new_workbook()
    ws = wb.create_sheet("Data")
    for i in range(20_000):
        ws.append([i, f"text {i}", i / 7])
    out = ShortWrites()
    wb.save(out)
    rows = read_only(bytes(out.data))[0]
    assert len(rows) == 20_000 and rows[-1] == (19_999, "text 19999", 19_999 / 7)
    with pytest.raises(OSError, match="No space"):
        good_book().save(FailsAfter())


def test_an_interrupt_during_a_save_leaves_the_old_file(tmp_path):
    # The save is interrupted at different points (SIGALRM raising
    # KeyboardInterrupt); each time either it completes or the old file
    # stays and no temporary file is left.
    script = textwrap.dedent(f"""
        import os, signal, sys, corvel
        target = sys.argv[1]
        delay = float(sys.argv[2])
        def stop(*a): raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, stop)
        wb = corvel.new_workbook()
        ws = wb.create_sheet("Data")
        for i in range(150_000):
            ws.append([i, "some text that is long enough", i * 0.5, "more text"])
        try:
            signal.setitimer(signal.ITIMER_REAL, delay)
            try:
                wb.save(target)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except KeyboardInterrupt:
            print("interrupted")
        else:
            print("saved")
    """)
    target = tmp_path / "book.xlsx"
    outcomes = set()
    for delay in (0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2):
        target.write_bytes(b"old")
        run = subprocess.run([sys.executable, "-c", script, str(target), str(delay)], capture_output=True,
                             text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        outcome = run.stdout.strip()
        outcomes.add(outcome)
        assert os.listdir(tmp_path) == ["book.xlsx"], outcome
        # Interrupted before the new file took the old one's place, the old
        # bytes stay; after it (while the folder is synced), the new file is
        # whole.  Never anything in between.
        if target.read_bytes() != b"old":
            assert zipfile.ZipFile(target).testzip() is None, outcome
    assert "interrupted" in outcomes


def test_saving_checks_crcs_in_bounded_memory(tmp_path):
    # A small file with a member that inflates to 256 MB is copied as it is
    # stored; the check of its CRC takes no memory of that size.
    data = io.BytesIO(book())
    with zipfile.ZipFile(data, "a", zipfile.ZIP_DEFLATED) as z:
        with z.open("xl/media/big.bin", "w") as f:
            block = b"\0" * (1 << 20)
            for _ in range(256):
                f.write(block)
    path = tmp_path / "big.xlsx"
    path.write_bytes(data.getvalue())
    script = textwrap.dedent(r"""
        import re, sys, corvel
        wb = corvel.open(sys.argv[1], editable=True)
        wb.save(sys.argv[1] + ".out")
        # This process's own peak (getrusage's is inherited through fork).
        print(re.search(r"VmHWM:\s*(\d+)", open("/proc/self/status").read()).group(1))
    """)
    run = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    if "asan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer's quarantine holds freed blocks
        assert int(run.stdout) < 200_000  # KiB: far below the member's 256 MB
    with zipfile.ZipFile(str(path) + ".out") as z:
        assert z.getinfo("xl/media/big.bin").file_size == 256 << 20


def test_saves_that_would_write_an_unreadable_workbook():
    # A worksheet stored in UTF-16 (with or without a byte-order mark) is
    # written back in UTF-8, its root tag too.
    body = f'<?xml version="1.0" encoding="UTF-16"?><worksheet xmlns="{MAIN}"><sheetData><row r="1">' \
           '<c r="A1" t="inlineStr"><is><t>\u00e9t\u00e9</t></is></c></row></sheetData></worksheet>'
    for encoded in (body.encode("utf-16-le"), body.encode("utf-16")):
        assert saved(book(encoded)) == [[("\u00e9t\u00e9",)]]
    # A lone surrogate cannot be stored: refused, in either serialiser mode.
    for lxml in (False, True):
        wb = corvel.open(io.BytesIO(book()), editable=True)
        wb["Data"]["A1"] = "bad \ud800 text"
        with pytest.raises(ValueError, match="surrogate"):
            wb.save(io.BytesIO(), lxml=lxml)
        new = corvel.new_workbook(lxml=lxml)
        ws = new.create_sheet("S")
        with pytest.raises(ValueError, match="surrogate"):
            ws.append(["ok", "bad \udfff"])
        ws.append(["fine"])
        out = io.BytesIO()
        new.save(out)
        assert read_only(out.getvalue()) == [[("fine",)]]


def test_two_sheet_entries_sharing_a_part():
    data = book(sheets=[("A", "worksheets/sheet1.xml"), ("B", "worksheets/sheet1.xml")])
    assert read_only(data) == [[(1,)], [(1,)]]
    # An edit to one would be lost, or written into both: refused.
    with pytest.raises(DamagedWorkbookError, match="'A' and 'B'.*sheet1.xml"):
        corvel.open(io.BytesIO(data), editable=True)


def test_convert_refuses_to_write_over_its_input(tmp_path):
    from corvel.__main__ import main

    path = tmp_path / "v.xlsx"
    path.write_bytes(book())
    assert main(["convert", str(path), str(path)]) == 1
    assert path.read_bytes() == book() or read_only(path.read_bytes()) == [[(1,)]]


# ---- threads -----------------------------------------------------------------------------

def run_threads(*workers, during=None):
    """Runs each worker on a thread of its own (and `during` on this one)
    with the interpreter switching threads as often as it can; returns what
    the workers raised."""
    errors = []

    def guarded(work):
        try:
            work()
        except Exception as e:  # pragma: no cover - the caller's assertion shows it
            errors.append(e)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=guarded, args=(w,)) for w in workers]
        for t in threads:
            t.start()
        if during:
            during()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    return errors


def test_threads_appending_to_one_write_only_sheet():
    wb = corvel.new_workbook()
    ws = wb.create_sheet("S")

    def appender(k):
        return lambda: [ws.append([k, i, f"{k}-{i}"]) for i in range(3000)]

    assert run_threads(*(appender(k) for k in range(3))) == []
    out = io.BytesIO()
    wb.save(out)
    rows = read_only(out.getvalue())[0]
    assert len(rows) == 9000
    assert sorted(rows) == sorted((k, i, f"{k}-{i}") for k in range(3) for i in range(3000))


def test_a_save_racing_appends_writes_a_whole_workbook():
    wb = corvel.new_workbook()
    ws = wb.create_sheet("S")
    refused = []
    out = io.BytesIO()

    def appender():
        for i in range(100_000):
            try:
                ws.append([i, "x" * 20])
            except ValueError:
                refused.append(i)
                return

    assert run_threads(appender, during=lambda: wb.save(out)) == []
    rows = read_only(out.getvalue())[0]
    assert [r[0] for r in rows] == list(range(len(rows)))
    assert not refused or refused[0] == len(rows)


def test_threads_sharing_an_editable_sheet():
    wb = corvel.open(io.BytesIO(book()), editable=True)
    ws = wb["Data"]
    for r in range(1, 200):
        ws.cell(r, 1, r)

    def reader():
        for _ in range(30):
            list(ws.iter_rows(values_only=True))

    def writer():
        for i in range(3000):
            ws.cell(1 + i % 199, 2, i)

    assert run_threads(reader, writer) == []


def test_threads_reading_one_read_only_workbook():
    # Stored and deflated members read at once from one file object.
    out = io.BytesIO()
    new = corvel.new_workbook()
    for name in ("A", "B"):
        ws = new.create_sheet(name)
        for i in range(5000):
            ws.append([i, f"{name} {i}"])
    new.save(out)
    expected = read_only(out.getvalue())
    results = {}
    with corvel.open(out) as wb:
        def reader(k):
            return lambda: results.setdefault(k, [list(wb[k % 2].rows()) for _ in range(3)])

        assert run_threads(*(reader(k) for k in range(4))) == []
    for k, got in results.items():
        assert got == [expected[k % 2]] * 3


# ---- the caller's exceptions pass through -----------------------------------------------

class Flaky(io.BytesIO):
    """A file object whose read fails once, at its `fail_at`-th call."""

    def __init__(self, data, exc, fail_at):
        super().__init__(data)
        self.exc, self.fail_at, self.reads = exc, fail_at, 0

    def read(self, n=-1):
        self.reads += 1
        if self.reads == self.fail_at:
            raise self.exc
        return super().read(n)


@pytest.mark.parametrize("exc", [OSError(5, "I/O error"), ValueError("bad"), EOFError("eof"),
                                 RuntimeError("rt"), KeyError("k")], ids=lambda e: type(e).__name__)
def test_an_exception_of_the_callers_file_reaches_the_caller(exc):
    # Raised once while a sheet streams, it used to make the engine decline
    # and the Python reader read the sheet again, so that it was never
    # heard of; raised in the zip directory or a part, it became a
    # DamagedWorkbookError or NotAWorkbookError.
    data = book("<sheetData>" + "".join(f'<row r="{i}"><c r="A{i}"><v>{i * 7919 % 1000}</v></c></row>'
                                        for i in range(1, 60_000)) + "</sheetData>")
    counter = Flaky(data, exc, 0)
    with corvel.open(counter) as wb:
        list(wb[0].rows())
    for fail_at in sorted({1, 2, 5, counter.reads // 2, counter.reads - 1}):
        with pytest.raises(type(exc)) as info:
            with corvel.open(Flaky(data, exc, fail_at)) as wb:
                list(wb[0].rows())
        assert info.value is exc and not isinstance(info.value, WorkbookError)


# ---- hostile workbooks -------------------------------------------------------------------

def utf16_bomb(part):
    """A part in UTF-16 without a byte-order mark that declares entities
    expanding to hundreds of megabytes."""
    entities = '<!ENTITY a "' + "x" * 100 + '">' + "".join(
        f'<!ENTITY {chr(98 + i)} "' + f"&{chr(97 + i)};" * 10 + '">' for i in range(6))
    body = {"sheet": f'<worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&g;</t></is>'
                     '</c></row></sheetData></worksheet>',
            "workbook": f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets><sheet name="&g;" sheetId="1" '
                        'r:id="r0"/></sheets></workbook>',
            "styles": f'<styleSheet xmlns="{MAIN}"><numFmts><numFmt numFmtId="170" formatCode="&g;"/></numFmts>'
                      "</styleSheet>"}[part]
    root = body[1:body.index(" ")]
    text = f'<?xml version="1.0" encoding="UTF-16"?><!DOCTYPE {root} [{entities}]>{body}'
    name = {"sheet": "xl/worksheets/sheet1.xml", "workbook": "xl/workbook.xml", "styles": "xl/styles.xml"}[part]
    return book(parts={name: text.encode("utf-16-le")})


def many_formats():
    return book(styles='<numFmts>' + "".join(f'<numFmt numFmtId="{164 + i}" formatCode="{"[" * 1000}"/>'
                                             for i in range(1000)) + '</numFmts><cellXfs>'
                + "".join(f'<xf numFmtId="{164 + i}"/>' for i in range(1000)) + "</cellXfs>")


def too_many_formats():
    return book(styles="<cellXfs>" + '<xf numFmtId="0"/>' * 300_000 + "</cellXfs>")


def many_attributes():
    return book('<sheetData><row r="1" ' + " ".join(f'a{i}="1"' for i in range(300_000))
                + '><c r="A1"><v>1</v></c></row></sheetData>')


def many_elements():
    return book('<sheetData><row r="1"><c r="A1"><v>1</v></c></row>' + "<x/>" * 1_048_576 + "</sheetData>")


def long_whitespace():
    return book('<sheetData><row r="1"><c r="A1"><v>1</v></c></row>' + " " * (40 << 20) + "</sheetData>")


def long_row():
    return book('<sheetData><row r="1">' + "<c/>" * 3_000_000 + "</row></sheetData>")


def cells_out_of_order():
    return book('<sheetData><row r="1"><c r="C1"><v>3</v></c><c r="A1"><v>1</v></c></row></sheetData>')


def rows_out_of_order():
    return book('<sheetData><row r="5"><c r="A5"><v>5</v></c></row><row r="2"><c r="A2"><v>2</v></c></row>'
                "</sheetData>")


def negative_indices():
    return book('<sheetData><row r="1"><c r="A1" s="-1"><v>5</v></c><c r="B1" s=""><v>6</v></c></row>'
                '<row r="2"><c r="A2" t="s"><v>-1</v></c></row></sheetData>')


def missing_sheet_part():
    return book(parts={"xl/worksheets/sheet1.xml": None})


def bad_shared_formula(text):
    return book(f'<sheetData><row r="1"><c r="A1"><f t="shared" si="0" ref="A1:A2">{text}</f></c></row>'
                '<row r="2"><c r="A2"><f t="shared" si="0"/></c></row></sheetData>')


def off_the_sheet():
    return book('<sheetData><row r="1048575"><c r="A1048575"><f t="shared" si="0" ref="A1048575:A1048576">'
                'B1048576</f></c></row><row r="1048576"><c r="A1048576"><f t="shared" si="0"/></c></row></sheetData>')


def huge_row_number():
    return book('<sheetData><row r="18446744073709551616"><c><v>3</v></c></row></sheetData>')


def huge_format_id():
    return book(styles='<numFmts><numFmt numFmtId="2147483648" formatCode="0.0"/></numFmts>'
                       '<cellXfs><xf numFmtId="0"/><xf numFmtId="2147483648"/></cellXfs>',
                sheet='<sheetData><row r="1"><c r="A1" s="1"><v>1</v></c></row></sheetData>')


def zip64_offset():
    data = bytearray(book())
    # The central directory entry of the workbook part points its local
    # header at 2**62 through a ZIP64 extra field.
    end = data.rfind(b"PK\x05\x06")
    start = int.from_bytes(data[end + 16:end + 20], "little")
    entries, pos = [], start
    while pos < end:
        name_len, extra_len, comment_len = (int.from_bytes(data[pos + i:pos + i + 2], "little") for i in (28, 30, 32))
        entry = bytearray(data[pos:pos + 46 + name_len + extra_len + comment_len])
        if entry[46:46 + name_len] == b"xl/workbook.xml":
            extra = (1).to_bytes(2, "little") + (8).to_bytes(2, "little") + (2 ** 62).to_bytes(8, "little")
            entry = entry[:46 + name_len] + extra
            entry[30:32] = len(extra).to_bytes(2, "little")
            entry[32:34] = b"\0\0"
            entry[42:46] = b"\xff\xff\xff\xff"
        entries.append(bytes(entry))
        pos += 46 + name_len + extra_len + comment_len
    directory = b"".join(entries)
    tail = bytearray(data[end:])
    tail[12:16] = len(directory).to_bytes(4, "little")
    return bytes(data[:start]) + directory + bytes(tail)


# What each hostile workbook gives read-only, editable and saved: a value, or
# the documented error (its class and words of its message).
HOSTILE = [
    ("utf16-doctype-sheet", lambda: utf16_bomb("sheet"), (UnsafeXMLError, "refuses to expand")),
    ("utf16-doctype-workbook", lambda: utf16_bomb("workbook"), (UnsafeXMLError, "refuses to expand")),
    ("utf16-doctype-styles", lambda: utf16_bomb("styles"), (UnsafeXMLError, "refuses to expand")),
    ("many-number-formats", many_formats, [[(1,)]]),
    ("too-many-formats", too_many_formats, (DamagedWorkbookError, "cell formats")),
    ("many-attributes", many_attributes, [[(1,)]]),
    # Read-only reading keeps none of them; an editable sheet would keep each to write it back.
    ("many-elements", many_elements, {"read-only": [[(1,)]],
                                      "editable": (DamagedWorkbookError, "elements besides its cells")}),
    ("long-whitespace", long_whitespace, (DamagedWorkbookError, "text or tag of more than 32 MiB")),
    ("long-row", long_row, (DamagedWorkbookError, "more cells than a sheet has columns")),
    ("cells-out-of-order", cells_out_of_order, [[(1, None, 3)]]),
    ("negative-indices", negative_indices, (DamagedWorkbookError, "shared string -1 is negative")),
    ("missing-sheet-part", missing_sheet_part, (DamagedWorkbookError, "part of sheet 'Data' is missing")),
    ("unmatched-paren", lambda: bad_shared_formula("SUM(1))"), (DamagedWorkbookError, "Unmatched )")),
    ("open-string", lambda: bad_shared_formula('A1+"'), (DamagedWorkbookError, "end of formula")),
    ("translated-off-the-sheet", off_the_sheet, (DamagedWorkbookError, "out of range")),
    ("huge-row-number", huge_row_number, (DamagedWorkbookError, "is not a row number")),
    ("huge-format-id", huge_format_id, [[(1,)]]),
    ("zip64-offset", zip64_offset, (WorkbookError, "")),
]


# Damage in formulas, which reading stored results alone does not meet.
FORMULA_DAMAGE = {"unmatched-paren", "open-string", "translated-off-the-sheet"}


def outcome(attempt):
    try:
        return attempt()
    except WorkbookError as e:
        return type(e), str(e)


@pytest.mark.parametrize("name, make, expected", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_workbooks(name, make, expected, tmp_path):
    # Each in a process of its own with 2 GiB of address space and a
    # deadline only a hang would reach: a bomb fails the test, not the run.
    path = tmp_path / "hostile.xlsx"
    path.write_bytes(make())
    script = textwrap.dedent(r"""
        import io, json, os, resource, sys
        if "asan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer reserves terabytes of shadow
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        import corvel
        from corvel.errors import WorkbookError
        data = open(sys.argv[1], "rb").read()
        def read_only():
            with corvel.open(io.BytesIO(data), formulas=sys.argv[2] == "formulas") as wb:
                return [[list(r) for r in s.rows()] for s in wb]
        def editable():
            wb = corvel.open(io.BytesIO(data), editable=True)
            out = io.BytesIO()
            wb.save(out)
            with corvel.open(out) as back:
                return [[list(r) for r in s.rows()] for s in back]
        def info():
            corvel.workbook_info(io.BytesIO(data))
            return None
        out = []
        for attempt in (read_only, editable, info):
            try:
                out.append(["ok", repr(attempt())])
            except WorkbookError as e:
                out.append([type(e).__name__, [c.__name__ for c in type(e).__mro__], str(e)])
        print(json.dumps(out))
    """)
    import json

    for mode in ("values", "formulas"):
        run = subprocess.run([sys.executable, "-c", script, str(path), mode], capture_output=True, text=True,
                             timeout=240)
        assert run.returncode == 0, run.stderr[-2000:]
        results = json.loads(run.stdout)
        for attempt, result in zip(("read-only", "editable", "info"), results):
            if isinstance(expected, dict):
                expected_here = expected.get(attempt, [])
            else:
                expected_here = expected
            if isinstance(expected_here, tuple):
                cls, words = expected_here
                if name in FORMULA_DAMAGE and attempt == "read-only" and mode == "values":
                    continue  # the stored results are read; the formulas are not
                assert result[0] != "ok" and cls.__name__ in result[1] and words in result[2], (attempt, result)
            elif attempt != "info":
                assert result == ["ok", repr([[list(r) for r in rows] for rows in expected_here])], (attempt, result)
            else:
                assert result[0] == "ok", result


def test_rows_out_of_order():
    # The editable mode sorts them; streaming cannot, and says so instead of
    # leaving row 2 out.
    data = rows_out_of_order()
    assert editable(data) == [[(None,), (2,), (None,), (None,), (5,)]]
    with pytest.raises(DamagedWorkbookError, match="row 2 is listed after row 5"):
        read_only(data)


def test_engine_argument_errors_name_the_argument_and_leave_objects_usable():
    from corvel import _corvel
    from corvel.cell import ReadOnlyCell
    from corvel.read.helpers import reader_helpers
    from corvel.read.parser import WorksheetParser
    from corvel.write.cells import writer_helpers

    out = []
    writer = _corvel.SheetWriter(corvel.new_workbook().create_sheet("S"), out.append, False, writer_helpers())
    for bad, error in (("x", TypeError), (2 ** 64, OverflowError), (1.5, TypeError)):
        with pytest.raises(error, match="row_idx"):
            writer.write_row([], bad)
    sheet = corvel.open(io.BytesIO(book()), editable=True)["Data"]
    sheet.row_dimensions = {"1": {}}
    with pytest.raises(corvel.NativeFallback) as info:
        _corvel.SheetWriter(sheet, out.append, False, writer_helpers()).write_sheet_data(lambda: [])
    assert str(info.value) == "row dimension keys"
    # Bounds are checked before a row is consumed: the reader goes on.
    part = f'<worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData></worksheet>'
    reader = _corvel.RowReader(io.BytesIO(part.encode()), WorksheetParser(), reader_helpers())
    with pytest.raises(OverflowError):
        reader.next_row(None, -2 ** 63, 2 ** 63 - 1, True, ReadOnlyCell, None)
    assert reader.next_row(None, 1, None, True, ReadOnlyCell, None) == (1, (1,))
    # A store's row is read at positions a key can hold: -1 was taken as
    # row 4,294,967,295 (and made a cell there), 2**32 + 1 as row 1.
    store = sheet._cells
    for row, col, error in ((-1, 1, ValueError), (2 ** 32 + 1, 1, ValueError), (1, -1, ValueError),
                            (2 ** 64, 1, OverflowError), ("1", 1, TypeError)):
        with pytest.raises(error, match="row|min_col"):
            store._row(row, col, 1, True)
    assert store._row(1, 1, 1, True) == ((1,), False) and len(store) == 1


@pytest.mark.parametrize("call, error", [
    (lambda ws: ws.iter_rows(min_row=2 ** 32 + 1), ValueError),
    (lambda ws: ws.iter_rows(min_row=-1), ValueError),
    (lambda ws: ws.iter_rows(min_col=2 ** 63 - 2, max_col=2 ** 63 - 1), ValueError),
    (lambda ws: ws.iter_rows(max_row="3"), TypeError),
    (lambda ws: ws.cell(1_048_577, 1), ValueError),
    (lambda ws: ws.cell(1, 0), ValueError),
    (lambda ws: ws["XFE1"], ValueError),
])
def test_every_row_and_column_argument_is_checked(call, error):
    ws = corvel.open(io.BytesIO(book()), editable=True)["Data"]
    with pytest.raises(error):
        list(call(ws))
    assert list(ws.values()) == [(1,)]  # nothing was made


def test_numpy_integers_are_row_and_column_numbers():
    import numpy as np

    ws = corvel.open(io.BytesIO(book()), editable=True)["Data"]
    ws.cell(np.int64(2), np.int32(1), 7)
    assert list(ws.iter_rows(min_row=np.int64(2), values_only=True)) == [(7,)]


def test_default_bounds_stop_at_the_last_value():
    # Empty formatted cells far away used to stretch iteration over
    # billions of positions.
    data = book('<sheetData><row r="1"><c r="A1"><v>1</v></c><c r="B1"><v>2</v></c></row>'
                '<row r="1048576"><c r="XFD1048576" s="1"/></row></sheetData>')
    ws = corvel.open(io.BytesIO(data), editable=True)["Data"]
    rows = ws.iter_rows(values_only=True)
    first = next(rows)
    assert first[:2] == (1, 2) and len(first) == 16_384
    assert list(rows) == []

