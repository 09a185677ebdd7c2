#pragma once

// Clang's thread-safety attributes; they expand to nothing under g++, so a clang build with
// -Wthread-safety can check what the annotations state.
#if defined(__clang__)
#define KESTROVA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTROVA_THREAD_ANNOTATION(x)
#endif

#define KESTROVA_CAPABILITY(x) KESTROVA_THREAD_ANNOTATION(capability(x))
#define KESTROVA_SCOPED_CAPABILITY KESTROVA_THREAD_ANNOTATION(scoped_lockable)
#define KESTROVA_GUARDED_BY(x) KESTROVA_THREAD_ANNOTATION(guarded_by(x))
#define KESTROVA_PT_GUARDED_BY(x) KESTROVA_THREAD_ANNOTATION(pt_guarded_by(x))
#define KESTROVA_ACQUIRE(...) KESTROVA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KESTROVA_RELEASE(...) KESTROVA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KESTROVA_REQUIRES(...) KESTROVA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KESTROVA_EXCLUDES(...) KESTROVA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KESTROVA_NO_THREAD_SAFETY_ANALYSIS KESTROVA_THREAD_ANNOTATION(no_thread_safety_analysis)
