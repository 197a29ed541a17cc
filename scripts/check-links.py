#!/usr/bin/env python3
"""Checks that every relative link and image of the project's Markdown files resolves: the file or
folder it names exists, relative to the page that names it, and a #section of a Markdown page
(or of the page itself, for a link "#...") names one of its headings, as the pages are shown:
lower case, punctuation but hyphens dropped, blanks made hyphens, "-1", "-2", ... after a repeated
one. Web addresses are left alone. Prints one line per broken link ("<page>:<line>: <target> does
not exist", or "... names no section of <page>") and exits 1 when there is any.

Usage: scripts/check-links.py (from anywhere in the checkout; it reads the files git tracks, and
those it does not ignore).
"""

import os
import re
import subprocess
import sys

# [text](target) and ![alt](target), the target up to a blank or the closing parenthesis.
LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")


def markdown_files(root):
    listed = subprocess.run(
        ["git", "ls-files", "--cached", "--others", "--exclude-standard", "-z", "--", "*.md"],
        cwd=root,
        check=True,
        capture_output=True,
    ).stdout.decode()
    return sorted(path for path in listed.split("\0") if path)


def lines_outside_code(path):
    """(number, line) of the lines of a Markdown file outside fenced and indented code."""
    in_code = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.lstrip().startswith("```"):
                in_code = not in_code
                continue
            if not in_code and not line.startswith("    "):
                yield number, line


def sections(path):
    """The #parts that name the headings of a Markdown file."""
    found = set()
    for _, line in lines_outside_code(path):
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not heading:
            continue
        slug = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower()).replace(" ", "-")
        unique, n = slug, 0
        while unique in found:
            n += 1
            unique = f"{slug}-{n}"
        found.add(unique)
    return found


def broken_links(root, page):
    found = []
    for number, line in lines_outside_code(os.path.join(root, page)):
        for target in LINK.findall(line):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue
            path, _, section = target.partition("#")
            resolved = os.path.normpath(os.path.join(root, os.path.dirname(page), path or os.path.basename(page)))
            if not os.path.exists(resolved):
                found.append(f"{page}:{number}: {target} does not exist")
            elif section and resolved.endswith(".md") and section not in sections(resolved):
                found.append(f"{page}:{number}: {target} names no section of {os.path.relpath(resolved, root)}")
    return found


def main():
    root = subprocess.run(
        ["git", "rev-parse", "--show-toplevel"],
        cwd=os.path.dirname(os.path.abspath(__file__)),
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    pages = markdown_files(root)
    broken = [line for page in pages for line in broken_links(root, page)]
    for line in broken:
        print(line)
    if broken:
        return 1
    print(f"check-links: the links of {len(pages)} Markdown files resolve")
    return 0


if __name__ == "__main__":
    sys.exit(main())
