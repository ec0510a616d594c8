"""Prints, as JSON, what mutagen reads from an MP3 file: the ID3 tag (ID3v1 values merged in
where ID3v2 lacks them, as mutagen does), the APEv2 tag, and any warning mutagen raised.

Usage: tag_view.py FILE
"""
import json
import sys
import warnings

import mutagen.apev2
import mutagen.id3


def texts(frame):
    if hasattr(frame, "people"):  # TIPL, TMCL, IPLS
        return [f"{role}: {name}" for role, name in frame.people]
    if hasattr(frame, "text"):
        if isinstance(frame.text, str):  # USLT, SYLT
            return [frame.text]
        return [str(t) for t in frame.text]
    if frame.FrameID == "APIC":
        return [f"{frame.mime} picture {int(frame.type)} of {len(frame.data)} bytes"]
    if frame.FrameID == "RVA2":  # as the save writes it into a TXXX
        return [f"{frame.desc}: channel {frame.channel} {frame.gain:.2f} dB"]
    if hasattr(frame, "url"):
        return [frame.url]
    return [repr(frame)]


def main(path):
    view = {"id3": None, "version": None, "unknown": [], "ape": {}, "warnings": []}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            tag = mutagen.id3.ID3(path)
            view["version"] = list(tag.version)
            view["unknown"] = [f.FrameID if hasattr(f, "FrameID") else repr(f) for f in tag.unknown_frames]
            view["id3"] = {key: texts(frame) for key, frame in tag.items()}
        except mutagen.id3.ID3NoHeaderError:
            pass
        try:
            ape = mutagen.apev2.APEv2(path)
            view["ape"] = {key: str(value).split("\0") for key, value in ape.items()
                           if value.kind == mutagen.apev2.TEXT}
        except mutagen.apev2.APENoHeaderError:
            pass
    view["warnings"] = [str(w.message) for w in caught]
    json.dump(view, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
