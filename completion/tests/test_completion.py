"""The shell completions: bash completes as a user types (with and without
the bash-completion package), zsh loads them and completes too, and every
option and value they offer is one the tool accepts."""
import json
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.environ.get("VOLA_TOOL", "")
OUT = os.environ.get("VOLA_COMPLETION_DIR", "")
SOURCE = os.environ.get("VOLA_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

if not (TOOL and OUT and os.path.exists(os.path.join(OUT, "vola.bash"))):
    pytest.skip("VOLA_TOOL and VOLA_COMPLETION_DIR name no built tool and completions (run through ctest)",
                allow_module_level=True)


def model():
    out = subprocess.run([sys.executable, os.path.join(SOURCE, "completion", "gen_completion.py"), TOOL, "--json"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


MODEL = model()
COMMANDS = {c["name"]: c for c in MODEL["commands"]}


@pytest.fixture
def files(tmp_path):
    """A directory of a few pictures, a palette, a directory and a file whose name has a space."""
    for name in ("sprite.png", "sprite.tim", "sky.bmp", "reds.gpl", "two words.tim"):
        (tmp_path / name).write_bytes(b"")
    (tmp_path / "out").mkdir()
    (tmp_path / "sprites").mkdir()
    return tmp_path


def bash_complete(words, cwd, library=False):
    """COMPREPLY for COMP_WORDS words, the last being completed; library:
    with the bash-completion package loaded first."""
    script = []
    if library:
        script.append(f"source {BASH_COMPLETION}")
    script.append(f"source {os.path.join(OUT, 'vola.bash')}")
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    line = " ".join(words)
    script += [f"COMP_WORDS=({quoted})", f"COMP_CWORD={len(words) - 1}",
               f"COMP_LINE='{line}'", f"COMP_POINT={len(line)}",
               "_vola vola \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"",
               "printf '%s\\n' \"${COMPREPLY[@]}\""]
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", "\n".join(script)], cwd=cwd,
                       capture_output=True, text=True)
    assert r.returncode == 0 and not r.stderr, r.stderr
    return sorted(w for w in r.stdout.split("\n") if w)


# (name, COMP_WORDS, what COMPREPLY holds exactly)
CASES = [
    ("commands", ["vola", ""], sorted(COMMANDS)),
    ("a command's start", ["vola", "con"], ["convert"]),
    ("the tool's options", ["vola", "--v"], ["--version"]),
    ("a command's options", ["vola", "info", "--"], ["--help", "--json", "--page"]),
    ("options after files", ["vola", "convert", "sprite.png", "--di"], ["--dither"]),
    ("dither modes", ["vola", "convert", "sprite.png", "--dither", ""], ["floyd-steinberg", "none", "ordered"]),
    ("black rules", ["vola", "convert", "--black", "n"], ["nudge"]),
    ("stp rules", ["vola", "convert", "--stp", ""], ["all", "black", "colours", "keep", "none"]),
    ("formats", ["vola", "convert", "--to", "ti"], ["tif", "tiff", "tim"]),
    ("formats after =", ["vola", "convert", "--to", "=", ""],
     sorted(["tim", "bmp", "sgi", "rgb", "tiff", "tif", "lbm", "iff", "ilbm", "tpx", "png"])),
    ("a format after =", ["vola", "convert", "--to", "=", "pn"], ["png"]),
    ("a format in one word", ["vola", "convert", "--to=b"], ["--to=bmp"]),
    ("depths of every target", ["vola", "convert", "--bpp", ""], ["1", "16", "24", "4", "8"]),
    ("planes", ["vola", "convert", "--planes", ""], [str(n) for n in range(1, 9)]),
    ("a number is not guessed", ["vola", "convert", "-j", ""], []),
    ("files", ["vola", "convert", "sp"], ["sprite.png", "sprite.tim", "sprites"]),
    ("a file whose name has a space", ["vola", "info", "two"], ["two words.tim"]),
    ("files after a value", ["vola", "convert", "--to", "tim", "s"], ["sky.bmp", "sprite.png", "sprite.tim",
                                                                      "sprites"]),
    ("palette files", ["vola", "convert", "--palette", "r"], ["reds.gpl"]),
    ("directories only for -o", ["vola", "convert", "sprite.png", "-o", ""], ["out", "sprites"]),
    ("help takes commands", ["vola", "help", "t"], ["tim-pos"]),
    ("files only after --", ["vola", "convert", "--", "--"], []),
]


@pytest.mark.parametrize("library", [False, True], ids=["plain bash", "bash-completion"])
@pytest.mark.parametrize("name, words, want", CASES, ids=[c[0] for c in CASES])
def test_bash_completes(files, library, name, words, want):
    if library and not os.path.exists(BASH_COMPLETION):
        pytest.skip("no bash-completion package (Debian: bash-completion)")
    got = bash_complete(words, files, library)
    if library:
        # bash-completion's _filedir marks directories for the line editor
        # only, and names files with a space as they are.
        got = sorted(g.rstrip("/") for g in got)
    assert got == want


def test_bash_offers_every_value_the_usage_names(files):
    for c in MODEL["commands"]:
        for o in c["options"]:
            if o["kind"] == "words":
                for n in o["names"]:
                    assert bash_complete(["vola", c["name"], n, ""], files) == sorted(o["words"]), (c["name"], n)
        names = sorted(n for o in c["options"] for n in o["names"] if n.startswith("--"))
        assert bash_complete(["vola", c["name"], "--"], files) == names


def test_the_bash_completion_is_loaded_by_the_bash_completion_package(tmp_path):
    if not os.path.exists(BASH_COMPLETION):
        pytest.skip("no bash-completion package (Debian: bash-completion)")
    # The package's loader looks for completions/vola under XDG_DATA_DIRS.
    target = tmp_path / "share" / "bash-completion" / "completions"
    target.mkdir(parents=True)
    shutil.copy(os.path.join(OUT, "vola.bash"), target / "vola")
    script = (f"source {BASH_COMPLETION}\n"
              "__load_completion vola\n"
              "complete -p vola\n")
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, text=True,
                       env=dict(os.environ, XDG_DATA_DIRS=f"{tmp_path / 'share'}:/usr/share"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "complete -F _vola vola"


# ---- zsh ----

ZSH = shutil.which("zsh")
needs_zsh = pytest.mark.skipif(ZSH is None, reason="no zsh (Debian: zsh)")


@needs_zsh
def test_zsh_loads_the_completion(tmp_path):
    script = ("autoload -U compinit\n"
              f"compinit -u -D\n"
              f"source {os.path.join(OUT, '_vola')}\n"
              "print -r -- ${_comps[vola]}\n")
    r = subprocess.run([ZSH, "-f", "-c", script], capture_output=True, text=True, cwd=tmp_path,
                       env=dict(os.environ, HOME=str(tmp_path)))
    assert r.returncode == 0 and not r.stderr, r.stderr
    assert r.stdout.strip() == "_vola"
    # Through $fpath, as the package installs it.
    script = (f"fpath=({OUT} $fpath)\n"
              "autoload -U compinit\n"
              "compinit -u -D\n"
              "print -r -- ${_comps[vola]}\n")
    r = subprocess.run([ZSH, "-f", "-c", script], capture_output=True, text=True, cwd=tmp_path,
                       env=dict(os.environ, HOME=str(tmp_path)))
    assert r.returncode == 0 and not r.stderr, r.stderr
    assert r.stdout.strip() == "_vola"


def zsh_complete(line, cwd):
    """What zsh offers on TAB after line, in an interactive zsh on a
    pseudo-terminal (zsh_complete.zsh)."""
    r = subprocess.run([ZSH, "-f", os.path.join(HERE, "zsh_complete.zsh"), OUT, line], cwd=cwd,
                       capture_output=True, text=True, timeout=60, env=dict(os.environ, HOME=str(cwd)))
    assert r.returncode == 0, r.stderr
    return sorted(set(w for w in r.stdout.split("\n") if w))


# (name, the line before TAB, what zsh offers exactly)
ZSH_CASES = [
    ("commands", "vola ", sorted(COMMANDS)),
    ("the tool's options", "vola --", ["--help", "--version"]),
    ("a command's options", "vola info --", ["--help", "--json", "--page"]),
    ("dither modes", "vola convert sprite.png --dither ", ["floyd-steinberg", "none", "ordered"]),
    ("black rules after =", "vola convert --black=", ["nudge", "transparent", "visible"]),
    ("formats", "vola convert --to ti", ["tif", "tiff", "tim"]),
    ("files", "vola convert sp", ["sprite.png", "sprite.tim", "sprites"]),
    ("directories only for -o", "vola convert sprite.png -o ", ["out", "sprites"]),
    ("help takes commands", "vola help t", ["tim-pos"]),
]


@needs_zsh
@pytest.mark.parametrize("name, line, want", ZSH_CASES, ids=[c[0] for c in ZSH_CASES])
def test_zsh_completes(files, name, line, want):
    assert zsh_complete(line, files) == want


# ---- What is offered, the tool accepts ----

# The target each section of `vola help convert` is about.
TARGETS = {"tim": "tim", "bmp": "bmp", "sgi": "rgb", "tiff": "tif", "ilbm": "lbm", "tpx": "tpx", "png": "png"}


def run_tool(*args, cwd):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, cwd=cwd)


def test_every_offered_option_is_accepted(tmp_path):
    for c in MODEL["commands"]:
        for o in c["options"]:
            for n in o["names"]:
                args = [c["name"], n] + (["1"] if o["kind"] != "flag" else [])
                r = run_tool(*args, cwd=tmp_path)
                assert "unknown option" not in r.stderr, (args, r.stderr)
    for o in MODEL["options"]:
        for n in o["names"]:
            assert run_tool(n, cwd=tmp_path).returncode == 0, n


def test_every_offered_value_is_accepted(tmp_path):
    source = os.path.join(SOURCE, "examples", "checker4.tim")
    for o in COMMANDS["convert"]["options"]:
        if o["kind"] != "words":
            continue
        for word in o["words"]:
            results = []
            for section in o["sections"]:
                first = section.split(",")[0].split()[0].lower() if section else "png"
                target = tmp_path / f"out.{TARGETS.get(first, 'png')}"
                r = run_tool("convert", source, str(target), o["names"][-1], word, cwd=tmp_path)
                results.append((section, r.returncode, r.stderr.strip()))
                if r.returncode != 2:
                    break
            assert results[-1][1] != 2, (o["names"][-1], word, results)
    # Commands that need more than a FILE: what makes the rest of their line whole.
    rest = {"extract": ["-o", str(tmp_path / "extracted")],
            "replace": ["--at", "0", source, "-o", str(tmp_path / "replaced.tim")]}
    for c in MODEL["commands"]:
        if c["name"] == "convert":
            continue
        for o in c["options"]:
            for word in o["words"]:
                r = run_tool(c["name"], o["names"][-1], word, source, *rest.get(c["name"], []), cwd=tmp_path)
                assert r.returncode != 2, (c["name"], o["names"][-1], word, r.stderr)
