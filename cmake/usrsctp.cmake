# usrsctp, built from Debian's source with the project's patches
# (deps/usrsctp/README.md): scripts/usrsctp-source unpacks it, and it is
# compiled here as a static library of its own, with its own flags: our
# warnings and sanitizers stay on our code, as they did with the system
# library. Defines the target usrsctp::usrsctp.
include(ExternalProject)

set(GRENLOW_USRSCTP_SOURCE "${CMAKE_SOURCE_DIR}/build/deps/usrsctp" CACHE PATH
  "usrsctp's patched source (made by scripts/usrsctp-source)")
if(NOT EXISTS "${GRENLOW_USRSCTP_SOURCE}/.grenlow-patches")
  message(FATAL_ERROR "usrsctp's patched source is missing in ${GRENLOW_USRSCTP_SOURCE}: "
    "run scripts/usrsctp-source (scripts/install-deps build runs it)")
endif()

set(usrsctp_prefix "${CMAKE_BINARY_DIR}/usrsctp")
set(usrsctp_library "${usrsctp_prefix}/lib/libusrsctp.a")
ExternalProject_Add(usrsctp_build
  SOURCE_DIR "${GRENLOW_USRSCTP_SOURCE}"
  BINARY_DIR "${usrsctp_prefix}/build"
  INSTALL_DIR "${usrsctp_prefix}"
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    # As Debian builds it: the debug switch exists (we turn it off), no
    # example programs, warnings are not errors.
    -Dsctp_debug=ON
    -Dsctp_build_programs=OFF
    -Dsctp_build_shared_lib=OFF
    -Dsctp_werror=OFF
  BUILD_BYPRODUCTS "${usrsctp_library}"
  # scripts/usrsctp-source replaces the source folder whole when the patches
  # change: usrsctp's own build runs every time and rebuilds what changed
  # (a no-op otherwise).
  BUILD_ALWAYS ON
  CONFIGURE_HANDLED_BY_BUILD ON)

file(MAKE_DIRECTORY "${usrsctp_prefix}/include")
add_library(usrsctp::usrsctp STATIC IMPORTED GLOBAL)
set_target_properties(usrsctp::usrsctp PROPERTIES
  IMPORTED_LOCATION "${usrsctp_library}"
  INTERFACE_INCLUDE_DIRECTORIES "${usrsctp_prefix}/include"
  INTERFACE_LINK_LIBRARIES Threads::Threads)
add_dependencies(usrsctp::usrsctp usrsctp_build)
