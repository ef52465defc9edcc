#!/usr/bin/env bash
# qgrid.exe under Wine against the native qgrid: the same commands on the same inputs give
# the same exit code, the same output and the same files, byte for byte. Output is compared
# as text: the Windows tool writes its lines with CR LF, as Windows programs do.
#   windows_tool_test.sh NATIVE_QGRID QGRID_EXE WINE_RUN WINE_PREFIX WORK_DIR
# Exits 77 (a skip) when the native tool has not been built.
set -u
native=$1 exe=$2 wine_run=$3 prefix=$4 work=$5

if [[ ! -x $native ]]; then
  echo "SKIPPED: no native qgrid at $native: build the native preset first" \
       "(scripts/test-all does), or configure with -DQX_NATIVE_QGRID=PATH"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work/nat" "$work/win" "$work/logs" || exit 1
nat=$work/nat win=$work/win logs=$work/logs
failures=0
steps=0

fail() {
  echo "FAILED: $1"
  failures=$((failures + 1))
}

# The Windows name of a folder of ours: Wine maps Z: to the root.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# run SIDE ARGS...: runs the tool of SIDE (nat or win) in its folder; leaves rc, out, err.
run() {
  local side=$1
  shift
  local dir=$work/$side
  if [[ $side == nat ]]; then
    (cd "$dir" && "$native" "$@") >"$logs/$side.out" 2>"$logs/$side.err" </dev/null
  else
    (cd "$dir" && "$wine_run" "$prefix" "$exe" "$@") >"$logs/$side.raw" 2>"$logs/$side.err.raw" \
        </dev/null
  fi
  echo $? >"$logs/$side.rc"
  if [[ $side == win ]]; then
    tr -d '\r' <"$logs/win.raw" >"$logs/win.out"
    tr -d '\r' <"$logs/win.err.raw" >"$logs/win.err"
  fi
}

# Compares the last runs of both sides and the two folders. Windows paths named in
# SUBSTITUTIONS ("WINDOWS=NATIVE" pairs) are read as the native ones in the Windows output.
# A message's own words must agree; the system's words and number behind them, "(TEXT,
# errno N)" or "(TEXT, error N)", are each system's own and are compared as "(SYSTEM)".
compare() {
  local label=$1
  shift
  steps=$((steps + 1))
  local rcNat rcWin
  rcNat=$(cat "$logs/nat.rc") rcWin=$(cat "$logs/win.rc")
  [[ $rcNat == "$rcWin" ]] || fail "$label: exit code $rcWin, native $rcNat"
  local stream
  for stream in out err; do
    local text
    text=$(cat "$logs/win.$stream"; echo x)
    local pair
    for pair in "$@"; do text=${text//"${pair%%=*}"/"${pair#*=}"}; done
    printf '%s' "${text%x}" >"$logs/win.$stream.mapped"
    local system='s/ \([^()]*, (errno|error) [0-9]+\)/ (SYSTEM)/g'
    sed -E "$system" "$logs/nat.$stream" >"$logs/nat.$stream.cmp"
    sed -E "$system" "$logs/win.$stream.mapped" >"$logs/win.$stream.cmp"
    if ! cmp -s "$logs/nat.$stream.cmp" "$logs/win.$stream.cmp"; then
      fail "$label: standard ${stream/err/error} differs (< native, > Windows)"
      diff "$logs/nat.$stream" "$logs/win.$stream.mapped" | head -20
    fi
  done
  if ! diff -r "$nat" "$win" >"$logs/tree.diff" 2>&1; then
    fail "$label: the files differ"
    head -20 "$logs/tree.diff"
  fi
}

# same LABEL ARGS...: the same arguments on both sides.
same() {
  local label=$1
  shift
  run nat "$@"
  run win "$@"
  compare "$label"
}

# The demo writes its grid, raster table and preview; its report names the plug-in it
# loaded (each build its own) and its files by paths joined with the system's separator.
run nat demo demo
run win demo demo
sed -i -e '/^host: /d' "$logs/nat.out"
sed -i -e '/^host: /d' -e 's|\\|/|g' "$logs/win.out"
compare "demo"
[[ -s $nat/demo/terrain.png ]] || fail "demo: no preview written"
grep -q '^preview:  demo/terrain.png' "$logs/nat.out" || fail "demo: no preview reported"

# The native demo grid is the input from here on, on both sides.
for side in nat win; do
  mkdir -p "$work/$side/sub"
  cp "$nat/demo/terrain.grd" "$nat/demo/terrain.tab" "$work/$side/" || exit 1
done
rm -rf "$nat/demo" "$win/demo"
printf '\x00\x00\x80\x3f\x00\x00\x00\x40\x00\x00\x40\x40\x00\x00\x80\x40' >"$nat/raw.f32"
cp "$nat/raw.f32" "$win/raw.f32"

same "info" info terrain.grd
same "info --json" info terrain.grd --json
same "check" check terrain.grd
same "check of a missing file" check terrain.grd missing.grd
# A refused file as the process's first open: its status, not "no error".
for side in nat win; do head -c 2000 "$work/$side/terrain.grd" >"$work/$side/short.grd"; done
same "check of a file shorter than its cells" check short.grd
same "cells" cells terrain.grd 100 70 2 3
same "cells --csv" cells terrain.grd 39 17 2 4 --csv --null=NA
same "cells outside the grid" cells terrain.grd 179 239 2 2
same "coordsys" coordsys 'CoordSys Earth Projection 8, 33, "m", 1, 2, 3, 4, 5' --json
same "render" render terrain.grd plain.png
same "render --hillshade" render terrain.grd shade.png --hillshade --z-factor=3 --size 300x200
same "render --transparent-nulls" render terrain.grd clear.png --transparent-nulls
same "render over an existing image" render terrain.grd plain.png --size 50x40
same "render into a missing folder" render terrain.grd no/such/x.png
same "export" export terrain.grd terrain.asc
same "import" import terrain.asc back.grd
same "import --codes 4" import terrain.asc back4.grd --codes 4 --header-label again
same "import --raw" import raw.f32 raw.grd --raw 2x2 --extent 0,0,10,10 --nodata 4
same "import of a missing file" import missing.asc x.grd
same "export of a missing grid" export missing.grd x.asc

# Backslashes and drive letters: the Windows tool is given Windows paths, the native tool the
# same places its own way; the Windows output reads the same once its paths are mapped.
absWin=$(windows_path "$win")
run nat info sub/../terrain.grd
run win info 'sub\..\terrain.grd'
compare "info, backslashes" 'sub\..\terrain.grd=sub/../terrain.grd'
run nat check "$nat/terrain.grd"
run win check "$absWin\\terrain.grd"
compare "check, drive letter" "$absWin\\terrain.grd=$nat/terrain.grd"
run nat render terrain.grd sub/a.png --size 64x48
run win render terrain.grd 'sub\a.png' --size 64x48
compare "render, backslashes" 'sub\a.png=sub/a.png'
run nat render "$nat/terrain.grd" "$nat/sub/d.png" --transparent-nulls
run win render "$absWin\\terrain.grd" "$absWin\\sub\\d.png" --transparent-nulls
compare "render, drive letter" "$absWin\\terrain.grd=$nat/terrain.grd" \
    "$absWin\\sub\\d.png=$nat/sub/d.png"
run nat export "$nat/terrain.grd" "$nat/sub/b.asc"
run win export "$absWin\\terrain.grd" "$absWin\\sub\\b.asc"
compare "export, drive letter" "$absWin\\terrain.grd=$nat/terrain.grd" \
    "$absWin\\sub\\b.asc=$nat/sub/b.asc"
run nat import sub/b.asc "$nat/sub/c.grd"
run win import 'sub\b.asc' "$absWin\\sub\\c.grd"
compare "import, backslashes and drive letter" 'sub\b.asc=sub/b.asc' \
    "$absWin\\sub\\c.grd=$nat/sub/c.grd"
[[ -f $win/sub/c.tab ]] || fail "import, backslashes: no raster table beside the grid"

if [[ $failures -ne 0 ]]; then
  echo "$failures of $steps comparisons failed (logs in $logs)"
  exit 1
fi
echo "qgrid.exe and the native qgrid agree in all $steps comparisons"
