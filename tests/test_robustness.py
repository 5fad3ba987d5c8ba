"""Workbooks as other programs write them, and files that are not workbooks:
each reads right or fails with one documented error, through the API and the
command line; the whole corpus is swept."""

import datetime as dt
import glob
import io
import os
import sys
import warnings
import zipfile
from unittest import mock

import pytest

import corvel
from corvel.__main__ import main
from corvel.errors import (DamagedWorkbookError, EncryptedWorkbookError, NotAWorkbookError, UnsafeXMLError,
                           WorkbookError, WorkbookNotFoundError)
from corvel.edit.workbook import load_workbook
from test_dimension_and_corpus import CORPUS

TRANSITIONAL = {
    "main": "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
    "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
}
STRICT = {
    "main": "http://purl.oclc.org/ooxml/spreadsheetml/main",
    "r": "http://purl.oclc.org/ooxml/officeDocument/relationships",
}
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
SHEET = ('<sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" s="1"><v>45000.5</v></c>'
         '<c r="C1"><v>7</v></c></row><row r="2"><c r="A2" t="s"><v>1</v></c><c r="B2" s="2"><v>1.5</v></c>'
         '</row></sheetData>')


def build(ns=TRANSITIONAL, names=None, sheet=SHEET, date1904=False, strings=("first", "second"), sep="/",
          drop=()):
    """A workbook package; `names` renames parts in the zip (relationship
    targets keep the usual names), `sep` is the zip's path separator."""
    names = names or {}
    m, r = ns["main"], ns["r"]
    rel = lambda kind: f"{r}/{kind}"  # noqa: E731
    styles = (f'<styleSheet xmlns="{m}"><numFmts><numFmt numFmtId="170" formatCode="[h]:mm"/></numFmts>'
              f'<cellXfs><xf numFmtId="0"/><xf numFmtId="22"/><xf numFmtId="170"/></cellXfs></styleSheet>')
    sst = f'<sst xmlns="{m}">' + "".join(f"<si><t>{s}</t></si>" for s in strings) + "</sst>"
    pr = '<workbookPr date1904="1"/>' if date1904 else ""
    parts = {
        "_rels/.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="a" Type="{rel("officeDocument")}" '
                       f'Target="/xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{m}" xmlns:r="{r}">{pr}<sheets><sheet name="Data" sheetId="1" '
                           f'r:id="s1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{PKG}">'
        f'<Relationship Id="s1" Type="{rel("worksheet")}" Target="worksheets/sheet1.xml"/>'
        f'<Relationship Id="s2" Type="{rel("sharedStrings")}" Target="sharedStrings.xml"/>'
        f'<Relationship Id="s3" Type="{rel("styles")}" Target="../elsewhere/look.xml"/></Relationships>',
        "xl/worksheets/sheet1.xml": f'<worksheet xmlns="{m}">{sheet}</worksheet>',
        "xl/sharedStrings.xml": sst,
        "elsewhere/look.xml": styles,
    }
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            if name not in drop:
                z.writestr(names.get(name, name).replace("/", sep), text)
    return buf.getvalue()


EXPECTED = [("first", dt.datetime(2023, 3, 15, 12), 7), ("second", dt.timedelta(hours=36))]


def read_all(data):
    with corvel.open(io.BytesIO(data)) as wb:
        rows = list(wb["Data"].rows())
    editable = corvel.open(io.BytesIO(data), editable=True)
    python = load_workbook(io.BytesIO(data), engine=False)
    assert list(editable["Data"].values()) == list(python["Data"].values())
    return rows, [tuple(v for v in row if v is not None) for row in editable["Data"].values()]


@pytest.mark.parametrize(
    "data",
    [
        build(),
        build(ns=STRICT),
        build(names={"xl/workbook.xml": "XL/Workbook.XML", "xl/worksheets/sheet1.xml": "xl/Worksheets/Sheet1.xml",
                     "xl/_rels/workbook.xml.rels": "xl/_rels/WORKBOOK.xml.rels"}),
        build(sep="\\"),
    ],
    ids=["transitional", "strict", "names-in-other-case", "backslash-separators"],
)
def test_producers_spellings_read_the_same(data):
    rows, editable = read_all(data)
    assert rows == EXPECTED
    assert editable == [tuple(v for v in row if v is not None) for row in EXPECTED]


def test_strict_epoch_and_info():
    data = build(ns=STRICT, date1904=True)
    with corvel.open(io.BytesIO(data)) as wb:
        assert list(wb[0].rows())[0][1] == dt.datetime(2027, 3, 16, 12)
    (info,) = corvel.workbook_info(io.BytesIO(data))
    assert info.scanned == "A1:C2" and info.corner_styles["C2"]["style"] == 0 if "C2" in info.corner_styles else True


def corrupt_crc(data, part):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        info = z.getinfo(part)
    out = bytearray(data)
    start = info.header_offset + 30 + len(part.encode()) + len(info.extra)
    out[start + 2] ^= 0x55
    return bytes(out)


def needs_zip_version(data, version):
    """The package with its first entry asking for a newer zip reader."""
    at = data.index(b"PK\x01\x02") + 6  # "version needed to extract" in the central directory
    return data[:at] + version.to_bytes(2, "little") + data[at + 2:]


STORED = io.BytesIO()
with zipfile.ZipFile(STORED, "w", zipfile.ZIP_STORED) as _z:
    for _name in zipfile.ZipFile(io.BytesIO(build())).namelist():
        _z.writestr(_name, zipfile.ZipFile(io.BytesIO(build())).read(_name))


@pytest.mark.parametrize(
    "data, error, words",
    [
        (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(500), EncryptedWorkbookError, "password-protected"),
        (b"name,value\n1,2\n", NotAWorkbookError, "not a zip package"),
        (build()[:300], NotAWorkbookError, "damaged or truncated"),
        (needs_zip_version(build(), 67), NotAWorkbookError, "zip file version 6.7"),
        (corrupt_crc(STORED.getvalue(), "xl/worksheets/sheet1.xml"), DamagedWorkbookError, "xl/worksheets/sheet1.xml"),
        (build(drop=("_rels/.rels", "xl/workbook.xml")), DamagedWorkbookError, "no workbook part"),
        (build(strings=("only",)), DamagedWorkbookError, "cell A2: shared string 1 is past the end"),
        (build(sheet='<!DOCTYPE x [<!ENTITY e "boom">]><sheetData/>'.join(["", ""])), DamagedWorkbookError, "XML"),
        # ElementTree cannot take a namespace name with its own separator in it
        (build(sheet='<sheetData xmlns:x="urn:a}b"><row r="1"><c r="A1" t="inlineStr"><is><r><rPr/><t>x</t></r></is>'
                     '</c></row></sheetData>'), DamagedWorkbookError, "not well-formed XML"),
    ],
    ids=["encrypted", "not-a-zip", "truncated", "newer-zip", "bad-crc", "no-workbook", "string-past-table", "misplaced-doctype",
         "brace-in-namespace"],
)
def test_clear_errors(tmp_path, capsys, data, error, words):
    path = tmp_path / "book.xlsx"
    path.write_bytes(data)
    for attempt in (lambda: [list(s.rows()) for s in corvel.open(path)],
                    lambda: corvel.open(path, editable=True)):
        with pytest.raises(error) as e:
            attempt()
        assert words in str(e.value) and "\n" not in str(e.value)
        assert str(e.value).count("sheet 'Data'") <= 1  # the place is named once
    assert main(["rows", str(path)]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("corvel: ") and words in err


def replace_part(data, part, content, compress_type=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name in src.namelist():
            z.writestr(name, content if name == part else src.read(name),
                       compress_type if name == part else zipfile.ZIP_DEFLATED)
    return out.getvalue()


def unknown_method(data, part):
    """The part's local and central entries claim compression method 99."""
    out = bytearray(data)
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        info = z.getinfo(part)
    out[info.header_offset + 8:info.header_offset + 10] = (99).to_bytes(2, "little")
    entry = bytes(out).rfind(b"PK\x01\x02", 0, bytes(out).rfind(part.encode()))
    out[entry + 10:entry + 12] = (99).to_bytes(2, "little")
    return bytes(out)


@pytest.mark.parametrize(
    "data, words",
    [
        (replace_part(build(), "xl/worksheets/sheet1.xml", b'<worksheet xmlns="\xd0"><sheetData/></worksheet>'),
         "not well-formed"),
        (unknown_method(build(), "xl/worksheets/sheet1.xml"), "'xl/worksheets/sheet1.xml' cannot be read"),
        # expat refuses multi-byte codecs with a ValueError and unknown names
        # with a LookupError, not a ParseError
        (replace_part(build(), "xl/worksheets/sheet1.xml", b'<?xml version="1.0" encoding="UTF-7"?>'
                      b'<worksheet xmlns="' + TRANSITIONAL["main"].encode() + b'"><sheetData/></worksheet>'),
         "the worksheet declares an encoding that cannot be read"),
        (replace_part(build(), "xl/sharedStrings.xml", b'<?xml version="1.0" encoding="no-such-codec"?>'
                      b'<sst xmlns="' + TRANSITIONAL["main"].encode() + b'"><si><t>a</t></si></sst>'),
         "the shared-string table declares an encoding that cannot be read"),
        (replace_part(build(), "xl/workbook.xml", b'<?xml version="1.0" encoding="big5"?><workbook/>'),
         "'xl/workbook.xml' declares an encoding that cannot be read"),
        # text where a number, a row number, a reference or a date belongs:
        # the conversion's ValueError, named as damage in one line
        *[(replace_part(build(), "xl/worksheets/sheet1.xml", f'<worksheet xmlns="{TRANSITIONAL["main"]}"><sheetData>'
                        f'{row}</sheetData></worksheet>'.encode()), words)
          for row, words in [('<row r="1"><c r="A1"><v>2613.5\n 8</v></c></row>', r"'2613.5\\n 8' is not a number$"),
                             ('<row r="1"><c r="A1"><v>0x10</v></c></row>', "'0x10' is not a whole number$"),
                             ('<row r="1"><c r="A1" t="b"><v>yes</v></c></row>', "'yes' is not a whole number$"),
                             ('<row r="A1"><c><v>1</v></c></row>', "'A1' is not a row number$"),
                             ('<row r="1"><c r="1A"><v>1</v></c></row>', "'1A' is not a cell reference$"),
                             ('<row r="1"><c r="A1" t="d"><v>soon</v></c></row>', "'soon' is not an ISO 8601 date$"),
                             # past the interpreter's limit for converting digits
                             (f'<row r="1"><c r="A1"><v>{"9" * 5000}</v></c></row>',
                              r"'9{37}\.\.\.' is a whole number of more than 4300 digits, too long to read$")]],
    ],
    ids=["root-not-utf8", "unknown-compression", "sheet-in-utf7", "strings-in-unknown-codec", "workbook-in-big5",
         "number-with-line-break", "hex-number", "boolean-word", "row-reference", "reversed-reference", "date-word",
         "huge-whole-number"],
)
def test_broken_parts_fail_clearly(data, words):
    for attempt in (lambda: [list(s.rows()) for s in corvel.open(io.BytesIO(data))],
                    lambda: corvel.open(io.BytesIO(data), editable=True)):
        with pytest.raises(DamagedWorkbookError, match=words):
            attempt()


def test_a_name_stored_twice_saves_once():
    data = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns of the duplicate
        with zipfile.ZipFile(io.BytesIO(build())) as src, zipfile.ZipFile(data, "w") as z:
            for name in src.namelist():
                z.writestr(name, src.read(name))
            z.writestr("xl/worksheets/sheet1.xml", f'<worksheet xmlns="{TRANSITIONAL["main"]}"><sheetData><row r="1">'
                                                   '<c r="A1"><v>2</v></c></row></sheetData></worksheet>')
    wb = corvel.open(io.BytesIO(data.getvalue()), editable=True)
    assert list(wb["Data"].values()) == [(2,)]
    out = io.BytesIO()
    wb.save(out)
    with zipfile.ZipFile(out) as z:
        assert [n for n in z.namelist() if n.endswith("sheet1.xml")] == ["xl/worksheets/sheet1.xml"]
    assert list(corvel.open(out)["Data"].rows()) == [(2,)]


def test_entity_declarations_are_refused_never_expanded(tmp_path):
    bomb = ('<?xml version="1.0"?><!DOCTYPE sst [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>'
            '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>&b;</t></si></sst>')
    data = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(build())) as src, zipfile.ZipFile(data, "w") as z:
        for name in src.namelist():
            z.writestr(name, bomb if name == "xl/sharedStrings.xml" else src.read(name))
    for attempt in (lambda: list(corvel.open(io.BytesIO(data.getvalue()))[0].rows()),
                    lambda: corvel.open(io.BytesIO(data.getvalue()), editable=True)):
        with pytest.raises(UnsafeXMLError, match="refuses to expand"):
            attempt()


def test_missing_file_and_directory(tmp_path, capsys):
    with pytest.raises(WorkbookNotFoundError, match="there is no file") as e:
        corvel.open(tmp_path / "nope.xlsx")
    assert isinstance(e.value, FileNotFoundError)
    with pytest.raises(WorkbookNotFoundError, match="is a directory"):
        corvel.open(tmp_path, editable=True)
    assert main(["info", str(tmp_path)]) == 1
    assert "is a directory" in capsys.readouterr().err


# ---- the command line --------------------------------------------------------------------

def test_command_line(tmp_path, capsys):
    path = tmp_path / "book.xlsx"
    wb = corvel.new_workbook()
    ws = wb.create_sheet("Data")
    ws.append(["name", "n", "twice"])
    for i in range(1, 6):
        ws.append([f"row {i}" + "x" * 300 * (i == 3), i, f"=B{i + 1}*2"])
    wb.create_sheet("Other").append(["alone"])
    wb.save(path)

    assert main(["rows", str(path), "-n", "3"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Data" and len(out) == 4 and "row 1" in out[2] and all(len(line) <= 120 for line in out)
    assert main(["rows", str(path), "--csv", "--formulas", "-n", "0"]) == 0
    assert capsys.readouterr().out.splitlines()[1] == "row 1,1,=B2*2"
    assert main(["rows", str(path), "--csv", "--sheet", "Other"]) == 0
    assert capsys.readouterr().out == "alone\n"

    assert main(["convert", str(path), str(tmp_path / "out.csv"), "--all"]) == 0
    assert (tmp_path / "out-Other.csv").read_text() == "alone\n"
    assert (tmp_path / "out-Data.csv").read_text().splitlines()[2] == "row 2,2,"
    assert "6 rows in" in capsys.readouterr().err

    # sheets whose names give the same file name each get a file (the second
    # used to overwrite the first)
    twins = corvel.new_workbook()
    twins.create_sheet("Q1.2024").append(["dot"])
    twins.create_sheet("Q1_2024").append(["underscore"])
    twins.save(tmp_path / "twins.xlsx")
    assert main(["convert", str(tmp_path / "twins.xlsx"), str(tmp_path / "t.csv"), "--all"]) == 0
    assert [(tmp_path / name).read_text() for name in ("t-Q1_2024.csv", "t-Q1_2024-2.csv")] == ["dot\n", "underscore\n"]
    capsys.readouterr()

    assert main(["roundtrip", str(path), str(tmp_path / "again.xlsx")]) == 0
    out = capsys.readouterr().out
    # nothing changed: every part is copied as stored
    assert "7 parts identical" in out and "copied as stored" in out
    assert main(["roundtrip", "--rewrite", str(path), str(tmp_path / "again.xlsx")]) == 0
    out = capsys.readouterr().out
    # corvel's own writer gives back the very bytes it wrote
    assert "7 parts identical" in out and "rewritten; every cell reads back the same" in out

    assert main(["info", str(path), "--json"]) == 0
    assert '"scanned": "A1:C6"' in capsys.readouterr().out

    # "-" reads the workbook from standard input (a pipe: read whole first)
    for command in (["rows", "-", "--csv", "-n", "2"], ["roundtrip", "-", str(tmp_path / "piped.xlsx")]):
        with mock.patch.object(sys, "stdin", io.TextIOWrapper(io.BytesIO(path.read_bytes()))):
            assert main(command) == 0
    out = capsys.readouterr().out
    assert out.startswith("name,n,twice\nrow 1,1,\n<stdin>: 2 sheets") and "7 parts identical" in out
    with pytest.raises(SystemExit):
        main(["rows", str(path), "-n", "-3"])
    assert "-3 is not a count" in capsys.readouterr().err

    assert main(["bench", str(path), "--repeat", "1"]) == 0
    assert "API / engine time" in capsys.readouterr().out

    with pytest.raises(SystemExit) as e:
        main(["--version"])
    assert e.value.code == 0 and capsys.readouterr().out.strip() == f"corvel {corvel.__version__}"
    for command in ("info", "rows", "convert", "roundtrip", "bench"):
        with pytest.raises(SystemExit):
            main([command, "--help"])
        assert "usage: corvel " + command in capsys.readouterr().out


# ---- the corpus ------------------------------------------------------------------------------

WORKBOOKS = sorted(glob.glob(os.path.join(CORPUS, "**", "*.xls[xm]"), recursive=True))


def values(rows):
    out = [tuple(row) for row in rows]
    out = [row[: max((i + 1 for i, v in enumerate(row) if v is not None), default=0)] for row in out]
    while out and not out[-1]:
        out.pop()
    return out


@pytest.mark.skipif(not WORKBOOKS, reason="corpus not available")
@pytest.mark.parametrize("path", WORKBOOKS, ids=[os.path.relpath(p, CORPUS) for p in WORKBOOKS])
def test_corpus_reads_or_fails_clearly(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            with corvel.open(path, formulas=True) as wb:
                engine = {s.name: values(s.rows()) for s in wb}
            python = load_workbook(path, engine=False)
        except WorkbookError as e:
            assert str(e) and "\n" not in str(e)
            return
        for ws in python:
            assert values(ws.values()) == engine[ws.title], ws.title
