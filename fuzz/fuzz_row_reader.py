"""atheris harness for RowReader (the worksheet parser and cell interpretation).

    python fuzz/fuzz_row_reader.py -max_total_time=60 [corpus_dir]

Inputs are raw bytes or, when the first byte is odd, a seed worksheet mutated
by the rest of the input; the parser options come from the input too.
Contract: NativeFallback is fine (the engine reports helper errors as
NativeFallback as well); a crash or any other exception is a finding.
"""

import io
import sys

import atheris
from mutate import document

with atheris.instrument_imports():
    from corvel import _corvel
    from corvel.cell import EMPTY_CELL, ReadOnlyCell
    from corvel.read.helpers import reader_helpers
    from corvel.read.parser import WorksheetParser

SEEDS = [
    b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><dimension ref="A1:C3"/>'
    b'<sheetData><row r="1" spans="1:3" ht="20"><c r="A1" s="1" t="s"><v>0</v></c><c r="B1" s="5"><v>61.5</v></c>'
    b'<c r="C1"><f t="shared" ref="C1:C3" si="0">A1*2</f><v>2</v></c></row><row><c t="b"><v>1</v></c>'
    b'<c r="C2"><f t="shared" si="0"/><v>4</v></c><c t="inlineStr"><is><t>x</t></is></c></row></sheetData>'
    b'<mergeCells count="1"><mergeCell ref="A1:B1"/></mergeCells></worksheet>',
    b'<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>'
    b'<x:row r="2"><x:c r="A2" t="str"><x:f t="array" ref="A2">1+1</x:f><x:v>2</x:v></x:c>'
    b'<x:c r="B2" t="d"><x:v>2024-01-02</x:v></x:c><x:c t="e"><x:v>#N/A</x:v></x:c></x:row></x:sheetData>'
    b"</x:worksheet>",
]
HELPERS = reader_helpers()


def TestOneInput(data):
    if not data:
        return
    fdp = atheris.FuzzedDataProvider(data)
    mode = fdp.ConsumeIntInRange(0, 3)
    flags = fdp.ConsumeIntInRange(0, 7)
    doc = document(fdp, SEEDS, mode)
    parser = WorksheetParser(["a", "b"], data_only=bool(flags & 1), formula_and_value=bool(flags & 2),
                             rich_text=bool(flags & 4), date_formats={5})
    reader = _corvel.RowReader(io.BytesIO(doc), parser, HELPERS)
    try:
        while reader.next_row("ws", 1, None, bool(flags & 1), ReadOnlyCell, EMPTY_CELL) is not None:
            pass
    except _corvel.NativeFallback:
        return


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
