# The engine as a bundle, laid out like the driver's:
#   Contents/Info.plist          the bundle identifier and the executable's name
#   Contents/MacOS/BrumeEngine   the program (main.cpp and the subsystem libraries)
#   Contents/Frameworks/         the copy of libBrumeCore it finds through $ORIGIN/../Frameworks
# The platform stand-ins are the system: it finds them in the build's lib directory. The simulated machine's
# default configuration (the build's driver bundle, two devices and a playing application) is written
# beside the bundles.
set(BRUME_ENGINE_BUNDLE_DIR ${CMAKE_BINARY_DIR}/BrumeEngine.app)
set(BRUME_ENGINE_BUNDLE_DIR ${BRUME_ENGINE_BUNDLE_DIR} PARENT_SCOPE)
set(BRUME_ENGINE_PLUGINS_DIR ${CMAKE_BINARY_DIR})
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/bundle/Info.plist.in ${BRUME_ENGINE_BUNDLE_DIR}/Contents/Info.plist @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/bundle/platform-simulation.json.in ${PLATFORM_SIMULATION_DEFAULT_CONFIGURATION}
               @ONLY)

add_custom_target(BrumeEngineFrameworks ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BRUME_ENGINE_BUNDLE_DIR}/Contents/Frameworks
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:BrumeCore>
          ${BRUME_ENGINE_BUNDLE_DIR}/Contents/Frameworks/$<TARGET_SONAME_FILE_NAME:BrumeCore>
  DEPENDS BrumeCore
  COMMENT "Copying libBrumeCore into BrumeEngine.app")

add_executable(BrumeEngine ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/EngineBindings.cpp)
brume_warnings(BrumeEngine)
target_link_libraries(BrumeEngine PRIVATE BrumeControl BrumeHosting BrumeRouting BrumeProtocol BrumeCore
                      PlatformSimulation PlatformFoundation PlatformAppKit PlatformXPC Threads::Threads)
platform_xpc_sign(BrumeEngine IDENTIFIER ${BRUME_ENGINE_BUNDLE_ID} TEAM ${BRUME_TEAM_ID})
set_target_properties(BrumeEngine PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${BRUME_ENGINE_BUNDLE_DIR}/Contents/MacOS
  BUILD_WITH_INSTALL_RPATH ON
  INSTALL_RPATH "\$ORIGIN/../Frameworks;${CMAKE_BINARY_DIR}/lib")
add_dependencies(BrumeEngine BrumeEngineFrameworks)
if(TARGET BrumeDriver)
  # Its simulated machine loads the driver bundle.
  add_dependencies(BrumeEngine BrumeDriver)
endif()
