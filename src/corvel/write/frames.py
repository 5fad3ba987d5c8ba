"""DataFrames into new workbooks: pandas, polars and Arrow tables written
through the write-only path, a slice of rows at a time."""

from __future__ import annotations

import os
from collections.abc import Iterator
from typing import IO, Any

from corvel.read.frames import _import
from corvel.write.writeonly import WriteOnlyWorkbook

# Rows turned into Python values at a time: the frame is read in slices, so
# what writing adds to the frame's own memory stays bounded.
SLICE_ROWS = 16_384


def _zone_error(name: Any, zone: Any) -> ValueError:
    return ValueError(f"column {name!r} holds times in the time zone {zone}, which a spreadsheet cannot keep: "
                      "convert them to local times first (pandas: .dt.tz_convert(None); "
                      "polars: .dt.replace_time_zone(None))")


def _pandas_rows(frame: Any) -> tuple[list[str], Iterator[list[Any]]]:
    pd = _import("pandas", "pandas")
    for name, dtype in frame.dtypes.items():
        if isinstance(dtype, pd.DatetimeTZDtype):
            raise _zone_error(name, dtype.tz)
    names = [str(c) for c in frame.columns]

    def values(column: Any) -> list[Any]:
        """A column's values as Python's own: int, float, bool, str,
        datetime (not pandas' Timestamp), timedelta, None where missing."""
        kind = column.dtype.kind
        if kind in "iufb" and not isinstance(column.dtype, pd.api.extensions.ExtensionDtype):
            return column.tolist()  # NaN stays a float: written as an empty cell
        if kind == "M":
            return column.to_numpy(dtype="datetime64[us]").astype(object).tolist()
        if kind == "m":
            return column.to_numpy(dtype="timedelta64[us]").astype(object).tolist()
        return column.to_numpy(dtype=object, na_value=None).tolist()

    def rows() -> Iterator[list[Any]]:
        for start in range(0, len(frame), SLICE_ROWS):
            part = frame.iloc[start:start + SLICE_ROWS]
            yield from zip(*[values(part.iloc[:, j]) for j in range(part.shape[1])])
    return names, rows()


def _polars_rows(frame: Any) -> tuple[list[str], Iterator[list[Any]]]:
    pl = _import("polars", "polars")
    for name, dtype in frame.schema.items():
        if isinstance(dtype, pl.Datetime) and dtype.time_zone is not None:
            raise _zone_error(name, dtype.time_zone)

    def rows() -> Iterator[list[Any]]:
        for start in range(0, frame.height, SLICE_ROWS):
            yield from frame.slice(start, SLICE_ROWS).iter_rows()
    return list(frame.columns), rows()


def _arrow_rows(data: Any) -> tuple[list[str], Iterator[list[Any]]]:
    pa = _import("pyarrow", "arrow")
    reader = pa.RecordBatchReader.from_stream(data)
    for field in reader.schema:
        if pa.types.is_timestamp(field.type) and field.type.tz is not None:
            raise _zone_error(field.name, field.type.tz)

    def rows() -> Iterator[list[Any]]:
        for batch in reader:
            for start in range(0, batch.num_rows, SLICE_ROWS):
                part = batch.slice(start, SLICE_ROWS)
                yield from zip(*[column.to_pylist() for column in part.columns])
    return list(reader.schema.names), rows()


def frame_rows(frame: Any) -> tuple[list[str], Iterator[list[Any]]]:
    """The column names and the rows (of Python values) of a pandas or
    polars DataFrame or of anything that exports an Arrow stream."""
    module = type(frame).__module__.split(".")[0]
    if module == "pandas":
        return _pandas_rows(frame)
    if module == "polars":
        return _polars_rows(frame)
    if hasattr(frame, "__arrow_c_stream__"):
        return _arrow_rows(frame)
    raise TypeError(f"write_excel takes a pandas or polars DataFrame or an Arrow table, not {type(frame).__name__}")


def header_width(name: str) -> float:
    """A column width (in characters) that shows its header."""
    return min(255.0, max(8.43, len(name) * 1.2 + 2))


def write_excel(frame: Any, path: str | os.PathLike[str] | IO[bytes], sheet_name: str = "Sheet1", *,
                header: bool = True) -> None:
    """Writes a pandas or polars DataFrame, or any Arrow table (anything with
    ``__arrow_c_stream__``), as a new workbook of one sheet: the column names
    in a bold header row (unless `header` is False), the columns as wide as
    their names, dates with a date format, texts as texts (a text starting
    with "=" too), missing values and NaN as empty cells.  Times with a time
    zone are refused: a spreadsheet has none.  Rows are written as they are
    read, so memory stays bounded by the frame itself."""
    names, rows = frame_rows(frame)
    wb = WriteOnlyWorkbook(non_finite="empty")
    ws = wb.create_sheet(sheet_name)
    ws._texts_as_text = True
    if header:
        ws._widths = {i: header_width(name) for i, name in enumerate(names, 1)}
        ws._append_header(names)
    append = ws.append
    for row in rows:
        append(row)
    wb.save(path)
