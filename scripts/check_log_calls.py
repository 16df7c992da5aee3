#!/usr/bin/env python3
"""Checks every PAGLogMsg call that names a catalogue message against the
catalogue text: the message must exist, and the call must pass at least as many
arguments as the text has conversions (fewer is a crash waiting in a log call).
More arguments than conversions are listed as notes: harmless, but usually a
sign that the text and the caller disagree.

usage: check_log_calls.py SOURCE_DIR
"""
import os
import re
import sys

CONV = re.compile(r"%(?:%|[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t|L)?[diouxXeEfgGcsp])")


def load_catalogue(path):
    texts = {}
    cur_set = None
    quote = None
    with open(path, encoding="latin-1") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("$quote"):
                q = line[len("$quote"):].strip()
                quote = q[0] if q else None
                continue
            if line.startswith("$set"):
                cur_set = int(line.split()[1])
                continue
            if line.startswith("$") or not line.strip():
                continue
            m = re.match(r"(\d+)\s+(.*)$", line)
            if not m or cur_set is None:
                continue
            text = m.group(2)
            if quote and text.startswith(quote) and text.endswith(quote):
                text = text[1:-1]
            texts[cur_set * 10000 + int(m.group(1))] = text
    return texts


def conversions(text):
    return [c for c in CONV.findall(text) if c != "%%"]


def split_args(s, start):
    """Splits the argument list of a call whose '(' is at s[start-1]."""
    args, depth, cur, i = [], 0, "", start
    while i < len(s):
        c = s[i]
        if c in "\"'":
            j = i + 1
            while j < len(s) and s[j] != c:
                j += 2 if s[j] == "\\" else 1
            cur += s[i:j + 1]
            i = j + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                args.append(cur.strip())
                return args, i
            depth -= 1
        elif c == "," and depth == 0:
            args.append(cur.strip())
            cur = ""
            i += 1
            continue
        cur += c
        i += 1
    return None, i


def strip_comments(src):
    src = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), src, flags=re.S)
    return re.sub(r"//[^\n]*", "", src)


def main():
    root = sys.argv[1]
    texts = load_catalogue(os.path.join(root, "nls/C/agent.msg"))
    errors, notes = [], []
    for top in ("agent", "backup", "common", "device", "filter", "fs", "messages", "net",
                "platform", "restore", "tape", "tools", "transform"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                src = strip_comments(open(path, encoding="latin-1").read())
                for m in re.finditer(r"\bPAGLogMsg\s*\(", src):
                    args, _ = split_args(src, m.end())
                    if not args or len(args) < 3:
                        continue
                    num = args[2]
                    if not re.fullmatch(r"\d{6}", num):
                        continue
                    number = int(num)
                    line = src.count("\n", 0, m.start()) + 1
                    where = f"{os.path.relpath(path, root)}:{line}"
                    if number not in texts:
                        errors.append(f"{where}: message {number} has no catalogue text")
                        continue
                    need = len(conversions(texts[number]))
                    have = len(args) - 3
                    if have < need:
                        errors.append(f"{where}: message {number} needs {need} arguments, call passes {have}")
                    elif have > need:
                        notes.append(f"{where}: message {number} takes {need} arguments, call passes {have}")
    for n in notes:
        print("note:", n)
    for e in errors:
        print("error:", e)
    print(f"{len(errors)} errors, {len(notes)} notes")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
