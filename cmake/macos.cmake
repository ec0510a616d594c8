# macOS with Homebrew: the window is Objective-C++, and Homebrew keeps OpenSSL outside the
# default search paths.
enable_language(OBJCXX)
set(CMAKE_OBJCXX_STANDARD 20)
set(CMAKE_OBJCXX_STANDARD_REQUIRED ON)
if(NOT OPENSSL_ROOT_DIR)
  execute_process(COMMAND brew --prefix openssl@3
    OUTPUT_VARIABLE brew_openssl OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(brew_openssl)
    set(OPENSSL_ROOT_DIR ${brew_openssl})
  endif()
endif()
