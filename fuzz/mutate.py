"""Input shaping shared by the fuzz harnesses."""


def document(fdp, seeds, mode):
    """Raw bytes of the input (even `mode`), or one of `seeds` (chosen by
    mode >> 1) with up to eight insertions and deletions driven by the input."""
    if not mode & 1:
        return fdp.ConsumeBytes(fdp.remaining_bytes())
    doc = bytearray(seeds[(mode >> 1) % len(seeds)])
    for _ in range(fdp.ConsumeIntInRange(1, 8)):
        i = fdp.ConsumeIntInRange(0, len(doc))
        piece = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 4))
        if fdp.ConsumeBool():
            doc[i:i] = piece
        else:
            del doc[i : i + len(piece) + 1]
    return bytes(doc)
