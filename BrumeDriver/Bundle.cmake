# The loadable bundle BrumeDriver.driver, laid out as the audio server expects:
#   Contents/Info.plist          names the executable, the factory function and the plug-in type it serves
#   Contents/MacOS/BrumeDriver   a module exporting only BrumeFactory and the Brume_* entry points
#   Contents/Frameworks/         the copy of libBrumeCore the module finds through $ORIGIN/../Frameworks
# The platform stand-ins (PlatformCoreFoundation, PlatformMach) are the system: the module finds them in the
# build's lib directory, the same copies its host loads.
set(BRUME_DRIVER_BUNDLE_DIR ${CMAKE_BINARY_DIR}/BrumeDriver.driver)
set(BRUME_DRIVER_EXECUTABLE BrumeDriver)
set(BRUME_DRIVER_BUNDLE_ID "com.northfen.Brume.driver")
set(BRUME_DRIVER_FACTORY_UUID "B6E3A0D4-5C1F-4F8E-9A27-3D0C8E51F7A2")
set(BRUME_DRIVER_FACTORY_FUNCTION BrumeFactory)
set(BRUME_DRIVER_PLUGIN_TYPE "443ABAB8-E7B3-491A-B985-BEB9187030DB")

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/bundle/Info.plist.in ${BRUME_DRIVER_BUNDLE_DIR}/Contents/Info.plist @ONLY)

# Refreshed on every build, so the bundle never carries a stale core library.
add_custom_target(BrumeDriverFrameworks ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BRUME_DRIVER_BUNDLE_DIR}/Contents/Frameworks
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:BrumeCore>
          ${BRUME_DRIVER_BUNDLE_DIR}/Contents/Frameworks/$<TARGET_SONAME_FILE_NAME:BrumeCore>
  DEPENDS BrumeCore
  COMMENT "Copying libBrumeCore into BrumeDriver.driver")

add_library(BrumeDriver MODULE ${CMAKE_CURRENT_SOURCE_DIR}/bundle/Module.cpp)
brume_warnings(BrumeDriver)
target_link_libraries(BrumeDriver PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,BrumeDriverCore>")
set(exports ${CMAKE_CURRENT_SOURCE_DIR}/bundle/exports.map)
target_link_options(BrumeDriver PRIVATE -Wl,--version-script=${exports})
set_target_properties(BrumeDriver PROPERTIES
  PREFIX "" SUFFIX "" OUTPUT_NAME ${BRUME_DRIVER_EXECUTABLE}
  LIBRARY_OUTPUT_DIRECTORY ${BRUME_DRIVER_BUNDLE_DIR}/Contents/MacOS
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${exports}
  # Frameworks first: the bundle's own core library wins over the build's.
  BUILD_WITH_INSTALL_RPATH ON
  INSTALL_RPATH "\$ORIGIN/../Frameworks;${CMAKE_BINARY_DIR}/lib")
add_dependencies(BrumeDriver BrumeDriverFrameworks)

if(BRUME_TESTS)
  # Loads the built bundle the way the audio server does; links none of the driver's code.
  brume_add_gtest(BrumeDriver_BundleTests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bundle/BundleTests.cpp
                  LIBS PlatformAudioServerPlugIn PlatformCoreFoundation PlatformMach PkgConfig::PLIST ${CMAKE_DL_LIBS}
                  LABELS driver)
  add_dependencies(BrumeDriver_BundleTests BrumeDriver)
  target_compile_definitions(BrumeDriver_BundleTests PRIVATE
    BRUME_DRIVER_BUNDLE_DIR="${BRUME_DRIVER_BUNDLE_DIR}"
    BRUME_DRIVER_FACTORY_UUID="${BRUME_DRIVER_FACTORY_UUID}")
endif()

# Inside the module everything but the entry points is hidden anyway; compiling it so lets the compiler know.
set_target_properties(BrumeDriverCore PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
