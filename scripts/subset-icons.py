#!/usr/bin/env python3
"""Cuts the icon font down to the glyphs the interface uses, each placed at its
fixed private-use code point. Picks artwork by icon name so the result does not
depend on how a given package version numbers its glyphs.

Usage: subset-icons.py <package.tgz> <out.ttf>
Fails when the package cannot be read: a program built without the icon
glyphs would show none."""
import io
import json
import sys
import tarfile

# code point -> icon names to try, first found wins
GLYPHS = [
    (0xE04D, ["log-in"]),
    (0xE055, ["ban"]),
    (0xE070, ["check"]),
    (0xE071, ["chevron-down"]),
    (0xE073, ["chevron-right"]),
    (0xE074, ["chevron-up"]),
    (0xE0A2, ["copy"]),
    (0xE0B6, ["download"]),
    (0xE0BD, ["external-link"]),
    (0xE0D6, ["flag"]),
    (0xE0F2, ["hash"]),
    (0xE0F4, ["headphones"]),
    (0xE0FE, ["info"]),
    (0xE103, ["languages"]),
    (0xE108, ["link"]),
    (0xE10E, ["loader-circle", "loader-2", "loader"]),
    (0xE112, ["log-out"]),
    (0xE11C, ["mic"]),
    (0xE11D, ["mic-off"]),
    (0xE121, ["monitor"]),
    (0xE122, ["moon"]),
    (0xE131, ["image"]),
    (0xE13C, ["phone-off"]),
    (0xE141, ["plus"]),
    (0xE149, ["refresh-cw"]),
    (0xE158, ["settings"]),
    (0xE15C, ["shield"]),
    (0xE17C, ["sun"]),
    (0xE18E, ["trash-2"]),
    (0xE1A0, ["user-check"]),
    (0xE1A2, ["user-plus"]),
    (0xE1A3, ["user-x"]),
    (0xE1A4, ["users"]),
    (0xE1AB, ["volume-2"]),
    (0xE1B2, ["x"]),
    (0xE1C0, ["triangle-alert", "alert-triangle"]),
    (0xE1D6, ["crown"]),
    (0xE1DD, ["palette"]),
    (0xE1F9, ["pencil"]),
    (0xE2A1, ["undo-2"]),
    (0xE464, ["scroll-text"]),
    (0xE466, ["circle-user-round", "user-circle-2", "user-round"]),
    (0xE62E, ["headphone-off"]),
]


def main():
    src, out = sys.argv[1], sys.argv[2]
    try:
        with tarfile.open(src) as tar:
            ttf = tar.extractfile("package/font/lucide.ttf").read()
            codes = json.load(tar.extractfile("package/font/codepoints.json"))
    except (OSError, KeyError, tarfile.TarError) as e:
        print(f"icon font unavailable ({e}): the npm package lucide-static is needed", file=sys.stderr)
        return 1

    from fontTools import subset
    from fontTools.ttLib import TTFont

    chosen = {}
    for cp, names in GLYPHS:
        name = next((n for n in names if n in codes), None)
        if name is None:
            print(f"icon font: no artwork for U+{cp:04X} ({names[0]})", file=sys.stderr)
            continue
        chosen[cp] = codes[name]

    font = TTFont(io.BytesIO(ttf))
    # The package's ligature tables do not parse and icons need none of them.
    for tag in ("GSUB", "GPOS", "GDEF", "morx"):
        if tag in font:
            del font[tag]
    cmap = font.getBestCmap()
    glyph_of = {cp: cmap[src_cp] for cp, src_cp in chosen.items() if src_cp in cmap}

    opts = subset.Options()
    opts.name_IDs = ["*"]
    opts.notdef_outline = True
    opts.layout_features = []
    sub = subset.Subsetter(opts)
    sub.populate(glyphs=sorted(set(glyph_of.values())))
    sub.subset(font)

    for table in font["cmap"].tables:
        if table.isUnicode():
            table.cmap = dict(glyph_of)
    font.save(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
