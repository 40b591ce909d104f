/* Preloaded into a server under test (LD_PRELOAD, beside libfaketime, which moves only the wall
 * clock): moves the monotonic clocks forward by the milliseconds written in the file that
 * $BRINDLEAF_STEADY_SHIFT_FILE names, so that a minute of the server's steady clock passes in
 * a moment of the test's. The file is read again at most every 5 ms of real time.
 *     echo 61000 > clock.steady    # the server's steady clock now reads 61 s later
 * Absolute waits on the monotonic clock (what a condition variable's wait_for becomes) are
 * moved back by the same amount, so a 10 ms wait stays 10 ms of real time. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
typedef int (*clockwait_fn)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);

static _Atomic long long shiftNs;
static _Atomic long long readAtNs = -1;

static clock_gettime_fn realClock(void) {
    static _Atomic(clock_gettime_fn) real;
    clock_gettime_fn f = atomic_load(&real);
    if (!f) {
        f = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
        atomic_store(&real, f);
    }
    return f;
}

static int isMonotonic(clockid_t id) {
    return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
           id == CLOCK_BOOTTIME;
}

static long long currentShiftNs(void) {
    struct timespec now;
    if (realClock()(CLOCK_MONOTONIC, &now) != 0) return atomic_load(&shiftNs);
    const long long nowNs = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
    const long long readAt = atomic_load(&readAtNs);
    if (readAt >= 0 && nowNs - readAt < 5000000LL) return atomic_load(&shiftNs);
    atomic_store(&readAtNs, nowNs);
    const char* path = getenv("BRINDLEAF_STEADY_SHIFT_FILE");
    if (!path) return 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return atomic_load(&shiftNs);
    char text[32];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n > 0) {
        text[n] = '\0';
        atomic_store(&shiftNs, strtoll(text, NULL, 10) * 1000000LL);
    }
    return atomic_load(&shiftNs);
}

static void addNs(struct timespec* ts, long long ns) {
    long long total = (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec + ns;
    if (total < 0) total = 0;
    ts->tv_sec = (time_t)(total / 1000000000LL);
    ts->tv_nsec = (long)(total % 1000000000LL);
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    const int result = realClock()(id, ts);
    if (result == 0 && isMonotonic(id)) addNs(ts, currentShiftNs());
    return result;
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t id,
                           const struct timespec* deadline) {
    static _Atomic(clockwait_fn) real;
    clockwait_fn f = atomic_load(&real);
    if (!f) {
        f = (clockwait_fn)dlsym(RTLD_NEXT, "pthread_cond_clockwait");
        atomic_store(&real, f);
    }
    if (!isMonotonic(id)) return f(cond, mutex, id, deadline);
    struct timespec moved = *deadline;
    addNs(&moved, -atomic_load(&shiftNs));
    return f(cond, mutex, id, &moved);
}
