#!/usr/bin/env python3
"""The translation check (scripts/check-translations.py) on a two-text source and its .ts: it
passes a complete, current translation and fails, naming the problem, on each fault it exists to
catch. Usage: check_translations_test.py <lupdate> <check-translations.py>"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

LUPDATE = ""
CHECK = ""
OPTIONS = "-locations none -no-obsolete"

SOURCE = """#include <QCoreApplication>
class Window {
  Q_DECLARE_TR_FUNCTIONS(Window)
 public:
  void show();
};
void Window::show() {
  tr("安装");
  tr("找不到 %1");
}
"""


class CheckTranslationsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="check-translations-test-")
        self.source = os.path.join(self.dir.name, "window.cc")
        self.ts = os.path.join(self.dir.name, "app_en.ts")
        self.write(self.source, SOURCE)
        subprocess.run([LUPDATE, "-silent", *OPTIONS.split(), "-source-language", "zh_CN",
                        "-target-language", "en", self.source, "-ts", self.ts], check=True)
        self.translate({"安装": "Install", "找不到 %1": "Can't find %1"})

    def tearDown(self):
        self.dir.cleanup()

    def write(self, path, text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def translate(self, translations):
        """Writes the given translations into the .ts, as a translator would, then lets lupdate
        lay the file out as it does."""
        text = self.read(self.ts)
        for source, english in translations.items():
            pattern = (r"(<source>" + re.escape(source) +
                       r"</source>\s*<translation)[^>]*>[^<]*(</translation>)")
            text, count = re.subn(pattern, lambda m: f"{m.group(1)}>{english}{m.group(2)}", text)
            self.assertEqual(count, 1, source)
        self.write(self.ts, text)
        subprocess.run([LUPDATE, "-silent", *OPTIONS.split(), self.source, "-ts", self.ts],
                       check=True)

    def check(self):
        run = subprocess.run([sys.executable, CHECK, "--lupdate", LUPDATE, "--ts", self.ts,
                              f"--lupdate-options={OPTIONS}", self.source],
                             capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr

    def test_faults(self):
        # Each case: what it does to the source or the .ts, and what the check must then say.
        cases = [
            ("complete and current", lambda: None, 0, "complete and up to date"),
            ("new text, lupdate not run",
             lambda: self.write(self.source, SOURCE.replace('tr("安装");', 'tr("安装");\n  tr("卸载");')),
             1, "'卸载'"),
            ("changed text, lupdate run, not translated",
             lambda: (self.write(self.source, SOURCE.replace("安装", "安装并接入")),
                      subprocess.run([LUPDATE, "-silent", *OPTIONS.split(), self.source,
                                      "-ts", self.ts], check=True)),
             1, "no finished translation"),
            ("removed text", lambda: self.write(self.source, SOURCE.replace('  tr("安装");\n', "")),
             1, "no longer in the sources"),
            ("placeholder lost", lambda: self.translate({"找不到 %1": "Can't find it"}),
             1, "placeholders"),
            ("Chinese left in the English", lambda: self.translate({"安装": "安装"}),
             1, "Chinese characters"),
            # A member of a class lupdate cannot see (say, its header is not on the include
            # path) gets a context the running app never asks for.
            ("member of an unknown class", lambda: self.write(
                self.source, SOURCE + 'void Hidden::run() { tr("孤儿"); }\n'),
             1, "lupdate warns"),
        ]
        for name, change, status, phrase in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                change()
                got_status, output = self.check()
                self.assertEqual(got_status, status, output)
                self.assertIn(phrase, output)
                if status:
                    self.assertIn("update_translations", output)


if __name__ == "__main__":
    LUPDATE, CHECK = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
