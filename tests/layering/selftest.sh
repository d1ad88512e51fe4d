#!/bin/bash
# The include check must fail on each kind of wrong-direction include and pass on a clean tree.
set -euo pipefail
check=$(dirname "$0")/includes.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{delivery,maintenance,common,coverpage,server,fax/format,fax/imaging,fax/protocol}
mkdir -p "$work"/server/{core,workers,modems,incoming,outgoing,runtime}
echo '#include "fax/format/apf.h"' > "$work/fax/protocol/ok.cpp"
echo '#include "common/threadmsgs.h"' > "$work/delivery/ok.h"
echo '#include "server/modems/modems.h"' > "$work/server/outgoing/ok.cpp"
echo '#include "server/main.h"' > "$work/server/ok.cpp"
bash "$check" "$work" >/dev/null || { echo "a clean tree was refused"; exit 1; }
status=0
for bad in 'delivery/a.h:#include "server/main.h"' \
           'maintenance/a.cpp:#include "server/main.h"' \
           'fax/format/a.cpp:#include "fax/imaging/unpacker.h"' \
           'fax/format/a.h:#include "fax/protocol/class1.h"' \
           'fax/imaging/a.cpp:  #  include "fax/protocol/faxsend.h"' \
           'server/core/a.h:#include "server/main.h"' \
           'server/workers/a.cpp:#include "server/modems/modems.h"' \
           'server/modems/a.cpp:#include "server/incoming/incomingroad.h"' \
           'server/incoming/a.cpp:#include "server/outgoing/outgoingroad.h"' \
           'server/outgoing/a.cpp:#include "server/runtime/runtime.h"' \
           'server/runtime/a.cpp:#include "server/main.h"'; do
    file=${bad%%:*}
    echo "${bad#*:}" > "$work/$file"
    if bash "$check" "$work" >/dev/null; then
        echo "not caught: $bad"
        status=1
    fi
    rm "$work/$file"
done
exit $status
