#!/usr/bin/env python3
"""Writes the bash and zsh completions of the vola tool from its own usage
text, so that they name exactly the commands, options and option values
that `vola help` names.

    gen_completion.py VOLA OUTDIR     writes OUTDIR/vola.bash and OUTDIR/_vola
    gen_completion.py VOLA --json     prints the model both are made from

What `vola help` shows and what the completions make of it:
- a line "vola COMMAND ARGS" at the left margin starts a command's part; a
  line "vola --OPTION  TEXT" is an option of the tool itself;
- a line "    [-X, ]--OPTION[ VALUE][  TEXT]" in a part is an option of that
  command. VALUE "a|b|c" offers a, b and c (an upper-case placeholder among
  them, as in "N|none", offers nothing), "1-8" the numbers from 1 to 8, FILE
  and OUT... file names, DIR directory names, FORMAT the words of TEXT up to
  its first ";" ("tim, bmp, sgi (or rgb)" offers tim, bmp, sgi and rgb);
  any other placeholder (N, X,Y, COLOUR) offers nothing. An option named in
  several places (--bpp for TIM and for BMP targets) offers every value;
- a command whose usage names COMMAND takes command names, the others file
  names. Every command also takes -h and --help, as the tool's parser does.
"""
import json
import re
import subprocess
import sys

OPTION = re.compile(r"^ {4}(?:(-[A-Za-z0-9]), )?(--[a-z0-9][a-z0-9-]*)(.*)$")
PLACEHOLDER = re.compile(r"[A-Z][A-Z0-9_]*")
RANGE = re.compile(r"(\d+)-(\d+)")


def is_value(token):
    return "|" in token or token[:1].isupper() or RANGE.fullmatch(token) is not None


def summary(text, limit=72):
    """The first clause of a description, for a completion menu."""
    text = " ".join(text.split())
    cut = re.search(r"[.;](\s|$)|\s\(|(?<=.{12}):\s", text)
    if cut:
        text = text[:cut.start()]
    if len(text) > limit:
        text = text[:limit].rsplit(" ", 1)[0]
    return text


def values_of(token, text):
    """(kind, words) that VALUE token with description text offers."""
    if token is None:
        return "flag", []
    if "|" in token:
        words = []
        for part in token.split("|"):
            r = RANGE.fullmatch(part)
            if r:
                words += [str(n) for n in range(int(r[1]), int(r[2]) + 1)]
            elif not PLACEHOLDER.fullmatch(part):
                words.append(part)
        return "words", words
    r = RANGE.fullmatch(token)
    if r and int(r[2]) - int(r[1]) <= 64:
        return "words", [str(n) for n in range(int(r[1]), int(r[2]) + 1)]
    if token == "FORMAT":
        phrase = text.split(";")[0]
        return "words", [w for w in re.findall(r"[a-z][a-z0-9]*", phrase) if w not in ("or", "and")]
    if token == "DIR" or token.endswith("DIR"):
        return "dir", []
    if "FILE" in token or token.startswith("OUT"):
        return "file", []
    return "none", []


class Option:
    def __init__(self, names, token, text, section):
        self.names = names
        self.token = token
        self.text = text
        self.sections = [section]

    def model(self):
        kind, words = values_of(self.token, self.text)
        return {"names": self.names, "value": self.token, "kind": kind, "words": words,
                "repeatable": "repeat" in self.text, "sections": self.sections,
                "summary": summary(self.text)}


def parse(help_text):
    """The model of the tool's usage text: its options and its commands, each
    with its summary, argument kind and options."""
    top = []
    commands = {}
    current = None
    options = {}
    section = ""
    pending = None  # the option whose description is still being read
    for line in help_text.splitlines():
        if line.startswith("vola "):
            words = line.split()
            if words[1].startswith("-"):
                top.append({"names": [words[1]], "value": None, "kind": "flag", "words": [],
                            "repeatable": False, "sections": [""],
                            "summary": summary(line.split(None, 2)[2] if len(words) > 2 else "")})
                current = pending = None
                continue
            name = words[1]
            if name not in commands:
                options = {}
                commands[name] = {"name": name, "usage": [], "text": "", "options": options}
            current = commands[name]
            current["usage"].append(line)
            rest = line[len("vola " + name):]
            if re.search(r"\S\s{2,}\S", rest):  # "vola help [COMMAND]     this text"
                current["text"] = re.split(r"\s{2,}", rest.strip(), maxsplit=1)[1]
            section, pending = "", None
            continue
        if current is None or not line.strip():
            if not line.startswith(" "):
                current = pending = None
            continue
        if not line.startswith(" "):
            current = pending = None
            continue
        m = OPTION.match(line)
        rest = m[3] if m else ""
        if m and (rest == "" or rest.startswith(" ")):
            token, text = None, rest.strip()
            if rest.startswith(" ") and not rest.startswith("  "):
                first = rest.split()[0]
                if is_value(first):
                    token, text = first, rest.strip()[len(first):].strip()
            names = [n for n in (m[1], m[2]) if n]
            key = m[2]
            if key in options:
                pending = options[key]
                pending.sections.append(section)
                if token and pending.token and token != pending.token:
                    pending.token = "|".join([pending.token, token])
                pending.text += "\n" + text if text else ""
            else:
                pending = options[key] = Option(names, token, text, section)
            continue
        if re.match(r"^ {2}\S.*:$", line):  # "  TIM targets:"
            section, pending = line.strip().rstrip(":"), None
            continue
        if pending is not None and line.startswith(" " * 5):
            pending.text += " " + line.strip()
            continue
        if line.startswith("    ") and not current["options"]:
            current["text"] += (" " if current["text"] else "") + line.strip()
        pending = None
    model = {"options": top + [{"names": ["-h", "--help"], "value": None, "kind": "flag", "words": [],
                                "repeatable": False, "sections": [""], "summary": "the usage text"}],
             "commands": []}
    for c in commands.values():
        # Options that only the usage lines name ("[--pos X,Y]").
        for u in c["usage"]:
            tokens = re.sub(r"[\[\]]", " ", u).split()
            for i, t in enumerate(tokens):
                if not re.fullmatch(r"--?[a-z0-9][a-z0-9-]*", t):
                    continue
                if any(t in o.names for o in c["options"].values()):
                    continue
                nxt = tokens[i + 1] if i + 1 < len(tokens) else ""
                token = nxt if nxt and nxt != "OPTIONS" and not nxt.startswith("-") and is_value(nxt) \
                    and not nxt.endswith("...") else None
                c["options"][t] = Option([t], token, "", "")
        opts = [o.model() for o in c["options"].values()]
        for o in opts:
            # A value named in several places keeps each once, in order.
            seen = []
            for w in o["words"]:
                if w not in seen:
                    seen.append(w)
            o["words"] = sorted(seen, key=int) if seen and all(w.isdigit() for w in seen) else seen
        if not any("--help" in o["names"] for o in opts):
            opts.append({"names": ["-h", "--help"], "value": None, "kind": "flag", "words": [],
                         "repeatable": False, "sections": [""], "summary": "this command's usage"})
        arguments = "command" if any(re.search(r"\bCOMMAND\b", u) for u in c["usage"]) else "file"
        model["commands"].append({"name": c["name"], "summary": summary(c["text"]), "arguments": arguments,
                                  "options": opts})
    if not model["commands"]:
        raise SystemExit("gen_completion: the usage text names no command")
    return model


# ---- bash ----


def sh_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def bash_script(model, template):
    names = [c["name"] for c in model["commands"]]
    lines = [f"_vola_commands={sh_quote(' '.join(names))}",
             "_vola_top_options=" + sh_quote(" ".join(n for o in model["options"] for n in o["names"])),
             "declare -gA _vola_options=("]
    for c in model["commands"]:
        lines.append(f"    [{c['name']}]={sh_quote(' '.join(n for o in c['options'] for n in o['names']))}")
    lines.append(")")
    lines.append("declare -gA _vola_arguments=(")
    for c in model["commands"]:
        lines.append(f"    [{c['name']}]={c['arguments']}")
    lines.append(")")
    # An option that takes a value has an entry: its words, @file, @dir, or
    # nothing to offer.
    lines.append("declare -gA _vola_values=(")
    for c in model["commands"]:
        for o in c["options"]:
            if o["kind"] == "flag":
                continue
            value = {"file": "@file", "dir": "@dir", "none": ""}.get(o["kind"], " ".join(o["words"]))
            for n in o["names"]:
                lines.append(f"    [{sh_quote(c['name'] + ' ' + n)}]={sh_quote(value)}")
    lines.append(")")
    return template.replace("@VOLA_COMPLETION_DATA@", "\n".join(lines))


# ---- zsh ----


def zsh_text(s):
    """s for a description inside an _arguments option form or a _describe entry."""
    s = s.replace("[", "(").replace("]", ")").replace(": ", " - ").replace(":", " ")
    return s.replace("\\", "")


def zsh_action(o):
    kind = o["kind"]
    value = o["value"] or ""
    label = value.lower() if PLACEHOLDER.fullmatch(value) else o["names"][-1].lstrip("-")
    if kind == "file":
        return f":{label}:_files"
    if kind == "dir":
        return f":{label}:_files -/"
    if kind == "words":
        return f":{label}:({' '.join(o['words'])})"
    return f":{label}: "


def zsh_option_form(o):
    names = o["names"]
    text = zsh_text(o["summary"])
    takes = o["kind"] != "flag"
    action = zsh_action(o) if takes else ""
    repeat = "*" if o["repeatable"] else ""
    exclusive = "" if o["repeatable"] else "(" + " ".join(names) + ")"
    forms = []
    for n in names:
        # --name=value and --name value both work; short options take the next word.
        form = n + ("=" if takes and n.startswith("--") else "")
        forms.append(f"{exclusive}{repeat}{form}[{text}]{action}")
    return " ".join(sh_quote(s) for s in forms)


def zsh_script(model, template):
    lines = ["_vola_command_list=("]
    for c in model["commands"]:
        lines.append(f"    {sh_quote(c['name'] + ':' + zsh_text(c['summary']))}")
    lines.append(")")
    lines.append("_vola_top_forms=(")
    for o in model["options"]:
        # The tool's own options stand alone: nothing comes after them.
        for n in o["names"]:
            lines.append("    " + sh_quote(f"(- *){n}[{zsh_text(o['summary'])}]"))
    lines.append(")")
    for c in model["commands"]:
        var = "_vola_forms_" + c["name"].replace("-", "_")
        lines.append(f"{var}=(")
        for o in c["options"]:
            lines.append(f"    {zsh_option_form(o)}")
        if c["arguments"] == "command":
            lines.append("    '1:command:_vola_commands'")
        else:
            lines.append("    '*:file:_files'")
        lines.append(")")
    return template.replace("@VOLA_COMPLETION_DATA@", "\n".join(lines))


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    tool, out = argv[1], argv[2]
    text = subprocess.run([tool, "help"], check=True, capture_output=True, text=True).stdout
    model = parse(text)
    if out == "--json":
        json.dump(model, sys.stdout, indent=1)
        print()
        return
    here = __file__.rsplit("/", 1)[0] if "/" in __file__ else "."
    for name, make in (("vola.bash", bash_script), ("_vola", zsh_script)):
        with open(f"{here}/{name}.in", encoding="utf-8") as f:
            template = f.read()
        with open(f"{out}/{name}", "w", encoding="utf-8") as f:
            f.write(make(model, template))


if __name__ == "__main__":
    main(sys.argv)
