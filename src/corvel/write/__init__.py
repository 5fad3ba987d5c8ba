"""Writing: new workbooks row by row (`writeonly`) and the host's serialiser
of single cells that the engine's sheet writer calls back into (`cells`)."""
