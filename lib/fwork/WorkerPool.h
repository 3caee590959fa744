// WorkerPool and Strand: serial queues of work that share a few threads.
// Work posted to one strand runs in posting order and never two items at
// once; different strands run side by side on the pool's threads. A strand is
// held through a shared_ptr so that it outlives its last running item even
// when its owner goes meanwhile.
#ifndef QV_WORKERPOOL_H
#define QV_WORKERPOOL_H

#include <condition_variable>
#include <deque>
#include <list>
#include <functional>
#include <memory>
#include <mutex>

class WorkerPool;

class Strand : public std::enable_shared_from_this<Strand> {
public:
    typedef std::function<void()> Work;

    // `pool` null: the process's shared pool.
    explicit Strand(WorkerPool* pool = nullptr);
    ~Strand();

    // Queues `work`; 1, or 0 when the strand already holds its maximum of
    // waiting items (the work is not queued).
    int post(Work work);
    // Runs `work` on the calling thread when nothing is waiting or running
    // (true); work posted meanwhile runs after it, on the pool. False, and
    // nothing done, when the strand is busy: the caller posts the work.
    bool runIfIdle(const Work& work);
    // Items waiting (not counting the one running).
    int pending();
    // Waits until nothing is waiting or running.
    void drain();

    void setMaxLength(int n);
    int maxLength();
    static void setDefaultMaxLength(int n);
    static int defaultMaxLength();

private:
    friend class WorkerPool;
    // Runs up to `batch` items; true when more are waiting (the strand stays
    // scheduled and goes to the back of the pool's queue).
    bool runSome(int batch);

    WorkerPool* pool_;
    std::mutex mtx_;
    std::condition_variable idle_cv_;
    std::list<Work> work_;  // a list: an idle strand (most machines' most of the time) holds no block
    bool scheduled_;  // in the pool's ready queue or being run
    int max_length_;

    Strand(const Strand&) = delete;
    Strand& operator=(const Strand&) = delete;
};

class WorkerPool {
public:
    // Threads are started on demand, up to `threads`.
    explicit WorkerPool(int threads);
    // The pool's threads stay blocked on the pool: pools live as long as the
    // process (the shared one is never destroyed).
    ~WorkerPool();

    static WorkerPool& shared();
    // Size of the shared pool; takes effect while it has no thread yet.
    static void setSharedSize(int threads);

    int threadCount();
    int maxThreads() const { return max_threads_; }

private:
    friend class Strand;
    void schedule(std::shared_ptr<Strand> s);
    static void workerBody(void* pool);
    void work();

    std::mutex mtx_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Strand>> ready_;
    int max_threads_;
    int threads_;
    int idle_;

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
};

#endif
