#!/usr/bin/env bash
# Builds the gateway (and the tools that talk to it) and runs it in the foreground with
# examples/varnek.ini. Everything it writes goes to run/ of the working tree:
#   run/VARNEK.LOG, run/MSGIN.LOG, run/MSGOUT.LOG   service log and the two journals
#   run/drives/D/COMM/TERMINAL.DAT                 terminal file (D:\COMM\TERMINAL.DAT)
#   run/runtime/                                   named mutex and events (VARNEK_RUNTIME_DIR)
#   run/download/FEHL, run/download/GRUND          files the maintenance run downloads
# Stop it with Ctrl-C, or from another shell:
#   VARNEK_RUNTIME_DIR=$PWD/run/runtime build/default/bin/varnekctl stop
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

cmake --preset default >/dev/null
cmake --build --preset default -j 2 --target varnek varnekctl bdeterm bookingsim

mkdir -p run/runtime run/drives/D/COMM run/download run/terminal
# The named objects refuse a folder that group or others may write (a umask of 002 would make one).
chmod 0700 run/runtime
[ -e run/download/FEHL ] || printf 'E001 Material fehlt\nE002 Maschine gestoert\n' >run/download/FEHL
[ -e run/download/GRUND ] || printf 'G01 Ruestzeit\nG02 Wartung\n' >run/download/GRUND

export VARNEK_RUNTIME_DIR="$root/run/runtime"
export VARNEK_DRIVES="$root/run/drives"
export VARNEK_DOWNLOAD_DIR="$root/run/download"

echo "varnek: terminals on port 6664, log in run/VARNEK.LOG; Ctrl-C stops it" >&2
cd run
exec "$root/build/default/bin/varnek" "$root/examples/varnek.ini"
