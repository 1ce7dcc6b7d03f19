# Warnings for every target of ours; CI turns them into errors.
set(BRUME_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if("$ENV{CI}" STREQUAL "true" OR BRUME_WERROR)
  list(APPEND BRUME_WARNING_FLAGS -Werror)
endif()

function(brume_warnings target)
  target_compile_options(${target} PRIVATE ${BRUME_WARNING_FLAGS})
endfunction()
