# `make package` (or cpack -G DEB in a build tree) makes a Debian package from the
# install rules, so the package holds exactly what `cmake --install` puts in place.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tarvish-scraper")
set(CPACK_PACKAGE_VENDOR "tarvish")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "tarvish scraper opens a provider's website, such as Wise, in a window of its\n"
    "own. After you log in, it exports your transaction history as a CSV file inside\n"
    "the page and sends it to your own upload server. The program keeps no settings\n"
    "and no copies of your files; its web engine keeps what the websites store, such\n"
    "as their local storage, under ~/.local/share/tarvish-scraper and its cache\n"
    "under ~/.cache/tarvish-scraper, as a browser does. Cookies last only while the\n"
    "program runs.\n"
    "The package also holds tarvish-upload-server, a small server that keeps the\n"
    "uploaded files and serves signed provider files, tarvish-sign, which makes\n"
    "its signing key, tarvish-replay, which tries a download script on saved page\n"
    "captures before it is signed, and tarvish-publish, which signs a bundle of\n"
    "scripts only when each has yielded the CSV on its captures.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARVISH_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
# Dependencies come from the shared libraries the programs and the extension link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
