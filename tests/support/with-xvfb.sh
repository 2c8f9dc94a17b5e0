#!/usr/bin/env bash
# Runs one command under its own Xvfb display (xvfb-run picks a free one and
# stops the server when the command ends).
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$@"
