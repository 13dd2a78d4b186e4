// Included before every source of the WebAssembly build: emscripten 3.1.6
// ships a libc++ without std::bit_cast (clang's builtin provides it) and
// std::make_unique_for_overwrite.
#ifndef VOLA_WEB_COMPAT_H
#define VOLA_WEB_COMPAT_H
// The SGI writer asks the processor for its features before it looks for
// x86 paths; WebAssembly has no such call, nor any of those paths.
#define __builtin_cpu_init() ((void)0)
#ifdef __cplusplus
#include <bit>
#include <memory>
#include <type_traits>
#if !defined(__cpp_lib_bit_cast)
namespace std {
template <class To, class From>
    requires(sizeof(To) == sizeof(From) && is_trivially_copyable_v<To> && is_trivially_copyable_v<From>)
constexpr To bit_cast(const From& from) noexcept {
    return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif
#if !defined(__cpp_lib_smart_ptr_for_overwrite)
namespace std {
template <class T>
    requires is_unbounded_array_v<T>
unique_ptr<T> make_unique_for_overwrite(size_t n) {
    return unique_ptr<T>(new remove_extent_t<T>[n]);
}
template <class T>
    requires(!is_array_v<T>)
unique_ptr<T> make_unique_for_overwrite() {
    return unique_ptr<T>(new T);
}
}  // namespace std
#endif
#endif
#endif
