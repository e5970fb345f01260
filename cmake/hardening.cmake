# The distribution's hardening of every program and library built here (on Debian what dpkg-buildflags
# gives with hardening=+all, plus stack clash and control-flow protection), so that the packages carry it
# whoever builds them. ONDEL_HARDEN=OFF leaves it out.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

if(WIN32)
    # mingw-w64: address space layout randomisation (with 64-bit addresses) and non-executable data.
    # Control Flow Guard (-mguard=cf) is left out: mingw-w64's gcc has no such option, only its clang.
    add_link_options(LINKER:--dynamicbase LINKER:--nxcompat LINKER:--high-entropy-va)
    return()
endif()

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "ONDEL_HAS${flag}" var)
    check_cxx_compiler_flag(${flag} ${var})
    if(${var})
        add_compile_options(${flag})
    endif()
endforeach()
# Fortified libc calls need the optimiser, and AddressSanitizer replaces the same calls.
if(NOT ONDEL_SANITIZE)
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
