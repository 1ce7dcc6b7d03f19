# platform_xpc_sign(<target> IDENTIFIER <identifier> TEAM <team identifier>)
#   Writes the code identity into an executable: an ELF note (owner "CodeIdentity", type 1) holding the
#   identifier and the team identifier, which a listener's peer check reads from the peer's executable.
#   It is what code signing is to the platform, without the cryptography: see Platform/XPC's README lines.
function(platform_xpc_sign target)
  cmake_parse_arguments(ARG "" "IDENTIFIER;TEAM" "" ${ARGN})
  foreach(value IDENTIFIER TEAM)
    if(NOT ARG_${value} MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$")
      message(FATAL_ERROR "platform_xpc_sign(${target}): ${value} must be letters, digits, '.', '-' or '_', not '${ARG_${value}}'")
    endif()
    string(LENGTH "${ARG_${value}}" length)
    if(length GREATER 255)
      message(FATAL_ERROR "platform_xpc_sign(${target}): ${value} is longer than 255 bytes")
    endif()
  endforeach()
  string(LENGTH "${ARG_IDENTIFIER}" identifier_length)
  string(LENGTH "${ARG_TEAM}" team_length)
  math(EXPR descriptor_size "${identifier_length} + 1 + ${team_length} + 1")
  set(source ${CMAKE_CURRENT_BINARY_DIR}/code-identity/${target}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT
"// The code identity of ${target}, written by platform_xpc_sign. Generated.
asm(\".pushsection .note.platform.identity,\\\"a\\\",@note\\n\"
    \".balign 4\\n\"
    \".long 13\\n\"
    \".long ${descriptor_size}\\n\"
    \".long 1\\n\"
    \".asciz \\\"CodeIdentity\\\"\\n\"
    \".balign 4\\n\"
    \".asciz \\\"${ARG_IDENTIFIER}\\\"\\n\"
    \".asciz \\\"${ARG_TEAM}\\\"\\n\"
    \".balign 4\\n\"
    \".popsection\\n\");
" @ONLY)
  target_sources(${target} PRIVATE ${source})
endfunction()
