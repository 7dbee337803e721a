# What `make install` and the Debian package hold: the four programs, the
# example configurations, /etc/grenlow, the manual pages, the systemd units, and the
# package's own copyright and changelog. `make package` runs CPack's DEB
# generator on the release build; dpkg-shlibdeps works out the library
# dependencies.
include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(GRENLOW_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/grenlow)

install(TARGETS grenlow grenlow-relay grenlow-offer grenlow-pool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES examples/console.toml examples/websocket.toml examples/relay.toml DESTINATION ${GRENLOW_DOC_DIR}/examples)
# Where the units read their configurations (/etc/grenlow/NAME.toml,
# relay.toml): they hold keys and passwords, so only root may enter.
install(DIRECTORY DESTINATION /etc/grenlow DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(FILES dist/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME grenlow)
install(FILES README.md DESTINATION ${GRENLOW_DOC_DIR})

# Debian keeps unit files under /lib/systemd/system (bookworm's systemd.pc).
file(GLOB grenlow_units CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dist/systemd/*.service)
install(FILES ${grenlow_units} DESTINATION /lib/systemd/system)

# Debian wants the copyright at /usr/share/doc/<package>/copyright and a
# compressed changelog beside it (changelog.gz: the package is native) (gzip -n: no name or time stamp inside, so
# the package is reproducible).
install(FILES LICENSE DESTINATION ${GRENLOW_DOC_DIR} RENAME copyright)
find_program(GZIP_PROGRAM gzip REQUIRED)
set(grenlow_changelog ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${grenlow_changelog}
  COMMAND ${GZIP_PROGRAM} -9nc ${CMAKE_SOURCE_DIR}/dist/debian/changelog > ${grenlow_changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/dist/debian/changelog VERBATIM)
add_custom_target(grenlow_changelog ALL DEPENDS ${grenlow_changelog})
install(FILES ${grenlow_changelog} DESTINATION ${GRENLOW_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME grenlow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(GRENLOW_MAINTAINER "grenlow developers <dev@grenlow.org>" CACHE STRING "The package's Maintainer field")
set(CPACK_PACKAGE_CONTACT "${GRENLOW_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "carries a local UDP datagram flow across a WebRTC data channel")
# CPack puts the summary first as the synopsis and indents each line below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "grenlow answers a remote WebRTC peer's offer, opens an unordered data channel
without retransmissions and forwards each datagram of a local UDP service as
one message and back, so that a service behind NAT (a game server, WireGuard,
telemetry) can be reached from a browser or any other WebRTC peer. Offers and
answers travel on the console or through a WebSocket relay, sealed with a
pre-shared key.

The package also holds grenlow-relay, the WebSocket signaling relay,
grenlow-pool, which serves many users from one configuration, and
grenlow-offer, an offering peer that bridges a local UDP port, plus systemd
units to run grenlow, a pool and the relay as services.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/dist/debian/postinst ${CMAKE_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)
