"""The standard library's expat as the reference for the native XML reader.

Both sides are reduced to the same normalised event list:
    ("start", uri, local, [(key, value), ...], namespaces)
    ("text", text)            adjacent character data merged, empty runs dropped
    ("end", uri, local)
where attribute keys are "local" or "{uri}local" and `namespaces` lists the
(prefix, uri) bindings in scope, outermost first.
"""

import io
import xml.parsers.expat

from corvel import _corvel_testing as T


# No XML document can contain U+0001, so it cannot clash with a URI (expat
# refuses URIs that contain the separator).
SEP = "\x01"


def _split(name):
    uri, sep, local = name.rpartition(SEP)
    return (uri, local) if sep else ("", name)


def _key(name):
    uri, local = _split(name)
    return "{%s}%s" % (uri, local) if uri else local


def expat_events(data):
    """Normalised events from expat, or raises ExpatError."""
    p = xml.parsers.expat.ParserCreate(namespace_separator=SEP)
    p.ordered_attributes = True
    out = []
    text = []
    scope = []  # (prefix, uri) per declaration, innermost last

    def flush():
        if text:
            s = "".join(text)
            text.clear()
            if s:
                out.append(("text", s))

    def in_scope():
        res = {}
        for prefix, uri in scope:
            res[prefix] = uri  # a dict keeps the first position of a key
        return list(res.items())

    def start_ns(prefix, uri):
        scope.append((prefix or "", uri or ""))

    def end_ns(prefix):
        for i in range(len(scope) - 1, -1, -1):
            if scope[i][0] == (prefix or ""):
                del scope[i]
                break

    def start(name, attrs):
        flush()
        uri, local = _split(name)
        pairs = [(_key(attrs[i]), attrs[i + 1]) for i in range(0, len(attrs), 2)]
        out.append(("start", uri, local, pairs, in_scope()))

    def end(name):
        flush()
        out.append(("end",) + _split(name))

    p.StartElementHandler = start
    p.EndElementHandler = end
    p.CharacterDataHandler = text.append
    p.StartNamespaceDeclHandler = start_ns
    p.EndNamespaceDeclHandler = end_ns
    p.Parse(data, True)
    flush()
    return out


def native_events(source):
    """Normalised events from the native reader (raises NativeFallback)."""
    out = []
    text = []
    for kind, local, uri, attrs, t, depth, ns in T.events(source):
        if kind == T.TEXT:
            text.append(t)
            continue
        if text:
            s = "".join(text)
            text.clear()
            if s:
                out.append(("text", s))
        if kind in (T.START, T.EMPTY):
            out.append(("start", uri, local, attrs, ns))
        elif kind == T.END:
            out.append(("end", uri, local))
    return out


class OneByte(io.RawIOBase):
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def read(self, n=-1):
        b = self.data[self.pos : self.pos + 1]
        self.pos += 1
        return bytes(b)


def native_outcome(data, one_byte=False):
    """("ok", events) or ("error", message) from the native reader."""
    src = OneByte(data) if one_byte else io.BytesIO(data)
    try:
        return ("ok", native_events(src))
    except T.NativeFallback as e:
        return ("error", str(e))
