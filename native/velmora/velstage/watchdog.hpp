// A thread of its own, without the GIL and without Python, that calls a
// function every tick for a while after it was last armed, then sleeps until
// it is armed again. The channel uses it to bound how long a worker may hold
// back the loop's wake-up (see channel.hpp): under a stream of clicks it
// ticks on its own and arming costs no system call.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace velstage::watchdog {

using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(1);
constexpr auto kStayAwake = std::chrono::milliseconds(100);

struct Watchdog {
    std::mutex mutex;
    std::condition_variable cv;
    bool running = false;  // its thread exists
    bool asleep = false;   // it waits to be armed
    Clock::time_point armed_at{};
    void (*tick)() = nullptr;
};

inline Watchdog &state() {
    static Watchdog &w = *new Watchdog();
    return w;
}

inline void watch() {
    Watchdog &w = state();
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        if (Clock::now() - w.armed_at > kStayAwake) {
            w.asleep = true;
            w.cv.wait(lock, [&w] { return !w.asleep; });
        } else {
            w.cv.wait_for(lock, kTick);
        }
        void (*tick)() = w.tick;
        lock.unlock();
        tick();
        lock.lock();
    }
}

// A child of fork has no watchdog thread: the next arming starts one.
inline void forget_in_child() { new (&state()) Watchdog(); }

// Have tick() called every tick from now on, for a while. False when no
// thread could be started (the caller then does the work itself).
inline bool arm(void (*tick)()) {
    Watchdog &w = state();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.armed_at = Clock::now();
    w.tick = tick;
    if (!w.running) {
        static bool registered = pthread_atfork(nullptr, nullptr, forget_in_child) == 0;
        (void)registered;
        try {
            std::thread(watch).detach();
        } catch (const std::system_error &) {
            return false;
        }
        w.running = true;
    } else if (w.asleep) {
        w.asleep = false;
        w.cv.notify_one();
    }
    return true;
}

}  // namespace velstage::watchdog
