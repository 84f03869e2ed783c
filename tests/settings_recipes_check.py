#!/usr/bin/python3
"""The settings texts a user copies: the README's recipes (every whole text
under "### The settings") and the consumer example's settings.

Usage: settings_recipes_check.py FAXOR_STREAM README PROPERTY_TABLE_CPP TEXT...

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


def readme_recipes(readme):
    text = open(readme, encoding="utf-8").read()
    start = text.index("### The settings")
    end = text.index("\n#", start + 1)
    fences = text[start:end].split("```")
    return [block.strip("\n") + "\n" for block in fences[1::2]
            if block.strip().startswith("object Faxor: TFaxor") and block.strip().endswith("\nend")]


def main():
    tool, readme, table = sys.argv[1:4]
    options = set(re.findall(r'\b[BIS]\("(\w+)"', open(table, encoding="utf-8").read()))
    texts = [(f"README recipe {i + 1}", text) for i, text in enumerate(readme_recipes(readme))]
    texts += [(path, open(path, encoding="utf-8").read()) for path in sys.argv[4:]]
    failures = []
    if len(texts) < 5 or len(options) < 100:
        failures.append(f"found {len(texts)} texts and {len(options)} options")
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
