#!/usr/bin/python3
"""Colour quality of vola's TIM palettes beside pngquant's.

For each photo-like picture (made by ImageMagick while the script runs), at
16 and 256 colours, without and with Floyd-Steinberg dithering:

  vola      vola convert IN OUT.tim --bpp 4|8 [--dither floyd-steinberg],
            the TIM's colours as a TIM shows them (5 bits a channel, widened
            (v << 3) | (v >> 2));
  pngquant  pngquant N [--nofs] IN (libimagequant), its palette then rounded
            to the nearest 5-bit value a channel and shown the same way, as
            a TIM CLUT would hold it.

PSNR is over red, green and blue against the source; "blurred" is the PSNR
of both pictures after a 5 x 5 box blur, which is what dithering is for (the
eye averages neighbouring pixels), so that less dithering cannot pass for a
better one. Times are the wall
time of each command, the best of --runs runs (PNG decoding included for
both; pngquant also encodes a PNG, vola a TIM).

usage: bench/quality.py [--vola build/tools/vola] [--size 512] [--runs 3]
                        [--markdown]
Needs numpy, Pillow, ImageMagick's convert and pngquant (Debian: python3-numpy,
python3-pil, imagemagick, pngquant).
"""
import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image


def pictures(size, tmp):
    """(name, path) of the photo-like pictures: plasma fractals, blurred a
    little as a lens would, and ImageMagick's built-in rose photograph."""
    out = []
    for seed in (7, 31, 101):
        path = os.path.join(tmp, f"plasma{seed}.png")
        subprocess.run(["convert", "-seed", str(seed), "-size", f"{size}x{size}", "plasma:fractal",
                        "-blur", "0x1.5", "-depth", "8", "-type", "TrueColor", path], check=True)
        out.append((f"plasma {seed}", path))
    path = os.path.join(tmp, "rose.png")
    subprocess.run(["convert", "rose:", "-filter", "Lanczos", "-resize", f"{size}x", "-depth", "8",
                    "-type", "TrueColor", path], check=True)
    out.append(("rose", path))
    return out


def rgb(path):
    return np.asarray(Image.open(path).convert("RGBA"), dtype=np.float64)[..., :3]


def blurred(a):
    """A 5 x 5 box blur of an H x W x 3 array, edges clamped."""
    p = np.pad(a, ((2, 2), (2, 2), (0, 0)), mode="edge")
    c = p.cumsum(0).cumsum(1)
    c = np.pad(c, ((1, 0), (1, 0), (0, 0)))
    h, w = a.shape[:2]
    return (c[5:5 + h, 5:5 + w] - c[:h, 5:5 + w] - c[5:5 + h, :w] + c[:h, :w]) / 25.0


def psnr(a, b):
    mse = np.mean((a - b) ** 2)
    return float("inf") if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


def shown5(v):
    """8-bit values as a TIM shows the nearest 5-bit value."""
    v = np.asarray(v, dtype=np.int64)
    q = np.clip((v * 31 + 127) // 255, 0, 31)
    cands = np.stack([np.clip(q - 1, 0, 31), q, np.clip(q + 1, 0, 31)])
    shown = (cands << 3) | (cands >> 2)
    best = np.argmin(np.abs(shown - v[None]), axis=0)
    return np.take_along_axis(shown, best[None], axis=0)[0]


def timed(cmd, runs):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - t)
    return best


def vola_case(vola, src, colours, dither, tmp, runs):
    tim = os.path.join(tmp, "v.tim")
    png = os.path.join(tmp, "v.png")
    cmd = [vola, "convert", src, tim, "--bpp", "4" if colours == 16 else "8", "-q"]
    if dither:
        cmd += ["--dither", "floyd-steinberg"]
    seconds = timed(cmd, runs)
    subprocess.run([vola, "convert", tim, png, "-q"], check=True)
    return rgb(png), seconds


def pngquant_case(src, colours, dither, tmp, runs):
    out = os.path.join(tmp, "q.png")
    cmd = ["pngquant", "--force", "--output", out, str(colours)]
    if not dither:
        cmd.append("--nofs")
    cmd.append(src)
    seconds = timed(cmd, runs)
    im = Image.open(out)
    if im.mode != "P":
        return rgb(out), seconds
    pal = np.array(im.getpalette()[: 3 * 256], dtype=np.int64).reshape(-1, 3)
    idx = np.asarray(im, dtype=np.int64)
    return shown5(pal)[idx].astype(np.float64), seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vola", default=os.path.join(os.path.dirname(__file__), "..", "build", "tools", "vola"))
    ap.add_argument("--size", type=int, default=512)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    args = ap.parse_args()
    for tool in ("convert", "pngquant"):
        if not shutil.which(tool):
            sys.exit(f"quality.py: {tool} is not installed")
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, src in pictures(args.size, tmp):
            ref = rgb(src)
            for colours in (16, 256):
                for dither in (False, True):
                    v, vt = vola_case(args.vola, src, colours, dither, tmp, args.runs)
                    q, qt = pngquant_case(src, colours, dither, tmp, args.runs)
                    rows.append((name, colours, "FS" if dither else "none", psnr(ref, v), psnr(ref, q),
                                 psnr(blurred(ref), blurred(v)), psnr(blurred(ref), blurred(q)), vt, qt))
    if args.markdown:
        print("| picture | colours | dither | vola PSNR | pngquant PSNR (5-bit) | difference | vola blurred | "
              "pngquant blurred | vola time | pngquant time |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for n, c, d, pv, pq, bv, bq, vt, qt in rows:
            print(f"| {n} | {c} | {d} | {pv:.2f} dB | {pq:.2f} dB | {pv - pq:+.2f} dB | {bv:.2f} dB | {bq:.2f} dB "
                  f"| {vt * 1000:.0f} ms | {qt * 1000:.0f} ms |")
    else:
        print(f"{'picture':12} {'colours':>7} {'dither':>6} {'vola':>8} {'pngquant':>9} {'diff':>7} "
              f"{'blur v':>7} {'blur pq':>7} {'vola s':>7} {'pq s':>7}")
        for n, c, d, pv, pq, bv, bq, vt, qt in rows:
            print(f"{n:12} {c:7} {d:>6} {pv:8.2f} {pq:9.2f} {pv - pq:+7.2f} {bv:7.2f} {bq:7.2f} {vt:7.3f} {qt:7.3f}")


if __name__ == "__main__":
    main()
