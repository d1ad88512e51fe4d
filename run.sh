#!/bin/sh
# Installs what is missing, builds, and runs the server's main job.
set -eu
cd "$(dirname "$0")"
./scripts/install-deps.sh
BUILD=${KV_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

# Until the server runs whole, the demonstration is one fax end to end: two emulated
# Class 1 modems on one virtual exchange; a text document is converted to APF and sent
# from modem "a" (number 100) to modem "b" (number 200) through the send and receive
# components; the received fax is written as APF and as TIFF next to the sent one.
OUT=${KV_DEMO_DIR:-demo-out}
rm -rf "$OUT"
mkdir -p "$OUT/modems" "$OUT/received"
BIN="$BUILD/bin"
cat > "$OUT/sent.txt" <<'TEXT'
Korvel Fax Network Server - demonstration fax

This page was converted from plain text to an APF fax image,
sent over an emulated Class 1 fax modem to a second emulated
modem, received into an APF file and written as TIFF.
TEXT
echo "== starting the modem emulator (modems a=100, b=200)"
"$BIN/faxmodemsim" --dir "$OUT/modems" --line 'modem a number=100' --line 'modem b number=200' \
    --max-seconds 240 > "$OUT/faxmodemsim.log" 2>&1 &
SIM=$!
trap 'kill $SIM 2>/dev/null || true' EXIT INT TERM
i=0
while [ ! -e "$OUT/modems/faxmodemsim.ready" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
echo "== receiver waits on modem b"
"$BIN/faxcall" --device "$OUT/modems/b" --station "DEMO RECEIVER" --timeout 180 \
    receive --dir "$OUT/received" --tiff > "$OUT/receive.log" 2>&1 &
RECV=$!
sleep 1
echo "== sender calls 200 from modem a"
set +e
"$BIN/faxcall" --device "$OUT/modems/a" --station "DEMO SENDER" --timeout 180 \
    send --number 200 --header 'DEMO SENDER  $D $T  Page $P of $N' "$OUT/sent.txt" > "$OUT/send.log" 2>&1
SENT=$?
wait $RECV
RECEIVED=$?
set -e
echo "== send session"
cat "$OUT/send.log"
echo "== receive session"
cat "$OUT/receive.log"
cp "$OUT"/received/*.tif "$OUT/received.tif" 2>/dev/null || true
echo "== files"
ls -l "$OUT/sent.txt" "$OUT"/received/* 2>/dev/null || true
if [ $SENT -eq 0 ] && [ $RECEIVED -eq 0 ]; then
    echo "== fax sent and received: $OUT/received.tif"
else
    echo "== the fax failed (send $SENT, receive $RECEIVED)"
    exit 1
fi
