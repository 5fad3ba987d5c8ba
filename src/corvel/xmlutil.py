"""Small XML helpers shared by the Python readers."""

import xml.etree.ElementTree as ET


def parse_snippet(snippet, namespaces):
    """Parse a captured element with the namespace bindings that were in scope."""
    decls = "".join(
        f' xmlns{":" + p if p else ""}="{_attr_escape(uri)}"' for p, uri in namespaces
    )
    wrapper = f"<_{decls}>".encode() + snippet + b"</_>"
    return ET.fromstring(wrapper)[0]


def _attr_escape(s):
    return (s.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")
            .replace("\t", "&#9;").replace("\n", "&#10;").replace("\r", "&#13;"))
