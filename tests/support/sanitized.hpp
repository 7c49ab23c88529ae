#pragma once

// VELMORA_SANITIZED: true in a build under AddressSanitizer, ThreadSanitizer or MemorySanitizer,
// which reserve far more address space and run far slower than a plain build. Tests that bound a
// child's memory, or sit near a size limit, look at it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZED true
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VELMORA_SANITIZED true
#endif
#endif
#ifndef VELMORA_SANITIZED
#define VELMORA_SANITIZED false
#endif
