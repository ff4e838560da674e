// Lock annotations that clang's -Wthread-safety checks: which lock guards a
// value, which a function needs held or must not hold, and which of two locks
// is taken first. They expand to nothing under other compilers, so the
// shipped build is unchanged. Every clang build treats the checks as errors:
// scripts/lock-check (run by CI) and scripts/test-tsan build with clang.
#pragma once

#if defined(__clang__)
#define BRACKWEN_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define BRACKWEN_THREAD_ANNOTATION_(x)
#endif

// On a class whose objects are locks.
#define BRACKWEN_CAPABILITY(name) BRACKWEN_THREAD_ANNOTATION_(capability(name))
// On a class whose objects hold a lock from construction to destruction.
#define BRACKWEN_SCOPED_CAPABILITY BRACKWEN_THREAD_ANNOTATION_(scoped_lockable)

// On a member only read or written while `lock` is held.
#define BRACKWEN_GUARDED_BY(lock) BRACKWEN_THREAD_ANNOTATION_(guarded_by(lock))
// On a lock member: taken only after (or before) the named lock members of the
// same object.
#define BRACKWEN_ACQUIRED_AFTER(...) BRACKWEN_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define BRACKWEN_ACQUIRED_BEFORE(...) BRACKWEN_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))

// On a function: the caller holds these locks, and still holds them after.
#define BRACKWEN_REQUIRES(...) BRACKWEN_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
// On a function: the caller must not hold these locks (the function takes
// them itself).
#define BRACKWEN_EXCLUDES(...) BRACKWEN_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
// On a function that takes or gives back a lock.
#define BRACKWEN_ACQUIRE(...) BRACKWEN_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define BRACKWEN_RELEASE(...) BRACKWEN_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
// On a function that may take a lock: the first argument is the value it
// returns when it holds the locks named after it, and it holds none
// otherwise. On a member of a scoped hold made without its lock (the
// constructor EXCLUDES it), the hold holds its lock from a call that
// returned that value on.
#define BRACKWEN_TRY_ACQUIRE(...) BRACKWEN_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
// On a function that checks, at run time, that the lock is held: from the
// call on the checker takes it as held.
#define BRACKWEN_ASSERT_CAPABILITY(...) BRACKWEN_THREAD_ANNOTATION_(assert_capability(__VA_ARGS__))
// On an accessor: the lock it returns is the named member, so that a lock
// taken through the accessor and one named in an annotation are the same.
#define BRACKWEN_RETURN_CAPABILITY(lock) BRACKWEN_THREAD_ANNOTATION_(lock_returned(lock))
