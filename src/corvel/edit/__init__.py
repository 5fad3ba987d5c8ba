"""Editing: workbooks loaded whole (`workbook`) and their sheets (`worksheet`)."""
