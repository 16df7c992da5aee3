#!/usr/bin/env python3
"""help_to_man_test.py HELP_TO_MAN: the manual-page maker on a made-up program
with commands, shared option groups, a wrapped word list, text that roff would
take for requests, and a non-ASCII character; and on a program whose --help
fails."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

MAKER = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../packaging/help_to_man.py")

TOP = """usage: fake [--data DIR] COMMAND [OPTIONS]
       fake --help

Does made-up work.

Commands:
  backup PATH...          back up the paths
  list [SESSION]          the sessions
  broken                  a word whose help fails

Common options:
  --data DIR              the store
  --help                  this help

Exit status:
  0  done
  3  failed
"""

JOB = """
Job options:
  --agent PATH            the agent
  --agent-timeout SECONDS
                          stop a silent agent
"""

BACKUP = """usage: fake backup [OPTIONS] PATH...

Backs up the paths. .This line starts with a dot once wrapped? No: it starts mid-line.
'quoted at the start' and caf\u00e9.

Options:
  --format FORMAT         uff or tar
  --crc                   checksums
""" + JOB + """
Common options:
  --data DIR              the store
  -h, --help              this help

Job option keys:
  common.apFlag common.jobType common.mode common.sessionNumber config.flags
  job.fOptions node.fOptions

Exit status:
  0  done
  3  failed
"""

LIST = """usage: fake list [OPTIONS] [SESSION]

Lists.

Options:
  --json                  JSON
""" + JOB + """
Exit status:
  0  done
  3  failed
"""

PROGRAM = """#!/usr/bin/env python3
import sys, os
helps = {HELPS!r}
ran_dir = {RAN!r}
args = sys.argv[1:]
if not os.environ.get("KVN_DATA", "").endswith("no-store"):
    sys.exit("no isolated store")
if args == ["--help"]:
    print(helps["top"], end="")
elif len(args) == 2 and args[1] == "--help" and args[0] in helps:
    print(helps[args[0]], end="")
elif args == ["broken", "--help"]:
    sys.exit(2)
else:
    open(os.path.join(ran_dir, "ran-" + "-".join(args)), "w").close()
    sys.exit(2)
"""

PAGE = """[NAME]
fake - a made-up program

[DESCRIPTION]
More about it.

[ENVIRONMENT]
FAKE_HOME
    where it lives

[EXAMPLES]
Back up:

$ fake backup /etc

[SEE ALSO]
tar(1)
"""


class HelpToManTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="help_to_man_test.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def make(self, helps, extra=()):
        prog = os.path.join(self.dir, "fake")
        with open(prog, "w") as f:
            f.write(PROGRAM.replace("{HELPS!r}", repr(helps)).replace("{RAN!r}", repr(self.dir)))
        os.chmod(prog, 0o755)
        page = os.path.join(self.dir, "fake.txt")
        with open(page, "w") as f:
            f.write(PAGE)
        out = os.path.join(self.dir, "fake.1")
        r = subprocess.run([sys.executable, MAKER, "--program", prog, "--name", "fake", "--section", "1",
                            "--page-text", page, "--source", "fake 1.0", "--date", "2027-01-01",
                            "--output", out] + list(extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        return r, out

    def test_program_with_commands(self):
        r, out = self.make({"top": TOP, "backup": BACKUP, "list": LIST}, ["--commands"])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        with open(out) as f:
            roff = f.read()
        sections = [l[4:].strip('"') for l in roff.splitlines() if l.startswith(".SH ")]
        self.assertEqual(sections, ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "EXIT STATUS",
                                    "ENVIRONMENT", "EXAMPLES", "SEE ALSO"])
        self.assertIn("fake \\- a made\\-up program", roff)
        # Each command has its part, with its own synopsis line also in SYNOPSIS; the top
        # help's one-line summaries are not repeated beside them.
        self.assertIn(".SS fake backup", roff)
        self.assertIn(".SS fake list", roff)
        self.assertNotIn(".SS fake broken", roff)
        self.assertNotIn("back up the paths\n", roff)
        synopsis = roff.split(".SH SYNOPSIS")[1].split(".SH")[0]
        self.assertIn("\\fBfake\\fR backup [\\fIOPTIONS\\fR] \\fIPATH...\\fR", synopsis)
        # The job options shared by both commands are given once; the exit status once.
        self.assertEqual(roff.count("\\fB\\-\\-agent\\-timeout\\fR"), 1)
        self.assertIn("\\fBJob options\\fR: as for \\fBfake backup\\fR.", roff)
        # A group the top help has too is not repeated, only what the command adds to it.
        self.assertIn("\\fBCommon options\\fR: those under OPTIONS, and:", roff)
        self.assertEqual(roff.count("\\fB\\-\\-data\\fR"), 2)  # top synopsis and OPTIONS
        self.assertIn("\\fB\\-h\\fR, \\fB\\-\\-help\\fR", roff)
        self.assertEqual(roff.count("failed"), 1)
        # A wrapped word list is one paragraph, not a list of terms.
        self.assertIn("common.apFlag common.jobType", roff)
        self.assertNotIn(".TP\ncommon.apFlag", roff)
        # Nothing roff would take for a request or a character it cannot read.
        self.assertIn("\\&'quoted", roff)
        self.assertIn("caf\\[u00E9]", roff)
        roff.encode("ascii")
        self.assertIn(".nf\n\\&fake backup /etc\n.fi", roff)
        # No command was run for real while looking for commands.
        self.assertEqual([f for f in os.listdir(self.dir) if f.startswith("ran-")], [])
        if shutil.which("groff"):
            g = subprocess.run(["groff", "-ww", "-man", "-z", out], stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(g.stderr.decode(), "")

    def test_without_commands_the_lists_stay(self):
        r, out = self.make({"top": TOP, "backup": BACKUP, "list": LIST})
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        with open(out) as f:
            roff = f.read()
        self.assertNotIn(".SS fake backup", roff)
        self.assertIn("back up the paths", roff)

    def test_failing_help_makes_no_page(self):
        r, out = self.make({"top": ""})
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"--help failed", r.stderr)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
