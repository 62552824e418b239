// Whether this build runs under ThreadSanitizer, for the few cases that
// cannot: a child of a multithreaded fork starts no thread there, and its
// runtime's own locks lend no priority.
#pragma once

inline bool thread_sanitizer_runs() {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return true;
#endif
#endif
#if defined(__SANITIZE_THREAD__)
  return true;
#endif
  return false;
}

// Whether this build runs under AddressSanitizer, whose allocator a thread
// can hold across another thread's fork: the child then hangs in its first
// allocation.
inline bool address_sanitizer_runs() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
  return true;
#endif
  return false;
}
