// The architecture and operating system this library was built for, as the wire names them:
// the connect query says "{arch}-{os}", the join hello's platform identifier "{os}-{arch}".
#pragma once

#include <string_view>

namespace ruvo_common::build_platform {

#if defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view kArch = "x86";
#elif defined(__arm__)
inline constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kArch = "riscv64";
#else
#error "name this architecture for the platform texts"
#endif

#if defined(__linux__)
inline constexpr std::string_view kOs = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kOs = "macos";
#elif defined(_WIN32)
inline constexpr std::string_view kOs = "windows";
#elif defined(__FreeBSD__)
inline constexpr std::string_view kOs = "freebsd";
#else
#error "name this operating system for the platform texts"
#endif

}  // namespace ruvo_common::build_platform
