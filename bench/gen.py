"""Generators of synthetic worksheet parts for benchmarks and tests."""

import random

MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"

HEADER = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    f'<worksheet xmlns="{MAIN_NS}" '
    'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
    '<sheetViews><sheetView workbookViewId="0"/></sheetViews>'
    '<sheetFormatPr defaultRowHeight="15"/><sheetData>'
).encode()
FOOTER = b'</sheetData><pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/></worksheet>'


def col_letter(i):
    s = ""
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        s = chr(65 + r) + s
    return s


def row_xml(r, ncols, rnd):
    cells = []
    for c in range(ncols):
        ref = f"{col_letter(c)}{r}"
        k = rnd.random()
        if k < 0.4:
            cells.append(f'<c r="{ref}" s="1"><v>{rnd.random() * 1000:.6g}</v></c>')
        elif k < 0.75:
            cells.append(f'<c r="{ref}" s="2" t="s"><v>{rnd.randrange(5000)}</v></c>')
        elif k < 0.9:
            cells.append(f'<c r="{ref}"><v>{rnd.randrange(100000)}</v></c>')
        else:
            cells.append(f'<c r="{ref}" s="3"><f>SUM(A{r}:C{r})*2</f><v>{rnd.randrange(1000)}</v></c>')
    return f'<row r="{r}" spans="1:{ncols}">{"".join(cells)}</row>'.encode()


def worksheet(target_bytes, ncols=12, seed=1):
    """A worksheet part of about `target_bytes`, without a dimension element.

    Row numbers and cell references are unique; the cell contents repeat
    every 200 rows (a block is generated once as templates), which keeps
    generation fast for hundreds of megabytes.
    """
    rnd = random.Random(seed)
    templates = [row_xml(0, ncols, rnd).decode().replace('r="0"', 'r="{r}"').replace('0"', '{r}"').replace("A0:C0", "A{r}:C{r}")
                 for _ in range(200)]
    parts = [HEADER]
    size = len(HEADER)
    r = 1
    while size < target_bytes:
        b = templates[r % 200].format(r=r).encode()
        parts.append(b)
        size += len(b)
        r += 1
    parts.append(FOOTER)
    return b"".join(parts)
