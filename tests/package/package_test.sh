#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack, unpacked with dpkg -x into a
# temporary root, its programs started from there.
#   package_test.sh build    BUILD_DIR WORK_DIR   make the .deb and unpack it
#   package_test.sh contents WORK_DIR VERSION     layout, control fields, --help/--version
#   package_test.sh server   WORK_DIR             the unpacked server serves the unpacked page
#   package_test.sh metadata WORK_DIR APP_ID      desktop file and metainfo validate
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

mode=$1
shift

case $mode in
build)
  build=$1 work=$2
  rm -rf "$work"
  mkdir -p "$work/out"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack could not build the package"; }
  debs=("$work"/out/tunvera_*.deb)
  [ -f "${debs[0]}" ] || fail "cpack made no tunvera_*.deb"
  [ ${#debs[@]} -eq 1 ] || fail "cpack made several packages: ${debs[*]}"
  ln -s "${debs[0]}" "$work/tunvera.deb"
  dpkg-deb --info "$work/tunvera.deb" >"$work/control.txt"
  dpkg-deb --contents "$work/tunvera.deb" >"$work/contents.txt"
  dpkg -x "$work/tunvera.deb" "$work/root"
  ;;

contents)
  work=$1 version=$2
  root=$work/root
  cat "$work/control.txt"
  depends=$(sed -n 's/^ Depends: //p' "$work/control.txt")
  # Shared libraries come from dpkg-shlibdeps; the child-process programs are named by hand.
  names=$(sed 's/, /\n/g' <<<"$depends" | sed 's/[ (].*//')
  for needed in libc6 libstdc++6 libwebkit2gtk-4.1-0 libgtk-3-0 libtag1v5 libmpg123-0 \
    libsoxr0 libfftw3-single3 libssl3 ffmpeg zenity; do
    grep -qxF "$needed" <<<"$names" || fail "Depends lacks $needed: $depends"
  done
  for f in usr/bin/tunvera usr/bin/tunvera-server usr/bin/tunvera-signature \
    usr/share/tunvera/static/index.html usr/share/doc/tunvera/copyright usr/share/doc/tunvera/COPYING \
    usr/share/man/man1/tunvera.1.gz usr/share/man/man1/tunvera-server.1.gz \
    usr/share/man/man1/tunvera-signature.1.gz; do
    [ -f "$root/$f" ] || fail "the package has no /$f"
  done
  [ -n "$(find "$root/usr/share/applications" -name '*.desktop')" ] || fail "no desktop file"
  [ -n "$(find "$root/usr/share/metainfo" -name '*.metainfo.xml')" ] || fail "no metainfo"
  for size in 16x16 32x32 48x48 64x64 128x128 256x256 512x512; do
    png=$(find "$root/usr/share/icons/hicolor/$size/apps" -name '*.png')
    [ -n "$png" ] || fail "no $size icon"
    file "$png" | grep -q "PNG image data, ${size/x/ x }," || fail "$png is not a $size PNG: $(file "$png")"
  done
  [ -n "$(find "$root/usr/share/icons/hicolor/scalable/apps" -name '*.svg')" ] || fail "no SVG icon"
  # Nothing of the build (tests, benchmarks, headers) slips into the package.
  unexpected=$(awk '{print $6}' "$work/contents.txt" |
    grep -v -E '^\./usr/(bin/tunvera(-server|-signature)?|share/(tunvera|applications|metainfo|icons|man|doc)(/.*)?)$' |
    grep -v -E '^\./(usr/((bin|share)/)?)?$' || true)
  [ -z "$unexpected" ] || fail "unexpected files in the package: $unexpected"
  for program in tunvera tunvera-server tunvera-signature; do
    out=$("$root/usr/bin/$program" --version) || fail "$program --version failed"
    [ "$out" = "$program $version" ] || fail "$program --version printed '$out'"
    "$root/usr/bin/$program" --help | grep -q "usage: $program" || fail "$program --help has no usage line"
    zcat "$root/usr/share/man/man1/$program.1.gz" | grep -q "^\.TH .*$version" ||
      fail "the man page of $program does not carry version $version"
  done
  ;;

server)
  work=$1
  root=$work/root
  static=$root/usr/share/tunvera/static
  # A mark only the unpacked copy carries shows which front-end folder is served.
  mark="<!-- unpacked package $$ -->"
  echo "$mark" >>"$static/index.html"
  home=$(mktemp -d)
  server_pid=
  cleanup() {
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
    [ -z "$server_pid" ] || wait "$server_pid" 2>/dev/null || true
    rm -rf "$home"
  }
  trap cleanup EXIT
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
    XDG_STATE_HOME=$home/.local/state "$root/usr/bin/tunvera-server" --port 0 >"$home/out.txt" 2>&1 &
  server_pid=$!
  address=
  for _ in $(seq 100); do
    address=$(sed -n 's/^listening on \(127\.0\.0\.1:[0-9]*\)$/\1/p' "$home/out.txt")
    [ -n "$address" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$home/out.txt"; fail "tunvera-server ended before listening"; }
    sleep 0.1
  done
  [ -n "$address" ] || { cat "$home/out.txt"; fail "tunvera-server did not listen within 10 s"; }
  curl -sS -f -o "$home/page.html" "http://$address/" || fail "GET / failed"
  cmp -s "$home/page.html" "$static/index.html" ||
    fail "GET / is not the unpacked index.html (served from elsewhere?)"
  curl -sS -f -o /dev/null "http://$address/style.css" || fail "GET /style.css failed"
  curl -sS -f "http://$address/api/config" | grep -q '"rename_format"' || fail "GET /api/config failed"
  echo "the unpacked tunvera-server served its unpacked front-end on $address"
  ;;

metadata)
  work=$1 app_id=$2
  root=$work/root
  desktop-file-validate "$root/usr/share/applications/$app_id.desktop"
  appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml"
  # The names the desktop looks the entry's icon and program up by are in the package.
  icon=$(sed -n 's/^Icon=//p' "$root/usr/share/applications/$app_id.desktop")
  [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon named $icon"
  exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$root/usr/share/applications/$app_id.desktop")
  [ -x "$root/usr/bin/$exec" ] || fail "Exec=$exec is not an installed program"
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
