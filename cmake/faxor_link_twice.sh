#!/bin/bash
# The link of a module that carries its own symbol tables, run as the
# target's linker launcher by faxor_debug_info:
#
#   faxor_link_twice.sh TOOL RC DIR [--map] [--zel] [--split OBJCOPY [--keep-symbols]] -- LINK-COMMAND...
#
# The target's own link command runs twice on the target's own objects, so
# that every compile and link property of the target holds for both links:
# first as given, its output then moved to DIR (same file name), from which
# TOOL reads the tables (DIR/symbols.bin) and RC makes their
# resource object (DIR/symbols.res.o); then as given, with that object added
# last. TOOL --finish then checks that no section before the resources
# differs between the two (code addresses must not move) and sets the PE
# checksum. --map and --zel also write the .map text and the .zel file
# beside the output.
#
# --split then moves the debug information out of the output into OUT.debug
# beside it (OBJCOPY --only-keep-debug, which keeps the COFF symbols as
# well), strips both from the output (nothing at run time reads them: the
# framework names addresses by its own tables; --keep-symbols leaves the
# COFF symbols in, for wine's debugger, which names by them) and links the
# two (--strip-all or --strip-debug, --add-gnu-debuglink); TOOL --finish checks
# the stripped image against the linked one (nothing before the resources
# may differ) and sets its checksum last, so that the file as shipped is
# the one the framework's checksum check at start-up reads. Without
# --split a .debug file left by an earlier build is removed.
set -euo pipefail
tool=$1 rc=$2 dir=$3
shift 3
map=0 zel=0 objcopy="" strip=--strip-all
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    --map) map=1 ;;
    --zel) zel=1 ;;
    --split)
      [ $# -gt 1 ] || { echo "faxor_link_twice: --split needs the objcopy program" >&2; exit 2; }
      objcopy=$2
      shift ;;
    --keep-symbols) strip=--strip-debug ;;
    *) echo "faxor_link_twice: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ $# -gt 1 ] || { echo "faxor_link_twice: no link command" >&2; exit 2; }
shift
cmd=("$@")

# The output file: the argument after -o.
at=-1
for ((i = 0; i + 1 < ${#cmd[@]}; i++)); do
  [ "${cmd[i]}" = "-o" ] && at=$((i + 1))
done
[ $at -ge 0 ] || { echo "faxor_link_twice: no -o in the link command" >&2; exit 1; }
out=${cmd[at]}

# The first link writes the very output named in the command (the linker
# may derive things from that name, such as a DLL's automatic image base)
# and is then moved aside.
mkdir -p "$dir"
stage=$dir/$(basename "$out")
"${cmd[@]}"
mv -f "$out" "$stage"

extra=()
[ $map = 1 ] && extra+=(--map "${out%.*}.map")
[ $zel = 1 ] && extra+=(--zel "${out%.*}.zel")
"$tool" "$stage" -o "$dir/symbols.bin" "${extra[@]}"
printf 'FAXOR ZEL "%s"\n' "$dir/symbols.bin" > "$dir/symbols.rc"
"$rc" -O coff -i "$dir/symbols.rc" -o "$dir/symbols.res.o"

"${cmd[@]}" "$dir/symbols.res.o"
"$tool" --finish "$stage" "$out"

debug=$out.debug
if [ -z "$objcopy" ]; then
  rm -f "$debug"
  exit 0
fi
stripped=$dir/stripped.$(basename "$out")
# A failed split leaves no output, so that the next build links again.
split_failed() {
  echo "faxor_link_twice: $out: moving its DWARF into $debug failed" >&2
  rm -f "$out" "$debug" "$stripped"
  exit 1
}
"$objcopy" --only-keep-debug "$out" "$debug" || split_failed
"$objcopy" "$strip" --add-gnu-debuglink="$debug" "$out" "$stripped" || split_failed
"$tool" --finish "$out" "$stripped" || split_failed
mv -f "$stripped" "$out"
