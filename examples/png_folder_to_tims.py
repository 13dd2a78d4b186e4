#!/usr/bin/python3
"""Turn a folder of PNGs into 8-bit TIMs that share one palette.

    png_folder_to_tims.py IN_DIR OUT_DIR [--pos X,Y] [--clut-pos X,Y]

The palette is made by stacking every picture's pixels into one tall
picture and saving that as an 8-bit TIM through vola, which picks at most
256 colours (reducing them if need be, and saying so); each picture then
takes its own rows of that TIM's indices, with the shared CLUT.
"""
import argparse
import pathlib
import sys
import warnings

import numpy as np
from PIL import Image

import vola

STRIP = 256  # width of the stacked picture: a whole number of 16-bit words


def pair(text):
    x, y = text.split(",")
    return int(x), int(y)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("in_dir", type=pathlib.Path)
    ap.add_argument("out_dir", type=pathlib.Path)
    ap.add_argument("--pos", type=pair, default=(640, 0), help="pixel block position, default 640,0")
    ap.add_argument("--clut-pos", type=pair, default=(0, 480), help="CLUT position, default 0,480")
    args = ap.parse_args()

    paths = sorted(args.in_dir.glob("*.png"))
    if not paths:
        sys.exit(f"{args.in_dir}: no .png files")
    pictures = []
    for p in paths:
        with Image.open(p) as img:
            pictures.append(np.asarray(img.convert("RGBA")))

    # All pixels in one row after another, padded with a pixel of the first
    # picture so that the padding brings no colour of its own.
    pixels = np.concatenate([p.reshape(-1, 4) for p in pictures])
    pad = -len(pixels) % STRIP
    stacked = np.concatenate([pixels, np.repeat(pixels[:1], pad, axis=0)]).reshape(-1, STRIP, 4)
    shared = vola.open(vola.save(stacked, None, format="tim", bpp=8))
    indices = shared.indices.reshape(-1)

    args.out_dir.mkdir(parents=True, exist_ok=True)
    start, failed = 0, 0
    for path, picture in zip(paths, pictures):
        h, w = picture.shape[:2]
        own = indices[start:start + h * w].reshape(h, w)
        start += h * w
        out = args.out_dir / (path.stem + ".tim")
        try:
            with warnings.catch_warnings():
                # The notes were given for the stacked picture already.
                warnings.simplefilter("ignore", vola.SaveNote)
                vola.save(vola.Picture.from_indexed(own, shared.palette), out, bpp=8,
                          pos=args.pos, clut_pos=args.clut_pos)
        except vola.Error as e:
            print(f"{path}: {e}", file=sys.stderr)
            failed += 1
            continue
        print(f"{out}: {w} x {h}")
    print(f"{len(np.unique(indices))} colours in the shared CLUT of {len(shared.palette)} entries")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
