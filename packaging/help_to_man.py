#!/usr/bin/env python3
"""Makes a program's manual page from its --help and a short text of its own.

The help text is the one source of what the options are: this script runs
PROGRAM --help (and, for a program with commands, PROGRAM COMMAND --help for
every command its help lists) and turns it into roff. The page text (NAME.txt)
adds what --help does not carry: the name line, more description, environment,
files, exit status, examples.

Help text layout understood:
  usage: PROG ...            the synopsis (indented lines right below go with it)
  Text at column 0           a paragraph
  heading:                   a section ("options:", "environment:")
    TERM   DESCRIPTION       an item: a term, two or more blanks, its text;
           more text         lines indented deeper continue it

Page text layout: "[SECTION]" lines start sections; blocks are separated by
blank lines; a line at column 0 followed by indented lines is a term and its
description; lines starting with "$ " are an example shown as typed; any other
block is a paragraph.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SECTION_ORDER = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "EXIT STATUS", "ENVIRONMENT",
                 "FILES", "EXAMPLES", "SEE ALSO"]


def escape(s):
    out = []
    for ch in s:
        if ch == "\\":
            out.append("\\e")
        elif ch == "-":
            out.append("\\-")
        elif ord(ch) > 126 or (ord(ch) < 32 and ch != "\t"):
            out.append("\\[u%04X]" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


def text_line(s):
    """A line of running text: never taken for a request, never a blank-line break."""
    s = s.strip()
    if s.startswith((".", "'")):
        s = "\\&" + s
    return s


OPTION_RE = re.compile(r"(?<![\w-])(--?[A-Za-z?][\w?%&-]*)")
METAVAR_RE = re.compile(r"(?<![\w-])([A-Z][A-Z0-9_]*(?:\.\.\.)?)(?![\w-])")


def format_term(s, program=None, bold_all=False):
    """Options bold, metavariables (upper-case words) italic, the rest roman."""
    if bold_all:
        return "\\fB" + escape(s) + "\\fR"
    spans = []  # (start, end, font)
    for m in OPTION_RE.finditer(s):
        spans.append((m.start(1), m.end(1), "B"))
    for m in METAVAR_RE.finditer(s):
        if not any(a <= m.start(1) < b for a, b, _ in spans):
            spans.append((m.start(1), m.end(1), "I"))
    if program:
        for m in re.finditer(r"(?<![\w-])%s(?![\w-])" % re.escape(program), s):
            if not any(a <= m.start() < b for a, b, _ in spans):
                spans.append((m.start(), m.end(), "B"))
    spans.sort()
    out, pos = [], 0
    for a, b, font in spans:
        if a < pos:
            continue
        out.append(escape(s[pos:a]))
        out.append("\\f%s%s\\fR" % (font, escape(s[a:b])))
        pos = b
    out.append(escape(s[pos:]))
    return "".join(out)


def indent_of(line):
    return len(line) - len(line.lstrip(" "))


def parse_help(text):
    """-> (usage lines, [(heading or None, [block])]); a block is ('para', [lines]) or ('items', [(term, [desc])])."""
    lines = text.expandtabs().rstrip("\n").split("\n")
    usage, sections = [], [[None, []]]
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
            continue
        m = re.match(r"(?i)^usage:\s*(.*)$", line)
        if m:
            usage.append(m.group(1).strip())
            i += 1
            while i < len(lines) and lines[i].strip() and indent_of(lines[i]) > 0:
                usage.append(lines[i].strip())
                i += 1
            continue
        blocks = sections[-1][1]
        if indent_of(line) == 0:
            if line.rstrip().endswith(":") and len(line) < 70:
                sections.append([line.rstrip()[:-1].strip(), []])
                i += 1
                continue
            # Text at column 0 after a blank line ends a heading's list.
            if sections[-1][0] is not None and (i == 0 or not lines[i - 1].strip()):
                sections.append([None, []])
                blocks = sections[-1][1]
            para = []
            while i < len(lines) and lines[i].strip() and indent_of(lines[i]) == 0:
                para.append(lines[i].strip())
                i += 1
            blocks.append(("para", para))
            continue
        # Items: each starts at the block's own indent; deeper lines continue it.
        base = indent_of(line)
        items = []
        while i < len(lines) and lines[i].strip() and indent_of(lines[i]) >= base:
            cur = lines[i]
            if indent_of(cur) == base:
                stripped = cur.strip()
                parts = re.split(r"\s{2,}", stripped, maxsplit=1)
                term, desc = (parts[0], parts[1]) if len(parts) == 2 else (stripped, "")
                if desc.startswith("-") and term.startswith("-"):
                    term, desc = stripped, ""  # a line that lists several options
                items.append((term, [desc] if desc else []))
            else:
                items[-1][1].append(cur.strip())
            i += 1
        # A wrapped list of words (no term with a text of its own) reads as a paragraph.
        if all(not d for _, d in items) and not any(t.startswith("-") for t, _ in items) and \
                any(len(t.split()) > 3 for t, _ in items):
            blocks.append(("para", [t for t, _ in items]))
        else:
            blocks.append(("items", items))
    return usage, sections


def render_blocks(blocks, out, program):
    for kind, body in blocks:
        if kind == "para":
            out.append(".PP")
            out.extend(text_line(escape(l)) for l in body)
        else:
            for term, desc in body:
                out.append(".TP")
                out.append(text_line(format_term(term, program)))
                out.extend(text_line(escape(d)) for d in desc)


def parse_page_text(text):
    """-> ordered {SECTION: [block]}; blocks as in parse_help plus ('example', [lines])."""
    sections, cur = {}, None
    chunks = []
    for line in text.expandtabs().split("\n"):
        m = re.match(r"^\[([A-Z][A-Z ]*)\]\s*$", line)
        if m:
            cur = m.group(1)
            sections.setdefault(cur, [])
            chunks = sections[cur]
            chunks.append([])
            continue
        if cur is None:
            continue
        if not line.strip():
            chunks.append([])
        else:
            chunks[-1].append(line.rstrip())
    parsed = {}
    for name, groups in sections.items():
        blocks = []
        for g in groups:
            if not g:
                continue
            if all(l.startswith("$ ") for l in g):
                blocks.append(("example", [l[2:] for l in g]))
            elif len(g) > 1 and indent_of(g[0]) == 0 and indent_of(g[1]) > 0:
                items = []
                for l in g:
                    if indent_of(l) == 0:
                        items.append((l.strip(), []))
                    else:
                        items[-1][1].append(l.strip())
                blocks.append(("terms", items))
            else:
                blocks.append(("para", [l.strip() for l in g]))
        parsed[name] = blocks
    return parsed


def render_page_blocks(blocks, out):
    for kind, body in blocks:
        if kind == "para":
            out.append(".PP")
            out.extend(text_line(escape(l)) for l in body)
        elif kind == "example":
            out.append(".PP")
            out.append(".RS 4")
            out.append(".nf")
            out.extend("\\&" + escape(l) for l in body)
            out.append(".fi")
            out.append(".RE")
        else:
            for term, desc in body:
                out.append(".TP")
                out.append(text_line(format_term(term, bold_all=True)))
                out.extend(text_line(escape(d)) for d in desc)


def run_help(argv, home):
    # In an empty home with no store of its own: a word taken for a command
    # whose --help were ignored must not touch anything real.
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "KVN_DATA": os.path.join(home, "no-store"), "LC_ALL": "C"}
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    try:
        r = subprocess.run(argv + ["--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                           stdin=subprocess.DEVNULL, env=env, cwd=home)
    except (OSError, subprocess.TimeoutExpired) as e:
        return 1, "", str(e)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def section_name(heading):
    h = heading.upper()
    return {"OPTION": "OPTIONS", "COMMAND": "COMMANDS", "ENVIRONMENT VARIABLES": "ENVIRONMENT"}.get(h, h)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--program", required=True, help="the built program to run")
    ap.add_argument("--name", required=True, help="the program's name in the page")
    ap.add_argument("--section", required=True)
    ap.add_argument("--page-text", required=True, help="NAME.txt with the sections --help lacks")
    ap.add_argument("--source", default="", help="footer, e.g. the product and its version")
    ap.add_argument("--date", default="")
    ap.add_argument("--manual", default="")
    ap.add_argument("--commands", action="store_true",
                    help="also describe every command the help lists, from PROGRAM COMMAND --help")
    ap.add_argument("--output", required=True)
    a = ap.parse_args()

    home = tempfile.mkdtemp(prefix="help_to_man.")
    try:
        make_page(a, home)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def make_page(a, home):
    rc, top, err = run_help([a.program], home)
    if rc != 0 or not top.strip():
        sys.exit("help_to_man: %s --help failed (status %d): %s" % (a.program, rc, err.strip()))
    usage, help_sections = parse_help(top)
    with open(a.page_text, encoding="utf-8") as f:
        page = parse_page_text(f.read())
    if "NAME" not in page:
        sys.exit("help_to_man: %s has no [NAME] section" % a.page_text)

    # Commands: the terms of the help's lists whose own --help answers with a help of their own.
    commands = []
    if a.commands:
        for _, blocks in help_sections:
            for kind, body in blocks:
                if kind != "items":
                    continue
                for term, desc in body:
                    word = term.split()[0]
                    if not re.match(r"^[a-z][a-z0-9-]*$", word) or word in [c for c, _ in commands]:
                        continue
                    crc, ctext, _ = run_help([a.program, word], home)
                    if crc == 0 and ctext.strip() and ctext != top:
                        commands.append((word, ctext))

    sections = {}  # name -> list of roff lines
    def sect(name):
        return sections.setdefault(name, [])

    name_line = " ".join(l for kind, body in page.pop("NAME") if kind == "para" for l in body)
    m = re.match(r"^(\S+)\s+-\s+(.*)$", name_line)
    if not m:
        sys.exit("help_to_man: the [NAME] section must read 'NAME - what it is'")
    sect("NAME").append("%s \\- %s" % (escape(m.group(1)), text_line(escape(m.group(2)))))

    syn = sect("SYNOPSIS")
    syn.append(".nf")
    syn.extend(text_line(format_term(u, a.name)) for u in usage)
    for word, ctext in commands:
        cu, _ = parse_help(ctext)
        syn.extend(text_line(format_term(u, a.name)) for u in cu[:1])
    syn.append(".fi")

    subsection = {}  # the last .SS of each section
    for heading, blocks in help_sections:
        for kind, body in blocks:
            if heading is None and kind == "para":
                # "... Exit status: 0 ..." at the end of a paragraph goes to its own section.
                text = " ".join(body)
                at = text.find("Exit status:")
                if at > 0:
                    render_blocks([("para", [text[:at].strip()])], sect("DESCRIPTION"), a.name)
                    text = text[at:]
                target = "EXIT STATUS" if text.lower().startswith("exit status") else "DESCRIPTION"
                render_blocks([(kind, [text] if at > 0 else body)], sect(target), a.name)
            elif heading is None:
                is_commands = not body[0][0].startswith("-")
                if is_commands and commands:
                    continue  # each command has its own part below
                render_blocks([(kind, body)], sect("COMMANDS" if is_commands else "OPTIONS"), a.name)
            else:
                name = section_name(heading)
                if name == "COMMANDS" and commands and kind == "items":
                    continue
                if name in SECTION_ORDER:
                    render_blocks([(kind, body)], sect(name), a.name)
                else:
                    # A help heading of its own ("job options (backup, restore)") is a part of OPTIONS.
                    ss = ".SS " + escape(heading[:1].upper() + heading[1:])
                    if subsection.get("OPTIONS") != ss:
                        sect("OPTIONS").append(ss)
                        subsection["OPTIONS"] = ss
                    render_blocks([(kind, body)], sect("OPTIONS"), a.name)
    if "DESCRIPTION" in page:
        render_page_blocks(page.pop("DESCRIPTION"), sect("DESCRIPTION"))

    # Each command: its synopsis, text and options. A part that several commands
    # share word for word (the job options) is given once and referred to after.
    seen = {}  # (heading, blocks) -> the command that gave it first
    top_terms = {}  # heading -> the terms the top help lists under it
    for heading, blocks in help_sections:
        if heading is not None:
            top_terms.setdefault(heading, set()).update(t for kind, b in blocks if kind == "items" for t, _ in b)
    for word, ctext in commands:
        lines = sect("COMMANDS")
        lines.append(".SS %s %s" % (escape(a.name), escape(word)))
        cusage, csections = parse_help(ctext)
        lines.append(".nf")
        lines.extend(text_line(format_term(u, a.name)) for u in cusage)
        lines.append(".fi")
        for heading, blocks in csections:
            if heading is not None and section_name(heading) == "EXIT STATUS" and "EXIT STATUS" in sections:
                continue  # the same for every command
            title = escape(heading[:1].upper() + heading[1:]) if heading else None
            if heading in top_terms and section_name(heading) not in SECTION_ORDER:
                # A group the top help has too (the common options): only what it adds.
                rest = [(kind, [(t, d) for t, d in b if t not in top_terms[heading]]) if kind == "items" else (kind, b)
                        for kind, b in blocks]
                rest = [(kind, b) for kind, b in rest if b]
                lines.append(".PP")
                lines.append("\\fB%s\\fR: those under OPTIONS%s" % (title, ", and:" if rest else "."))
                render_blocks(rest, lines, a.name)
                continue
            key = (heading, repr(blocks))
            if heading is not None and key in seen:
                lines.append(".PP")
                lines.append("\\fB%s\\fR: as for \\fB%s %s\\fR." % (title, escape(a.name), escape(seen[key])))
                continue
            if heading is not None:
                seen[key] = word
                lines.append(".PP")
                lines.append("\\fB%s\\fR" % title)
            render_blocks(blocks, lines, a.name)

    for name, blocks in page.items():
        render_page_blocks(blocks, sect(name))

    order = [s for s in SECTION_ORDER if s in sections and s != "SEE ALSO"]
    order += [s for s in sections if s not in SECTION_ORDER]
    order += ["SEE ALSO"] if "SEE ALSO" in sections else []
    out = ['.\\" Made by help_to_man.py from "%s --help" and %s; change those, not this file.'
           % (a.name, os.path.basename(a.page_text)),
           '.TH %s %s "%s" "%s" "%s"' % (a.name.upper(), a.section, a.date, escape(a.source), escape(a.manual))]
    for s in order:
        out.append(".SH " + ('"%s"' % s if " " in s else s))
        body = sections[s]
        if body and body[0] == ".PP":
            body = body[1:]
        out.extend(body)
    tmp = a.output + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")
    os.replace(tmp, a.output)


if __name__ == "__main__":
    main()
