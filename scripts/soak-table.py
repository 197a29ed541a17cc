#!/usr/bin/env python3
"""Makes the soak's printed table short, for a page: the columns of one kind in one cell ("RSS
before kB / peak kB / after kB" as "7516 / 17684 / 16896"), the attack cut at its first comma
when it is long, the phase check as yes, no or "below", and every longer text in a list of notes
below the table, one item a phase. Figures are copied as printed, never changed.

Usage: scripts/soak-table.py [FILE]
Reads the table (its header line, its rule and its rows; other lines are skipped) from FILE or
standard input, as scripts/soak.sh prints it, and writes the short table, a blank line and the
notes to standard output. Exits 1 when it finds no table.
"""

import sys

# Columns of one kind: shown in one cell, their titles after the shared part joined by " / ".
GROUPS = ["RSS", "fds", "bot RTT", "FPS"]
# The longest attack text kept whole in its cell.
ATTACK_CELL = 40


def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def short_attack(text):
    """(cell, rest): the attack up to its first comma outside parentheses, and what follows."""
    if len(text) <= ATTACK_CELL:
        return text, ""
    depth = 0
    for i, c in enumerate(text):
        depth += {"(": 1, ")": -1}.get(c, 0)
        if depth == 0 and text.startswith(", ", i):
            return text[:i], text[i + 2 :]
    return text, ""


def check_cell(text):
    if text in ("", "-"):
        return "-"
    # What follows "not judged:" is shown, not judged.
    judged = text.split("not judged:")[0]
    if ": no" in judged:
        return "no"
    if ": yes" in judged:
        return "yes"
    return "below"


def main():
    source = open(sys.argv[1], encoding="utf-8") if len(sys.argv) > 1 else sys.stdin
    header = None
    rows = []
    for line in source:
        if not line.lstrip().startswith("|"):
            continue
        row = cells(line)
        if header is None:
            header = row
        elif not all(set(cell) <= set("-:") for cell in row):
            rows.append(dict(zip(header, row)))
    if header is None:
        print("soak-table: no table found", file=sys.stderr)
        return 1

    columns = []  # (title, [source titles])
    for title in header:
        group = next((g for g in GROUPS if title.startswith(g + " ")), None)
        if group is None:
            columns.append((title, [title]))
        elif columns and columns[-1][1][0].startswith(group + " "):
            columns[-1][1].append(title)
        else:
            columns.append((group, [title]))
    titles = []
    for title, sources in columns:
        if len(sources) > 1:
            title = title + " " + " / ".join(s[len(title) + 1 :] for s in sources)
        titles.append(title)

    notes = []
    print("| " + " | ".join(titles) + " |")
    print("|" + "---|" * len(titles))
    for row in rows:
        out = []
        phase_notes = []
        for title, sources in columns:
            values = [row.get(s, "-") for s in sources]
            if title == "attack":
                cell, rest = short_attack(values[0])
                if rest:
                    phase_notes.append(f"the attack also: {rest}")
                out.append(cell)
            elif title == "phase check":
                out.append(check_cell(values[0]))
                if values[0] not in ("", "-"):
                    phase_notes.append(f"phase check: {values[0]}")
            elif title == "notes":
                if values[0] not in ("", "-"):
                    phase_notes.append(values[0])
                out.append("below" if phase_notes else "-")
            else:
                out.append(" / ".join(values))
        print("| " + " | ".join(out) + " |")
        if phase_notes:
            notes.append(f"- {row.get('phase', '?')}: " + "; ".join(phase_notes) + ".")
    if notes:
        print()
        for note in notes:
            print(note)
    return 0


if __name__ == "__main__":
    sys.exit(main())
