#!/usr/bin/env python3
"""Makes the window's font: the variable roman Inter cut down to Latin plus
every character the page's own files use, compressed to WOFF2, with its
licence next to it.

usage: subset_font.py FONT COPYRIGHT UI_DIR OUT_DIR
  FONT       the variable roman face (Debian: fonts-inter-variable)
  COPYRIGHT  that package's copyright file, whose OFL text and copyright
             line make fonts/Inter-OFL.txt
  UI_DIR     the page's source folder, read for the characters it uses
  OUT_DIR    receives fonts/inter-latin-wght.woff2 and fonts/Inter-OFL.txt
"""

import os
import shutil
import subprocess
import sys
import tempfile

# Basic Latin, Latin-1 and the usual punctuation and symbols of Latin text.
LATIN = [
    (0x0020, 0x007E),
    (0x00A0, 0x00FF),
    (0x0131, 0x0131),
    (0x0152, 0x0153),
    (0x02C6, 0x02C6),
    (0x02DA, 0x02DA),
    (0x02DC, 0x02DC),
    (0x2000, 0x206F),
    (0x20AC, 0x20AC),
    (0x2122, 0x2122),
    (0x2212, 0x2212),
    (0xFFFD, 0xFFFD),
]

TEXT_FILES = (".html", ".js", ".css", ".txt")


def page_characters(ui_dir):
    chars = set()
    for top, _, files in os.walk(ui_dir):
        for name in files:
            if name.endswith(TEXT_FILES):
                with open(os.path.join(top, name), encoding="utf-8") as f:
                    chars.update(ord(c) for c in f.read() if ord(c) >= 0x20)
    return chars


def licence_text(copyright_path):
    """The OFL 1.1 with the font's copyright line, from the Debian copyright
    file (its licence paragraphs are indented, blank lines written as '.')."""
    with open(copyright_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    holder = next(l.split(":", 1)[1].strip() for l in lines if l.startswith("Copyright:"))
    start = lines.index("License: OFL-1.1") + 1
    body = []
    for line in lines[start:]:
        if not line.startswith(" "):
            break
        body.append("" if line.strip() == "." else line[1:])
    if not body or body[0].strip() != "PREAMBLE":
        sys.exit("unexpected OFL text in " + copyright_path)
    head = [
        "Copyright " + holder.split(" <")[0],
        "",
        "This Font Software is licensed under the SIL Open Font License, Version 1.1.",
        "This license is copied below, and is also available with a FAQ at:",
        "https://openfontlicense.org",
        "",
        "-----------------------------------------------------------",
        "SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007",
        "-----------------------------------------------------------",
        "",
    ]
    return "\n".join(head + body) + "\n"


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    font, copyright_path, ui_dir, out_dir = sys.argv[1:]
    fonts = os.path.join(out_dir, "fonts")
    os.makedirs(fonts, exist_ok=True)

    codes = page_characters(ui_dir)
    for lo, hi in LATIN:
        codes.update(range(lo, hi + 1))

    with tempfile.TemporaryDirectory() as tmp:
        unicodes = os.path.join(tmp, "unicodes.txt")
        with open(unicodes, "w") as f:
            f.write("\n".join("U+%04X" % c for c in sorted(codes)) + "\n")
        subset = os.path.join(tmp, "inter-latin-wght.ttf")
        subprocess.run(
            [
                "pyftsubset",
                font,
                "--unicodes-file=" + unicodes,
                "--layout-features=*",
                "--name-IDs=*",
                "--output-file=" + subset,
            ],
            check=True,
        )
        subprocess.run(["woff2_compress", subset], check=True, stdout=subprocess.DEVNULL)
        shutil.move(subset[: -len(".ttf")] + ".woff2", os.path.join(fonts, "inter-latin-wght.woff2"))

    with open(os.path.join(fonts, "Inter-OFL.txt"), "w", encoding="utf-8") as f:
        f.write(licence_text(copyright_path))


if __name__ == "__main__":
    main()
