"""check_links.py on a small tree of pages: it reports exactly the links that
do not resolve, with GitHub's anchors for headings."""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_links  # noqa: E402

README = """# Title

## Calling `govern`
## Calling `govern`
## C++ and Node.js: what's new?

[ok](docs/page.md) [ok](docs/page.md#the-page) [ok](#calling-govern)
[ok](#calling-govern-1) [ok](#c-and-nodejs-whats-new) [ok](docs/)
[ok](https://example.org/missing) ![ok](docs/picture.png)
[missing file](docs/none.md) [missing anchor](#calling-govern-2)
`[in code](docs/none.md)` [a text over
two lines](docs/gone.md)

```md
[in a fence](docs/none.md)
```
"""

PAGE = """# The page

[ok](../README.md#title) [anchor of a file that is not a page](picture.png#top)
[missing anchor](../README.md#calling_govern) [ok, [nested] text](page.md)
"""


def main():
    with tempfile.TemporaryDirectory() as root:
        os.mkdir(os.path.join(root, "docs"))
        for name, text in [("README.md", README), ("docs/page.md", PAGE),
                           ("docs/picture.png", "")]:
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        found = sorted(check_links.broken_links(root))
    expected = sorted([
        "README.md:10: docs/none.md: no such file",
        "README.md:10: #calling-govern-2: no heading with that anchor",
        "README.md:11: docs/gone.md: no such file",
        "docs/page.md:3: picture.png#top: an anchor into a file that is not a page",
        "docs/page.md:4: ../README.md#calling_govern: no heading with that anchor",
    ])
    if found != expected:
        print("found:\n  " + "\n  ".join(found))
        print("expected:\n  " + "\n  ".join(expected))
        return 1
    print("the broken links and only they were reported")
    return 0


if __name__ == "__main__":
    sys.exit(main())
