# Debian packages from the three install components (cpack in the build tree):
#   vesh-plugin      the executables, without their debug information; a
#                    static plugin needs no shared library, the others'
#                    dependencies are read from their ELF files
#   vesh-plugin-dev  headers, static libraries (without debug information),
#                    CMake package and pkg-config file; it depends on the -dev
#                    packages of what the libraries link (RE2, zlib) and on
#                    pkg-config, which the CMake package uses to find RE2
#   vesh-plugin-dbg  the debug information: the executables' .debug files
#                    under /usr/lib/debug/usr/bin/, where their debug links
#                    lead, and the archives as built
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesh-plugin)
set(CPACK_PACKAGE_CONTACT "vesh-plugin developers <vesh-plugin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Plugins that serve HTTP/1.1 requests over their standard streams")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev dbg)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vesh-plugin)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "vesh-plugin, started by a host agent as a child process, and the example plugins.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME vesh-plugin-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libre2-dev, zlib1g-dev, pkg-config")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "The C++20 library behind them: headers under include/vesh/, static libraries,\n\
a CMake package (find_package(VeshPlugin)) and a pkg-config file (vesh-plugin).")

set(CPACK_DEBIAN_DBG_PACKAGE_NAME vesh-plugin-dbg)
set(CPACK_DEBIAN_DBG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DBG_PACKAGE_DEPENDS "vesh-plugin (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DBG_DESCRIPTION
    "Debug information of vesh-plugin and of the vesh-plugin-dev archives: the\n\
executables' .debug files, which gdb and the logger's caller lookup find\n\
through their debug links, and the static libraries as built.")
include(CPack)
