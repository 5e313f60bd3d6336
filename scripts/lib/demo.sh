# Shell helpers shared by the demo and the package check: sample content,
# the content network simulator on a free loopback port, and a registered
# account whose servers are the simulator. Source it from the tree's root.

# demo_content DIR: three short silent MP3 files and their descriptions.
demo_content() {
  local content="$1"
  rm -rf "$content"
  mkdir -p "$content"
  build/tools/make_sample_audio --seconds 30 "$content/morning_promo.mp3"
  build/tools/make_sample_audio --seconds 15 "$content/station_id.mp3"
  build/tools/make_sample_audio --seconds 60 "$content/weather_bed.mp3"
  cat > "$content/deliveries.txt" <<'DESC'
# Offered to the demo account. Times are relative to the simulator's start.
[*]
create = -1h
due = now
kill = +30d
revision = 1

[morning_promo.mp3]
title = Morning Show Promo
isci = DEMO0001
secs = 30

[station_id.mp3]
title = Station Identification
isci = DEMO0002
secs = 15

[weather_bed.mp3]
title = Weather Music Bed
isci = DEMO0003
secs = 60
DESC
}

# start_contentsim CONTENT SERIAL NETWORK LOG: starts the simulator on a
# port the system picks; sets SIM_PID and SERVER (127.0.0.1:port). The
# caller stops it (kill -TERM "$SIM_PID").
start_contentsim() {
  local content="$1" serial="$2" network="$3" log="$4" port=""
  build/BIN/contentsim --port 0 --content "$content" --account "$serial" \
    --network "$network" --network-id 01 >"$log" 2>&1 &
  SIM_PID=$!
  for _ in $(seq 1 100); do
    port=$(sed -n 's|^contentsim: listening on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$log")
    [[ -n "$port" ]] && break
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z "$port" ]]; then
    echo "the content network simulator did not start:" >&2
    cat "$log" >&2
    return 1
  fi
  SERVER="127.0.0.1:$port"
}

# write_account FILE SERIAL NETWORK SERVER DATA_DIR: an account store with
# one registered account (plain text: the settings must say
# nulligate_encryption=true).
write_account() {
  local file="$1" serial="$2" network="$3" server="$4" data_dir="$5"
  local registered
  registered="$(date '+%m-%d-%Y %H:%M:%S')"$'\t'
  {
    printf '<?xml version="1.0" encoding="utf-8"?>\r\n'
    printf '<?xml-stylesheet type="text/xsl" href="content.xsl"?>\r\n'
    printf '<xml>\r\n'
    printf '    <accounts>\r\n'
    printf '        <account>\r\n'
    printf '            <%s>%s</%s>\r\n' \
      network "$network" network \
      serial "$serial" serial \
      server1 "$server" server1 \
      server2 "$server" server2 \
      code "01DEMO" code \
      contentpath "$data_dir" contentpath \
      registrationdate "$registered" registrationdate \
      lastdownload never lastdownload \
      lastfilecount n/a lastfilecount \
      nextdownload n/a nextdownload \
      failedinboxcount 0 failedinboxcount \
      failedfilecount 0 failedfilecount \
      totalaccountpayload 0 totalaccountpayload
    printf '        </account>\r\n'
    printf '    </accounts>\r\n'
    printf '</xml>\r\n'
  } > "$file"
}
