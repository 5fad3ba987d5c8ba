"""atheris harness for find_dimension (the reader's whole path).

    python fuzz/fuzz_find_dimension.py -max_total_time=60 [corpus_dir]

Inputs are either raw bytes or, when the first byte is odd, a seed worksheet
mutated by the rest of the input (so that most runs get deep into the reader).
Contract: NativeFallback is fine; a crash or any other exception is a finding.
"""

import io
import sys

import atheris
from mutate import document

with atheris.instrument_imports():
    from corvel import _corvel

SEEDS = [
    b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
    b'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
    b'<dimension ref="A1:C3"/><sheetData><row r="1" spans="1:3"><c r="A1" s="1" t="s"><v>0</v></c>'
    b'<c r="B1"><f t="shared" ref="B1:B3" si="0">A1*2</f><v>2</v></c></row></sheetData></worksheet>',
    b'\xef\xbb\xbf<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
    b"<!-- c --><?pi d?><x:sheetData><x:row><x:c><x:is><x:t xml:space='preserve'> a&amp;b&#x41; </x:t>"
    b"</x:is></x:c></x:row></x:sheetData><x:dimension><![CDATA[<]]></x:dimension></x:worksheet>",
]


class Source:
    def __init__(self, data, step):
        self.data = data
        self.step = step

    def read(self, n):
        out, self.data = self.data[: self.step], self.data[self.step :]
        return out


def TestOneInput(data):
    if not data:
        return
    fdp = atheris.FuzzedDataProvider(data)
    mode = fdp.ConsumeIntInRange(0, 3)
    step = fdp.ConsumeIntInRange(1, 70000)
    doc = document(fdp, SEEDS, mode)
    for src in (io.BytesIO(doc), Source(doc, step)):
        try:
            result = _corvel.find_dimension(src)
        except _corvel.NativeFallback:
            continue
        if result is not None:
            snippet, ns = result
            assert isinstance(snippet, bytes) and snippet in doc
            assert all(isinstance(p, str) and isinstance(u, str) for p, u in ns)


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
