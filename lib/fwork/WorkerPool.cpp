/*
 * Runs queued work in order per strand on a small set of threads. post() puts an item in the
 * strand and, if the strand is not yet scheduled, hands the strand itself to the pool's ready
 * queue; a worker takes it, runs a batch and puts it back at the end if more waits. The scheduled_
 * flag, guarded by the strand's mutex, keeps a strand from being queued or run twice at once,
 * which makes its work serial. A strand must be owned by a shared_ptr before work is given to it,
 * since scheduling calls shared_from_this().
 */
#include "WorkerPool.h"

#include <atomic>

#include "Dprintf.h"
#include "Thread.h"

namespace {
std::atomic<int> g_default_max_length{4096};
std::atomic<int> g_shared_size{4};
// Items run from one strand before others get a turn: 40 waiting items take turns of 16, 16 and 8.
const int BATCH = 16;
}  // namespace

// ---------------------------------------------------------------- Strand

Strand::Strand(WorkerPool* pool)
    : pool_(pool ? pool : &WorkerPool::shared()), scheduled_(false), max_length_(g_default_max_length.load()) {}

Strand::~Strand() {}

// Strands already built keep the limit they copied in their constructor.
void Strand::setDefaultMaxLength(int n) { g_default_max_length = n > 0 ? n : 1; }
int Strand::defaultMaxLength() { return g_default_max_length.load(); }

void Strand::setMaxLength(int n) {
    std::lock_guard<std::mutex> lk(mtx_);
    max_length_ = n > 0 ? n : 1;
}

int Strand::maxLength() {
    std::lock_guard<std::mutex> lk(mtx_);
    return max_length_;
}

int Strand::pending() {
    std::lock_guard<std::mutex> lk(mtx_);
    return (int)work_.size();
}

int Strand::post(Work work) {
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        if ((int)work_.size() >= max_length_) return 0;
        work_.push_back(std::move(work));
        if (!scheduled_) {
            scheduled_ = true;
            schedule = true;
        }
    }
    // Called with the strand's mutex released, so the strand's and the pool's mutex are not held
    // together.
    if (schedule) pool_->schedule(shared_from_this());
    return 1;
}

bool Strand::runIfIdle(const Work& work) {
    {
        std::lock_guard<std::mutex> lk(mtx_);
        if (scheduled_ || !work_.empty()) return false;
        // Marked as running: posts meanwhile queue behind it.
        scheduled_ = true;
    }
    // Run without the mutex, so that the work may itself post to this strand.
    work();
    {
        std::lock_guard<std::mutex> lk(mtx_);
        if (work_.empty()) {
            scheduled_ = false;
            idle_cv_.notify_all();
            return true;
        }
    }
    // scheduled_ stays true through the hand-over, so a post in between does not queue the strand
    // a second time.
    pool_->schedule(shared_from_this());
    return true;
}

bool Strand::runSome(int batch) {
    for (int i = 0; i < batch; ++i) {
        Work w;
        {
            std::lock_guard<std::mutex> lk(mtx_);
            // The empty check and the clearing of scheduled_ share one lock: a concurrent post is
            // either seen here or finds scheduled_ false and schedules the strand anew.
            if (work_.empty()) {
                scheduled_ = false;
                idle_cv_.notify_all();
                return false;
            }
            w = std::move(work_.front());
            work_.pop_front();
        }
        w();
    }
    std::lock_guard<std::mutex> lk(mtx_);
    if (work_.empty()) {
        scheduled_ = false;
        idle_cv_.notify_all();
        return false;
    }
    return true;
}

void Strand::drain() {
    std::unique_lock<std::mutex> lk(mtx_);
    // Not to be called from the strand's own work: scheduled_ stays true until that item has
    // returned.
    idle_cv_.wait(lk, [this] { return !scheduled_ && work_.empty(); });
}

// ---------------------------------------------------------------- WorkerPool

WorkerPool::WorkerPool(int threads) : max_threads_(threads > 0 ? threads : 1), threads_(0), idle_(0) {}

WorkerPool::~WorkerPool() {}

WorkerPool& WorkerPool::shared() {
    // Never destroyed: its threads wait on it until the process ends.
    static WorkerPool* pool = new WorkerPool(g_shared_size.load());
    return *pool;
}

void WorkerPool::setSharedSize(int threads) {
    g_shared_size = threads > 0 ? threads : 1;
    WorkerPool& p = shared();
    std::lock_guard<std::mutex> lk(p.mtx_);
    if (p.threads_ == 0) p.max_threads_ = g_shared_size.load();
}

int WorkerPool::threadCount() {
    std::lock_guard<std::mutex> lk(mtx_);
    return threads_;
}

void WorkerPool::schedule(std::shared_ptr<Strand> s) {
    bool start = false;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        ready_.push_back(std::move(s));
        // The thread is counted before it exists, so that concurrent callers cannot exceed
        // max_threads_.
        if (idle_ == 0 && threads_ < max_threads_) {
            ++threads_;
            start = true;
        }
    }
    cv_.notify_one();
    if (start) {
        int rc = Thread::start(Thread::default_attrs, &WorkerPool::workerBody, this, NO_CONFIG_LOCK_AT_STARTUP,
                               "local queue worker");
        // Taking the count back lets a later schedule() try again; the strand stays in ready_
        // meanwhile.
        if (rc < 0) {
            std::lock_guard<std::mutex> lk(mtx_);
            --threads_;
            dprintfx(D_ALWAYS, "%s: Unable to start a local queue worker thread (%d); %d running.\n",
                     dprintf_command(), rc, threads_);
        }
    }
}

void WorkerPool::workerBody(void* pool) { static_cast<WorkerPool*>(pool)->work(); }

void WorkerPool::work() {
    for (;;) {
        std::shared_ptr<Strand> s;
        {
            std::unique_lock<std::mutex> lk(mtx_);
            ++idle_;
            cv_.wait(lk, [this] { return !ready_.empty(); });
            --idle_;
            s = std::move(ready_.front());
            ready_.pop_front();
        }
        if (s->runSome(BATCH)) {
            std::lock_guard<std::mutex> lk(mtx_);
            ready_.push_back(std::move(s));
            cv_.notify_one();
        }
    }
}
