#!/bin/sh
# Installs what is missing, builds, and runs the server's main road: the server on a demo
# data folder with two emulated modems, one job sent from one modem to the other.
set -eu
cd "$(dirname "$0")"
./scripts/install-deps.sh
BUILD=${KV_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "${KV_JOBS:-$(nproc)}"
BIN=$(cd "$BUILD/bin" && pwd)

# The demo lives in one folder: its own settings (the user's own settings stay untouched),
# data folder, modem links and logs. Each run empties it first; a folder that holds
# something else than an earlier demo is left alone.
OUT=${KV_DEMO_DIR:-demo-out}
if [ -d "$OUT" ] && [ -n "$(ls -A "$OUT")" ] && [ ! -e "$OUT/.kvdemo" ] &&
    ! { [ -f "$OUT/kvserver.log" ] && [ -d "$OUT/config" ]; }; then
    echo "== $OUT is not empty and holds no earlier demo; set KV_DEMO_DIR to a new or empty folder" >&2
    exit 1
fi
rm -rf "$OUT"
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
touch "$OUT/.kvdemo"
SQL_OUT=$(printf '%s' "$OUT" | sed "s/'/''/g")  # the folder as an SQL text
mkdir -p "$OUT/config" "$OUT/data" "$OUT/modems" "$OUT/tmp"
export KV_SETTINGS_HOME="$OUT/config"
export TMPDIR="$OUT/tmp"
INI="$OUT/config/Korvel Fax Server/kvserver.ini"
mkdir -p "$(dirname "$INI")"
cat > "$INI" <<INI
[settings]
DataPath=$OUT/data
[ComPorts]
COM1=$OUT/modems/a
COM2=$OUT/modems/b
INI
LOG="$OUT/kvserver.log"
SIM=
SERVER=
# Ends what the script started and waits for it, so that nothing of the demo outlives it.
cleanup() {
    for pid in $SERVER $SIM; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $SERVER $SIM; do
        wait "$pid" 2>/dev/null || true
    done
    SERVER=
    SIM=
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to $2 seconds for text $1 in the server's log.
wait_log() {
    i=0
    while ! grep -qF -- "$1" "$LOG" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt $(($2 * 10)) ] || ! kill -0 "$SERVER" 2>/dev/null; then return 1; fi
        sleep 0.1
    done
}
# Ends the server the way a session end does and waits for it.
stop_server() {
    kill -TERM "$SERVER"
    wait "$SERVER" || true
    SERVER=
}

echo "== first start: a new database in $OUT/data (log: $LOG)"
echo "   (its warning \"No modems have been configured\" is expected: the modems are added next)"
"$BIN/kvserver" --headless > "$LOG" 2>&1 &
SERVER=$!
wait_log "Printer Thread Started" 60 || { cat "$LOG"; echo "== the server did not start"; exit 1; }
stop_server
grep -F -e "A new database was created" -e "[Prompt] Warning: No modems have been configured" "$LOG" | sed 's/^/   /' || true

echo "== two emulated modems: 100 sends (modem 1 on COM1), 200 receives (modem 2 on COM2)"
"$BIN/faxmodemsim" --dir "$OUT/modems" --line 'modem a number=100' --line 'modem b number=200' \
    --max-seconds 600 > "$OUT/faxmodemsim.log" 2>&1 &
SIM=$!
i=0
while [ ! -e "$OUT/modems/faxmodemsim.ready" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
sqlite3 "$OUT/data/kvmodems.dat" \
    "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_FUNCTION, MODEM_COMPORT, MODEM_MODEMNAME, FAX_CLASS, MODEM_STATIONID,
                           MODEM_MONITORATSTARTUP, MODEM_RESETMODEM, MODEM_WAITBUSY, MODEM_USELOGS)
     VALUES (1, 0, 1, 'Emulated sender', 1, '100', 0, 0, 0, 1),
            (2, 1, 2, 'Emulated receiver', 1, '200', 1, 0, 0, 1);"
# The demo workstation is a client (the server reads its clients at start).
sqlite3 "$OUT/data/clients.dat" "INSERT INTO clients (CLIENT_NAME) VALUES ('DEMO-DESK');"
# Scan the jobs every 5 seconds; received faxes are also saved as TIFF into $OUT/received-tiff.
sqlite3 "$OUT/data/kvsoptions.dat" "UPDATE kvsoptions SET OPTS_CHECKOUTGOINGEVERY = 5,
    OPTS_SAVEINCOMINGTOFOLDER = 1, OPTS_SAVEFOLDERNAME = '$SQL_OUT/received-tiff', OPTS_USESUBFOLDERS = 0;"

LOG="$OUT/kvserver-road.log"
# The server's lines of the road: the receiver's start, the job's selection, the call's status
# (dialling, the session's speed, each page and its confirmation), the two rows' updates.
ROAD="Receiver on Modem|Eligible Faxes|Processing Fax Job|Fax Sender on Modem|updated \\[|Fax Job: [0-9]+ Finished|\\[Prompt\\] Warning: The fax server could not establish|Quit Acknowledged"
SHOWN=0
# Shows the road's lines that the server wrote since the last call, so that they stand
# before the script's next step.
show_road() {
    total=$(wc -l < "$LOG" 2>/dev/null || echo 0)
    [ "$total" -gt "$SHOWN" ] || return 0
    sed -n "$((SHOWN + 1)),${total}p" "$LOG" | grep -E "$ROAD" | sed 's/^/   | /' || true
    SHOWN=$total
}
# Like wait_log, showing the road meanwhile.
wait_road() {
    i=0
    while ! grep -qF -- "$1" "$LOG" 2>/dev/null; do
        show_road
        i=$((i + 1))
        if [ $i -gt $(($2 * 10)) ] || ! kill -0 "$SERVER" 2>/dev/null; then return 1; fi
        sleep 0.1
    done
    show_road
}

echo "== second start with the modems (log: $LOG); the server's lines of the road follow, marked |"
"$BIN/kvserver" --headless > "$LOG" 2>&1 &
SERVER=$!
wait_road "Startup Sequence Complete" 60 || { cat "$LOG"; echo "== the server did not start"; exit 1; }
wait_road "Receiver on Modem 2 Started" 60 || { cat "$LOG"; echo "== the receiving modem did not start"; exit 1; }
if grep -qF "could not establish the share name" "$LOG"; then
    echo "   (the warning that the data folder could not be shared is expected: the demo shares nothing)"
fi

echo "== a client submits a job for number 200: a cover page and a 2-page document, so 3 pages on the line"
printf 'Korvel Fax Network Server - demonstration fax, page 1\n\nThis job was written into the jobs table by tools/submitjob\nas a client workstation does.\n\fPage 2 of the document.\n' \
    > "$OUT/document.txt"
JOB=$("$BIN/submitjob" --data "$OUT/data" --computer DEMO-DESK --submitter "Demo User" \
    --number 200 --to "Demo Receiver" --document "$OUT/document.txt" \
    --cover tools/submitjob/demo-cover.fcp --cover-title "Demonstration" --from-company "Korvel" --to-company "Acme")
echo "   job $JOB; at the next scan (every 5 seconds) modem 1 dials 200 and modem 2 answers"

echo "== the call (about a minute, at most 4), until the job is finished and both rows are written"
i=0
SENT=0
RECV=0
while [ $i -lt 2400 ]; do
    show_road
    if [ $((i % 10)) -eq 0 ]; then
        SENT=$(sqlite3 "$OUT/data/kvssent.dat" "SELECT count(*) FROM kvssent WHERE FS_JOB = $JOB;" 2>/dev/null || echo 0)
        RECV=$(sqlite3 "$OUT/data/kvsrecv.dat" "SELECT count(*) FROM kvsrecv;" 2>/dev/null || echo 0)
        [ "$SENT" -ge 1 ] && [ "$RECV" -ge 1 ] && grep -qE "Fax Job: $JOB Finished" "$LOG" && break
        kill -0 "$SERVER" 2>/dev/null || break
    fi
    sleep 0.1
    i=$((i + 1))
done

echo "== stopping the server"
kill -TERM "$SERVER"
while kill -0 "$SERVER" 2>/dev/null; do show_road; sleep 0.1; done
wait "$SERVER" || true
SERVER=
show_road

if [ "$SENT" -ge 1 ] && [ "$RECV" -ge 1 ]; then
    echo "== the sent row (table kvssent in $OUT/data/kvssent.dat)"
    sqlite3 -header -column "$OUT/data/kvssent.dat" \
        "SELECT FS_INDEX, FS_JOB, FS_SENTTO, FS_FAXNUMBER, FS_RESULT, FS_PAGESINFAX FROM kvssent WHERE FS_JOB = $JOB;"
    echo "== the received row (table kvsrecv in $OUT/data/kvsrecv.dat)"
    sqlite3 -header -column "$OUT/data/kvsrecv.dat" \
        "SELECT RF_INDEX, RF_RECVFROM, RF_RESULT, RF_PAGESINFAX FROM kvsrecv ORDER BY RF_INDEX DESC LIMIT 1;"
    RF=$(sqlite3 "$OUT/data/kvsrecv.dat" "SELECT RF_INDEX FROM kvsrecv ORDER BY RF_INDEX DESC LIMIT 1;")
    sqlite3 "$OUT/data/kvsrecv.dat" "SELECT writefile('$SQL_OUT/received.zip', RF_APFBLOB) FROM kvsrecv WHERE RF_INDEX = $RF;" >/dev/null
    (cd "$OUT" && rm -rf received && mkdir received && cd received && python3 -m zipfile -e ../received.zip .)
    echo "== the received fax as stored in its row (APF): $(ls "$OUT"/received/*)"
    echo "== its folder copy (TIFF): $(ls "$OUT"/received-tiff/* 2>/dev/null || echo none)"
    echo "== logs: $OUT/kvserver.log (first start), $OUT/kvserver-road.log (the road),"
    echo "   $OUT/faxmodemsim.log (the emulator), $OUT/data/RecvLogs (the receiving modem's port log),"
    echo "   $OUT/data/FileLog.log (the database's table checks)"
    exit 0
fi
echo "== the job did not make it through the road (sent rows $SENT, received rows $RECV); log: $LOG"
exit 1
