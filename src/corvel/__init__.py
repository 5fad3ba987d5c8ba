"""corvel: fast, exact reading and writing of SpreadsheetML (.xlsx) workbooks.

The hot loops run in the native engine ``corvel._corvel``; whenever the engine
cannot vouch for an input it raises ``NativeFallback`` and the pure-Python code
path of this package does the work instead.
"""

from corvel._corvel import NativeFallback

__all__ = ["NativeFallback"]
__version__ = "0.1.0"
