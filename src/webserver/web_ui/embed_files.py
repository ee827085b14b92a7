#!/usr/bin/env python3
"""Writes a C++ source that carries every file below a directory as bytes.

Usage: embed_files.py ROOT OUTPUT

Each file becomes a string literal (printable ASCII kept, every other byte a
three-digit octal escape, so no escape can swallow the next character) with
its length given separately; the table is sorted by path. Text-like files
also carry their gzip and brotli forms (brotli where the Python module is
installed), each kept only when it is clearly smaller; both are made without
time stamps, so equal inputs give equal outputs. The output is only
rewritten when its content changes, so unchanged files cause no rebuild.
"""
import gzip
import os
import pathlib
import sys

PRINTABLE = set(range(0x20, 0x7F)) - {ord('"'), ord('\\'), ord('?')}
LINE = 96
COMPRESSIBLE = {
    ".css", ".eot", ".htm", ".html", ".ico", ".js", ".json", ".map", ".mjs",
    ".otf", ".svg", ".ttf", ".txt", ".wasm", ".webmanifest", ".xml",
}

try:
    import brotli  # Debian's python3-brotli
except ImportError:  # pragma: no cover - the package list installs it
    brotli = None
    print("embed_files.py: python3-brotli is missing (scripts/setup installs it); "
          "the interface is embedded with gzip only", file=sys.stderr)


def compressed_forms(name: str, data: bytes):
    """The gzip and brotli forms of a file worth compressing (b"" for none)."""
    if pathlib.PurePosixPath(name).suffix.lower() not in COMPRESSIBLE or len(data) < 256:
        return b"", b""

    def worth(form: bytes) -> bytes:
        return form if len(form) < len(data) * 0.9 else b""

    gz = worth(gzip.compress(data, compresslevel=9, mtime=0))
    br = worth(brotli.compress(data, quality=11)) if brotli is not None else b""
    return gz, br


def literal(data: bytes) -> str:
    if not data:
        return '""'
    lines = []
    cur = []
    width = 0
    for b in data:
        piece = chr(b) if b in PRINTABLE else "\\%03o" % b
        cur.append(piece)
        width += len(piece)
        if width >= LINE:
            lines.append('"' + "".join(cur) + '"')
            cur, width = [], 0
    if cur:
        lines.append('"' + "".join(cur) + '"')
    return "\n    ".join(lines)


def c_string(text: str) -> str:
    out = []
    for b in text.encode("utf-8"):
        out.append(chr(b) if b in PRINTABLE else "\\%03o" % b)
    return '"' + "".join(out) + '"'


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    output = pathlib.Path(sys.argv[2])
    if not root.is_dir():
        print(f"embed_files.py: {root} is not a directory", file=sys.stderr)
        return 1
    files = sorted(p for p in root.rglob("*") if p.is_file())
    parts = [
        "// Generated at build time by embed_files.py; do not edit.",
        "#include <cstddef>",
        "#include <span>",
        "#include <string_view>",
        "",
        '#include "webserver/web_ui/detail/embedded_files.hpp"',
        "",
        "namespace lumora::webserver::web_ui::detail {",
        "namespace {",
        "",
    ]
    entries = []
    for i, path in enumerate(files):
        rel = path.relative_to(root).as_posix()
        data = path.read_bytes()
        gz, br = compressed_forms(rel, data)
        parts.append(f"// {rel!r}, {len(data)} bytes (gzip {len(gz)}, brotli {len(br)})")
        parts.append(f"constexpr char kData{i}[] =\n    {literal(data)};")
        views = [f"std::string_view(kData{i}, {len(data)})"]
        for suffix, form in (("Gzip", gz), ("Brotli", br)):
            if form:
                parts.append(f"constexpr char kData{i}{suffix}[] =\n    {literal(form)};")
                views.append(f"std::string_view(kData{i}{suffix}, {len(form)})")
            else:
                views.append("std::string_view()")
        entries.append(f"    {{{c_string(rel)}, {', '.join(views)}}},")
    if entries:
        parts += ["", "constexpr EmbeddedFile kFiles[] = {"] + entries + ["};", ""]
    parts += ["}  // namespace", ""]
    if entries:
        parts.append("std::span<const EmbeddedFile> EmbeddedFiles() { return kFiles; }")
    else:
        parts.append("std::span<const EmbeddedFile> EmbeddedFiles() { return {}; }")
    parts += ["", "}  // namespace lumora::webserver::web_ui::detail", ""]
    text = "\n".join(parts)
    if not output.exists() or output.read_text(encoding="utf-8", errors="replace") != text:
        output.parent.mkdir(parents=True, exist_ok=True)
        tmp = output.with_suffix(output.suffix + ".tmp")
        tmp.write_text(text, encoding="utf-8")
        os.replace(tmp, output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
