"""atheris harness for read_string_table.

    python fuzz/fuzz_read_string_table.py -max_total_time=60 [corpus_dir]

Inputs are raw bytes or, when the first byte is odd, a seed table mutated by
the rest of the input.  Contract: NativeFallback is fine, and so is an
exception raised by the package's own helpers on the raw XML they are given
(ElementTree's ParseError); a crash or anything else is a finding.
"""

import io
import sys
import xml.etree.ElementTree as ET

import atheris
from mutate import document

with atheris.instrument_imports():
    from corvel import _corvel
    from corvel.read.helpers import reader_helpers

SEEDS = [
    b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="3" uniqueCount="3">'
    b"<si><t>plain &amp; simple</t></si><si><r><rPr><b/><sz val=\"11\"/></rPr><t>rich</t></r>"
    b'<r><t xml:space="preserve"> run</t></r></si><si><t>_x005F_x000D_</t><rPh sb="0" eb="1"><t>p</t></rPh>'
    b"</si><si/></sst>",
    b'<x:sst xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:si count="1">'
    b"<x:t>\xc3\xa9<![CDATA[<>]]></x:t><x:r><x:rPr><zz/></x:rPr></x:r></x:si></x:sst>",
]

HELPERS = reader_helpers()


def TestOneInput(data):
    if not data:
        return
    fdp = atheris.FuzzedDataProvider(data)
    mode = fdp.ConsumeIntInRange(0, 3)
    doc = document(fdp, SEEDS, mode)
    try:
        out = _corvel.read_string_table(io.BytesIO(doc), HELPERS)
    except (_corvel.NativeFallback, ET.ParseError):
        return
    assert isinstance(out, list)


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
