# Hardening of the binaries: the stack protector on both families; on Linux
# a position-independent executable with full RELRO, a non-executable stack,
# CET (IBT and shadow stack) and fortified libc calls; on Windows ASLR with
# high-entropy addresses and NX, spelled out rather than left to the linker's
# defaults.
include(CheckPIESupported)

add_compile_options(-fstack-protector-strong)
if(WIN32)
  # MinGW's static libssp supplies the protector's runtime (-static).
  add_link_options(-fstack-protector-strong -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
else()
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fcf-protection=full)
  add_link_options(-Wl,-z,relro,-z,now -Wl,-z,noexecstack)
  # Needs the optimiser, and would hide faults from the sanitizers.
  if(NOT QUARRY_INSTRUMENTED)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
endif()
