#pragma once
// Whether the tests run under AddressSanitizer or ThreadSanitizer, which slow
// the engine's work tenfold and more: a long sweep takes a sample of its
// cases there, and the plain build runs them all.
namespace vantorel::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif

}  // namespace vantorel::testing
