"""Checks that every relative link of README.md and docs/*.md resolves: the
file or folder exists and, for a link with '#', the page has a heading of
that anchor as GitHub makes it (lowercase, spaces to '-', punctuation
removed, '-1', '-2', ... for repeated headings).

    check_links.py [REPOSITORY]

Prints each broken link as FILE:LINE: TARGET: WHY and exits 1 if any.
"""

import os
import re
import sys

# [text](target) and ![alt](target); the text may hold `code` and brackets
# one level deep. A title ("...") after the target is allowed.
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^()\s<>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
INLINE_CODE = re.compile(r"(`+)(?:(?!\1).)+?\1")


def prose_lines(text):
    """(line number, line) for each line outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        stripped = line.lstrip()
        marker = re.match(r"(`{3,}|~{3,})", stripped)
        if fence is None and marker:
            fence = marker.group(1)
        elif fence is not None and marker and stripped.startswith(fence) and not stripped[len(fence):].strip():
            fence = None
        elif fence is None:
            yield number, line


def slug(heading):
    """GitHub's anchor for a heading's text."""
    text = INLINE_CODE.sub(lambda m: m.group(0).strip("`").strip(), heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link's text only
    text = re.sub(r"<[^>]+>", "", text)                      # inline HTML tags
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    seen = {}
    found = set()
    for _, line in prose_lines(text):
        match = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not match:
            continue
        base = slug(match.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def broken_links(root):
    pages = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    pages += sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    texts = {}

    def text_of(path):
        if path not in texts:
            with open(path, encoding="utf-8") as f:
                texts[path] = f.read()
        return texts[path]

    for page in pages:
        # The prose with fenced blocks blanked, so that a link's text may run
        # over a line break and line numbers stay those of the page.
        lines = text_of(page).split("\n")
        prose = dict(prose_lines(text_of(page)))
        text = "\n".join(prose.get(number, "") for number in range(1, len(lines) + 1))
        text = INLINE_CODE.sub(lambda m: " " * len(m.group(0)), text)
        for match in LINK.finditer(text):
            number = text.count("\n", 0, match.start()) + 1
            target = match.group(1)
            if re.match(r"[a-z][a-z0-9+.-]*:", target, re.I):
                continue  # https:, mailto: and the like
            path, _, anchor = target.partition("#")
            where = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            name = f"{os.path.relpath(page, root)}:{number}: {target}"
            if not os.path.exists(where):
                yield f"{name}: no such file"
            elif anchor and not where.endswith(".md"):
                yield f"{name}: an anchor into a file that is not a page"
            elif anchor and anchor not in anchors(text_of(where)):
                yield f"{name}: no heading with that anchor"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    broken = list(broken_links(os.path.abspath(root)))
    for message in broken:
        print(message)
    if broken:
        return 1
    print("every link resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main())
