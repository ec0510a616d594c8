# `make package`: a Debian package of what `cmake --install` lays out, under /usr.
set(CPACK_PACKAGE_NAME tunvera)
set(CPACK_PACKAGE_VENDOR "The Tunvera developers")
set(CPACK_PACKAGE_CONTACT "The Tunvera developers <tunvera@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "identify MP3 files and give them the right names and tags")
set(CPACK_PACKAGE_DESCRIPTION
  "Tunvera lists the MP3 files of a music folder, identifies each one from a short clip
through the Shazam recognition service, and on request places a copy under a name built
from a template and writes an ID3v2.3 tag with the cover embedded.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/COPYING)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

if(APPLE)
  set(CPACK_GENERATOR DragNDrop)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Libraries are worked out from the programs by dpkg-shlibdeps; the programs Tunvera runs
  # as child processes, and the certificates its HTTPS requests check against, are named here.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, zenity, ca-certificates")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
