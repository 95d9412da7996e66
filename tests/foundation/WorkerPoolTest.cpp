// The worker pool: work runs on its threads, completions back on the thread that made
// it, in the event loop; cancelled and dropped jobs never complete.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/VornThread.h"
#include "foundation/WorkerPool.h"
#include "platform/SystemServices.h"

namespace gatemoor {
namespace {

// Runs the event loop until `done` or 10 s.
template <class Condition>
bool RunEventsUntil(Condition done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 10000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Lets work go on once the test opens it; 10 s at most, so a failing test still ends.
class Latch {
public:
    void Wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

TEST(WorkerPool, WorkRunsOnItsThreadsAndCompletesOnTheOwnersThread) {
    const int before = CountRunningThreads({});
    TWorkerPool pool(3);
    EXPECT_EQ(pool.Threads(), 3);
    EXPECT_EQ(CountRunningThreads({}), before + 3) << "registered threads";

    const std::uint32_t owner = platform::CurrentThreadId();
    std::mutex mutex;
    std::vector<std::uint32_t> workers;
    std::vector<int> completed;
    bool completedOnOwner = true;
    for (int i = 0; i < 20; ++i) {
        pool.Submit(
            [&, i] {
                if (i == 7) throw std::runtime_error("swallowed");
                std::lock_guard lock(mutex);
                workers.push_back(platform::CurrentThreadId());
            },
            [&, i] {
                completedOnOwner = completedOnOwner && platform::CurrentThreadId() == owner;
                completed.push_back(i);
            });
    }
    EXPECT_EQ(pool.Pending(), 20u);
    ASSERT_TRUE(RunEventsUntil([&] { return completed.size() == 20; }));
    EXPECT_TRUE(completedOnOwner);
    EXPECT_EQ(pool.Pending(), 0u);
    for (std::uint32_t id : workers) EXPECT_NE(id, owner);
}

// Two jobs that each wait for the other can only both end when they run at once.
// An idle worker sleeps until it has work or is told to stop; told, it ends (it does not
// wake now and then to look, so it must be woken).
TEST(WorkerPool, IdleWorkersToldToStopEnd) {
    const int before = CountRunningThreads({});
    TWorkerPool pool(2);
    ASSERT_EQ(CountRunningThreads({}), before + 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // asleep, waiting for work
    std::vector<TVornThread*> threads;
    CollectThreads({}, threads);
    ASSERT_EQ(threads.size(), static_cast<std::size_t>(before + 2));
    for (TVornThread* thread : threads)
        (void)StopThread(thread);
    const auto ended = [&] {
        return std::all_of(threads.begin(), threads.end(),
                           [](const TVornThread* thread) { return thread->Finished(); });
    };
    QElapsedTimer clock;
    clock.start();
    while (!ended() && clock.elapsed() < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ended());
}

TEST(WorkerPool, JobsRunAtTheSameTimeOnSeveralThreads) {
    TWorkerPool pool(2);
    Latch first;
    Latch second;
    int done = 0;
    pool.Submit([&] { second.Open(); first.Wait(); }, [&] { ++done; });
    pool.Submit([&] { first.Open(); second.Wait(); }, [&] { ++done; });
    ASSERT_TRUE(RunEventsUntil([&] { return done == 2; }));
}

TEST(WorkerPool, CancelledJobsNeverCompleteAndQueuedOnesNeverRun) {
    std::atomic<int> ran{0};
    std::vector<int> completed;
    Latch running;
    Latch release;
    // Before the pool: its end waits for the job that waits on these.
    Latch lastRunning;
    Latch lastRelease;
    std::thread opener;
    {
        TWorkerPool pool(1);
        const auto first =
            pool.Submit([&] { running.Open(); release.Wait(); ++ran; }, [&] { completed.push_back(1); });
        running.Wait();
        const auto queued = pool.Submit([&] { ++ran; }, [&] { completed.push_back(2); });
        pool.Submit([&] { ++ran; }, [&] { completed.push_back(3); });
        pool.Cancel(first);  // running: it finishes, unheard
        pool.Cancel(queued);
        EXPECT_EQ(pool.Pending(), 1u);
        release.Open();
        ASSERT_TRUE(RunEventsUntil([&] { return !completed.empty(); }));
        EXPECT_EQ(completed, std::vector<int>{3});
        EXPECT_EQ(ran.load(), 2) << "the cancelled queued job never ran";

        // Going away: the running job finishes, the queued one is dropped, neither completes.
        pool.Submit([&] { lastRunning.Open(); lastRelease.Wait(); ++ran; },
                    [&] { completed.push_back(4); });
        pool.Submit([&] { ++ran; }, [&] { completed.push_back(5); });
        lastRunning.Wait();
        opener = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            lastRelease.Open();
        });
    }
    opener.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(completed, std::vector<int>{3});
    EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace gatemoor
