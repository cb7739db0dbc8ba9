#!/usr/bin/env bash
# Installs the library from the build tree into a temporary prefix, then
# builds the echo plugin from outside the tree twice, through the CMake
# package and through pkg-config, and runs each build on one request.
# usage: install_consumer_test.sh <build dir> <source dir>
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
test -f "$prefix/include/vesh/serve/serve.h"
if find "$prefix/include" -path '*/internal/*' | grep -q .; then
  echo "internal headers were installed"; exit 1
fi

# The consumer project is written here: a CMakeLists.txt under tests/ would be
# taken into the main build.
mkdir "$work/src"
cat >"$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(vesh_consumer LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
find_package(VeshPlugin 1.0 REQUIRED CONFIG)
add_executable(echo-plugin ${ECHO_PLUGIN_MAIN})
target_link_libraries(echo-plugin PRIVATE VeshPlugin::vesh_plugin)
CMAKE
cmake -S "$work/src" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DECHO_PLUGIN_MAIN="$source/examples/echo-plugin/main.cc" \
  >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/consumer" -j2 >"$work/build.log" || { cat "$work/build.log"; exit 1; }

PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
c++ -o "$work/echo-pc" "$source/examples/echo-plugin/main.cc" \
  $(pkg-config --cflags --libs vesh-plugin)

config=$source/examples/echo-plugin/echo_plugin_cfg.json
for plugin in "$work/consumer/echo-plugin" "$work/echo-pc"; do
  answer=$(printf 'GET /items/3 HTTP/1.1\r\n\r\n' | timeout 10 "$plugin" "$config" 2>/dev/null)
  case "$answer" in
    *'{"id":3,"name":"item 3"}') echo "ok   $plugin" ;;
    *) echo "FAIL $plugin answered: $answer"; exit 1 ;;
  esac
done
