if(WIN32)
  # The Windows zip: the updater, autoupdater-cli, a sample Settings/Settings.ini, the README and
  # the licence texts, unpacked into the managed program's folder by its publisher.
  #   scripts/build-windows.sh --package  ->  build-windows/autoupdater-<version>-win64.zip
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME autoupdater)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_FILE_NAME autoupdater-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_STRIP_FILES ON)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/windows/Settings.ini DESTINATION Settings)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . RENAME README.md)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION . RENAME LICENSE.txt)
  # The libraries linked into the programs, with their licences (gathered by the build script).
  install(DIRECTORY ${CMAKE_BINARY_DIR}/third-party-licences/ DESTINATION third-party-licences
          OPTIONAL)
  include(CPack)
  return()
endif()

# The Debian package: CPack puts in whatever the install() rules of the tree name (the tools in
# /usr/bin, the updater and its desktop file in /usr/lib/autoupdater for publishers to bundle,
# the icon), so a new rule needs nothing here; the documentation files are added below.
#   cd build && cpack -G DEB      ->  build/autoupdater_<version>_amd64.deb
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME autoupdater)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Autoupdater")
set(CPACK_PACKAGE_CONTACT "Autoupdater maintainers <maintainers@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Desktop auto-updater with its container and publishing tools")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "autoupdater sits in the notification area, checks a manifest on three HTTP mirrors and "
    "installs the files that changed, unpacking encrypted block-compressed containers. "
    "autoupdater-pack makes and inspects those containers; autoupdater-publish turns release "
    "folders into a mirror tree with its manifest and serves it for trying things out.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package's dependencies are the shared libraries the executables really load, found by
# dpkg-shlibdeps, so they stay right whichever libraries a target links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Debian's documentation files: the copyright and the changelog, compressed as policy asks.
set(autoupdater_changelog_gz ${CMAKE_BINARY_DIR}/changelog.gz)
file(ARCHIVE_CREATE OUTPUT ${autoupdater_changelog_gz} PATHS ${CMAKE_CURRENT_LIST_DIR}/changelog
     FORMAT raw COMPRESSION GZip)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${autoupdater_changelog_gz}
        DESTINATION share/doc/autoupdater)
include(CPack)
