# The packages a player installs, made by scripts/release: the Debian package
# (CPack's DEB generator, from the install rules below) and, by the script
# itself, the signed update package with its release feed. What the packages
# say about the program (its descriptions, maintainer, homepage, names and
# places) is set here, once; the names the program itself uses (its
# identifier, the maker's hosts, the updater's public key) are read from its
# sources, so that the two cannot drift apart.
#
# Layout of the Debian package (prefix /usr):
#   lib/brindlex/brindlex                       the program
#   lib/brindlex/brindlex-capture               the capture helper it starts
#   bin/brindlex -> ../lib/brindlex/brindlex
#   share/applications/com.brindlex.desktop.desktop
#   share/metainfo/com.brindlex.desktop.metainfo.xml
#   share/icons/hicolor/<size>/apps/com.brindlex.desktop.png
#   share/man/man1/brindlex.1.gz
#   share/doc/brindlex/copyright, changelog.gz
# The program recognises a packaged install by the first and the third
# (app/autostart: it then leaves the menu entry to the package).

# brindlex_source_constant(VAR FILE NAME): the text of the string constant
# NAME ("inline constexpr ... NAME = "...";") in FILE of the checkout.
function(brindlex_source_constant var file name)
  file(READ ${PROJECT_SOURCE_DIR}/${file} text)
  if(NOT text MATCHES "${name}[ \t\r\n]*=[ \t\r\n]*\"([^\"]*)\"")
    message(FATAL_ERROR "${file} holds no string constant ${name}")
  endif()
  set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

brindlex_source_constant(BRINDLEX_APP_ID src/platform/paths.hpp kAppIdentifier)
brindlex_source_constant(BRINDLEX_WEB src/core/hosts.hpp kWeb)
brindlex_source_constant(BRINDLEX_DOWNLOADS src/core/hosts.hpp kDownloads)
brindlex_source_constant(BRINDLEX_UPDATER_PUBLIC_KEY src/platform/app_context.hpp kUpdaterPublicKey)

set(BRINDLEX_PACKAGE_NAME brindlex)
set(BRINDLEX_PACKAGE_VENDOR "Brindlex")
set(BRINDLEX_PACKAGE_MAINTAINER "Brindlex <desktop@brindlex.example>")
set(BRINDLEX_PACKAGE_HOMEPAGE "${BRINDLEX_WEB}")
set(BRINDLEX_PACKAGE_SUMMARY "Combat-log companion for World of Warcraft players")
# The long description: paragraphs, each wrapped for the Debian package's
# control file (metadata joins the lines of a paragraph).
set(BRINDLEX_PACKAGE_DESCRIPTION_PARAGRAPHS
  "Brindlex runs beside World of Warcraft. It finds the game's combat logs,\nfollows the active log as the game writes it, and tracks raids, Mythic+\nkeys, encounters and pulls."
  "It uploads the logs to the Brindlex analysis service and shows the\nservice's coaching in small windows of its own: a coaching card after\neach pull and a boss cheat sheet when an encounter starts."
  "Uploads and coaching need a Brindlex account, signed in through the web\nbrowser.")
# Where the program lies under the install prefix, and its update package.
set(BRINDLEX_PACKAGE_PROGRAM_DIR lib/brindlex)
set(BRINDLEX_UPDATE_PLATFORM "linux-${CMAKE_SYSTEM_PROCESSOR}")
set(BRINDLEX_UPDATE_PACKAGE "brindlex-${PROJECT_VERSION}-${BRINDLEX_UPDATE_PLATFORM}.tar.gz")
# The feed "/desktop/linux/latest.json" and the packages beside it.
set(BRINDLEX_RELEASE_BASE_URL "${BRINDLEX_DOWNLOADS}/desktop/linux")
# The metadata's release date: SOURCE_DATE_EPOCH's day when set (a release
# sets it to its commit's time), else the day of configuring.
string(TIMESTAMP BRINDLEX_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP BRINDLEX_RELEASE_TIME "%a, %d %b %Y %H:%M:%S +0000" UTC)

string(REPLACE ";" "\n\n" brindlex_description_text "${BRINDLEX_PACKAGE_DESCRIPTION_PARAGRAPHS}")
set(BRINDLEX_PACKAGE_DESCRIPTION_XML "")
foreach(paragraph IN LISTS BRINDLEX_PACKAGE_DESCRIPTION_PARAGRAPHS)
  string(REPLACE "\n" " " paragraph "${paragraph}")
  string(REPLACE "&" "&amp;" paragraph "${paragraph}")
  string(REPLACE "<" "&lt;" paragraph "${paragraph}")
  string(REPLACE ">" "&gt;" paragraph "${paragraph}")
  string(APPEND BRINDLEX_PACKAGE_DESCRIPTION_XML "<p>${paragraph}</p>\n    ")
endforeach()
string(STRIP "${BRINDLEX_PACKAGE_DESCRIPTION_XML}" BRINDLEX_PACKAGE_DESCRIPTION_XML)

set(brindlex_packaging ${PROJECT_SOURCE_DIR}/config/packaging)
set(brindlex_packaging_out ${PROJECT_BINARY_DIR}/packaging)
configure_file(${brindlex_packaging}/com.brindlex.desktop.metainfo.xml.in
  ${brindlex_packaging_out}/${BRINDLEX_APP_ID}.metainfo.xml @ONLY)
# What scripts/release needs to know about this build, one "name=value" a line.
file(CONFIGURE OUTPUT ${brindlex_packaging_out}/release.env CONTENT
"version=${PROJECT_VERSION}
package=${BRINDLEX_PACKAGE_NAME}
program_dir=${BRINDLEX_PACKAGE_PROGRAM_DIR}
update_platform=${BRINDLEX_UPDATE_PLATFORM}
update_package=${BRINDLEX_UPDATE_PACKAGE}
base_url=${BRINDLEX_RELEASE_BASE_URL}
updater_public_key=${BRINDLEX_UPDATER_PUBLIC_KEY}
")
# The documents every Debian package carries: the copyright file, the
# changelog and the manual page, the latter two compressed as Debian wants
# them (gzip -9n: no name, no time). The package is native (its version has
# no Debian revision), so its changelog is "changelog.gz".
configure_file(${brindlex_packaging}/copyright.in ${brindlex_packaging_out}/copyright @ONLY)
configure_file(${brindlex_packaging}/changelog.in ${brindlex_packaging_out}/changelog @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${brindlex_packaging}/brindlex.1)
foreach(document IN ITEMS "${brindlex_packaging_out}/changelog;changelog.gz" "${brindlex_packaging}/brindlex.1;brindlex.1.gz")
  list(GET document 0 input)
  list(GET document 1 output)
  execute_process(COMMAND gzip -9 -n -c ${input} OUTPUT_FILE ${brindlex_packaging_out}/${output}
    RESULT_VARIABLE brindlex_gzip_result)
  if(NOT brindlex_gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${input}")
  endif()
endforeach()
file(MAKE_DIRECTORY ${brindlex_packaging_out}/bin)
file(CREATE_LINK ../${BRINDLEX_PACKAGE_PROGRAM_DIR}/brindlex ${brindlex_packaging_out}/bin/brindlex SYMBOLIC)

# The install rules (the Debian package's contents). `cmake --install` of a
# build installs only what was built: it never starts the build of the
# build's other targets (the tests).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
# The capture helper lies beside the program, where the program looks for it.
install(TARGETS brindlex brindlex-capture RUNTIME DESTINATION ${BRINDLEX_PACKAGE_PROGRAM_DIR})
install(FILES ${brindlex_packaging_out}/bin/brindlex DESTINATION bin)
install(FILES ${brindlex_packaging}/${BRINDLEX_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${brindlex_packaging_out}/${BRINDLEX_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${brindlex_packaging_out}/brindlex.1.gz DESTINATION share/man/man1)
install(FILES ${brindlex_packaging_out}/copyright ${brindlex_packaging_out}/changelog.gz
  DESTINATION share/doc/${BRINDLEX_PACKAGE_NAME})
foreach(icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;128x128@2" "256x256.png;256x256")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/config/icons/${file} DESTINATION share/icons/hicolor/${size}/apps
    RENAME ${BRINDLEX_APP_ID}.png)
endforeach()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME ${BRINDLEX_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR ${BRINDLEX_PACKAGE_VENDOR})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${BRINDLEX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_HOMEPAGE_URL ${BRINDLEX_PACKAGE_HOMEPAGE})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${BRINDLEX_PACKAGE_SUMMARY})
set(CPACK_PACKAGE_DESCRIPTION ${brindlex_description_text})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BRINDLEX_PACKAGE_MAINTAINER})
# A companion of the game, not a game (Debian's "games" holds games).
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages come from dpkg-shlibdeps; xdg-open opens the
# sign-in page and links in the browser. The sign-in is kept in the Secret
# Service, which a desktop without one gets from gnome-keyring. GStreamer's
# plugins are loaded at run time, so dpkg-shlibdeps cannot see them: the
# capture helper's (converting and scaling, H.264 encoders, the MP4 muxer and
# the parsers, the sound source and AAC encoders) and the replay window's
# playback (MP4 demuxing, H.264 and AAC decoding) are named here.
set(BRINDLEX_PACKAGE_GSTREAMER_PLUGINS gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-pulseaudio)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
list(JOIN BRINDLEX_PACKAGE_GSTREAMER_PLUGINS ", " brindlex_plugin_depends)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, ${brindlex_plugin_depends}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
