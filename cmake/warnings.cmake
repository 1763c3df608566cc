# Warnings are set per target so that nothing leaks into a parent project or
# into the third-party test framework.
function(kolmu_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive-)
  else()
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
      -Wcast-qual -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual)
  endif()
endfunction()
