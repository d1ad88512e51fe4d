#!/bin/bash
# The include check must fail on each kind of wrong-direction include and pass on a clean tree.
set -euo pipefail
check=$(dirname "$0")/includes.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{platform,storage,common,coverpage,mail,delivery,maintenance,ui,app,server,fax/format,fax/imaging,fax/protocol}
mkdir -p "$work"/server/{core,workers,modems,incoming,outgoing,runtime,admin}
for good in 'platform/ok.cpp:#include "platform/evl.h"' \
            'storage/ok.cpp:#include "platform/ini.h"' \
            'common/ok.h:#include "platform/worker.h"' \
            'fax/protocol/ok.cpp:#include "fax/format/apf.h"' \
            'fax/imaging/ok.cpp:#include "platform/text.h"' \
            'coverpage/ok.cpp:#include "fax/imaging/converter.h"' \
            'delivery/ok.h:#include "common/threadmsgs.h"' \
            'delivery/ok.cpp:#include "coverpage/coverfile.h"' \
            'maintenance/ok.cpp:#include "storage/settings.h"' \
            'mail/ok.cpp:#include "storage/settings.h"' \
            'maintenance/htmlreport.cpp:#include "mail/indymailer.h"' \
            'delivery/smtpthread.h:#include "mail/indymailer.h"' \
            'server/outgoing/ok.cpp:#include "server/modems/modems.h"' \
            'server/admin/ok.cpp:#include "maintenance/services.h"' \
            'server/ok.cpp:#include "server/main.h"' \
            'ui/ok.cpp:#include "server/admin/admin.h"' \
            'app/ok.cpp:#include "ui/mainwindow.h"'; do
    echo "${good#*:}" > "$work/${good%%:*}"
done
bash "$check" "$work" >/dev/null || { echo "a clean tree was refused"; exit 1; }
status=0
for bad in 'server/a.cpp:#include "ui/mainwindow.h"' \
           'server/admin/a.h:#include <ui/servercontrol.h>' \
           'platform/a.cpp:#include "storage/settings.h"' \
           'platform/a.h:#include "fax/format/apf.h"' \
           'platform/a.cpp:#include "common/threadmsgs.h"' \
           'storage/a.cpp:#include "fax/format/apf.h"' \
           'storage/a.h:#include "common/threadmsgs.h"' \
           'storage/a.cpp:#include "server/main.h"' \
           'fax/protocol/a.cpp:#include "storage/settings.h"' \
           'fax/imaging/a.cpp:#include "common/threadmsgs.h"' \
           'fax/format/a.cpp:#include "coverpage/coverfile.h"' \
           'fax/a.cpp:#include "delivery/services.h"' \
           'common/a.h:#include "server/core/jobs.h"' \
           'coverpage/a.cpp:#include "server/main.h"' \
           'coverpage/a.cpp:#include "delivery/services.h"' \
           'coverpage/a.cpp:#include "maintenance/services.h"' \
           'coverpage/a.cpp:#include "ui/mainwindow.h"' \
           'delivery/a.cpp:#include "maintenance/services.h"' \
           'delivery/a.h:#include "server/main.h"' \
           'maintenance/a.cpp:#include "delivery/rupdater.h"' \
           'maintenance/a.cpp:#include "delivery/services.h"' \
           'maintenance/services.h:#include "delivery/services.h"' \
           'mail/a.cpp:#include "delivery/services.h"' \
           'mail/a.h:#include "maintenance/services.h"' \
           'mail/a.cpp:#include "fax/format/apf.h"' \
           'mail/a.cpp:#include "server/main.h"' \
           'storage/a.cpp:#include "mail/mailaccount.h"' \
           'fax/a.cpp:#include "mail/indymailer.h"' \
           'maintenance/a.cpp:#include "server/main.h"' \
           'ui/a.cpp:#include "app/main.h"' \
           'ui/a.cpp:#include "server/main.h"' \
           'server/a.cpp:#include "app/main.h"' \
           'delivery/a.cpp:#include "app/main.h"' \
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
# The headless check: a window or Qt header in the server's tests fails it.
headless=$(dirname "$0")/headless.sh
mkdir -p "$work/tests"
echo '#include "server/admin/admin.h"' > "$work/tests/ok_test.cpp"
bash "$headless" "$work/tests" >/dev/null || { echo "a headless folder was refused"; status=1; }
for bad in '#include <QApplication>' '#include <QtWidgets/QWidget>' '#include "ui/mainwindow.h"' \
           '#include "platform/qt/qthost.h"'; do
    echo "$bad" > "$work/tests/a_test.cpp"
    if bash "$headless" "$work/tests" >/dev/null; then
        echo "not caught: $bad"
        status=1
    fi
done
exit $status
