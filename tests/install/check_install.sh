#!/usr/bin/env bash
# Installs a build tree into a private prefix (its name holds a blank and a "%", which the
# desktop entry must escape) and checks what a user's desktop relies on: the programs in
# bin/, the redirection library and its helpers in lib/gatemoor where the programs look
# for them, the help pages in share/gatemoor/help where the program looks for them (from
# bin/../share), a valid desktop entry that starts the installed program, the icon in
# every size of the hicolor theme, nothing that points back into the build tree, and the
# installed program's whole start-up on a fresh profile.
# Then the same install staged with DESTDIR, as a package build does it, and one into a
# user's own home, which also records the uninstaller's part for that user.
#
#   check_install.sh BUILD_DIR
set -uo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d -t gatemoor-install.XXXXXX) || exit 1
# A shared block of the test's own: the user's block belongs to a Gatemoor that may run.
export GATEMOOR_LSP_SHM="/gatemoor-lsp-install-test-$$"
trap 'rm -rf "$work"; rm -f "/dev/shm$GATEMOOR_LSP_SHM"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

prefix="$work/pre fix%"
if ! cmake --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install failed"
  exit 1
fi

for program in bin/gatemoor bin/gatemoor-run lib/gatemoor/inst_lsp lib/gatemoor/Launch; do
  [ -x "$prefix/$program" ] || fail "$program is not installed as a program"
done
for library in libVornLspV6.so libVornLspV5.so; do
  [ -f "$prefix/lib/gatemoor/$library" ] || fail "lib/gatemoor/$library is not installed"
done
if [ -f "$build/src/uninstaller/sweepout" ]; then
  [ -x "$prefix/bin/sweepout" ] || fail "bin/sweepout is not installed"
  [ -f "$prefix/share/gatemoor/sweepout.conf" ] || fail "share/gatemoor/sweepout.conf is not installed"
fi

# The pages the program opens, by the names it asks for.
for page in index.htm html/Help/AttachmentsTab.htm html/Help/PicturesTab.htm \
            html/Help/WebContentTab.htm html/Help/LogTab.htm html/Help/Winsock.htm \
            html/Help/AccountsTab/WebmailAccountsTab.htm; do
  [ -f "$prefix/bin/../share/gatemoor/help/$page" ] || fail "help page $page is not installed"
done

# Every installed program runs from its new place, and none keeps a path into the build
# tree (a run path would break once the build tree is gone).
"$prefix/bin/gatemoor" --help > /dev/null 2>&1 || fail "the installed gatemoor --help failed"
for file in bin/gatemoor bin/gatemoor-run lib/gatemoor/inst_lsp lib/gatemoor/Launch \
            lib/gatemoor/libVornLspV6.so lib/gatemoor/libVornLspV5.so; do
  if readelf -d "$prefix/$file" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$file keeps a run path into the build tree"
  fi
done

# The installed program runs the whole start-up from there on a fresh profile: it puts
# the library and its helpers in place from lib/gatemoor, restarts under the library
# and passes its interception checks; SIGTERM ends it in order. (Under the preload a
# sanitizer build's leak check is left to the other tests, as for every preloaded
# program.)
profile="$work/profile"
for folder in home config data run program settings lib; do mkdir -p "$profile/$folder"; done
chmod 700 "$profile/run"
timeout 60 env -u LD_PRELOAD -u GATEMOOR_LSP_LIBRARY HOME="$profile/home" \
  XDG_CONFIG_HOME="$profile/config" XDG_DATA_HOME="$profile/data" \
  XDG_RUNTIME_DIR="$profile/run" GATEMOOR_BUS_DIR="$profile/run/bus" \
  GATEMOOR_HOME="$profile/program" GATEMOOR_SETTINGS_DIR="$profile/settings" \
  GATEMOOR_LIB_DIR="$profile/lib" \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0:detect_leaks=0" \
  "$prefix/bin/gatemoor" --unattended --report-port 0 > "$work/run.log" 2>&1 &
runner=$!
for _ in $(seq 600); do
  grep -qE 'self-test passed|failed|cannot' "$work/run.log" && break
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
if grep -q 'self-test passed' "$work/run.log"; then
  kill -TERM "$runner"
  wait "$runner" || fail "the installed gatemoor did not end with status 0 on SIGTERM"
else
  kill -KILL "$runner" 2>/dev/null
  wait "$runner" 2>/dev/null
  fail "the installed gatemoor did not pass its start-up: $(cat "$work/run.log")"
fi

# The desktop entry: valid, starting the installed program by its full path.
entry="$prefix/share/applications/gatemoor.desktop"
if [ ! -f "$entry" ]; then
  fail "share/applications/gatemoor.desktop is not installed"
else
  if ! validation=$(desktop-file-validate "$entry" 2>&1) || [ -n "$validation" ]; then
    fail "desktop-file-validate: ${validation:-not found}"
  fi
  # Exec= as the desktop reads it: the string escape first, then the quoting of the
  # argument, then %% is %.
  exec_program=$(python3 - "$entry" <<'EOF'
import re, sys
line = next(l for l in open(sys.argv[1], encoding="utf-8") if l.startswith("Exec="))
value = line[len("Exec="):].rstrip("\n")
value = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), m.group(1)), value)
assert value.startswith('"') and value.endswith('"'), value
print(re.sub(r'\\(["`$\\])', r"\1", value[1:-1]).replace("%%", "%"), end="")
EOF
)
  [ "$exec_program" = "$prefix/bin/gatemoor" ] ||
    fail "the desktop entry starts '$exec_program', not the installed program"
  grep -qx 'Icon=gatemoor' "$entry" || fail "the desktop entry does not name the icon gatemoor"
  grep -qxF "$entry" "$build/install_manifest.txt" ||
    fail "the desktop entry is missing from install_manifest.txt"
fi
for size in 16 22 24 32 48 64 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/gatemoor.png"
  if [ ! -f "$icon" ]; then
    fail "icon ${size}x${size} is not installed"
    continue
  fi
  dimensions=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8]==b"\x89PNG\r\n\x1a\n" else "not a PNG")' "$icon")
  [ "$dimensions" = "${size}x${size}" ] || fail "icon ${size}x${size} is $dimensions"
done

# A staged install for a package: files below DESTDIR, the entry naming the final path.
if ! DESTDIR="$work/stage" cmake --install "$build" --prefix /usr > "$work/stage.log" 2>&1; then
  cat "$work/stage.log"
  fail "cmake --install with DESTDIR failed"
else
  grep -qx 'Exec="/usr/bin/gatemoor"' "$work/stage/usr/share/applications/gatemoor.desktop" ||
    fail "the staged desktop entry does not start /usr/bin/gatemoor"
  [ -x "$work/stage/usr/bin/gatemoor" ] || fail "the staged install has no usr/bin/gatemoor"
  # gatemoor-run preloads the library installed beside it (not one of a user's folder or
  # of the build tree) into the program it starts. (This tree, not the first: LD_PRELOAD
  # cannot name a file whose path holds a blank.)
  library="$work/stage/usr/lib/gatemoor/libVornLspV6.so"
  maps=$(env -u GATEMOOR_LSP_LIBRARY -u GATEMOOR_LIB_DIR -u LD_PRELOAD HOME="$work/home" \
           "$work/stage/usr/bin/gatemoor-run" cat /proc/self/maps 2>&1)
  grep -qF "$(cd "${library%/*}" && pwd -P)/libVornLspV6.so" <<<"$maps" ||
    fail "gatemoor-run did not preload $library"
fi

# A per-user install (a prefix inside the installing user's home, not staged) also does
# the uninstaller's part for that user: the survey's marker and the computer's identifier
# in the settings store, the uninstaller's library backup and inst_lsp in the program folder.
if [ -f "$build/src/uninstaller/sweepout" ]; then
  user="$work/user"
  mkdir -p "$user"
  if ! env -u GATEMOOR_HOME -u GATEMOOR_SETTINGS_DIR -u GATEMOOR_LIB_DIR -u XDG_CONFIG_HOME \
         -u XDG_DATA_HOME -u DESTDIR HOME="$user" \
         cmake --install "$build" --prefix "$user/.local" > "$work/user.log" 2>&1; then
    cat "$work/user.log"
    fail "cmake --install into the user's home failed"
  else
    settings="$user/.config/Gatemoor.conf"
    grep -qx 'VornUninstall=0' "$settings" 2>/dev/null ||
      fail "the per-user install recorded no survey marker"
    grep -qE '^ComputerId=[0-9a-f]{32}$' "$settings" 2>/dev/null ||
      fail "the per-user install recorded no computer identifier"
    [ -f "$user/.local/share/Gatemoor/libVornLspV5.so.bak" ] ||
      fail "the per-user install left no backup of the uninstaller's library"
    [ -x "$user/.local/share/Gatemoor/inst_lsp" ] ||
      fail "the per-user install left no inst_lsp in the program folder"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s); the install log:"
  cat "$work/install.log"
  exit 1
fi
echo "installed layout checked"
