#include "foundation/WorkerPool.h"

#include <QMetaObject>
#include <QObject>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/VornThread.h"

namespace gatemoor {
namespace {

}  // namespace

struct TWorkerPool::TShared {
    struct TQueued {
        TJobId id = 0;
        TWork work;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<TQueued> queue;
    std::vector<TJobId> finished;  // run, completion not yet handed over
    bool handOverPosted = false;
    bool stopping = false;
    // Lives on the pool's thread; the workers post the hand-over to it. It goes only
    // after every worker has ended, so no post can reach a freed object.
    std::unique_ptr<QObject> receiver;
    TWorkerPool* pool = nullptr;
};

class TWorkerPool::TWorker : public TVornThread {
public:
    explicit TWorker(std::shared_ptr<TShared> shared)
        : TVornThread(false), shared_(std::move(shared)) {}

    // An idle worker sleeps until a job comes or it is told to end: it does not wake to
    // look (twenty wake-ups a second for two idle threads).
    void Terminate() override {
        TVornThread::Terminate();
        std::lock_guard lock(shared_->mutex);
        shared_->wake.notify_all();
    }

protected:
    void Execute() override {
        while (auto job = Next()) {
            try {
                job->work();
            } catch (...) {
                // The work says what went wrong through its own data.
            }
            job->work = nullptr;  // what it holds goes on this thread, now
            Finished(job->id);
        }
    }

private:
    std::optional<TShared::TQueued> Next() {
        std::unique_lock lock(shared_->mutex);
        for (;;) {
            if (shared_->stopping || CheckTerminated(this)) return std::nullopt;
            if (!shared_->queue.empty()) {
                TShared::TQueued job = std::move(shared_->queue.front());
                shared_->queue.pop_front();
                return job;
            }
            shared_->wake.wait(lock);
        }
    }

    void Finished(TJobId id) {
        std::lock_guard lock(shared_->mutex);
        shared_->finished.push_back(id);
        if (shared_->handOverPosted || shared_->stopping) return;
        shared_->handOverPosted = true;
        TWorkerPool* pool = shared_->pool;
        QMetaObject::invokeMethod(
            shared_->receiver.get(), [pool] { pool->RunCompletions(); }, Qt::QueuedConnection);
    }

    std::shared_ptr<TShared> shared_;
};

int TWorkerPool::ProcessorCores() {
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

TWorkerPool::TWorkerPool(int threads) : shared_(std::make_shared<TShared>()) {
    shared_->receiver = std::make_unique<QObject>();
    shared_->pool = this;
    const int count = threads > 0 ? threads : ProcessorCores();
    try {
        for (int i = 0; i < count; ++i)
            workers_.push_back(NewThread<TWorker>(shared_));
    } catch (...) {
        // Fewer threads than asked for still work; none at all cannot.
        if (workers_.empty()) throw;
    }
}

TWorkerPool::~TWorkerPool() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->queue.clear();
    }
    shared_->wake.notify_all();
    for (TWorker* worker : workers_)
        TThread::Free(worker);  // waits for the job it runs
    completions_.clear();
}

TWorkerPool::TJobId TWorkerPool::Submit(TWork work, TDone done) {
    const TJobId id = nextId_++;
    completions_.emplace(id, std::move(done));
    {
        std::lock_guard lock(shared_->mutex);
        shared_->queue.push_back({id, std::move(work)});
    }
    shared_->wake.notify_one();
    return id;
}

void TWorkerPool::Cancel(TJobId id) {
    completions_.erase(id);
    TShared::TQueued dropped;
    {
        std::lock_guard lock(shared_->mutex);
        auto& queue = shared_->queue;
        const auto found =
            std::find_if(queue.begin(), queue.end(), [id](const auto& job) { return job.id == id; });
        if (found == queue.end()) return;
        dropped = std::move(*found);
        queue.erase(found);
    }
    // `dropped` and what its work holds go here, outside the lock.
}

void TWorkerPool::RunCompletions() {
    std::vector<TJobId> finished;
    {
        std::lock_guard lock(shared_->mutex);
        finished.swap(shared_->finished);
        shared_->handOverPosted = false;
    }
    for (TJobId id : finished) {
        const auto found = completions_.find(id);
        if (found == completions_.end()) continue;  // cancelled
        TDone done = std::move(found->second);
        completions_.erase(found);
        if (done) done();
    }
}

}  // namespace gatemoor
