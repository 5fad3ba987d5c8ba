"""Saved workbooks open in a real spreadsheet program: LibreOffice converts them to CSV."""

import csv
import datetime as dt
import os
import shutil
import subprocess

import pytest
from package_check import check_package

from corvel.edit.workbook import load_workbook
from corvel.write.writeonly import WriteOnlyWorkbook

SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")
SAMPLE = os.path.join(os.path.dirname(__file__), "..", "src", "corvel", "data", "sample.xlsx")
pytestmark = pytest.mark.skipif(not SOFFICE, reason="LibreOffice is not installed")


# LibreOffice recalculates a workbook as it opens it only when told to (its
# default keeps the stored results); told so, it does what Excel does for a
# workbook that asks for it (fullCalcOnLoad), as an edited one does.
RECALCULATE = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema"
 xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse">
<value>0</value></prop></item></oor:items>
"""


def as_csv(path, tmp_path):
    profile = tmp_path / "profile"
    (profile / "user").mkdir(parents=True, exist_ok=True)
    (profile / "user" / "registrymodifications.xcu").write_text(RECALCULATE)
    subprocess.run([SOFFICE, f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to",
                    'csv:Text - txt - csv (StarCalc):44,34,76', "--outdir", str(tmp_path), str(path)],
                   check=True, capture_output=True, timeout=180)
    with open(tmp_path / (path.stem + ".csv"), encoding="utf-8", newline="") as f:
        return list(csv.reader(f))


@pytest.mark.parametrize("lxml", [False, True])
def test_write_only_workbook(tmp_path, lxml):
    if lxml:
        pytest.importorskip("lxml")
    wb = WriteOnlyWorkbook(lxml=lxml)
    ws = wb.create_sheet("Data")
    ws.append(["name", "n", "x"])
    ws.append(["a & <b>", 2, 1.5])
    ws.append(["tab\there _x0041_", -3, "=B3*2"])
    ws.append(["é日𝄞", True, None, "x"])
    ws.append([dt.date(2024, 2, 29), 0.1 + 0.2, 2**53 + 1])
    wb.save(tmp_path / "w.xlsx")
    check_package(tmp_path / "w.xlsx")
    rows = as_csv(tmp_path / "w.xlsx", tmp_path)
    assert rows[:4] == [["name", "n", "x", ""], ["a & <b>", "2", "1.5", ""], ["tab\there _x0041_", "-3", "-6", ""],
                        ["é日𝄞", "TRUE", "", "x"]]
    assert rows[4][0] in ("2/29/2024", "02/29/24", "2024-02-29", "29/02/2024", "02/29/2024") and rows[4][1] == "0.3"


def test_edited_workbook(tmp_path):
    wb = load_workbook(SAMPLE)
    wb["Sales"]["B2"] = 100
    wb["Sales"].cell(7, 1, "added")
    wb.save(tmp_path / "e.xlsx")
    check_package(tmp_path / "e.xlsx")
    rows = as_csv(tmp_path / "e.xlsx", tmp_path)
    assert rows[:2] == [["Region", "Units", "Price", "Total"], ["North", "100", "2.5", "250"]]
    assert rows[6][0] == "added"


def test_rewritten_corpus_workbooks_convert_alike(tmp_path):
    # Each workbook of the corpus that corvel reads, every sheet written from
    # its cells as edited sheets are, shows LibreOffice what the original
    # shows (its first sheet as CSV, with the stored results of formulas:
    # this profile does not recalculate).
    import glob
    import warnings

    from test_dimension_and_corpus import CORPUS

    originals, copies = tmp_path / "original", tmp_path / "copy"
    originals.mkdir()
    copies.mkdir()
    names = {}
    for path in sorted(glob.glob(os.path.join(CORPUS, "**", "*.xlsx"), recursive=True)):
        if os.path.getsize(path) > 1_000_000:
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                wb = load_workbook(path)
                for ws in wb.worksheets:
                    ws._touched = True
                name = f"{len(names):03d}.xlsx"
                wb.save(copies / name)
            except Exception:  # noqa: BLE001 - what corvel refuses is another test's business
                continue
        shutil.copyfile(path, originals / name)
        names[name] = os.path.relpath(path, CORPUS)
    for folder in (originals, copies):
        subprocess.run([SOFFICE, f"-env:UserInstallation=file://{tmp_path / 'profile'}", "--headless",
                        "--convert-to", 'csv:Text - txt - csv (StarCalc):44,34,76', "--outdir", str(folder),
                        *sorted(str(p) for p in folder.glob("*.xlsx"))], capture_output=True, timeout=900)
    differ = []
    for name, source in names.items():
        csv_name = name.replace(".xlsx", ".csv")
        if not (originals / csv_name).exists():
            continue  # LibreOffice cannot open the original
        if not (copies / csv_name).exists() or (copies / csv_name).read_bytes() != (originals / csv_name).read_bytes():
            differ.append(source)
    assert differ == []
    assert len(names) > 80
