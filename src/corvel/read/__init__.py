"""Reading: read-only workbooks and sheets (`workbook`, `sheet`), the parser
settings and pure-Python reader (`parser`), shared strings and rich text
(`strings`), the engine's helpers (`helpers`), `dimension`, `prescan` and
`workbook_info` (`info`)."""
