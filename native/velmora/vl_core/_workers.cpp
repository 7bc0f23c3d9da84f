// The work queue of the server's worker pool: jobs handed over by the loop
// (or any thread) and taken by worker threads that wait for them here, in a
// condition variable, without the GIL. A job is a callable run with no
// arguments; it may come with a callable that cancels it when the pool is
// shut down with its pending work cancelled.
//
// The threads themselves are ordinary threading.Thread objects made by the
// pool (velmora.vl_core.main.WorkerPool) whose target is `work`.
//
// A sleeping thread costs a wake-up of tens of microseconds, and a quick
// handler's hop used to pay two: the worker's, then the loop's, woken through
// its self-pipe out of its selector. So the loop, having handed a quick job
// over (hand_over), waits a few tens of microseconds for its end without the
// GIL, instead of going back to its selector. A worker that finished a job
// spins a little for the next one too, but only while the CPUs the process
// may run on have time to spare (the machine's load says nothing of them
// when the process is kept to a few of its CPUs): where runnable threads
// outnumber CPUs a spinning worker is the one the scheduler preempts once it
// has work (holding the GIL), which costs far more than its wake-up saves.
//
// The scheduler mostly wakes a sleeping worker on the CPU of the thread that
// woke it, the loop's, and a CPU that has nothing to run halts (waking it
// again costs tens of microseconds). So neither of the two spins on the
// other's CPU, and the loop never sleeps in its wait: having woken a
// sleeping worker, the loop gives its CPU away while the job is not taken
// yet (the worker, put on the loop's CPU, runs there at once; put on
// another one, it costs the loop one system call per round), and a worker
// that ran its job on the loop's CPU sleeps at once afterwards, leaving
// that CPU to the loop. Giving the CPU away is only for a machine with CPUs
// to spare: on a full one it would go to another process for a whole slice.
//
// Where the spinning worker is matters too (see Pace): while CPUs are spare,
// a worker whose quick jobs run slower on its CPU than elsewhere moves, once
// its job is over, to another CPU, and may run on all its CPUs again at once.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace nb = nanobind;

namespace {

using Clock = std::chrono::steady_clock;

// How long the loop waits at most for a job it handed over; how long a
// worker that finished a job spins for the next one before it sleeps, and how
// many spin at once (when many jobs end together the others sleep at once).
constexpr auto kLoopWait = std::chrono::microseconds(100);
constexpr auto kWorkerSpin = std::chrono::microseconds(200);
constexpr int kMostSpinning = 2;

// Pauses between two looks at what a spinning thread waits for: each look
// is a clock read too, and a pause takes some 30 ns on current x86 cores
// (the other's news waits half a round on average).
constexpr int kPausesPerLook = 4;

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Spins until done() or the bound has passed; done()'s last answer.
template <typename Done>
bool spin_until(Clock::duration bound, Done done) {
    Clock::time_point end = Clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= end) return done();
        for (int i = 0; i < kPausesPerLook; ++i) cpu_pause();
    }
}

// spin_until, giving the CPU to another thread of its run queue in every
// round while yield_now() holds.
template <typename Done, typename Yield>
bool spin_yielding_until(Clock::duration bound, Done done, Yield yield_now) {
    Clock::time_point end = Clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= end) return done();
        if (yield_now()) sched_yield();
        else for (int i = 0; i < kPausesPerLook; ++i) cpu_pause();
    }
}

// The CPU this thread runs on now, or -1.
inline int this_cpu() { return sched_getcpu(); }

// Whether this process has a CPU to spare for a thread that spins: on the
// CPUs it may run on (two at least, else the spinner takes the loop's), one
// CPU's worth of idle time at least in the last 50 ms, from the kernel's
// per-CPU counters in /proc/stat; allowed on every CPU, fewer runnable
// threads than online CPUs too (the fourth field of /proc/loadavg, also the
// answer where the counters cannot be read). The process may be kept to a
// few CPUs of a busy machine (a cpuset, a container): the machine's count
// says nothing of those. Read again at most every 50 ms, by whichever thread
// asks first.
class SpareCpus {
public:
    bool now() {
        long long t = Clock::now().time_since_epoch().count();
        long long last = checked_.load(std::memory_order_relaxed);
        if (t - last >= kEvery && checked_.compare_exchange_strong(last, t, std::memory_order_relaxed) &&
            !reading_.exchange(true, std::memory_order_acquire)) {
            bool judged = false;
            spare_.store(read_spare(judged), std::memory_order_relaxed);
            // no interval long enough yet (a new pool): again as soon as the
            // counters may have moved, not in a whole period
            if (!judged) checked_.store(t - kEvery + kRetry, std::memory_order_relaxed);
            reading_.store(false, std::memory_order_release);
        }
        return spare_.load(std::memory_order_relaxed);
    }

    // Of the CPUs judged, the one idle longest in the last interval other
    // than `a` and `b`, of those that known() is false for if there are
    // any; -1 when there is none (or no interval was judged).
    template <typename Known>
    int idlest(int a, int b, Known known) {
        std::lock_guard<std::mutex> lock(idle_mutex_);
        int best = -1;
        bool best_known = true;
        unsigned long long most = 0;
        for (std::size_t cpu = 0; cpu < idle_of_.size(); ++cpu) {
            int c = static_cast<int>(cpu);
            if (c == a || c == b || !CPU_ISSET(c, &idle_cpus_)) continue;
            bool is_known = known(c);
            if (best < 0 || (best_known && !is_known) || (is_known == best_known && idle_of_[cpu] > most)) {
                best = c;
                best_known = is_known;
                most = idle_of_[cpu];
            }
        }
        return best;
    }

private:
    static constexpr long long kEvery =
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(50)).count();
    static constexpr long long kRetry =
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(10)).count();

    // Idle and all time, in clock ticks, summed over a set of CPUs.
    struct CpuTimes {
        cpu_set_t cpus;
        unsigned long long idle = 0, all = 0;
        std::vector<unsigned long long> idle_of;  // by CPU number
    };

    // The whole of a small file, or an empty string.
    static std::string read_file(const char *path, std::size_t most) {
        std::string text;
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return text;
        text.resize(most);
        std::size_t got = 0;
        while (got < most) {
            ssize_t n = ::read(fd, text.data() + got, most - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        text.resize(got);
        return text;
    }

    // The times of the CPUs in `out.cpus`, from the "cpuN user nice system
    // idle iowait irq softirq steal ..." lines (the guest fields are part of
    // user and nice already); false when a CPU of the set has no line.
    static bool read_times(CpuTimes &out) {
        static const long configured = std::max(1L, sysconf(_SC_NPROCESSORS_CONF));
        std::string text = read_file("/proc/stat", static_cast<std::size_t>(configured + 2) * 256);
        int seen = 0;
        for (const char *line = text.c_str(); std::strncmp(line, "cpu", 3) == 0;) {
            const char *next = std::strchr(line, '\n');
            if (!next) break;
            char *end;
            long cpu = std::strtol(line + 3, &end, 10);
            if (end != line + 3 && cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &out.cpus)) {
                unsigned long long field[8] = {};
                for (unsigned long long &value : field) value = std::strtoull(end, &end, 10);
                out.idle += field[3] + field[4];
                if (out.idle_of.size() <= static_cast<std::size_t>(cpu)) out.idle_of.resize(cpu + 1);
                out.idle_of[cpu] = field[3] + field[4];
                for (unsigned long long value : field) out.all += value;
                ++seen;
            }
            line = next + 1;
        }
        return seen > 0 && seen == CPU_COUNT(&out.cpus);
    }

    // The fourth field of /proc/loadavg: "runnable/all" threads right now.
    static long runnable_threads() {
        std::string text = read_file("/proc/loadavg", 127);
        const char *field = text.c_str();
        for (int i = 0; i < 3; ++i) {
            field = std::strchr(field, ' ');
            if (!field) return -1;
            ++field;
        }
        return std::strtol(field, nullptr, 10);
    }

    static long online_cpus() {
        static const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return online;
    }

    static bool machine_spare() {
        long runnable = runnable_threads();
        return runnable > 0 && runnable < online_cpus();
    }

    // One caller at a time (reading_). `judged` unless the answer waits for
    // an interval of one clock tick per CPU at least; until then (a new pool,
    // the CPUs allowed changed) it is the machine's.
    bool read_spare(bool &judged) {
        judged = true;
        CpuTimes times;
        if (sched_getaffinity(0, sizeof times.cpus, &times.cpus) != 0) return false;
        long allowed = CPU_COUNT(&times.cpus);
        if (allowed < 2) return false;
        if (!read_times(times)) return machine_spare();
        judged = false;
        if (!have_last_ || !CPU_EQUAL(&times.cpus, &last_.cpus)) {
            idle_ = machine_spare();
            last_ = times;
            have_last_ = true;
        } else if (times.all >= last_.all + static_cast<unsigned long long>(allowed)) {
            // the average number of idle CPUs over the interval, one at least
            unsigned long long idle = times.idle - std::min(times.idle, last_.idle);
            idle_ = idle * static_cast<unsigned long long>(allowed) >= times.all - last_.all;
            note_idle_of(times);
            last_ = times;
            judged = true;
        }
        // Allowed on every CPU, the process sees the machine's runnable
        // threads as its own competition: they must leave a CPU free as well
        // (idle time is the past interval's, they are the present).
        return idle_ && (allowed < online_cpus() || machine_spare());
    }

    // Each CPU's idle time in the interval that ends with `now`.
    void note_idle_of(const CpuTimes &now) {
        std::lock_guard<std::mutex> lock(idle_mutex_);
        idle_cpus_ = now.cpus;
        idle_of_.assign(now.idle_of.size(), 0);
        for (std::size_t cpu = 0; cpu < now.idle_of.size() && cpu < last_.idle_of.size(); ++cpu)
            idle_of_[cpu] = now.idle_of[cpu] - std::min(now.idle_of[cpu], last_.idle_of[cpu]);
    }

    std::atomic<long long> checked_{std::numeric_limits<long long>::min() / 2};
    std::atomic<bool> spare_{false};
    std::atomic<bool> reading_{false};
    CpuTimes last_{};
    bool have_last_ = false;
    bool idle_ = false;  // the last interval had a CPU's worth of idle time
    std::mutex idle_mutex_;  // guards what idlest() reads
    cpu_set_t idle_cpus_{};
    std::vector<unsigned long long> idle_of_;
};

// What one thread spins on while the other works gets cache lines of its
// own: had it neighbours on the heap that the working thread writes (a
// large dict's table, a buffer), every such write would pull the line away
// from the spinner and back, and the work would run at half speed. Two lines,
// as the processor fetches lines in pairs.
constexpr std::size_t kApart = 128;

// A job whose giver waits for its end, for a moment: who delivers the end
// is settled by one compare-and-swap from kWaiting, the giver's (it gave up)
// or the worker's (the job is over and its worker let go of the GIL).
struct alignas(kApart) Handoff {
    enum State : int { kWaiting, kGaveUp, kDone };
    std::atomic<int> state{kWaiting};
    std::atomic<bool> taken{false};  // a worker has the job
    std::atomic<Clock::rep> ran_for{-1};  // how long the job's call took, once it is over
    unsigned long giver;  // the thread that waits
    int giver_cpu;        // the CPU it handed the job over on
    int move_to = -1;     // the CPU its worker moves to once the job is over
    std::atomic<int> taker_cpu{-1};  // where its worker was as the job ended

    Handoff(unsigned long thread, int cpu) : giver(thread), giver_cpu(cpu) {}
    // Made anew for another job (by its only owner).
    void renew(unsigned long thread, int cpu) {
        state.store(kWaiting, std::memory_order_relaxed);
        taken.store(false, std::memory_order_relaxed);
        ran_for.store(-1, std::memory_order_relaxed);
        giver = thread;
        giver_cpu = cpu;
        move_to = -1;
        taker_cpu.store(-1, std::memory_order_relaxed);
    }
    bool settle(State to) {
        int expected = kWaiting;
        return state.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
    }
    bool done() const { return state.load(std::memory_order_acquire) == kDone; }
    // The job is over and took less than `bound` itself: a wait in vain for
    // it came from its late start (its worker waiting for a CPU or the GIL).
    bool was_quick(Clock::duration bound) const {
        Clock::rep took = ran_for.load(std::memory_order_acquire);
        return took >= 0 && took < bound.count();
    }
    // The giver, until the job is over or the bound has passed. A worker it
    // had to wake may have been put on the giver's own CPU: there it runs
    // only once the giver lets it, so until it has taken the job the giver
    // gives its CPU away in each round (when CPUs are spare).
    bool wait(Clock::duration bound, bool yield_until_taken) {
        if (!yield_until_taken) return spin_until(bound, [this] { return done(); });
        return spin_yielding_until(bound, [this] { return done(); },
                                   [this] { return !taken.load(std::memory_order_acquire); });
    }
};

// Where a worker spins beside the loop that waits for its jobs matters as
// much as that it spins: the host may run two virtual CPUs on the two
// hardware threads of one core, and then the thread that spins takes half
// the core from the one that works, the loop's work and the job both
// running at half speed (while each alone runs at full speed), and which
// CPUs share a core, or are slowed by the host's other work, changes as the
// host moves them. So the loop keeps, for each CPU its quick jobs' worker
// ran on lately, how long they took there (a window of jobs at a time),
// and has the worker move once its job is over: to a CPU known to do much
// better, or, now and then (less and less often) and whenever the jobs
// run much slower than they did of late, to one not tried lately, to find
// out. Used with the GIL held.
class Pace {
public:
    static constexpr int kStay = -1;

    // A quick job waited for has ended after `took` on `worker_cpu`, handed
    // over on `giver_cpu`; the CPU the worker that takes the next one moves
    // to once that one is over, or kStay. `untried(a, b, fresh)` names a CPU
    // other than a and b, one that fresh() is false for if it can.
    template <typename Untried>
    int note(Clock::rep took, int worker_cpu, int giver_cpu, Untried untried) {
        if (worker_cpu < 0 || giver_cpu < 0 || worker_cpu == giver_cpu) return kStay;  // not counted
        if (giver_cpu != giver_) {  // what was seen was beside another CPU
            seen_.clear();
            best_ = 0;
        }
        if (worker_cpu != cpu_ || giver_cpu != giver_) restart(worker_cpu, giver_cpu);
        sum_ += static_cast<double>(took);
        if (++count_ < kWindow) return kStay;
        double mean = sum_ / count_;
        restart(worker_cpu, giver_cpu);
        Clock::time_point now = Clock::now();
        if (seen_.size() <= static_cast<std::size_t>(worker_cpu)) seen_.resize(worker_cpu + 1);
        seen_[worker_cpu] = {mean, now};
        // an old best counts for less and less: the jobs may have changed
        best_ = best_ > 0 ? std::min(best_ * kForget, mean) : mean;
        ++since_move_;
        auto fresh = [this, now](int cpu) {
            return cpu >= 0 && static_cast<std::size_t>(cpu) < seen_.size() && seen_[cpu].mean > 0 &&
                   now - seen_[cpu].at < kFresh;
        };
        int known = kStay;
        for (std::size_t cpu = 0; cpu < seen_.size(); ++cpu) {
            int c = static_cast<int>(cpu);
            if (c != giver_cpu && fresh(c) && (known < 0 || seen_[cpu].mean < seen_[known].mean)) known = c;
        }
        if (known != worker_cpu && known >= 0 && seen_[known].mean * kSlower < mean) return moved(known);
        // now and then to find out; when much slower than of late, to a CPU
        // not tried lately only (the others are known to do no better)
        bool due = since_move_ >= explore_;
        if (!due && mean <= best_ * kSlower) return kStay;
        int to = untried(worker_cpu, giver_cpu, fresh);
        if (to < 0 || (!due && fresh(to))) return kStay;
        if (due) explore_ = std::min(explore_ * 2, kMostExplore);
        return moved(to);
    }

private:
    static constexpr unsigned kWindow = 64;        // jobs
    static constexpr double kSlower = 1.3;         // than elsewhere: move
    static constexpr double kForget = 1.002;       // the best, window by window
    static constexpr unsigned kMostExplore = 64;   // windows between moves to find out
    static constexpr auto kFresh = std::chrono::seconds(1);

    struct Seen {
        double mean = 0;
        Clock::time_point at{};
    };

    int restart(int cpu, int giver) {
        sum_ = 0;
        count_ = 0;
        cpu_ = cpu;
        giver_ = giver;
        return kStay;
    }
    int moved(int to) {
        since_move_ = 0;
        return to;
    }

    std::vector<Seen> seen_;  // by CPU: the last window's mean there
    double sum_ = 0, best_ = 0;
    unsigned count_ = 0, since_move_ = 0, explore_ = 2;
    int cpu_ = -1, giver_ = -1;  // of the window under way
};

struct Job {
    PyObject *run = nullptr;     // strong references, taken and released with the GIL held
    PyObject *cancel = nullptr;  // or nullptr
    std::shared_ptr<Handoff> handoff{};  // when its giver waits for it
};

// ------------------------------------------------------------ after a job
//
// Work a job leaves for the moment its worker has let go of the GIL (a
// wake-up of the event loop, which would otherwise wake into a GIL still
// held). Other modules reach it through the capsule `_after_job_api`.

struct AfterJobApi {
    int version;
    // fn() runs on this thread once its job is over and the GIL released;
    // false when the thread is not a worker running a job (the caller then
    // does the work itself) or another fn is already waiting.
    bool (*defer)(void (*fn)());
    // With the GIL held, on a worker running a job (version 2): true while
    // the thread `giver` that handed the job over waits for its end (awake,
    // it takes what the job handed to it once it goes on, with no wake-up).
    bool (*giver_waits)(unsigned long giver);
};

thread_local bool running_job = false;
thread_local void (*after_job)() = nullptr;
thread_local std::shared_ptr<Handoff> job_handoff;  // the running job's, if its giver waits

bool defer_after_job(void (*fn)()) {
    if (!running_job || (after_job && after_job != fn)) return false;
    after_job = fn;
    return true;
}

bool giver_waits(unsigned long giver) {
    return job_handoff && job_handoff->giver == giver &&
           job_handoff->state.load(std::memory_order_acquire) == Handoff::kWaiting;
}

// Without the GIL, once the job is over: its last word, then its giver
// (if it still waits) learns it ended.
void run_after_job() {
    if (void (*fn)() = after_job) {
        after_job = nullptr;
        fn();
    }
    if (job_handoff) {
        job_handoff->settle(Handoff::kDone);
        job_handoff.reset();
    }
}

AfterJobApi after_job_api{2, defer_after_job, giver_waits};

unsigned long main_thread_ident() {
    static unsigned long ident = [] {
        nb::object main = nb::module_::import_("threading").attr("main_thread")();
        return nb::cast<unsigned long>(main.attr("ident"));
    }();
    return ident;
}

void release(Job &job) {
    Py_XDECREF(job.run);
    Py_XDECREF(job.cancel);
    job = Job{};
}

// An error a job let out: an ordinary one is reported as unraisable and the
// worker goes on; anything else ends the worker's thread.
void job_failed(PyObject *run) {
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_FormatUnraisable("Exception ignored in a worker job %R", run);
        return;
    }
    throw nb::python_error();
}

class Jobs {
public:
    explicit Jobs(std::size_t max_workers) : max_workers_(max_workers) {
        if (max_workers == 0) throw nb::value_error("max_workers must be greater than 0");
    }
    Jobs(const Jobs &) = delete;
    Jobs &operator=(const Jobs &) = delete;

    ~Jobs() {
        // only reached with the GIL held, once no worker refers to the queue
        for (Job &job : queue_) release(job);
    }

    // Queue run() (cancel() undoes it at a cancelling shutdown). True when
    // no waiting worker is left for it and the pool may start one more:
    // the caller then starts a thread whose target is `work`.
    bool put(nb::handle run, nb::handle cancel) {
        if (!PyCallable_Check(run.ptr())) throw nb::type_error("a job must be callable");
        bool cancellable = !cancel.is_none();
        if (cancellable && !PyCallable_Check(cancel.ptr())) throw nb::type_error("cancel must be callable or None");
        Job job{nb::borrow(run).release().ptr(), cancellable ? nb::borrow(cancel).release().ptr() : nullptr};
        bool wants_thread;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (closed_) {
                lock.unlock();
                release(job);
                throw nb::builtin_exception(nb::exception_type::runtime_error,
                                            "cannot schedule new futures after shutdown");
            }
            if (!idle_.empty()) {
                // straight to the worker that went idle last: its stack and
                // data are the warmest, and the others may go on sleeping
                std::shared_ptr<Idle> worker = std::move(idle_.back());
                idle_.pop_back();
                bool sleeping = hand_locked(*worker, job);
                lock.unlock();  // woken, it finds the lock free
                if (sleeping) worker->cv.notify_one();
                return false;
            }
            queue_.push_back(job);
            wants_thread = workers_ + requested_ < max_workers_;
            if (wants_thread) ++requested_;
        }
        return wants_thread;
    }

    // run() straight to an idle worker, or None when none waits (the caller
    // then queues it with put). The caller, usually the loop, may then wait
    // a moment for the job's end with the GIL released, the job handed over
    // only then so that its worker finds the GIL free: True when the job
    // ended meanwhile (its worker has let go of the GIL), False when it
    // still runs. The caller waits only while the jobs it hands over mostly
    // end within the bound.
    nb::object hand_over(nb::handle run) {
        if (!PyCallable_Check(run.ptr())) throw nb::type_error("a job must be callable");
        bool wait = waits_.may_wait([this] { return spare_cpus_.now(); });
        // made before a worker is taken, so that nothing can fail once it is
        std::shared_ptr<Handoff> handoff = wait ? fresh_handoff() : nullptr;
        std::shared_ptr<Idle> worker;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) throw nb::builtin_exception(nb::exception_type::runtime_error,
                                                     "cannot schedule new futures after shutdown");
            if (idle_.empty()) {
                // kept for the next waited job: with no worker idle (a loaded pool) every
                // hand-over would otherwise allocate again
                if (handoff) spare_handoff_ = std::move(handoff);
                return nb::none();
            }
            worker = std::move(idle_.back());
            idle_.pop_back();
        }
        if (wait) {
            if (spare_cpus_.now()) handoff->move_to = move_next_;
            move_next_ = Pace::kStay;
        }
        Job job{nb::borrow(run).release().ptr(), nullptr, handoff};
        if (!wait) {
            give(*worker, job);
            return nb::bool_(false);
        }
        bool ended;
        {
            nb::gil_scoped_release unlocked;
            bool woken = give(*worker, job);
            ended = handoff->wait(kLoopWait, woken && spare_cpus_.now());
            // too late: whoever settles first decides who delivers the end
            if (!ended) ended = !handoff->settle(Handoff::kGaveUp);
        }
        waits_.note(ended, handoff);
        spare_handoff_ = handoff;
        if (ended && handoff->was_quick(kLoopWait) && spare_cpus_.now())
            move_next_ = pace_.note(handoff->ran_for.load(std::memory_order_relaxed),
                                    handoff->taker_cpu.load(std::memory_order_relaxed), handoff->giver_cpu,
                                    [this](int a, int b, auto fresh) { return spare_cpus_.idlest(a, b, fresh); });
        return nb::bool_(ended);
    }

    // The hand-over of the last waited job once nobody else holds it (its
    // worker let go of it once the job was over), else a new one: the loop
    // hands over one waited job at a time, and a new one every time would
    // be an aligned allocation that the worker's thread frees.
    std::shared_ptr<Handoff> fresh_handoff() {
        unsigned long thread = PyThread_get_thread_ident();
        int cpu = this_cpu();
        if (spare_handoff_ && spare_handoff_.use_count() == 1) {
            // what the last holder did to it happened before it let go
            std::atomic_thread_fence(std::memory_order_acquire);
            std::shared_ptr<Handoff> reused = std::move(spare_handoff_);
            reused->renew(thread, cpu);
            return reused;
        }
        return std::make_shared<Handoff>(thread, cpu);
    }

    // A worker start that failed: the place it held is free again.
    void not_started() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (requested_) --requested_;
    }

    // The body of a worker thread: jobs one after another until the queue is
    // closed and empty. Never on the main thread: it waits without the GIL,
    // where no signal could interrupt it.
    void work() {
        if (PyThread_get_thread_ident() == main_thread_ident())
            throw nb::builtin_exception(nb::exception_type::runtime_error,
                                        "work() runs on a worker thread, not on the main thread");
        WorkerPlace place(*this);
        for (;;) {
            Job job = next_job();
            if (!job.run) return;
            job_handoff = job.handoff;
            givers_cpu_ = job.handoff ? job.handoff->giver_cpu : -1;
            running_job = true;
            Clock::time_point started = job.handoff ? Clock::now() : Clock::time_point{};
            PyObject *result = PyObject_CallNoArgs(job.run);
            if (job.handoff) job.handoff->ran_for.store((Clock::now() - started).count(), std::memory_order_release);
            running_job = false;
            if (result) {
                Py_DECREF(result);
            } else {
                try {
                    job_failed(job.run);
                } catch (...) {
                    release(job);
                    throw;
                }
            }
            release(job);
        }
    }

    // No more jobs; workers end once the queue is empty. With cancel_pending,
    // the jobs not started that can be cancelled leave the queue: their
    // cancel callables are returned, for the caller to call.
    nb::list close(bool cancel_pending) {
        std::deque<Job> cancelled;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            for (const std::shared_ptr<Idle> &worker : idle_) {
                worker->woken.store(true, std::memory_order_release);  // with no job: it ends
                worker->cv.notify_one();
            }
            idle_.clear();
            if (cancel_pending) {
                std::deque<Job> kept;
                for (Job &job : queue_) (job.cancel ? cancelled : kept).push_back(job);
                queue_.swap(kept);
            }
        }
        nb::list cancels;
        for (Job &job : cancelled) {
            cancels.append(nb::handle(job.cancel));
            release(job);
        }
        return cancels;
    }

    std::size_t pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }

    std::size_t idle() {
        std::lock_guard<std::mutex> lock(mutex_);
        return idle_.size();
    }

    std::size_t workers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return workers_ + requested_;
    }

    bool closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

    bool spare_cpus() { return spare_cpus_.now(); }
    std::size_t moves() const { return moves_.load(std::memory_order_relaxed); }

private:
    // A worker's place in the count, given up when its thread leaves `work`.
    class WorkerPlace {
    public:
        explicit WorkerPlace(Jobs &jobs) : jobs_(jobs) {
            std::lock_guard<std::mutex> lock(jobs_.mutex_);
            if (jobs_.requested_) --jobs_.requested_;
            ++jobs_.workers_;
        }
        ~WorkerPlace() {
            running_job = false;
            run_after_job();  // a job's last word, also when its worker ends on an error
            std::lock_guard<std::mutex> lock(jobs_.mutex_);
            --jobs_.workers_;
        }
        WorkerPlace(const WorkerPlace &) = delete;
        WorkerPlace &operator=(const WorkerPlace &) = delete;

    private:
        Jobs &jobs_;
    };

    // The next job, waited for without the GIL (spinning a little first
    // while the machine has CPUs to spare); an empty job once closed.
    Job next_job() {
        nb::gil_scoped_release unlocked;
        if (job_handoff) {
            job_handoff->taker_cpu.store(this_cpu(), std::memory_order_relaxed);
            // before the end is told: the loop's next job must not find this
            // worker idle on its old CPU mid-move
            if (job_handoff->move_to >= 0) move_to(job_handoff->move_to);
        }
        run_after_job();
        std::unique_lock<std::mutex> lock(mutex_);
        if (!queue_.empty()) {
            Job job = queue_.front();
            queue_.pop_front();
            return job;
        }
        if (closed_) return Job{};
        if (!slot_) slot_ = std::make_shared<Idle>();
        std::shared_ptr<Idle> me = slot_;  // kept alive by whoever wakes it, too
        me->woken.store(false, std::memory_order_relaxed);
        me->sleeping = false;
        idle_.push_back(me);
        lock.unlock();
        // never on the CPU of the loop that handed it its last job: the loop
        // needs it now
        if (spinning_.fetch_add(1, std::memory_order_relaxed) < kMostSpinning &&
            (givers_cpu_ < 0 || this_cpu() != givers_cpu_) && spare_cpus_.now())
            spin_until(kWorkerSpin, [&me] { return me->woken.load(std::memory_order_acquire); });
        spinning_.fetch_sub(1, std::memory_order_relaxed);
        lock.lock();
        if (!me->woken.load(std::memory_order_relaxed)) {
            me->sleeping = true;
            me->cv.wait(lock, [&me] { return me->woken.load(std::memory_order_relaxed); });
            me->sleeping = false;
        }
        Job job = me->job;
        me->job = Job{};
        if (job.handoff) job.handoff->taken.store(true, std::memory_order_release);
        return job;
    }

    // A worker waiting in next_job, woken with its job (or none: the end):
    // it may spin on `woken` for a while, then sleeps in cv.
    struct alignas(kApart) Idle {
        std::condition_variable cv;
        Job job{};
        std::atomic<bool> woken{false};
        bool sleeping = false;  // in cv: whoever wakes it notifies
    };

    // With the lock held: the job is the worker's; true when it sleeps (the
    // caller notifies it once the lock is free).
    static bool hand_locked(Idle &worker, const Job &job) {
        worker.job = job;
        worker.woken.store(true, std::memory_order_release);
        return worker.sleeping;
    }

    // The job to a worker taken from the idle ones; true when it slept
    // and was woken.
    bool give(Idle &worker, const Job &job) {
        bool sleeping;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sleeping = hand_locked(worker, job);
        }
        if (sleeping) worker.cv.notify_one();
        return sleeping;
    }

    // This worker, without the GIL, onto CPU `to`; it may run on all its
    // CPUs again at once (a running thread stays where it is as long as that
    // CPU lets it).
    void move_to(int to) {
        cpu_set_t mine;
        if (sched_getaffinity(0, sizeof mine, &mine) != 0 || !CPU_ISSET(to, &mine) || to == this_cpu()) return;
        cpu_set_t there;
        CPU_ZERO(&there);
        CPU_SET(to, &there);
        if (sched_setaffinity(0, sizeof there, &there) != 0) return;
        moves_.fetch_add(1, std::memory_order_relaxed);
        // never left on the one CPU, which could starve it: if its CPUs
        // cannot be had again (they changed meanwhile), every CPU the
        // kernel lets it have
        if (sched_setaffinity(0, sizeof mine, &mine) == 0) return;
        cpu_set_t every;
        CPU_ZERO(&every);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &every);
        sched_setaffinity(0, sizeof every, &every);
    }

    // Whether the loop waits for the jobs it hands over: not while they
    // keep ending after the bound (a slow handler), then again now and then,
    // less often the more often the wait was in vain. A wait in vain after
    // one that was not is forgiven once its job shows itself quick: the job
    // only started late (on a busy machine a woken worker may wait a while
    // for a CPU), and skipping the next wait would cost that click far more.
    // While CPUs are spare any wait in vain for a job that shows itself
    // quick is forgiven so: the wait costs the loop only a CPU nobody else
    // needs, a hand-over not waited for costs the loop's own wake-up out of
    // its selector (hundreds of microseconds on a virtual CPU that halted
    // while its host is busy), and skipping 1, 3, 7 ... hand-overs after
    // misses that came of a worker's slow wake-up would make a quick
    // handler's clicks slow for seconds. Used with the GIL held.
    class Waits {
    public:
        template <typename Spare>
        bool may_wait(Spare spare) {
            if (skip_ == 0) return true;
            if (late_ && late_->was_quick(kLoopWait) && (misses_ == 1 || spare())) {
                late_.reset();
                misses_ = skip_ = 0;
                return true;
            }
            --skip_;
            return false;
        }
        void note(bool ended, const std::shared_ptr<Handoff> &handoff) {
            if (ended) {
                misses_ = 0;
                late_.reset();
                return;
            }
            late_ = handoff;
            misses_ = std::min(misses_ + 1, kMostMisses);
            skip_ = (1u << misses_) - 1;
        }

    private:
        static constexpr unsigned kMostMisses = 10;
        unsigned misses_ = 0, skip_ = 0;
        std::shared_ptr<Handoff> late_;  // the job of the last wait in vain, until it is judged
    };

    std::mutex mutex_;

    std::deque<Job> queue_;   // jobs no idle worker was there for
    std::vector<std::shared_ptr<Idle>> idle_;  // the workers waiting, the last to go idle at the back
    static inline thread_local std::shared_ptr<Idle> slot_;  // this worker thread's own
    static inline thread_local int givers_cpu_ = -1;  // where the giver of its last job ran, if it waited
    std::size_t workers_ = 0;    // threads inside work()
    std::size_t requested_ = 0;  // threads put() asked for that have not entered work() yet
    std::size_t max_workers_;
    bool closed_ = false;
    Waits waits_;
    Pace pace_;
    int move_next_ = Pace::kStay;  // where the next waited job's worker moves (GIL held)
    std::shared_ptr<Handoff> spare_handoff_;  // the last waited job's (GIL held)
    std::atomic<std::size_t> moves_{0};  // workers moved by move_to
    std::atomic<int> spinning_{0};  // workers spinning for a job in next_job
    SpareCpus spare_cpus_;
};

// ------------------------------------------------------------ the Python type

struct JobsObject {
    PyObject_HEAD
    Jobs *jobs;
};

Jobs &jobs_of(PyObject *self) { return *reinterpret_cast<JobsObject *>(self)->jobs; }

// A method body: C++ errors become the Python exception they carry.
template <typename Body>
PyObject *guarded(Body body) {
    try {
        return body();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyErr_SetString(e.type() == nb::exception_type::value_error  ? PyExc_ValueError
                        : e.type() == nb::exception_type::type_error ? PyExc_TypeError
                                                                     : PyExc_RuntimeError,
                        e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject *jobs_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"max_workers", nullptr};
    Py_ssize_t max_workers = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "n:Jobs", const_cast<char **>(names), &max_workers))
        return nullptr;
    if (max_workers <= 0) {
        PyErr_SetString(PyExc_ValueError, "max_workers must be greater than 0");
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    return guarded([&]() -> PyObject * {
        try {
            reinterpret_cast<JobsObject *>(self)->jobs = new Jobs(static_cast<std::size_t>(max_workers));
        } catch (...) {
            Py_DECREF(self);
            throw;
        }
        return self;
    });
}

void jobs_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    delete reinterpret_cast<JobsObject *>(self)->jobs;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *jobs_put(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"run", "cancel", nullptr};
    PyObject *run = nullptr, *cancel = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:put", const_cast<char **>(names), &run, &cancel))
        return nullptr;
    return guarded([&] { return PyBool_FromLong(jobs_of(self).put(run, cancel)); });
}

PyObject *jobs_hand_over(PyObject *self, PyObject *run) {
    return guarded([&] { return jobs_of(self).hand_over(run).release().ptr(); });
}

PyObject *jobs_work(PyObject *self, PyObject *) {
    return guarded([&] {
        jobs_of(self).work();
        Py_RETURN_NONE;
    });
}

PyObject *jobs_not_started(PyObject *self, PyObject *) {
    jobs_of(self).not_started();
    Py_RETURN_NONE;
}

PyObject *jobs_close(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"cancel_pending", nullptr};
    int cancel_pending = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:close", const_cast<char **>(names), &cancel_pending))
        return nullptr;
    return guarded([&] { return jobs_of(self).close(cancel_pending != 0).release().ptr(); });
}

PyObject *jobs_pending(PyObject *self, void *) { return PyLong_FromSize_t(jobs_of(self).pending()); }
PyObject *jobs_idle(PyObject *self, void *) { return PyLong_FromSize_t(jobs_of(self).idle()); }
PyObject *jobs_workers(PyObject *self, void *) { return PyLong_FromSize_t(jobs_of(self).workers()); }
PyObject *jobs_closed(PyObject *self, void *) { return PyBool_FromLong(jobs_of(self).closed()); }
PyObject *jobs_spare_cpus(PyObject *self, void *) { return PyBool_FromLong(jobs_of(self).spare_cpus()); }
PyObject *jobs_moves(PyObject *self, void *) { return PyLong_FromSize_t(jobs_of(self).moves()); }

PyMethodDef jobs_methods[] = {
    {"put", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(jobs_put)), METH_VARARGS | METH_KEYWORDS,
     "put(run, cancel=None)\n--\n\n"
     "Queue run() for a worker (cancel() undoes it at a cancelling close). True when no waiting\n"
     "worker is left for it and one more may be started: the caller then starts a thread whose\n"
     "target is work, or calls not_started() if it cannot."},
    {"hand_over", jobs_hand_over, METH_O,
     "hand_over(run)\n--\n\n"
     "run() straight to an idle worker, or None when none waits (then use put). The caller may\n"
     "wait a few tens of microseconds for its end, without the GIL: True when it ended meanwhile,\n"
     "False when it still runs."},
    {"work", jobs_work, METH_NOARGS,
     "work()\n--\n\nThe body of a worker thread: runs the queued jobs until the queue is closed and empty."},
    {"not_started", jobs_not_started, METH_NOARGS,
     "not_started()\n--\n\nA worker that put() asked for could not be started."},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(jobs_close)), METH_VARARGS | METH_KEYWORDS,
     "close(cancel_pending=False)\n--\n\n"
     "Take no more jobs; workers end once the queue is empty. With cancel_pending, the pending\n"
     "jobs that can be cancelled leave the queue and their cancel callables are returned."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef jobs_getset[] = {
    {"pending", jobs_pending, nullptr, "Jobs queued and not yet taken by a worker.", nullptr},
    {"idle", jobs_idle, nullptr, "Workers waiting for a job.", nullptr},
    {"workers", jobs_workers, nullptr, "Worker threads started (or asked for) and not ended.", nullptr},
    {"closed", jobs_closed, nullptr, "True once close() was called.", nullptr},
    {"spare_cpus", jobs_spare_cpus, nullptr,
     "True while the CPUs the calling thread may run on have one to spare (a CPU's worth of idle\n"
     "time lately): then a worker that finished a job spins a moment for the next one.",
     nullptr},
    {"moves", jobs_moves, nullptr,
     "How often a worker moved to another CPU after a job, the quick jobs the loop waited for\n"
     "having run slower where it was than elsewhere (or to find out whether they would).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot jobs_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(jobs_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(jobs_dealloc)},
    {Py_tp_methods, jobs_methods},
    {Py_tp_getset, jobs_getset},
    {Py_tp_doc, const_cast<char *>("Jobs(max_workers)\n--\n\n"
                                   "The work queue of a worker pool: jobs taken by threads that wait for them\n"
                                   "without the GIL.")},
    {0, nullptr},
};

PyType_Spec jobs_layout = {"velmora.vl_core._workers.Jobs", sizeof(JobsObject), 0, Py_TPFLAGS_DEFAULT, jobs_slots};

}  // namespace

NB_MODULE(_workers, m) {
    PyObject *type = PyType_FromModuleAndSpec(m.ptr(), &jobs_layout, nullptr);
    if (!type) throw nb::python_error();
    if (PyModule_AddObjectRef(m.ptr(), "Jobs", type) < 0) {
        Py_DECREF(type);
        throw nb::python_error();
    }
    Py_DECREF(type);
    PyObject *api = PyCapsule_New(&after_job_api, "velmora.vl_core._workers._after_job_api", nullptr);
    if (!api || PyModule_Add(m.ptr(), "_after_job_api", api) < 0) throw nb::python_error();
}
