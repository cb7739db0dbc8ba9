#!/usr/bin/env bash
# The library used from outside the tree, the way each kind of user gets it.
# Each mode builds the echo plugin's main.cc in a separate project that sets no
# C++ standard of its own, then runs the result on one request:
#   prefix        cmake --install into a folder; the CMake package and pkg-config
#   deb           the Debian packages made by cpack: their contents and
#                 dependencies, the debug information in -dbg alone, then the
#                 CMake package from the extracted -dev
#   subdirectory  the source tree taken in with add_subdirectory
# usage: consumer_test.sh <mode> <build dir> <source dir>
set -euo pipefail
mode=$1 build=$2 source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
main=$source/examples/echo-plugin/main.cc
config=$source/examples/echo-plugin/echo_plugin_cfg.json

fail() { echo "FAIL: $*"; exit 1; }
logged() {  # runs a command, showing its output only when it fails
  local log=$work/step.log
  "$@" >"$log" 2>&1 || { cat "$log"; fail "$*"; }
}

# The consumer project is written here: a CMakeLists.txt under tests/ would be
# taken into the main build.
mkdir "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(vesh_consumer LANGUAGES CXX)
if(VESH_SOURCE_DIR)
  add_subdirectory(${VESH_SOURCE_DIR} vesh)
else()
  find_package(VeshPlugin 1.0 REQUIRED CONFIG)
endif()
add_executable(echo-plugin ${ECHO_PLUGIN_MAIN})
target_link_libraries(echo-plugin PRIVATE VeshPlugin::vesh_plugin)
CMAKE
build_consumer() {  # extra cmake arguments; leaves $work/out/echo-plugin
  rm -rf "$work/out"
  logged cmake -S "$work/consumer" -B "$work/out" -G Ninja -DECHO_PLUGIN_MAIN="$main" "$@"
  logged cmake --build "$work/out" -j2 --target echo-plugin
}

answers() {  # a built plugin answers one request as the example promises
  local answer
  answer=$(printf 'GET /items/3 HTTP/1.1\r\n\r\n' | timeout 10 "$1" "$config" 2>/dev/null) || true
  case "$answer" in
    *'{"id":3,"name":"item 3"}') echo "ok   $1" ;;
    *) fail "$1 answered: $answer" ;;
  esac
}

has_debug_info() {  # an ELF file or archive with DWARF sections of its own
  # Not grep -q: it exits at the first match, and under pipefail the SIGPIPE
  # of a readelf still writing would read as "no debug information".
  local sections
  sections=$(readelf -S -W "$1" 2>/dev/null) || true
  grep -q ' \.debug_info ' <<<"$sections"
}

# A consumer's program carries no debug information of the library: the
# installed archives have none.
small() {
  if has_debug_info "$1"; then fail "$1 carries debug information ($(stat -c %s "$1") bytes)"; fi
  echo "ok   $1 without debug information, $(stat -c %s "$1") bytes"
}

starts() {  # an installed vesh-plugin runs on the example configuration
  local err
  err=$(cd "$source/examples" && timeout 10 "$1" vesh_plugin_cfg.json </dev/null 2>&1 >/dev/null) ||
    fail "$1 exited with $?"
  case "$err" in
    *INFO*) echo "ok   $1" ;;
    *) fail "$1 wrote no start entry: $err" ;;
  esac
}

# An installed tree holds the plugin-facing libraries and their public
# headers under include/vesh/, and no path into the compiler or this machine's
# build: the files must work wherever they are unpacked.
check_tree() {  # <installed prefix>
  local root=$1
  for f in include/vesh/base/error.h include/vesh/protocol/http/server_http.h \
    include/vesh/runtime/logger/logger.h include/vesh/serve/serve.h include/vesh/host/host.h \
    lib/libvesh_http.a lib/libvesh_logger.a lib/libvesh_serve.a lib/libvesh_host.a \
    lib/cmake/VeshPlugin/VeshPluginConfig.cmake lib/pkgconfig/vesh-plugin.pc; do
    [ -e "$root/$f" ] || fail "$f is not installed"
  done
  for unwanted in include/vesh/clar include/vesh/listeners include/vesh/constant include/vesh/call \
    include/vesh/main lib/libvesh_clar.a lib/libvesh_listeners.a; do
    [ ! -e "$root/$unwanted" ] || fail "$unwanted is installed"
  done
  if find "$root/include" -path '*/internal*' | grep .; then fail "internal headers are installed"; fi
  # The -dev package does not depend on RapidJSON: no public header may need it.
  if grep -rl rapidjson "$root/include"; then fail "an installed header includes RapidJSON"; fi
  for archive in "$root"/lib/libvesh_*.a; do
    if has_debug_info "$archive"; then fail "$archive carries debug information"; fi
  done
  if grep -rl /usr/lib/gcc "$root"; then fail "an installed file names the compiler's folder"; fi
  if grep -rlI -e "$build" -e "$source" "$root"; then fail "an installed file names the build"; fi
  # The pkg-config file leaves the language level to the consumer and names
  # the minimum as a value for -std.
  if grep -E '^Cflags:.*-std=' "$root/lib/pkgconfig/vesh-plugin.pc"; then fail "Cflags force a standard"; fi
  grep -qx 'cxxstd=c++20' "$root/lib/pkgconfig/vesh-plugin.pc" || fail "cxxstd is not c++20"
  echo "ok   installed tree $root"
}

case "$mode" in
  prefix)
    prefix=$work/prefix
    logged cmake --install "$build" --prefix "$prefix"
    check_tree "$prefix"
    starts "$prefix/bin/vesh-plugin"
    answers "$prefix/bin/vesh-echo-plugin"
    build_consumer -DCMAKE_PREFIX_PATH="$prefix"
    answers "$work/out/echo-plugin"
    small "$work/out/echo-plugin"
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    [ "$(pkg-config --variable=cxxstd vesh-plugin)" = c++20 ] || fail "cxxstd: $(pkg-config --variable=cxxstd vesh-plugin)"
    # shellcheck disable=SC2046
    logged c++ -std=$(pkg-config --variable=cxxstd vesh-plugin) -o "$work/echo-pc" "$main" \
      $(pkg-config --cflags --libs vesh-plugin)
    answers "$work/echo-pc"
    small "$work/echo-pc"
    ;;
  deb)
    logged cpack --config "$build/CPackConfig.cmake" -B "$work/deb"
    runtime=$(echo "$work"/deb/vesh-plugin_*.deb) dev=$(echo "$work"/deb/vesh-plugin-dev_*.deb)
    dbg=$(echo "$work"/deb/vesh-plugin-dbg_*.deb)
    [ -f "$runtime" ] && [ -f "$dev" ] && [ -f "$dbg" ] || fail "cpack made: $(ls "$work/deb")"
    for package in runtime dev dbg; do
      dpkg-deb -c "${!package}" >"$work/$package.list"
      dpkg-deb -I "${!package}" >"$work/$package.info"
    done
    programs=(vesh-plugin vesh-call vesh-echo-plugin vesh-kv-plugin vesh-notes-plugin)
    for program in "${programs[@]}"; do
      grep -q " ./usr/bin/$program\$" "$work/runtime.list" || fail "runtime package lacks $program"
    done
    if grep -E ' ./usr/bin/(echo|kv|notes)-plugin$' "$work/runtime.list"; then fail "an example under its bare name"; fi
    if grep -E ' ./usr/(include|lib)/' "$work/runtime.list"; then fail "runtime package holds dev files"; fi
    if grep -F '.debug' "$work/runtime.list"; then fail "runtime package holds debug files"; fi
    if grep ' ./usr/bin/' "$work/dev.list"; then fail "-dev package holds executables"; fi
    if grep -v ' ./usr/lib/debug/' "$work/dbg.list" | grep -v '/$' | grep -v ' ./usr/share/'; then
      fail "-dbg package holds more than debug information"
    fi
    grep -q ' ./usr/lib/debug/usr/lib/.*libvesh_serve.a$' "$work/dbg.list" || fail "-dbg lacks the archives"
    grep -q '^ Depends:.*libre2-dev' "$work/dev.info" || fail "-dev does not depend on libre2-dev"
    grep -q '^ Depends:.*zlib1g-dev' "$work/dev.info" || fail "-dev does not depend on zlib1g-dev"
    grep -q '^ Depends: vesh-plugin (= ' "$work/dbg.info" || fail "-dbg does not depend on vesh-plugin"
    # The examples are linked dynamically: their C++ runtime is a dependency.
    grep -q '^ Depends:.*libstdc++6' "$work/runtime.info" || fail "runtime lacks its libstdc++6 dependency"
    grep -q "^ Architecture: $(dpkg --print-architecture)$" "$work/dev.info" || fail "-dev architecture"
    echo "ok   package contents and dependencies"
    dpkg-deb -x "$runtime" "$work/root"
    dpkg-deb -x "$dev" "$work/root"
    dpkg-deb -x "$dbg" "$work/root"
    # Each program's debug link leads to a file of -dbg made from the same
    # build (the build ids agree), and the program itself has no DWARF.
    for program in "${programs[@]}"; do
      exe=$work/root/usr/bin/$program
      if has_debug_info "$exe"; then fail "$program carries its debug information"; fi
      link=$(readelf -W --string-dump=.gnu_debuglink "$exe" | sed -n 's/^ *\[ *0\] *//p')
      debug=$work/root/usr/lib/debug/usr/bin/$link
      [ -n "$link" ] && [ -f "$debug" ] || fail "$program: debug link \"$link\" leads nowhere in -dbg"
      has_debug_info "$debug" || fail "$debug holds no debug information"
      [ "$(readelf -n "$exe" 2>/dev/null | grep 'Build ID')" = "$(readelf -n "$debug" 2>/dev/null | grep 'Build ID')" ] ||
        fail "$program and $link come from different builds"
    done
    echo "ok   debug information in -dbg, found through the debug links"
    check_tree "$work/root/usr"
    starts "$work/root/usr/bin/vesh-plugin"
    answers "$work/root/usr/bin/vesh-echo-plugin"
    build_consumer -DCMAKE_PREFIX_PATH="$work/root/usr"
    answers "$work/out/echo-plugin"
    small "$work/out/echo-plugin"
    ;;
  subdirectory)
    build_consumer -DVESH_SOURCE_DIR="$source"
    answers "$work/out/echo-plugin"
    # A subproject builds neither its tests nor its examples.
    [ ! -e "$work/out/vesh/tests" ] || fail "the subproject configured its tests"
    [ ! -e "$work/out/vesh/examples" ] || fail "the subproject configured its examples"
    ;;
  *) fail "unknown mode $mode" ;;
esac
