#!/usr/bin/python3
"""The settings texts a user copies: the recipes of the settings guide
(every whole text under its "## Recipes" heading, docs/settings.md) and the
consumer example's settings.

Usage: settings_recipes_check.py FAXOR_STREAM SETTINGS_GUIDE PROPERTY_TABLE_CPP TEXT...

Each text must compile with faxor-stream, and every property it sets must be
an option of the framework's table (the built-in defaults) or a numbered
Assistant: the framework ignores a name it does not know, so a misspelt
option would go unnoticed in a user's program.
"""
import os
import re
import subprocess
import sys
import tempfile


def guide_recipes(guide):
    """The whole settings texts of the guide's "## Recipes" section (up to
    the next heading of that level): the fenced blocks that start with the
    object line and end with its "end"."""
    text = open(guide, encoding="utf-8").read()
    heading = re.search(r"^## Recipes[ \t]*$", text, re.M)
    if heading is None:
        return []
    following = re.search(r"^## ", text[heading.end():], re.M)
    section = text[heading.end():heading.end() + following.start()] if following else text[heading.end():]
    fences = section.split("```")
    return [block.strip("\n") + "\n" for block in fences[1::2]
            if block.strip().startswith("object Faxor: TFaxor") and block.strip().endswith("\nend")]


def main():
    tool, guide, table = sys.argv[1:4]
    options = set(re.findall(r'\b[BIS]\("(\w+)"', open(table, encoding="utf-8").read()))
    recipes = guide_recipes(guide)
    texts = [(f"{os.path.basename(guide)} recipe {i + 1}", text) for i, text in enumerate(recipes)]
    texts += [(path, open(path, encoding="utf-8").read()) for path in sys.argv[4:]]
    failures = []
    if len(recipes) < 4 or len(options) < 100:
        failures.append(f"found {len(recipes)} recipes in {guide} and {len(options)} options")
    with tempfile.TemporaryDirectory() as work:
        for name, text in texts:
            source = os.path.join(work, "settings.txt")
            with open(source, "w", encoding="utf-8") as f:
                f.write(text)
            compiled = subprocess.run([tool, source, os.path.join(work, "settings.bin")],
                                      capture_output=True, text=True)
            if compiled.returncode != 0:
                failures.append(f"{name} does not compile: {compiled.stderr.strip()}")
            for prop in re.findall(r"^  (\w+)(?::\s*\w+)?\s*=", text, re.M):
                if prop not in options and not re.fullmatch(r"Assistant[1-9][0-9]*", prop):
                    failures.append(f"{name}: {prop} is no option of the framework")
    for failure in failures:
        print("FAILED:", failure)
    if failures:
        sys.exit(1)
    print(f"{len(texts)} settings texts compile and set known options")


if __name__ == "__main__":
    main()
