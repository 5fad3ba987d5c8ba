"""Workbooks across a cluster: ``corvel.dask.read_excel`` makes one Dask
DataFrame of many workbooks, one partition per (file, sheet), each read by a
worker through fsspec, so that ``s3://bucket/reports/*.xlsx`` reads on a
cluster exactly as a local glob does on one machine.

Needs the optional extra: pip install 'corvel[dask]'.
"""

from __future__ import annotations

from typing import Any

from corvel.read.frames import Plan, _import, pandas_frame

__all__ = ["read_excel"]


def __dir__() -> list[str]:
    return sorted(__all__)


def _read_partition(part: tuple[Any, str | int, str | None], options: dict[str, Any]) -> Any:
    """One partition: a sheet of one file, read on a worker."""
    from corvel.read.workbook import ReadOnlyWorkbook

    openfile, sheet, path_column = part
    with openfile as f, ReadOnlyWorkbook(f) as wb:
        frame = pandas_frame(wb[sheet], Plan(**options))
    if path_column is not None:
        frame[path_column] = openfile.path
    return frame


def read_excel(urlpath: str | list[str], sheet_name: str | int | None = 0, *, header: int | None = 0,
               usecols: Any = None, nrows: int | None = None, skiprows: int | None = None, dtype: Any = None,
               errors: str = "null", include_path_column: bool | str = False,
               storage_options: dict[str, Any] | None = None, meta: Any = None) -> Any:
    """A ``dask.dataframe.DataFrame`` of the workbooks at `urlpath` (a path,
    a glob such as ``s3://bucket/reports/*.xlsx``, or a list of them, read
    through fsspec with `storage_options`): one partition per file and
    sheet (`sheet_name` a name or 0-based position, or None for every sheet
    of every file), each read as `corvel.read_excel` reads it (the same
    arguments).  `include_path_column` adds the file's path as a column
    (named "path", or as given).  The partitions must share their columns
    and types; `meta` (an empty pandas DataFrame) states them, otherwise
    the first partition is read to find them."""
    dd = _import("dask.dataframe", "dask")
    fsspec = _import("fsspec", "dask")
    if skiprows is not None and (isinstance(skiprows, bool) or not isinstance(skiprows, int)):
        raise TypeError(f"skiprows takes a number of rows to skip before the header, not {skiprows!r}")
    if sheet_name is not None and (isinstance(sheet_name, bool) or not isinstance(sheet_name, (str, int))):
        raise TypeError(f"sheet_name takes a sheet's name or 0-based position, or None, not {sheet_name!r}")
    options = dict(header=header, skip_rows=skiprows or 0, n_rows=nrows, columns=usecols, dtypes=dtype,
                   errors=errors)
    Plan(**options)  # checked here rather than on every worker
    files = fsspec.open_files(urlpath, mode="rb", **(storage_options or {}))
    if not files:
        raise FileNotFoundError(f"no workbook matches {urlpath!r}")
    path_column = ("path" if include_path_column is True else include_path_column) or None
    parts: list[tuple[Any, str | int, str | None]] = []
    for openfile in files:
        if sheet_name is None:
            from corvel.read.workbook import ReadOnlyWorkbook

            with openfile as f, ReadOnlyWorkbook(f) as wb:
                names = wb.sheet_names
            parts.extend((openfile, name, path_column) for name in names)
        else:
            parts.append((openfile, sheet_name, path_column))
    if meta is None:
        meta = _read_partition(parts[0], options).iloc[:0]
    return dd.from_map(_read_partition, parts, options=options, meta=meta, enforce_metadata=False)
