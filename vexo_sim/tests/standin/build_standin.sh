#!/usr/bin/env bash
# Builds the recording stand-in (standin_vexo.c) into DIR in the layout a
# vendor installs its library in, libMoVexoDll.so -> libMoVexoDll.so.1 ->
# libMoVexoDll.so.1.0.0, each call recorded in RECORD (see standin_vexo.c).
#
# usage: build_standin.sh DIR RECORD soname|no-soname [CC-ARGUMENT...]
#   soname     the file carries the soname libMoVexoDll.so.1, as vendor
#              libraries do: a program linked against it needs that name
#   no-soname  it carries none: a program linked against it needs
#              libMoVexoDll.so, the name it was linked by
# The arguments after the kind go to cc (e.g. -DSTANDIN_OPEN_AT_LOAD=...).
set -euo pipefail
(($# >= 3)) && [[ $3 == soname || $3 == no-soname ]] ||
  { echo "usage: build_standin.sh DIR RECORD soname|no-soname [CC-ARGUMENT...]" >&2; exit 2; }
dir=$1 record=$2 kind=$3
shift 3
source_dir=$(cd "$(dirname "$0")" && pwd)
soname=()
[[ $kind == no-soname ]] || soname=(-Wl,-soname,libMoVexoDll.so.1)
mkdir -p "$dir"
cc -std=c11 -Wall -Wextra -Werror -O2 -fPIC -shared -fvisibility=hidden -I"$source_dir/../../../vexo_client" \
  -DSTANDIN_RECORD="\"$record\"" "${soname[@]}" "$@" -o "$dir/libMoVexoDll.so.1.0.0" "$source_dir/standin_vexo.c"
ln -sfn libMoVexoDll.so.1.0.0 "$dir/libMoVexoDll.so.1"
ln -sfn libMoVexoDll.so.1 "$dir/libMoVexoDll.so"
