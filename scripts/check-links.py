#!/usr/bin/env python3
"""Checks that every relative link and image of the project's Markdown files resolves: the file or
folder it names exists, relative to the page that names it. Web addresses and links within a page
(#...) are left alone; a link's own #part is not checked. Prints one line per broken link
("<page>:<line>: <target> does not exist") and exits 1 when there is any.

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


def broken_links(root, page):
    found = []
    in_code = False
    with open(os.path.join(root, page), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.lstrip().startswith("```"):
                in_code = not in_code
            if in_code or line.startswith("    "):
                continue
            for target in LINK.findall(line):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
                    continue
                path = target.split("#", 1)[0]
                resolved = os.path.normpath(os.path.join(root, os.path.dirname(page), path))
                if not os.path.exists(resolved):
                    found.append(f"{page}:{number}: {target} does not exist")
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
