#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The Windows installer's script, read where Windows cannot run: it builds with
# makensis, warnings as errors, from stand-ins of the programs; it speaks Chinese and
# English, every string of ours in both; its licence page shows the project's LICENSE;
# its finish page offers to start the tool; it puts the tool in the "Open with" list of
# each firmware extension without writing the extension's own default; and its
# uninstaller takes away every file, shortcut (in either language) and registry key the
# install made, and deletes no key the install did not write.
# Usage: InstallerScript.py SOURCE-DIR WORK-DIR [MAKENSIS]   (77: no makensis, the
# build is skipped after the checks of the script passed)
import pathlib
import re
import shutil
import subprocess
import sys

source = pathlib.Path(sys.argv[1])
work = pathlib.Path(sys.argv[2])
given = sys.argv[3] if len(sys.argv) > 3 else ""
makensis = given if given and not given.endswith("NOTFOUND") else shutil.which("makensis")
script_path = source / "packaging/windows/counter-updater.nsi"
script = script_path.read_text(encoding="utf-8")
LANGUAGES = ("SIMPCHINESE", "ENGLISH")
EXTENSIONS = (".hex", ".ihx", ".ihex", ".bin")
faults = []


def check(ok, what):
    if not ok:
        faults.append(what)


def words(line):
    """The line's words, a quoted string one word without its quotes; none of a comment."""
    if re.match(r"\s*[;#]", line):
        return []
    found = re.findall(r'"((?:\$\\"|[^"])*)"|\'([^\']*)\'|(\S+)', line)
    return [a or b or c for a, b, c in found]


# !define values, expanded: the command line's own (BIN, LICENSE ...) stay as they are.
defines = {}
for name, value in re.findall(r'^!define\s+(\S+)\s+"(.*)"\s*$', script, re.M):
    defines[name] = value


def expand(text, extra=None):
    table = dict(defines, **(extra or {}))
    for _ in range(10):
        text = re.sub(r"\$\{(\w+)\}", lambda m: table.get(m.group(1), m.group(0)), text)
    return text


# Our own macros, inlined where they are inserted; MUI's stay as lines.
macros = {}
lines = []
current = None
for line in script.splitlines():
    head = words(line)
    if head[:1] == ["!macro"]:
        current = macros.setdefault(head[1], (head[2:], []))
    elif head[:1] == ["!macroend"]:
        current = None
    elif current is not None:
        current[1].append(line)
    else:
        lines.append(line)


def inline(text_lines):
    out = []
    for line in text_lines:
        head = words(line)
        if head[:1] == ["!insertmacro"] and head[1] in macros:
            parameters, body = macros[head[1]]
            arguments = dict(zip(parameters, head[2:]))
            out += inline([expand(b, arguments) for b in body])
        else:
            out.append(expand(line))
    return out


# The install is every section and function but the uninstaller's.
install, uninstall = [], []
target = None
for line in inline(lines):
    head = words(line)
    if head[:1] in (["Section"], ["Function"]):
        name = head[-1] if head[0] == "Function" else head[-2] if len(head) > 2 else head[1]
        target = uninstall if name.startswith("un.") or name == "Uninstall" else install
    elif head[:1] in (["SectionEnd"], ["FunctionEnd"]):
        target = None
    elif target is not None and head:
        target.append(head)

# Both languages, and every string of ours in both.
for language in ("SimpChinese", "English"):
    check(f'!insertmacro MUI_LANGUAGE "{language}"' in script, f"no MUI language {language}")
strings = {}
for name, language, value in re.findall(r'^LangString\s+(\w+)\s+\$\{LANG_(\w+)\}\s+"(.*)"', script,
                                        re.M):
    strings.setdefault(name, {})[language] = expand(value)
for name in set(re.findall(r"\$\((\w+)\)", script)):
    check(set(strings.get(name, {})) == set(LANGUAGES), f"$({name}) is not in both languages")

# The project's licence on the licence page and in the folder, from the top's LICENSE.
check('!insertmacro MUI_PAGE_LICENSE "${LICENSE}"' in script, "no licence page of ${LICENSE}")
check(["File", "/oname=LICENSE.txt", "${LICENSE}"] in install, "the licence is not installed")
package = (source / "cmake/CounterWindowsPackage.cmake").read_text(encoding="utf-8")
licence = re.search(r"configure_file\(\$\{PROJECT_SOURCE_DIR\}/LICENSE (\$\{\w+\}) .*CRLF\)",
                    package)
check(licence and f"-DLICENSE={licence.group(1)}" in package,
      "makensis is not given the top's LICENSE in CRLF")
check((source / "LICENSE").read_text(encoding="utf-8").startswith("MIT License"),
      "LICENSE is not the MIT licence")

# The finish page's offer to start the tool.
check(re.search(r'^!define MUI_FINISHPAGE_RUN "\$INSTDIR\\\$\{EXE\}"', script, re.M)
      and "!insertmacro MUI_PAGE_FINISH" in script, "no finish page starting the tool")
check(all("/SD" in head for head in install + uninstall if head[0] == "MessageBox"),
      "a message box with no silent answer")

# Registry writes and removals, root and key.
exe = defines["EXE"]
written = [h for h in install if h[0].startswith("WriteReg")]
writes = {(h[1], h[2]) for h in written}
app = rf"Software\Classes\Applications\{exe}"
check(["WriteRegStr", "HKLM", rf"{app}\shell\open\command", "", rf'"$INSTDIR\{exe}" "%1"']
      in written, "the open command does not pass the file")
for ext in EXTENSIONS:
    check(("HKLM", rf"Software\Classes\{ext}\OpenWithList\{exe}") in writes,
          f"{ext}: not in its Open-with list")
    check(any(h[2] == rf"{app}\SupportedTypes" and h[3] == ext for h in written),
          f"{ext}: not a supported type")
    check(("HKLM", rf"Software\Classes\{ext}") not in writes, f"{ext}: its own key is written")
check({root for root, _ in writes} == {"HKLM"}, "a key outside the per-machine root")
check(all(["SetShellVarContext", "all"] in part for part in (install, uninstall)),
      "install and uninstall not both for all users")

deletes = [h for h in uninstall if h[0] == "DeleteRegKey"]
whole = {(h[1], h[2]) for h in deletes if not h[1].startswith("/")}
for root, key in writes:
    check(any(r == root and (key == k or key.startswith(k + "\\")) for r, k in whole),
          f"{root}\\{key} is written and not removed")
for root, key in whole:
    check((root, key) in writes, f"{root}\\{key} is removed whole and was not written")

# Files and shortcuts, a shortcut under each language's name.
removed = {h[1] for h in uninstall if h[0] == "Delete"}
for head in install:
    if head[0] == "File":
        name = pathlib.PurePath(head[1]).name
        if head[1].startswith("/oname="):
            name = head[1][len("/oname="):]
        check(rf"$INSTDIR\{name}" in removed, f"{name} is installed and not removed")
    elif head[0] == "WriteUninstaller":
        check(head[1] in removed, "the uninstaller does not remove itself")
    elif head[0] == "CreateShortcut":
        for language in LANGUAGES:
            link = re.sub(r"\$\((\w+)\)",
                          lambda m: strings.get(m.group(1), {}).get(language, m.group(0)), head[1])
            check(link in removed, f"{link} is made and not removed")
# So that a script this reader misreads cannot pass for one with nothing to remove.
links = [h[1] for h in install if h[0] == "CreateShortcut"]
for place in ("$SMPROGRAMS", "$DESKTOP"):
    check(any(link.startswith(place) for link in links), f"no shortcut under {place} is found")

if faults:
    print("\n".join(f"FAILED: {fault}" for fault in faults))
    sys.exit(1)
print("the script's checks passed")

if not makensis:
    print("no makensis: the build is skipped")
    sys.exit(77)
shutil.rmtree(work, ignore_errors=True)
(work / "bin").mkdir(parents=True)
for head in install:
    if head[0] == "File" and head[1].startswith("${BIN}/"):
        (work / "bin" / head[1][len("${BIN}/"):]).write_bytes(b"MZ stand-in")
(work / "LICENSE.txt").write_bytes((source / "LICENSE").read_bytes().replace(b"\n", b"\r\n"))
built = subprocess.run([makensis, "-V2", "-WX", "-INPUTCHARSET", "UTF8", f"-DBIN={work / 'bin'}",
                        f"-DOUTFILE={work / 'counter-updater-win32-setup.exe'}", "-DVERSION=1.0.0.1",
                        f"-DLICENSE={work / 'LICENSE.txt'}", str(script_path)],
                       capture_output=True, text=True)
if built.returncode != 0 or not (work / "counter-updater-win32-setup.exe").is_file():
    print(built.stdout + built.stderr)
    print("FAILED: makensis did not build the installer")
    sys.exit(1)
print("all passed")
